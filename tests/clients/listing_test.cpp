// The camera listing (zelcam_list_usb / zelcam_list_eth and the client
// layer's list_cameras) over the emulated bus and the adapter emulator: what
// each state looks like, that a listing opens nothing for good and leaves a
// camera this process has open alone, and the order of the entries.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_emulator.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "library_helpers.h"
#include "usb/usb.h"
#include "usb_bus.h"
#include "usb_rig.h"
#include "zelcam_client.h"

namespace {

using namespace zelcam::client;

std::vector<zelcam_camera_entry> list_usb(unsigned flags = 0) {
  std::vector<zelcam_camera_entry> entries(16);
  zelcam_error code = ZELCAM_ERROR_IO;
  const int n = zelcam_list_usb(flags, entries.data(), entries.size(), &code, nullptr, 0);
  EXPECT_GE(n, 0);
  EXPECT_EQ(code, ZELCAM_OK);
  entries.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return entries;
}

// Holds a camera's interface from a libusb context of its own, as another
// program would: the library's own descriptors are not involved.
class OtherProgram {
 public:
  explicit OtherProgram(int busnum, int devnum) {
    if (libusb_init(&ctx_) != 0) return;
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) {
      if (libusb_get_bus_number(list[i]) != busnum || libusb_get_device_address(list[i]) != devnum)
        continue;
      if (libusb_open(list[i], &dh_) == 0 && libusb_claim_interface(dh_, 0) == 0) held_ = true;
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
  }
  ~OtherProgram() {
    if (dh_ != nullptr) {
      if (held_) libusb_release_interface(dh_, 0);
      libusb_close(dh_);
    }
    if (ctx_ != nullptr) libusb_exit(ctx_);
  }
  bool held() const { return held_; }

