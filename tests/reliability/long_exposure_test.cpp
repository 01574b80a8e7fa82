// Long exposures: no fixed time-out on the exposure and readout paths may cut
// an exposure short. The frame reads wait for as long as the camera exposes
// before its first byte plus the time the chunk takes on a slow link; the
// host-timed exposure timer carries hours; a poll of an exposure of hours
// answers at once. The frame read's base wait is shortened here so that a
// wait that does not scale shows up in milliseconds.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "adapter_emulator.h"
#include "camera_rig.h"
#include "exposure/exposure.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using zelsim::UrbOutcome;

class ShortFrameWait {
 public:
  explicit ShortFrameWait(unsigned ms) : old_(set_frame_timeout_ms(ms)) {}
  ~ShortFrameWait() { set_frame_timeout_ms(old_); }

 private:
  unsigned old_;
};

// The windowed family reads at least 260 columns: a chip that wide keeps
// the frame the host's window.
zelsim::ModelSpec sized(zelsim::ModelSpec s, uint32_t id, int width = 64) {
  s.camera_id = id;
  s.chip_width = static_cast<uint16_t>(width);
  s.chip_height = 48;
  return s;
}

int exact_errors(const std::vector<uint16_t> &img, int w, int h, const zelsim::FrameSource &f) {
  int wrong = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) wrong += img[static_cast<size_t>(r) * w + c] != f.pixel(c, r);
  return wrong;
}

TEST(LongExposure, FrameWaitGrowsWithExposureAndChunk) {
  const ShortFrameWait base(1000);
  const struct {
    size_t bytes;
    double exposing_s;
    double at_least_ms;
  } cases[] = {
      {1, 0.0, 1000},
      {2u << 20, 0.0, 1000 + 2097},             // a 2 MiB chunk at 1 MB/s
      {1, 0.25, 1250},                          // a combined expose-and-read
      {2u << 20, 3600.0, 1000 + 2097 + 3.6e6},  // an hour's camera-timed frame
      {2u << 20, 10 * 3600.0, 1000 + 2097 + 3.6e7},
  };
  for (const auto &c : cases) {
    const unsigned ms = frame_wait_ms(c.bytes, c.exposing_s);
    EXPECT_GE(ms, c.at_least_ms) << c.bytes << " bytes after " << c.exposing_s << " s";
    EXPECT_LT(ms, c.at_least_ms + 1000) << c.bytes << " bytes after " << c.exposing_s << " s";
  }
  // Absurd inputs stay a finite, non-zero wait (0 is "for ever" to libusb).
  EXPECT_GT(frame_wait_ms(0, -5.0), 0u);
  EXPECT_GT(frame_wait_ms(SIZE_MAX / 2, 1e300), 3.6e7);
  EXPECT_GT(frame_wait_ms(1, std::nan("")), 0u);
}

// The camera exposes for 0.25 s before it sends the frame of a combined
// expose-and-read command: a read that waited only its base would give up.
TEST(LongExposure, CombinedExposeAndReadWaitsForTheExposure) {
  UsbRig rig(sized(zelsim::models::class6(), 811, 320));
  ASSERT_TRUE(rig.on_bus());
  camera_handle *h = rig.open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zelcam_set_read_mode(h, 1), 0);  // 16-bit
  const ShortFrameWait base(100);
  ASSERT_EQ(zelcam_start_exposure(h, 0.25, true, 0, 0, 320, 48), 0) << error_text(h);
  bool ready = false;
  ASSERT_EQ(zelcam_image_ready(h, &ready), 0);
  ASSERT_TRUE(ready);
  std::vector<uint16_t> img(320 * 48);
  ASSERT_EQ(zelcam_read_image(h, img.data(), img.size() * 2), 0) << error_text(h);
  EXPECT_EQ(exact_errors(img, 320, 48, *rig.frames), 0);
  EXPECT_NEAR(rig.frames->last_params().exposure_s, 0.25, 1e-3);
}

