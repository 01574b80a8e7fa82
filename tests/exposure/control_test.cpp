// Exposure control and readout against emulated cameras: the exact command
// bytes of every exposure path, the window rules, binning, failures in the
// middle of a frame, and zelcam_read_image's checks.
#include <time.h>

#include <chrono>
#include <climits>
#include <cmath>

#include "exposure_fixture.h"

using namespace exptest;
using bytes = std::vector<uint8_t>;

namespace {

bytes request(std::initializer_list<uint8_t> head, std::initializer_list<uint32_t> words16 = {},
              std::optional<uint32_t> word32 = std::nullopt) {
  bytes b(head);
  for (uint32_t w : words16) le16(b, w);
  if (word32) le32(b, *word32);
  return b;
}

bool timer_armed(timer_t t) {
  itimerspec v{};
  timer_gettime(t, &v);
  return v.it_value.tv_sec != 0 || v.it_value.tv_nsec != 0;
}

}  // namespace

// Short exposures are one combined expose-and-read command in the caller's
// thread; at exactly 0.25 s still short. The frame is ready on return.
TEST_F(ExposureTest, ShortExposureSendsOneCombinedCommand) {
  struct Case {
    uint16_t pid;
    int w, h;
    double t;
    bytes expected;
  };
  const Case cases[] = {
      // Family 2 reading a window: 8, x, y, R, L, t (1/8000 s).
      {1042, 40, 30, 0.25, request({8}, {2, 3, 10 + 4, 5 + 4, 2000})},
      // Family 3: 21, y, h, x, w, t (ms), shutter.
      {1029, 40, 30, 0.1234,
       [] {
         auto b = request({21}, {3, 5, 2, 10, 123});
         b.push_back(1);
         return b;
       }()},
      // Product id 3072 and above: 10, shutter, column, row, width, height, t (u32).
      {3216, 600, 40, 0.01,
       request({10, 1}, {600 - 0 - 516, 0, 516, 8}, 80)},  // 8-bit: 516 columns
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pid);
    TearDown();
    ASSERT_NE(open(model(c.pid, c.w, c.h)), nullptr);
    ASSERT_EQ(zelcam_start_exposure(h_, c.t, true, 2, 3, 10, 5), 0) << last_error(h_);
    const auto readouts = sent(c.expected[0]);
    ASSERT_EQ(readouts.size(), 1u);
    EXPECT_EQ(readouts[0], c.expected);
    bool ready = false;
    EXPECT_EQ(zelcam_image_ready(h_, &ready), 0);
    EXPECT_TRUE(ready);
    EXPECT_FALSE(h_->exposure_running);
    EXPECT_EQ(frames_->frames_sent(), 1u);
  }
}

// 0.2501 s and every exposure of type 1 are host-timed: the begin step, no
// readout until the timer ends the exposure (its callback is tested with the
// timers). A dark frame is lengthened by the shutter times.
TEST_F(ExposureTest, HostTimedExposureRunsTheBeginStep) {
  ASSERT_NE(open(model(3216, 600, 40)), nullptr);
  ASSERT_EQ(zelcam_start_exposure(h_, 10.2501, false, 0, 0, 600, 40), 0) << last_error(h_);
  EXPECT_EQ(codes(), (bytes{0x03, 0x07}));  // read mode, begin exposure
  EXPECT_EQ(sent(0x07)[0], (bytes{0x07, 0}));
  EXPECT_TRUE(h_->exposure_running);
  EXPECT_TRUE(timer_armed(h_->exposure_timer));
  EXPECT_EQ(zelcam_abort_exposure(h_, false), 0);
  EXPECT_FALSE(timer_armed(h_->exposure_timer));

  TearDown();
  ASSERT_NE(open(zelsim::models::class3_1026()), nullptr);  // type 1
  h_->shutter_open_ms = 120;
  h_->shutter_close_ms = 80;
  ASSERT_EQ(zelcam_start_exposure(h_, 0.001, true, 0, 0, 10, 10), 0);
  // Family 3 below 3072: clear, then the shutter opens.
  EXPECT_EQ(codes(), (bytes{0x03, 0x04, 0x0C}));
  EXPECT_TRUE(h_->shutter_is_open);
  EXPECT_TRUE(h_->exposure_running);
  EXPECT_NEAR(h_->exposure_time.load(), 0.001, 1e-12);
  EXPECT_EQ(zelcam_abort_exposure(h_, false), 0);
  EXPECT_EQ(codes().back(), 0x0D);  // the end step closes it again
  EXPECT_FALSE(h_->shutter_is_open);

  // Dark: 0.01 s + 0.12 + 0.08 s; on another model that is still short.
  TearDown();
  ASSERT_NE(open(model(1029, 40, 30)), nullptr);
  h_->shutter_open_ms = 120;
  h_->shutter_close_ms = 80;
  ASSERT_EQ(zelcam_start_exposure(h_, 0.01, false, 0, 0, 4, 4), 0);
  const auto rd = sent(21);
  ASSERT_EQ(rd.size(), 1u);
  EXPECT_EQ(rd[0][9] | rd[0][10] << 8, 210);
  EXPECT_EQ(rd[0][11], 0);
}