 private:
  libusb_context *ctx_ = nullptr;
  libusb_device_handle *dh_ = nullptr;
  bool held_ = false;
};

class Listing : public testing::Test {
 protected:
  void SetUp() override {
    set_usb_sleep(+[](unsigned seconds) { slept += seconds; });
  }
  void TearDown() override {
    rig_.teardown();
    set_usb_sleep(nullptr);
  }
  // The camera and its bus id.
  std::pair<std::shared_ptr<zelsim::SimCamera>, int> add(zelsim::ModelSpec spec, uint32_t id) {
    spec.camera_id = id;
    auto cam = std::make_shared<zelsim::SimCamera>(std::move(spec));
    const int bus_id = rig_.add(cam).id();
    frames_.push_back(zelsim::add_frames(*cam));
    return {cam, bus_id};
  }
  static inline unsigned slept = 0;
  zeltest::UsbRig rig_;
  std::vector<std::shared_ptr<zelsim::FrameSource>> frames_;
  zeltest::config_file config_{zeltest::config_file::driver("ClearTime=0")};
};

// Free cameras come with what their identification record says; the
// listing sends that one request and nothing else (no shutter timing, no
// model data), releases the interface, and orders by id, not by bus order.
TEST_F(Listing, FreeCamerasAreIdentifiedAndReleasedInIdOrder) {
  auto [late, late_bus] = add(zelsim::models::class6(), 305);
  auto [early, early_bus] = add(zelsim::models::class4(), 103);
  const auto entries = list_usb();
  ASSERT_EQ(entries.size(), 2u);
  struct row {
    int id;
    uint16_t product;
    int type, cls;
    int bus_id;
    const zelsim::SimCamera *cam;
  };
  const row rows[] = {{103, 3075, 7, 4, early_bus, early.get()},
                      {305, 3216, 9, 6, late_bus, late.get()}};
  auto &bus = zelsim::UsbBus::instance();
  for (size_t i = 0; i < 2; ++i) {
    const zelcam_camera_entry &e = entries[i];
    const row &r = rows[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(e.transport, ZELCAM_TRANSPORT_USB);
    EXPECT_EQ(e.state, ZELCAM_CAMERA_FREE);
    EXPECT_EQ(e.error, ZELCAM_OK);
    EXPECT_EQ(e.camera_id, r.id);
    EXPECT_EQ(e.vendor_id, 0x1347);
    EXPECT_EQ(e.product_id, r.product);
    EXPECT_EQ(e.camera_type, r.type);
    EXPECT_EQ(e.camera_class, r.cls);
    EXPECT_EQ(e.bus, bus.busnum(r.bus_id));
    EXPECT_EQ(e.address, bus.devnum(r.bus_id));
    EXPECT_EQ(e.chip_width, r.cam->spec().chip_width);
    EXPECT_EQ(e.chip_height, r.cam->spec().chip_height);
    EXPECT_EQ(std::string(e.description), r.cam->spec().description.substr(0, 14));
    EXPECT_FALSE(bus.interface_claimed(r.bus_id));
    EXPECT_EQ(bus.claim_count(r.bus_id), 1);
    const auto requests = r.cam->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, std::vector<uint8_t>{0x00});
  }
  // Free again: the camera opens as usual right after.
  EXPECT_NE(rig_.open(103), nullptr);
}

// A camera this process has open is named from its handle: no second claim,
// no request, and the handle keeps working. One held by another program is
// in use (its id is in the camera, which only its holder can ask), a camera
// waiting for firmware is left as it is, and a claim that fails otherwise is
// reported at once, without the opening's retries. Cameras without an id
// come after the others, by bus order.
TEST_F(Listing, EachStateAsTheLibraryLearnsIt) {
  auto [mine, mine_bus] = add(zelsim::models::class6(), 201);
  auto [theirs, theirs_bus] = add(zelsim::models::class4(), 102);
  auto [waiting, waiting_bus] = add(zelsim::models::class2_waiting(), 77);
  auto [broken, broken_bus] = add(zelsim::models::class5(), 50);
  auto [free_cam, free_bus] = add(zelsim::models::class7(), 300);
  auto &bus = zelsim::UsbBus::instance();

  camera_handle *h = rig_.open(201);
  ASSERT_NE(h, nullptr);
  OtherProgram other(bus.busnum(theirs_bus), bus.devnum(theirs_bus));
  ASSERT_TRUE(other.held());
  bus.fail_next_claims(broken_bus, 1, EINVAL);
  const int mine_claims = bus.claim_count(mine_bus);
  const size_t mine_requests = mine->requests().size();
  slept = 0;

  const auto entries = list_usb();
  ASSERT_EQ(entries.size(), 5u);
  struct row {
    int id;
    zelcam_camera_state state;
    zelcam_error error;
    int bus_id;
  };
  // Known ids first (201 open here, 300 free), then the others by bus order.
  const row rows[] = {
      {201, ZELCAM_CAMERA_OPEN_HERE, ZELCAM_OK, mine_bus},
      {300, ZELCAM_CAMERA_FREE, ZELCAM_OK, free_bus},
      {-1, ZELCAM_CAMERA_IN_USE, ZELCAM_ERROR_IN_USE, theirs_bus},
      {-1, ZELCAM_CAMERA_NEEDS_FIRMWARE, ZELCAM_OK, waiting_bus},
      {-1, ZELCAM_CAMERA_FAILED, ZELCAM_ERROR_IO, broken_bus},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].camera_id, rows[i].id);
    EXPECT_EQ(entries[i].state, rows[i].state);
    EXPECT_EQ(entries[i].error, rows[i].error);
    EXPECT_EQ(entries[i].address, bus.devnum(rows[i].bus_id));
  }
  EXPECT_EQ(entries[2].product_id, 3075);  // the model still shows
  EXPECT_EQ(entries[3].camera_class, 2);
  EXPECT_STREQ(entries[0].description, mine->spec().description.substr(0, 14).c_str());
  EXPECT_EQ(entries[0].chip_width, mine->spec().chip_width);

  EXPECT_EQ(bus.claim_count(mine_bus), mine_claims);
  EXPECT_EQ(mine->requests().size(), mine_requests);
  EXPECT_TRUE(waiting->control_transfers().empty());
  EXPECT_EQ(slept, 0u);
  float t = 0;
  EXPECT_EQ(zelcam_get_value(h, ZELCAM_VALUE_CHIP_TEMPERATURE, &t), 0);

  // Released, the camera is free again and is identified like the others.
  rig_.release(h);
  const auto after = list_usb();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0].camera_id, 50);  // the claim works this time
  EXPECT_EQ(after[1].camera_id, 201);
  EXPECT_EQ(after[1].state, ZELCAM_CAMERA_FREE);
}

