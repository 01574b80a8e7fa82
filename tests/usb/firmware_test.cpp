// The firmware pass over the emulated bus, with the synthetic test images.
#include <chrono>
#include <thread>

#include "transport_fixture.h"

using namespace usbtest;

namespace {

std::vector<int> g_reported;
void collect(int id) {
  g_reported.push_back(id);
}

// One control write as the controller sees it: the value field carries the target address and the
// data goes there. Two uploads are equal only if the addresses, contents and order of all writes
// agree.
struct Write {
  uint16_t value;
  std::vector<uint8_t> data;
  bool operator==(const Write &) const = default;
};

// Failure messages print the address and the size in place of the bytes, which would make long
// segments unreadable.
std::ostream &operator<<(std::ostream &os, const Write &w) {
  return os << "{0x" << std::hex << w.value << std::dec << ", " << w.data.size() << " bytes}";
}

// What the controller must receive for an image: hold, the segments in order,
// release.
std::vector<Write> expected_upload(uint16_t product_id) {
  const firmware_image *img = find_firmware(product_id);
  EXPECT_NE(img, nullptr);
  // Address 0xE600 takes the reset control: 1 holds the processor while its memory is written and
  // 0 lets it run. The order matters, as the processor must not run a half-written program.
  std::vector<Write> out{{0xE600, {0x01}}};
  // The segment list carries no count. An entry with null data marks its end.
  for (const firmware_segment *s = img->segments; s->data != nullptr; ++s) {
    out.push_back({s->address, std::vector<uint8_t>(s->data, s->data + s->length)});
  }
  out.push_back({0xE600, {0x00}});
  return out;
}

std::vector<Write> uploads(const zelsim::SimCamera &cam) {
  std::vector<Write> out;
  for (const auto &c : cam.control_transfers()) {
    // Request type 0x40 is a vendor request from host to device. The three fields are the same for
    // every write, so they are checked here and left out of Write.
    EXPECT_EQ(c.request_type, 0x40);
    EXPECT_EQ(c.request, 0xA0);
    EXPECT_EQ(c.index, 0);
    out.push_back({c.value, c.data});
  }
  return out;
}

// The same camera as spec_for gives, but one that still has to be loaded before it can answer
// commands.
zelsim::ModelSpec waiting(uint16_t product_id, uint32_t camera_id) {
  zelsim::ModelSpec s = spec_for(product_id, camera_id);
  s.needs_firmware = true;
  return s;
}

// Stalls the control transfer with this number (1-based); counts them all.
class FailingController : public FakeDevice {
 public:
  FailingController(uint16_t product_id, int fail_at)
      : FakeDevice(kZelVendorId, product_id, 0), fail_at_(fail_at) {}
  zelsim::UrbResult control_out(std::span<const uint8_t, 8> setup,
                                std::span<const uint8_t> data) override {
    // The base class counts the transfer first, so the comparison sees its own number. With
    // fail_at 3 the first two succeed and the third stalls; a fourth would succeed again and be
    // counted, which is how a missing stop would show.
    FakeDevice::control_out(setup, data);
    if (controls == fail_at_) return {zelsim::UrbOutcome::kStall, 0};
    return {zelsim::UrbOutcome::kDone, data.size()};
  }

 private:
  int fail_at_;
};

}  // namespace

// Follows one camera through the whole cycle: the upload, the pause of 2 seconds, its return to
// the bus and then its listing.
TEST_F(UsbTransportTest, ControllerWaitingForFirmwareGetsHoldSegmentsReleaseAndReenumerates) {
  auto &cam = add_camera(waiting(1042, 42));
  ASSERT_FALSE(cam.firmware_running());

  testing::internal::CaptureStderr();
  g_reported.clear();
  zelcam_enumerate_usb(collect);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(uploads(cam), expected_upload(1042));
  // The re-enumeration happens on the bus after the upload, so it has to settle before the
  // counters and the firmware state are read.
  ASSERT_TRUE(zelsim::UsbBus::instance().settle());
  EXPECT_EQ(device(0).counters().reenumerations, 1);
  EXPECT_TRUE(cam.firmware_running());
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{2});

  // The camera came back running its program: it is listed and identified,
  // and nothing is uploaded again.
  for (int attempt = 0; attempt < 50 && g_reported.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zelcam_enumerate_usb(collect);
  }
  // at() throws on an empty list, so a camera that never came back fails the test cleanly.
  EXPECT_EQ(g_reported.at(0), 42);
  EXPECT_EQ(uploads(cam).size(), expected_upload(1042).size());
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{2});
}