TEST_F(ExposureTest, StartChecksAndClampsTheWindow) {
  ASSERT_NE(open(model(1029, 800, 30)), nullptr);
  EXPECT_EQ(zelcam_start_exposure(h_, 0.01, true, 0, 0, 0, 5), -1);
  EXPECT_EQ(last_error(h_), "Invalid parameter");
  EXPECT_EQ(zelcam_start_exposure(h_, 0.01, true, 0, 0, 5, 0), -1);
  EXPECT_TRUE(cam_->requests().empty());
  // Negative exposure: -1, empty text, nothing sent.
  EXPECT_EQ(zelcam_start_exposure(h_, -1.0, true, 0, 0, 5, 5), -1);
  EXPECT_EQ(last_error(h_), "");
  EXPECT_TRUE(cam_->requests().empty());

  ASSERT_EQ(zelcam_start_exposure(h_, 0.01, true, 900, 50, 10, 10), 0);
  EXPECT_EQ(h_->frame_x, 799);
  EXPECT_EQ(h_->frame_w, 1);
  EXPECT_EQ(h_->frame_y, 29);
  EXPECT_EQ(h_->frame_h, 1);
  // A negative size is passed on by the clamp but cannot be read.
  EXPECT_EQ(zelcam_start_exposure(h_, 0.01, true, 0, 0, -5, 3), -1);
  EXPECT_EQ(h_->frame_w, -5);
}

