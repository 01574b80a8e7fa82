// The client layer over the emulated cameras (the real libusb under
// umockdev) and the adapter emulator (a real socket).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter_emulator.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "library_helpers.h"
#include "usb/usb.h"
#include "usb_rig.h"
#include "zelcam_client.h"

namespace {

using namespace zelcam::client;

// A prefix fixes the transport and sets forced, while a bare number means USB and leaves forced
// false. Ids stop at the largest 32-bit int, so 2147483647 parses and 2147483648 does not.
// Prefixes are case-sensitive, and "00000000001" is refused even though its value would be 1.
TEST(CameraRefs, Parse) {
  struct row {
    const char *text;
    bool ok;
    Transport transport;
    int id;
    bool forced;
  };
  const row rows[] = {
      {"101", true, Transport::usb, 101, false},
      {"usb:7", true, Transport::usb, 7, true},
      {"eth:201", true, Transport::eth, 201, true},
      {"2147483647", true, Transport::usb, 2147483647, false},
      {"2147483648", false, {}, 0, false},
      {"", false, {}, 0, false},
      {"eth:", false, {}, 0, false},
      {"-1", false, {}, 0, false},
      {"12a", false, {}, 0, false},
      {"USB:1", false, {}, 0, false},
      {"00000000001", false, {}, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    const auto ref = parse_camera_ref(r.text);
    ASSERT_EQ(ref.has_value(), r.ok);
    // A refused row has an empty ref, so the dereferences below must not be reached.
    if (!r.ok) continue;
    EXPECT_EQ(ref->transport, r.transport);
    EXPECT_EQ(ref->id, r.id);
    EXPECT_EQ(ref->forced, r.forced);
  }
  EXPECT_EQ(to_string({Transport::eth, 5, true}), "eth:5");
}

TEST(AdapterAddresses, ParseAndLoopback) {
  struct row {
    const char *text;
    const char *host;  // nullptr: refused
    uint16_t port;
    bool loopback;
  };
  const row rows[] = {
      {"127.0.0.1", "127.0.0.1", 48899, true},
      {"127.3.2.1:5000", "127.3.2.1", 5000, true},
      // Parsed only, never contacted: documentation addresses (RFC 5737).
      {"192.0.2.100:1", "192.0.2.100", 1, false},
      {"203.0.113.1:65535", "203.0.113.1", 65535, false},
      {"127.0.0.1:0", nullptr, 0, false},
      {"127.0.0.1:65536", nullptr, 0, false},
      {"127.0.0.1:", nullptr, 0, false},
      {"127.0.0.1:80x", nullptr, 0, false},
      {"localhost", nullptr, 0, false},
      {"1", nullptr, 0, false},
      {"256.0.0.1", nullptr, 0, false},
      {"", nullptr, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    std::string why;
    const auto a = parse_adapter(r.text, &why);
    ASSERT_EQ(a.has_value(), r.host != nullptr) << why;
    if (!a) {
      // A refusal has to give its reason through the second argument.
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(a->host, r.host);
    EXPECT_EQ(a->port, r.port);
    EXPECT_EQ(a->loopback(), r.loopback);
  }
}

class ClientUsb : public testing::Test {
 protected:
  void SetUp() override {
    // Waits that go through this hook return at once. The unary plus turns the captureless lambda
    // into a plain function pointer.
    set_usb_sleep(+[](unsigned) {});
  }
  void TearDown() override {
    // The rig goes down while the no-op sleep is still installed; the hook is reset only
    // afterwards, so it does not carry over into later tests.
    rig_.teardown();
    set_usb_sleep(nullptr);
  }
  std::shared_ptr<zelsim::SimCamera> add(zelsim::ModelSpec spec, uint32_t id) {
    // The spec is a by-value copy, so a caller can still compare against its own spec after this
    // id is set.
    spec.camera_id = id;
    auto cam = rig_.add_camera(spec);
    frames_.push_back(zelsim::add_frames(*cam));
    return cam;
  }
  zeltest::UsbRig rig_;
  // Holds the frame sources until the fixture is destroyed, which is after TearDown has taken the
  // rig down.
  std::vector<std::shared_ptr<zelsim::FrameSource>> frames_;
  zeltest::config_file config_{zeltest::config_file::driver("ClearTime=0")};
};

// The default read mode is the best full-depth one by the library's mode
// data: never the preview, the most bits, then the quietest.
TEST_F(ClientUsb, DefaultReadModeIsTheBestFullDepthMode) {
  struct row {
    zelsim::ModelSpec spec;
    const char *mode;  // nullptr: the mode cannot be set
    int bits;
  };
  const row rows[] = {
      {zelsim::models::class2(), "Slow Read", 16},
      {zelsim::models::type6_1200(), "Ultra Low Noise", 16},
      {zelsim::models::class3_1029(), "Low Noise", 16},
      {zelsim::models::class4(), "12-bit Slow", 12},
      {zelsim::models::class6(), "12-bit Slow", 12},
      {zelsim::models::class10(), "16-bit HDR", 16},
      {zelsim::models::type20(), nullptr, 0},
  };
  // Both loops count up from 300 in row order, so row i is camera 300 + i. All seven cameras are
  // attached before the first open, which therefore has to pick the right one by id.
  uint32_t id = 300;
  for (const row &r : rows) add(r.spec, id++);
  id = 300;
  for (const row &r : rows) {
    SCOPED_TRACE(r.spec.product_id);
    Error why;
    auto cam = Camera::open({Transport::usb, static_cast<int>(id++), true}, false, &why);
    ASSERT_TRUE(cam) << why.message();
    const Capabilities &c = cam->caps();
    if (r.mode == nullptr) {
      EXPECT_FALSE(c.default_read_mode.has_value());
      EXPECT_TRUE(c.read_modes.empty());
      continue;
    }
    for (const ReadMode &each : c.read_modes) EXPECT_GT(each.bits, 0) << each.name;
    ASSERT_TRUE(c.default_read_mode.has_value());
    // The default is a position in read_modes, whereas m.index below is the number the library
    // takes. The two should not be swapped.
    const ReadMode &m = c.read_modes.at(static_cast<size_t>(*c.default_read_mode));
    EXPECT_EQ(m.name, r.mode);
    EXPECT_EQ(m.bits, r.bits);
    EXPECT_FALSE(m.preview);
    EXPECT_EQ(zelcam_set_read_mode(cam->handle(), m.index), 0);
  }
}

TEST_F(ClientUsb, CapabilitiesAndAFrameOfItsRealSize) {
  zelsim::ModelSpec spec = zelsim::models::class6();
  spec.filter_count = 5;
  add(spec, 101);
  Error why;
  auto opened = Camera::open(*parse_camera_ref("101"), false, &why);
  ASSERT_TRUE(opened) << why.message();
  Camera cam = std::move(*opened);  // move-only: the handle goes with it
  const Capabilities &c = cam.caps();
  EXPECT_EQ(cam.id(), 101);
  EXPECT_EQ(cam.transport(), Transport::usb);
  EXPECT_EQ(c.chip_width, spec.chip_width);
  EXPECT_EQ(c.chip_height, spec.chip_height);
  // The spec holds thousandths of the unit the capabilities report, so 9000 there would read as
  // 9.0 here.
  EXPECT_DOUBLE_EQ(c.pixel_width, spec.pixel_width / 1000.0);
  EXPECT_EQ(c.manufacturer, "Brelland Instruments");
  EXPECT_TRUE(c.cooler);
  EXPECT_EQ(c.filters.size(), 5u);
  EXPECT_EQ(c.filters.front().position, 1);
  EXPECT_FALSE(c.camera_timed);
  EXPECT_FALSE(c.gps);
  EXPECT_NE(c.firmware, "No information");

  // A window past the chip's edge: the frame is what the camera made.
  Frame frame;
  Exposure e;
  e.seconds = 0.05;
  // Only 10 of the 40 requested columns lie on the chip, so the frame comes back 10 wide and 8
  // high, 80 pixels in all.
  e.x = c.chip_width - 10;
  e.y = 0;
  e.w = 40;
  e.h = 8;
  int calls = 0;
  ASSERT_TRUE(cam.take_frame(
      e, &frame, [&](double, double) { return ++calls > 0; }, &why))
      << why.message();
  EXPECT_EQ(frame.width, 10);
  EXPECT_EQ(frame.height, 8);
  EXPECT_EQ(frame.pixels.size(), 80u);

  // Cancelled from the progress callback: no frame, and the camera goes on.
  e.seconds = 5;
  // From the origin the window fits on the chip, which is why the last frame has its full 40
  // columns.
  e.x = e.y = 0;
  // Returning false from the callback cancels. The 5-second exposure leaves time for a callback
  // before the frame is done.
  EXPECT_FALSE(cam.take_frame(
      e, &frame, [](double, double) { return false; }, &why));
  EXPECT_TRUE(why.cancelled);
  e.seconds = 0.05;
  EXPECT_TRUE(cam.take_frame(e, &frame, nullptr, &why)) << why.message();
  EXPECT_EQ(frame.width, 40);
}

TEST_F(ClientUsb, ACameraHeldElsewhereIsInUse) {
  add(zelsim::models::class4(), 102);
  Error why;
  auto first = Camera::open({Transport::usb, 102, true}, false, &why);
  ASSERT_TRUE(first);
  // A bare id with the adapter fallback allowed still ends as in use; finding the camera held is
  // not treated as finding nothing.
  EXPECT_FALSE(Camera::open({Transport::usb, 102, false}, true, &why));
  EXPECT_EQ(why.code, ZELCAM_ERROR_IN_USE);
  EXPECT_EQ(why.name(), "in_use");
  EXPECT_EQ(why.message(), "Camera in use by another program");
  // The held camera may be the one asked for: it cannot be told.
  EXPECT_FALSE(Camera::open({Transport::usb, 999, true}, false, &why));
  EXPECT_EQ(why.code, ZELCAM_ERROR_IN_USE);
  // Dropping the handle frees the camera. Its id can then be read, so the missing 999 changes from
  // in use to not found.
  first.reset();
  EXPECT_FALSE(Camera::open({Transport::usb, 999, true}, false, &why));
  EXPECT_EQ(why.code, ZELCAM_ERROR_NOT_FOUND);
}

// A bare id not on USB is looked for behind the adapter. The camera-timed
// type 20 there has no settable read mode and lists none.
TEST(ClientAdapter, BareIdFallsBackToTheAdapter) {
  zelsim::AdapterEmulator emu(
      {zelsim::adapter_camera(3113, 202), zelsim::adapter_camera(3216, 201)});
  std::string error;
  ASSERT_TRUE(emu.start(&error)) << error;
  // Written after the emulator starts, because its port goes into the file.
  zeltest::config_file config(
      zeltest::config_file::driver("IP=127.0.0.1\nPort=" + std::to_string(emu.port())));
  Error why;
  auto cam = Camera::open(*parse_camera_ref("202"), true, &why);
  ASSERT_TRUE(cam) << why.message();
  EXPECT_EQ(cam->transport(), Transport::eth);
  EXPECT_TRUE(cam->caps().camera_timed);
  EXPECT_TRUE(cam->caps().read_modes.empty());
  char name[32];
  EXPECT_EQ(zelcam_enumerate_read_modes(cam->handle(), 0, name, sizeof name), -1);

  // The eth prefix goes to the adapter even with the fallback argument false.
  auto other = Camera::open(*parse_camera_ref("eth:201"), false, &why);
  ASSERT_TRUE(other) << why.message();
  EXPECT_EQ(other->caps().read_modes.size(), 4u);
  // The adapter does have 202, but a bare id with the fallback off is looked for on USB alone.
  EXPECT_FALSE(Camera::open(*parse_camera_ref("202"), false, &why));
  EXPECT_EQ(why.code, ZELCAM_ERROR_NOT_FOUND);
  emu.stop();
}

}  // namespace