// The count is the number found whatever fits; nothing is written past the
// capacity.
TEST_F(Listing, CapacityBoundsWhatIsWritten) {
  add(zelsim::models::class6(), 12);
  add(zelsim::models::class6(), 11);
  add(zelsim::models::class6(), 13);
  EXPECT_EQ(zelcam_list_usb(0, nullptr, 0, nullptr, nullptr, 0), 3);
  zelcam_camera_entry entries[3]{};
  entries[1].camera_id = 4711;
  EXPECT_EQ(zelcam_list_usb(0, entries, 1, nullptr, nullptr, 0), 3);
  EXPECT_EQ(entries[0].camera_id, 11);
  EXPECT_EQ(entries[1].camera_id, 4711);
}

// Listings from several threads while cameras are open and exposing: every
// thread sees every camera in its state, and the exposures go on.
TEST_F(Listing, ThreadsListWhileCamerasWork) {
  for (uint32_t id = 500; id < 504; ++id) add(zelsim::models::class6(), id);
  camera_handle *h = rig_.open(501);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zelcam_start_exposure(h, 0.5, true, 0, 0, 64, 48), 0);
  constexpr int kThreads = 4;
  std::vector<std::vector<zelcam_camera_entry>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) seen[static_cast<size_t>(i)] = list_usb();
    });
  for (std::thread &t : threads) t.join();
  for (const auto &entries : seen) {
    ASSERT_EQ(entries.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(entries[i].camera_id, 500 + static_cast<int>(i));
      EXPECT_EQ(entries[i].state, i == 1 ? ZELCAM_CAMERA_OPEN_HERE : ZELCAM_CAMERA_FREE);
    }
  }
  bool ready = false;
  for (int i = 0; i < 400 && !ready; ++i) {
    ASSERT_EQ(zelcam_image_ready(h, &ready), 0);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ready);
  std::vector<uint16_t> frame(64 * 48);
  EXPECT_EQ(zelcam_read_image(h, frame.data(), frame.size() * 2), 0);
}

// The adapter's list in one request, by id; a camera this process has open
// there is named so; an adapter that cannot be reached is a failure of the
// listing, not an empty list.
TEST(ListingAdapter, TheAdaptersListInIdOrder) {
  zelsim::AdapterEmulator emu(
      {zelsim::adapter_camera(3113, 202, 80, 60), zelsim::adapter_camera(3216, 201, 64, 48)});
  std::string error;
  ASSERT_TRUE(emu.start(&error)) << error;
  zelcam_configure_eth("127.0.0.1", emu.port());
  zeltest::config_file config;

  Error why;
  auto listed = list_cameras(Transport::eth, false, &why);
  ASSERT_TRUE(listed) << why.message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, 201);
  EXPECT_EQ((*listed)[0].product_id, 3216);
  EXPECT_EQ((*listed)[0].camera_class, 6);
  EXPECT_EQ((*listed)[1].id, 202);
  EXPECT_EQ((*listed)[1].chip_width, 80);
  for (const ListedCamera &c : *listed) {
    EXPECT_EQ(c.transport, Transport::eth);
    EXPECT_EQ(c.state, ZELCAM_CAMERA_FREE);
    EXPECT_EQ(std::string(state_text(c.state)), "free");
  }
  const auto requests = emu.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].opcode, 1u);

  auto cam = Camera::open({Transport::eth, 202, true}, false, &why);
  ASSERT_TRUE(cam) << why.message();
  listed = list_cameras(Transport::eth, false, &why);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].state, ZELCAM_CAMERA_FREE);
  EXPECT_EQ((*listed)[1].state, ZELCAM_CAMERA_OPEN_HERE);
  cam.reset();
  listed = list_cameras(Transport::eth, false, &why);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[1].state, ZELCAM_CAMERA_FREE);

  emu.stop();
  char text[64] = "x";
  zelcam_error code = ZELCAM_OK;
  EXPECT_EQ(zelcam_list_eth(nullptr, 0, &code, text, sizeof text), -1);
  EXPECT_EQ(code, ZELCAM_ERROR_UNREACHABLE);
  EXPECT_STRNE(text, "");
}

}  // namespace