// The camera-timed start command (opcode 36) for a table of windows.
TEST_F(ExposureTest, CameraTimedStartCommandWindows) {
  struct Window {
    int x, y, w, h;
  };
  // What the start command carries: the window on the sensor, the exposure
  // in ticks.
  struct Sent {
    uint32_t col, row, width, height, ticks;
  };
  struct Case {
    uint16_t pid;
    uint16_t minor;  // firmware minor number
    int bx = 1, by = 1;
    Window asked;
    double t;
    bool shutter = true;
    Sent sent;
    int frame_x, frame_y;  // the asked window's place in the frame transferred
  };
  const Case cases[] = {
      // Type 21, class 7 (rows from the bottom): whole chip.
      {.pid = 3117,
       .minor = 7,
       .asked = {0, 0, 64, 48},
       .t = 1.0,
       .sent = {0, 0, 64, 48, 10000},
       .frame_x = 0,
       .frame_y = 0},
      // Type 21: sensor row 48 - 5 - 9 = 34, down to 8: 32; height 16 < 24 -> 24,
      // 32 + 24 > 48 -> row 24.
      {.pid = 3117,
       .minor = 7,
       .asked = {3, 5, 7, 9},
       .t = 0.5,
       .shutter = false,
       .sent = {0, 24, 12, 24, 5000},
       .frame_x = 3,
       .frame_y = 10},
      // Type 20 minor 8 (units 4 x 2), class 7.
      {.pid = 3113,
       .minor = 8,
       .asked = {3, 5, 7, 9},
       .t = 0.00004,
       .sent = {0, 34, 12, 10, 0},
       .frame_x = 3,
       .frame_y = 0},
      // Type 20 minor 7: sensor row 34 is past the first window row 15; the start
      // row 15 + 18 = 33 (even rows from it), the rows to 43 rounded up to 2: 10.
      {.pid = 3113,
       .minor = 7,
       .asked = {3, 5, 7, 9},
       .t = 0.1,
       .sent = {0, 33, 12, 10, 1000},
       .frame_x = 3,
       .frame_y = 1},
      // Type 20 minor 7, the window touching the bottom: whole height.
      {.pid = 3113,
       .minor = 7,
       .asked = {3, 0, 7, 9},
       .t = 0.1,
       .sent = {0, 0, 12, 48, 1000},
       .frame_x = 3,
       .frame_y = 39},
      // Class 6 (columns mirrored): sensor column 64 - 3 - 7 = 54, down to 4: 52.
      {.pid = 3225,
       .minor = 8,
       .asked = {3, 5, 7, 9},
       .t = 0.1,
       .sent = {52, 4, 12, 10, 1000},
       .frame_x = 2,
       .frame_y = 1},
      // Class 8: sensor column 64 - 24 - 3 - 7 = 30 -> 28, and 24 leading columns.
      {.pid = 3232,
       .minor = 8,
       .asked = {3, 5, 7, 9},
       .t = 0.1,
       .sent = {28, 4, 12 + 24, 10, 1000},
       .frame_x = 2,
       .frame_y = 1},
      // Class 11: 48 leading columns; software binning 2 x 2.
      {.pid = 3152,
       .minor = 8,
       .bx = 2,
       .by = 2,
       .asked = {1, 2, 3, 4},
       .t = 0.1,
       .sent = {0, 36, 8 + 48, 8, 1000},
       .frame_x = 1,
       .frame_y = 0},
      // Type 22 (rows counted from the opposite edge): 1 s is 48450 ticks.
      {.pid = 3137,
       .minor = 7,
       .asked = {5, 3, 17, 9},
       .t = 1.0,
       .sent = {0, 48 - 3 - 16, 64, 16, 48450},
       .frame_x = 5,
       .frame_y = 0},
      // Type 22 at the top edge: avail 4 < 8, so frame_y = 4.
      {.pid = 3137,
       .minor = 7,
       .asked = {0, 44, 10, 4},
       .t = 1.0,
       .sent = {0, 0, 64, 8, 48450},
       .frame_x = 0,
       .frame_y = 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.pid << " minor " << c.minor << " window " << c.asked.x
                                    << "," << c.asked.y << " " << c.asked.w << "x" << c.asked.h);
    TearDown();
    ASSERT_NE(open(model(c.pid, 64, 48, c.minor), "ClearTime=0\nTarnOverscan=1\n"), nullptr);
    ASSERT_EQ(zelcam_set_binning(h_, c.bx, c.by), 0);
    h_->shutter_open_ms = h_->shutter_close_ms = 0;  // dark frames not lengthened here
    cam_->clear_log();
    ASSERT_EQ(zelcam_start_exposure(h_, c.t, c.shutter, c.asked.x, c.asked.y, c.asked.w, c.asked.h),
              0)
        << last_error(h_);
    const auto starts = sent(36);
    ASSERT_EQ(starts.size(), 1u);
    bytes want{36, static_cast<uint8_t>(c.shutter ? 1 : 0)};
    le16(want, c.sent.col);
    le16(want, c.sent.row);
    le16(want, c.sent.width);
    le16(want, c.sent.height);
    le32(want, c.sent.ticks);
    EXPECT_EQ(starts[0], want);
    EXPECT_EQ(h_->frame_x, c.frame_x);
    EXPECT_EQ(h_->frame_y, c.frame_y);
    const double rate = c.pid == 3137 ? 6250000.0 / 129.0 : 10000.0;
    EXPECT_DOUBLE_EQ(h_->actual_exposure, c.sent.ticks / rate);
    EXPECT_TRUE(h_->exposure_running);
  }
}

// A trigger request sets bit 1 only on cameras with the external trigger.
TEST_F(ExposureTest, TriggerNeedsTheTriggerFlag) {
  for (const uint16_t flags : {0x00, 0x10}) {
    TearDown();
    auto spec = model(3117, 64, 48);
    spec.info_flags = flags;
    ASSERT_NE(open(spec), nullptr);
    ASSERT_EQ(zelcam_start_exposure_trigger(h_, 0.1, true, 0, 0, 64, 48), 0);
    EXPECT_EQ(sent(36).at(0)[1], flags ? 3 : 1);
  }
}