// The one test that pays the real 2-second pause.
TEST_F(UsbTransportTest, TwoWaitingControllersAreLoadedInListOrderFollowedByOnePause) {
  // The replacement is a plain function pointer, so its lambda can't capture anything and needs a
  // static to reach the real function.
  static usb_sleep_fn real = nullptr;
  // This call installs the real sleep, so the next one returns it as the previous function.
  // Without this step the value saved would be the recorder that was in place before.
  set_usb_sleep(nullptr);
  real = set_usb_sleep([](unsigned s) {
    {
      // The lock covers only the push and is released before the real sleep, so it is not held for
      // two seconds.
      std::lock_guard<std::mutex> g(sleeps_lock);
      sleeps.push_back(s);
    }
    real(s);
  });
  auto &first = add_camera(waiting(1042, 1));
  auto &second = add_camera(waiting(1026, 2));

  const auto start = std::chrono::steady_clock::now();
  usb_setup();
  firmware_pass();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1950));

  EXPECT_EQ(uploads(first), expected_upload(1042));
  EXPECT_EQ(uploads(second), expected_upload(1026));
  ASSERT_FALSE(first.control_transfers().empty());
  ASSERT_FALSE(second.control_transfers().empty());
  // The uploads must not interleave: the last write to the first controller is no later than the
  // first write to the second. One pause then serves both.
  EXPECT_LE(first.control_transfers().back().time, second.control_transfers().front().time);
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{2});
}

// The missing image is noticed only after the device was opened, so it must be closed again
// without a single write. The pause follows because a waiting controller was selected, whether or
// not it was loaded.
TEST_F(UsbTransportTest, ProductIdWithoutImageIsReportedAndStillPauses) {
  auto &cam = add_camera(waiting(1200, 3));  // class 3, no image exists
  testing::internal::CaptureStderr();
  usb_setup();
  firmware_pass();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelcam] error: load_firmware(): Invalid firmware\n");
  EXPECT_TRUE(cam.control_transfers().empty());
  EXPECT_TRUE(device(0).was_opened());
  EXPECT_FALSE(zelsim::UsbBus::instance().interface_claimed(device(0).id()));
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{2});
}

TEST_F(UsbTransportTest, LibraryTableWithoutImagesTreatsEveryControllerAsWithoutImage) {
  set_firmware_table(nullptr);  // the build's own table
  // What the table holds depends on how the library was built, so the test makes sense only when
  // the image is absent.
  if (find_firmware(1042) != nullptr) GTEST_SKIP() << "built with real firmware images";
  auto &cam = add_camera(waiting(1042, 3));
  testing::internal::CaptureStderr();
  usb_setup();
  firmware_pass();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelcam] error: load_firmware(): Invalid firmware\n");
  EXPECT_TRUE(cam.control_transfers().empty());
}

// Three near misses: a controller that already runs its firmware, one with an unsuitable product
// id and one of another vendor. None is opened, and with nothing selected there is no pause
// either.
TEST_F(UsbTransportTest, OnlyWaitingClass2And3ControllersAreSelected) {
  add_camera(spec_for(1042, 1));  // already running its firmware
  auto &newer = add_fake(std::make_shared<FakeDevice>(kZelVendorId, 3072, 0));
  auto &foreign = add_fake(std::make_shared<FakeDevice>(0x04b4, 1042, 0));
  usb_setup();
  firmware_pass();
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(device(i).was_opened()) << i;
  EXPECT_EQ(newer.controls + foreign.controls, 0);
  EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(UsbTransportTest, FailedHoldEndsTheUploadOfThatController) {
  auto &cam = add_camera(waiting(1042, 1));
  // Endpoint 0 is the control endpoint, so the stall meets the first write of the upload, the
  // hold.
  cam.fail_next(0x00, zelsim::UrbOutcome::kStall);
  testing::internal::CaptureStderr();
  usb_setup();
  firmware_pass();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelcam] error: load_firmware(): ioctl() failed: LIBUSB_ERROR_PIPE\n");
  EXPECT_FALSE(cam.firmware_running());
  // The failed hold may or may not appear in the log, but no segment may follow it.
  EXPECT_LE(cam.control_transfers().size(), 1u);
  EXPECT_FALSE(zelsim::UsbBus::instance().interface_claimed(device(0).id()));
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{2});
}

TEST_F(UsbTransportTest, FailedSegmentLeavesTheProcessorInReset) {
  // Transfers: 1 hold, 2 first segment, 3 second segment (fails).
  auto &ctl = add_fake(std::make_shared<FailingController>(1042, 3));
  testing::internal::CaptureStderr();
  usb_setup();
  firmware_pass();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelcam] error: load_firmware(): fw upload failed: LIBUSB_ERROR_PIPE\n");
  // A count of 3 shows that neither another segment nor the release was sent. Releasing here would
  // start a program with a gap in it.
  EXPECT_EQ(ctl.controls, 3) << "no release after a failed segment";
  EXPECT_FALSE(zelsim::UsbBus::instance().interface_claimed(device(0).id()));
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{2});
}

TEST_F(UsbTransportTest, InitializationRunsTheFirmwarePassFirst) {
  auto &cam = add_camera(waiting(1026, 7));
  // The handle is not checked, because the pause is only recorded here and the camera need not be
  // back on the bus yet. What counts is that the upload took place.
  camera_handle *h = zelcam_initialize_usb(-1);
  EXPECT_EQ(uploads(cam), expected_upload(1026));
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{2});
  zelcam_release(h);
}