// A camera-timed frame read before the camera said ready arrives when the
// exposure ends, not when the read's base wait is over.
TEST(LongExposure, CameraTimedReadBeforeReadyWaitsForTheExposure) {
  UsbRig rig(sized(zelsim::models::type20(), 812));
  ASSERT_TRUE(rig.on_bus());
  camera_handle *h = rig.open();
  ASSERT_NE(h, nullptr);
  const ShortFrameWait base(200);
  ASSERT_EQ(zelcam_start_exposure(h, 1.5, true, 0, 0, 64, 48), 0) << error_text(h);
  std::vector<uint16_t> img(64 * 48);
  const int rc = bounded([&] { return zelcam_read_image(h, img.data(), img.size() * 2); }, 20s,
                         "read before ready");
  ASSERT_EQ(rc, 0) << error_text(h);
  EXPECT_EQ(exact_errors(img, 64, 48, *rig.frames), 0);
  EXPECT_NEAR(rig.frames->timed_exposure(), 1.5, 1e-3);
}

// The scaled wait still ends: a frame that never comes fails the read with
// "Camera is not connected", soon after its base wait.
TEST(LongExposure, AFrameThatNeverComesStillFails) {
  UsbRig rig(sized(zelsim::models::class6(), 813));
  ASSERT_TRUE(rig.on_bus());
  camera_handle *h = rig.open();
  ASSERT_NE(h, nullptr);
  const ShortFrameWait base(200);
  rig.frames->fail_after(0, UrbOutcome::kNever);
  const int rc = bounded([&] { return zelcam_start_exposure(h, 0.05, true, 0, 0, 64, 48); }, 20s,
                         "a frame that never comes");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(error_text(h), "Camera is not connected");
}

// Host-timed exposures of hours: the exposure timer is armed for all of it,
// polls answer at once, and an abort ends it.
TEST(LongExposure, HostTimedExposureOfHours) {
  UsbRig rig(sized(zelsim::models::class6(), 814));
  ASSERT_TRUE(rig.on_bus());
  camera_handle *h = rig.open();
  ASSERT_NE(h, nullptr);
  for (double hours : {1.0, 10.0, 100.0}) {
    const double seconds = hours * 3600;
    ASSERT_EQ(zelcam_start_exposure(h, seconds, true, 0, 0, 64, 48), 0) << error_text(h);
    itimerspec left{};
    ASSERT_EQ(timer_gettime(h->exposure_timer, &left), 0);
    EXPECT_NEAR(static_cast<double>(left.it_value.tv_sec), seconds, 5.0) << hours << " h";
    for (int i = 0; i < 3; ++i) {
      bool ready = true;
      EXPECT_EQ(zelcam_image_ready(h, &ready), 0);
      EXPECT_FALSE(ready);
    }
    EXPECT_EQ(zelcam_abort_exposure(h, false), 0) << error_text(h);
  }
}

// Behind the adapter the exposure of hours is the adapter's; each poll is
// one quick request and the abort ends it.
TEST(LongExposure, AdapterExposureOfHours) {
  zelsim::AdapterEmulator adapter({zelsim::adapter_camera(3216, 815, 64, 48)});
  std::string error;
  ASSERT_TRUE(adapter.start(&error)) << error;
  zelcam_configure_eth("127.0.0.1", adapter.port());
  camera_handle *h = zelcam_initialize_eth(815);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zelcam_start_exposure(h, 7200.0, true, 0, 0, 64, 48), 0) << error_text(h);
  for (int i = 0; i < 3; ++i) {
    bool ready = true;
    ASSERT_EQ(zelcam_image_ready(h, &ready), 0) << error_text(h);
    EXPECT_FALSE(ready);
  }
  EXPECT_TRUE(adapter.state(815).exposing);
  EXPECT_EQ(zelcam_abort_exposure(h, false), 0) << error_text(h);
  zelcam_release(h);
}

}  // namespace
}  // namespace reliability