TEST_F(ExposureTest, AbortSendsTheEndStepOrTheAbortCommand) {
  ASSERT_NE(open(model(3216, 600, 40, 4)), nullptr);
  EXPECT_EQ(zelcam_abort_exposure(h_, false), 0);  // nothing running
  EXPECT_TRUE(cam_->requests().empty());

  ASSERT_EQ(zelcam_start_exposure(h_, 30, true, 0, 0, 600, 40), 0);
  cam_->clear_log();
  EXPECT_EQ(zelcam_abort_exposure(h_, false), 0);
  EXPECT_EQ(codes(), (bytes{0x08}));
  EXPECT_EQ(sent(8)[0], (bytes{8, 1, 1}));
  EXPECT_FALSE(h_->exposure_running);
  bool ready = true;
  EXPECT_EQ(zelcam_image_ready(h_, &ready), 0);
  EXPECT_FALSE(ready);

  ASSERT_EQ(zelcam_start_exposure(h_, 30, true, 0, 0, 600, 40), 0);
  cam_->clear_log();
  EXPECT_EQ(zelcam_abort_exposure(h_, true), 0);
  EXPECT_EQ(codes(), (bytes{0x08, 0x09}));
  EXPECT_EQ(sent(8)[0], (bytes{8, 1, 0}));
  EXPECT_EQ(zelcam_image_ready(h_, &ready), 0);
  EXPECT_TRUE(ready);
  EXPECT_EQ(h_->exposure_time.load(), -1.0);

  // With periodic clearing, the abort restarts the clear timer.
  TearDown();
  ASSERT_NE(open(model(3216, 600, 40, 4), "ClearTime=15\n"), nullptr);
  ASSERT_EQ(zelcam_start_exposure(h_, 30, true, 0, 0, 600, 40), 0);
  EXPECT_FALSE(timer_armed(h_->clear_timer));
  EXPECT_EQ(zelcam_abort_exposure(h_, false), 0);
  EXPECT_TRUE(timer_armed(h_->clear_timer));
  // So does a short exposure's end.
  ASSERT_EQ(zelcam_start_exposure(h_, 0.01, true, 0, 0, 600, 40), 0);
  EXPECT_TRUE(timer_armed(h_->clear_timer));

  // Firmware minor 3: no end exposure command at all.
  TearDown();
  ASSERT_NE(open(model(3216, 600, 40, 3)), nullptr);
  ASSERT_EQ(zelcam_start_exposure(h_, 30, true, 0, 0, 600, 40), 0);
  cam_->clear_log();
  EXPECT_EQ(zelcam_abort_exposure(h_, false), 0);
  EXPECT_TRUE(cam_->requests().empty());

  // Camera-timed: 38 with the download flag.
  TearDown();
  ASSERT_NE(open(model(3117, 64, 48), "ClearTime=15\n"), nullptr);
  ASSERT_EQ(zelcam_start_exposure(h_, 30, true, 0, 0, 64, 48), 0);
  EXPECT_FALSE(timer_armed(h_->clear_timer));
  cam_->clear_log();
  EXPECT_EQ(zelcam_abort_exposure(h_, true), 0);
  EXPECT_EQ(codes(), (bytes{38}));
  EXPECT_EQ(sent(38)[0], (bytes{38, 1}));
  EXPECT_FALSE(h_->exposure_running);
  EXPECT_TRUE(timer_armed(h_->clear_timer));
}

// Readiness of camera-timed exposures is the camera's answer; reading the
// frame with expose-again leaves the next exposure running.
TEST_F(ExposureTest, CameraTimedReadinessAndExposeAgain) {
  ASSERT_NE(open(model(3117, 64, 48), "ClearTime=15\n"), nullptr);
  ASSERT_EQ(zelcam_start_exposure(h_, 5.0, true, 0, 0, 64, 48), 0);
  bool ready = true;
  ASSERT_EQ(zelcam_image_ready(h_, &ready), 0);
  EXPECT_FALSE(ready);
  EXPECT_EQ(sent(37).size(), 1u);
  cam_->advance_clock(std::chrono::seconds(6));
  ASSERT_EQ(zelcam_image_ready(h_, &ready), 0);
  EXPECT_TRUE(ready);
  std::vector<uint16_t> img(64 * 48);
  ASSERT_EQ(zelcam_read_image_exposure(h_, img.data(), img.size() * 2), 0) << last_error(h_);
  EXPECT_EQ(sent(40).size(), 1u);
  EXPECT_TRUE(h_->exposure_running);
  EXPECT_TRUE(timer_armed(h_->clear_timer));
  EXPECT_EQ(img[0], frames_->pixel(0, 0));
  cam_->advance_clock(std::chrono::seconds(6));
  ASSERT_EQ(zelcam_read_image(h_, img.data(), img.size() * 2), 0);
  EXPECT_EQ(sent(39).size(), 1u);
  EXPECT_FALSE(h_->exposure_running);
  EXPECT_NEAR(frames_->last_params().exposure_s, 5.0, 1e-9);

  // Firmware too old for expose-again.
  TearDown();
  ASSERT_NE(open(model(3113, 64, 48, 8, 6)), nullptr);
  ASSERT_EQ(zelcam_start_exposure(h_, 0.0, true, 0, 0, 64, 48), 0);
  cam_->clear_log();
  EXPECT_EQ(zelcam_read_image_exposure(h_, img.data(), img.size() * 2), -1);
  EXPECT_EQ(last_error(h_), "Feature not supported by camera firmware");
  EXPECT_TRUE(cam_->requests().empty());
}

// Type 22 without the overscan: a read of the whole transfer width drops
// the 64 overscan columns at the end.
TEST_F(ExposureTest, TwoGainFrameWithoutOverscanDropsTheOverscanColumns) {
  ASSERT_NE(open(model(3137, 128, 48)), nullptr);
  int width = 0;
  ASSERT_EQ(zelcam_get_integer_parameter(h_, 1, &width), 0);
  EXPECT_EQ(width, 64);
  ASSERT_EQ(zelcam_set_read_mode(h_, 1), 0);
  ASSERT_EQ(zelcam_start_exposure(h_, 0.0, true, 0, 0, 128, 48), 0);
  std::vector<uint16_t> img(128 * 48, 0xFFFF);
  ASSERT_EQ(zelcam_read_image(h_, img.data(), img.size() * 2), 0) << last_error(h_);
  EXPECT_EQ(h_->frame_w, 64);
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 64; ++c)
      ASSERT_EQ(img[static_cast<size_t>(r) * 64 + c],
                zelsim::FrameSource::high_gain(frames_->pixel(c, r)));
}

TEST_F(ExposureTest, ReadImageChecksItsBuffer) {
  ASSERT_NE(open(model(1029, 40, 30)), nullptr);
  std::vector<uint16_t> img(40 * 30);
  // No frame yet: nothing to copy from.
  h_->frame_w = 40;
  h_->frame_h = 30;
  EXPECT_EQ(zelcam_read_image(h_, img.data(), img.size() * 2), -1);
  EXPECT_EQ(last_error(h_), "No image available");
  ASSERT_EQ(zelcam_start_exposure(h_, 0.01, true, 0, 0, 10, 10), 0);
  EXPECT_EQ(zelcam_read_image(h_, nullptr, 200), -1);
  EXPECT_EQ(last_error(h_), "Invalid parameter");
  EXPECT_EQ(zelcam_read_image(h_, img.data(), 199), -1);
  EXPECT_EQ(last_error(h_), "Image buffer too short");
  EXPECT_EQ(zelcam_read_image(h_, img.data(), 200), 0);
  // Any number of reads of the same frame, no command sent.
  cam_->clear_log();
  EXPECT_EQ(zelcam_read_image(h_, img.data(), 200), 0);
  EXPECT_TRUE(cam_->requests().empty());
  // A larger window than the buffer ever held is refused, not over-read.
  h_->frame_w = 400;
  h_->frame_h = 300;
  std::vector<uint16_t> big(400 * 300);
  EXPECT_EQ(zelcam_read_image(h_, big.data(), big.size() * 2), -1);
}

// A transfer that fails mid-frame: the lock is free, no transfer is marked
// running, the text is "Camera is not connected", and no frame is ready.
TEST_F(ExposureTest, TransferFailingMidFrameLeavesNoFrame) {
  struct Case {
    uint16_t pid;
    zelsim::UrbOutcome outcome;
    size_t after;
    uint8_t status;  // after the frame; 0x80 good
  };
  const Case cases[] = {
      {3216, zelsim::UrbOutcome::kStall, 4096, 0x80},
      {3216, zelsim::UrbOutcome::kIoError, 1000, 0x80},
      {1029, zelsim::UrbOutcome::kStall, 512, 0x80},
      {1042, zelsim::UrbOutcome::kIoError, 100, 0x80},
      {3216, zelsim::UrbOutcome::kDone, 0, 0x83},  // a bad status byte
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pid);
    TearDown();
    ASSERT_NE(open(model(c.pid, c.pid == 3216 ? 600 : 40, 30)), nullptr);
    ASSERT_EQ(zelcam_start_exposure(h_, 0.01, true, 0, 0, 20, 20), 0);  // a good frame first
    if (c.outcome != zelsim::UrbOutcome::kDone) frames_->fail_after(c.after, c.outcome);
    frames_->set_status_after_frame(c.status);
    EXPECT_EQ(zelcam_start_exposure(h_, 0.01, true, 0, 0, 20, 20), -1);
    EXPECT_EQ(last_error(h_), "Camera is not connected");
    EXPECT_FALSE(h_->frame_read_running);
    EXPECT_FALSE(h_->exposure_running);
    EXPECT_TRUE(h_->transfer_lock.try_lock());
    h_->transfer_lock.unlock();
    bool ready = true;
    if (h_->connected) {
      EXPECT_EQ(zelcam_image_ready(h_, &ready), 0);
      EXPECT_FALSE(ready);
    }
    EXPECT_FALSE(h_->image_ready);
  }
}

// The same with the frame in many bulk reads, its first rows converted
// while the rest is on the wire, for every family that converts: a frame
// cut off (the camera stalls, fails or leaves the bus) fails with "Camera is
// not connected", stops the conversion, leaves the camera free and no frame
// ready, and a camera still on the bus delivers its next frame whole.
TEST_F(ExposureTest, OverlappedDownloadCutOffMidFrame) {
  struct Case {
    const char *name;
    uint16_t pid;
    int chip_w, chip_h;
    int mode;    // -1: none set
    int win[4];  // x, y, w, h
    zelsim::UrbOutcome outcome;
    size_t after;
    bool compared;  // the next frame is compared with the sensor
  };
  const Case cases[] = {
      {.name = "windowed crop",
       .pid = 3216,
       .chip_w = 600,
       .chip_h = 40,
       .mode = 1,
       .win = {1, 1, 300, 30},
       .outcome = zelsim::UrbOutcome::kIoError,
       .after = 9000,
       .compared = true},
      {.name = "windowed crop, gone",
       .pid = 3216,
       .chip_w = 600,
       .chip_h = 40,
       .mode = 1,
       .win = {1, 1, 300, 30},
       .outcome = zelsim::UrbOutcome::kGone,
       .after = 9000,
       .compared = false},
      {.name = "plain two samples",
       .pid = 1027,
       .chip_w = 64,
       .chip_h = 48,
       .mode = 0,
       .win = {0, 0, 64, 48},
       .outcome = zelsim::UrbOutcome::kStall,
       .after = 5000,
       .compared = true},
      {.name = "class 2 slow read",
       .pid = 1042,
       .chip_w = 64,
       .chip_h = 48,
       .mode = 1,
       .win = {3, 2, 50, 40},
       .outcome = zelsim::UrbOutcome::kIoError,
       .after = 4000,
       .compared = true},
      {.name = "type 20",
       .pid = 3113,
       .chip_w = 64,
       .chip_h = 48,
       .mode = -1,
       .win = {0, 0, 64, 48},
       .outcome = zelsim::UrbOutcome::kStall,
       .after = 3000,
       .compared = true},
      {.name = "type 20, gone",
       .pid = 3113,
       .chip_w = 64,
       .chip_h = 48,
       .mode = -1,
       .win = {0, 0, 64, 48},
       .outcome = zelsim::UrbOutcome::kGone,
       .after = 3000,
       .compared = false},
      {.name = "type 22 combined",
       .pid = 3137,
       .chip_w = 128,
       .chip_h = 48,
       .mode = 0,
       .win = {0, 0, 128, 48},
       .outcome = zelsim::UrbOutcome::kIoError,
       .after = 128 * 48 * 2 + 2000,
       .compared = false},
  };
  const chunk_scope bulk(1536);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    ASSERT_NE(open(model(c.pid, c.chip_w, c.chip_h, 8), "ClearTime=0\nTarnOverscan=1\n"), nullptr);
    if (c.mode >= 0) {
      ASSERT_EQ(zelcam_set_read_mode(h_, c.mode), 0);
    }
    const int *w = c.win;
    std::vector<uint16_t> img(static_cast<size_t>(w[2]) * w[3]);
    // A short exposure of a host-timed camera reads its frame in the start
    // call; a camera-timed one transfers it in zelcam_read_image once ready.
    auto take = [&]() -> int {
      if (zelcam_start_exposure(h_, 0.01, true, w[0], w[1], w[2], w[3]) != 0) return -1;
      if (!camera_timed(h_)) return zelcam_read_image(h_, img.data(), img.size() * 2);
      bool ready = false;
      for (int i = 0; i < 500 && !ready; ++i) {
        if (zelcam_image_ready(h_, &ready) != 0) return -1;
        if (!ready) usleep(1000);
      }
      return zelcam_read_image(h_, img.data(), img.size() * 2);
    };
    frames_->fail_after(c.after, c.outcome);
    EXPECT_EQ(take(), -1);
    EXPECT_EQ(last_error(h_), "Camera is not connected");
    EXPECT_FALSE(h_->frame_read_running);
    EXPECT_TRUE(h_->transfer_lock.try_lock());
    h_->transfer_lock.unlock();
    EXPECT_FALSE(h_->image_ready);
    if (c.outcome == zelsim::UrbOutcome::kGone) continue;
    ASSERT_EQ(take(), 0) << last_error(h_);
    if (!c.compared) continue;
    int misses = 0;
    for (int r = 0; r < w[3] && misses < 5; ++r)
      for (int col = 0; col < w[2] && misses < 5; ++col) {
        const uint16_t want = frames_->pixel(w[0] + col, w[1] + r);
        const uint16_t got = img[static_cast<size_t>(r) * w[2] + col];
        if (got != want) {
          ADD_FAILURE() << "pixel (" << r << ", " << col << "): " << got << " != " << want;
          ++misses;
        }
      }
  }
}

// zelcam_read_image_rows: the rows of the frame at the caller's pitch, in
// either order, nothing written past the last row; a layout that cannot
// hold the frame is refused before anything is written.
TEST_F(ExposureTest, ReadImageRowsLaysOutThePitchAndOrder) {
  ASSERT_NE(open(model(3216, 600, 40)), nullptr);
  ASSERT_EQ(zelcam_set_read_mode(h_, 1), 0);  // 16-bit
  const int W = 7, H = 5;
  ASSERT_EQ(zelcam_start_exposure(h_, 0.01, true, 3, 2, W, H), 0) << last_error(h_);
  const std::vector<uint16_t> packed = read(W * H);
  struct Case {
    size_t pitch;  // bytes
    bool reversed;
    size_t size;        // 0: exactly what the layout covers
    const char *error;  // null: accepted
  };
  const size_t row = 2 * W;
  const Case cases[] = {
      {row, false, 0, nullptr},
      {row, true, 0, nullptr},
      {row + 6, false, 0, nullptr},
      {row + 6, true, 0, nullptr},
      {row - 2, false, 0, "Invalid parameter"},
      {row + 1, false, 0, "Invalid parameter"},
      {row + 6, false, (H - 1) * (row + 6) + row - 1, "Image buffer too short"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pitch);
    SCOPED_TRACE(c.reversed);
    const size_t covers = (H - 1) * c.pitch + row;
    std::vector<uint8_t> buf(covers + 8, 0xEE);
    const size_t size = c.size != 0 ? c.size : covers;
    const int rc = zelcam_read_image_rows(h_, buf.data(), size, c.pitch, c.reversed);
    if (c.error != nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(last_error(h_), c.error);
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));
      continue;
    }
    ASSERT_EQ(rc, 0) << last_error(h_);
    for (int r = 0; r < H; ++r) {
      const int from = c.reversed ? H - 1 - r : r;
      EXPECT_EQ(memcmp(buf.data() + r * c.pitch, packed.data() + from * W, row), 0) << "row " << r;
      for (size_t k = row; k < c.pitch && r < H - 1; ++k)
        EXPECT_EQ(buf[r * c.pitch + k], 0xEE) << "row " << r << " pad " << k;
    }
    for (size_t k = covers; k < buf.size(); ++k) EXPECT_EQ(buf[k], 0xEE) << "past the frame";
  }
}

TEST_F(ExposureTest, BinningCommandsAndLimits) {
  ASSERT_NE(open(model(1029, 40, 30)), nullptr);  // family 3, largest binning 4
  EXPECT_EQ(zelcam_set_binning(h_, 0, 9), 0);
  EXPECT_EQ(h_->bin_x, 1);
  EXPECT_EQ(h_->bin_y, 4);
  EXPECT_EQ(codes(), (bytes{0x02}));
  EXPECT_EQ(sent(2)[0], (bytes{2, 4}));
  // A refused command keeps the factor.
  cam_->answer_status(0x82, 0x01);
  EXPECT_EQ(zelcam_set_binning(h_, 3, 4), -1);
  EXPECT_EQ(h_->bin_x, 1);
  // The apply step before an exposure sends nothing when nothing changed.
  cam_->clear_log();
  ASSERT_EQ(zelcam_start_exposure(h_, 0.01, true, 0, 0, 5, 5), 0);
  EXPECT_TRUE(sent(1).empty());
  EXPECT_TRUE(sent(2).empty());

  // Sensor binning of types 20 to 22: 1 x 1 and 2 x 2 only.
  TearDown();
  ASSERT_NE(
      open(model(3113, 64, 48, 8), "ClearTime=0\nHWBinning=1\nBinningSum=1\nBinningSaturate=1\n"),
      nullptr);
  EXPECT_EQ(zelcam_set_binning(h_, 2, 2), 0);
  EXPECT_EQ(sent(1).back(), (bytes{1, 2, 2, 3}));
  cam_->clear_log();
  EXPECT_EQ(zelcam_set_binning(h_, 2, 2), 0);
  EXPECT_TRUE(cam_->requests().empty());
  EXPECT_EQ(zelcam_set_binning(h_, 2, 1), -1);
  EXPECT_EQ(last_error(h_), "Invalid binning");
  EXPECT_EQ(zelcam_set_binning(h_, 1, 1), 0);
  EXPECT_EQ(sent(1).back(), (bytes{1, 1, 1, 0}));
  EXPECT_EQ(h_->hw_bin_x, 1);

  // Product id 3072 and above bin in the library: nothing is sent.
  TearDown();
  ASSERT_NE(open(model(3216, 600, 40)), nullptr);
  EXPECT_EQ(zelcam_set_binning(h_, 3, 2), 0);
  EXPECT_TRUE(cam_->requests().empty());
  EXPECT_EQ(h_->bin_x, 3);
}

// Windows at the ends of the int range: clamped in full range, never by a
// wrapped sum. Each start or read either runs on the clamped window, or is
// refused for its negative size, quickly, and leaves the camera connected.
TEST_F(ExposureTest, ExtremeWindowsAreClampedWithoutOverflow) {
  struct extreme_case {
    int x, y, w, h;
    int rc;              // 0, or -1 with "Invalid parameter"
    int want_w, want_h;  // the frame read when rc is 0
  };
  const extreme_case cases[] = {
      {1, 1, INT_MAX, INT_MAX, 0, 599, 39},          {1, 1, INT_MAX, 1, 0, 599, 1},
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0, 1, 1}, {INT_MIN, 0, -1, 10, -1, 0, 0},
      {0, INT_MIN, 10, INT_MIN, -1, 0, 0},
  };
  ASSERT_NE(open(model(3216, 600, 40)), nullptr);
  ASSERT_EQ(zelcam_set_read_mode(h_, 1), 0);
  for (const extreme_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    const auto begun = std::chrono::steady_clock::now();
    const int rc = zelcam_start_exposure(h_, 0.1, true, c.x, c.y, c.w, c.h);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    ASSERT_EQ(rc, c.rc) << last_error(h_);
    EXPECT_TRUE(h_->connected.load());
    if (rc != 0) {
      EXPECT_EQ(last_error(h_), "Invalid parameter");
      continue;
    }
    EXPECT_EQ(h_->frame_w, c.want_w);
    EXPECT_EQ(h_->frame_h, c.want_h);
    EXPECT_LE(h_->pixels_capacity, 2u * 600 * 40);
    read(static_cast<size_t>(c.want_w) * c.want_h);
    // What a caller learns of the frame it was given.
    int fw = -1, fh = -1;
    ASSERT_EQ(zelcam_get_frame_size(h_, &fw, &fh), 0) << last_error(h_);
    EXPECT_EQ(fw, c.want_w);
    EXPECT_EQ(fh, c.want_h);
  }
  EXPECT_EQ(zelcam_get_frame_size(h_, nullptr, nullptr), -1);
  EXPECT_EQ(last_error(h_), "Invalid parameter");
}

TEST_F(ExposureTest, ExtremeLegacyWindowIsClampedWithoutOverflow) {
  ASSERT_NE(open(model(1029, 36, 24)), nullptr);
  std::vector<uint16_t> img(35);
  ASSERT_EQ(zelusb_read_frame(h_, 1, 0, INT_MAX, 1, img.data(), img.size() * 2), 0)
      << last_error(h_);
  EXPECT_EQ(h_->frame_w, 35);
  for (int c = 0; c < 35; ++c) ASSERT_EQ(img[c], frames_->pixel(1 + c, 0));
  EXPECT_EQ(zelusb_read_frame(h_, INT_MIN, 0, -1, 1, img.data(), img.size() * 2), -1);
  EXPECT_EQ(last_error(h_), "Invalid parameter");
  EXPECT_TRUE(h_->connected.load());
}
