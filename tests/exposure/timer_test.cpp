// Exposures that end on the exposure timer's thread, the clear timer around
// them, and commands issued while a transfer holds the camera. Labelled
// `concurrency`: CI runs these under ThreadSanitizer.
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "exposure_fixture.h"
#include "usb/timers.h"

using namespace exptest;
using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

namespace {

bool timer_armed(timer_t t) {
  itimerspec v{};
  timer_gettime(t, &v);
  return v.it_value.tv_sec != 0 || v.it_value.tv_nsec != 0;
}

// Polls the camera's readiness as a host does.
bool wait_ready(camera_handle *h, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < end) {
    if (zelcam_image_ready(h, &ready) != 0) return false;
    if (!ready) std::this_thread::sleep_for(5ms);
  }
  return ready;
}

template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST_F(ExposureTest, HostTimedExposureEndsOnTheTimer) {
  ASSERT_NE(open(model(3216, 600, 40)), nullptr);
  ASSERT_EQ(zelcam_set_read_mode(h_, 1), 0);  // 16-bit
  cam_->clear_log();
  ASSERT_EQ(zelcam_start_exposure(h_, 0.3, true, 10, 4, 50, 20), 0) << last_error(h_);
  ASSERT_TRUE(wait_ready(h_, 5000ms));
  EXPECT_FALSE(h_->exposure_running);
  EXPECT_EQ(h_->exposure_time.load(), -1.0);
  EXPECT_EQ(codes(), (bytes{0x03, 0x07, 0x08, 0x09}));
  EXPECT_EQ(sent(7)[0], (bytes{7, 1}));
  EXPECT_EQ(sent(8)[0], (bytes{8, 1, 0}));
  std::vector<uint16_t> img(50 * 20);
  ASSERT_EQ(zelcam_read_image(h_, img.data(), img.size() * 2), 0);
  EXPECT_TRUE(frames_->last_params().light);
  EXPECT_GT(frames_->last_params().exposure_s, 0.25);
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 50; ++c) ASSERT_EQ(img[r * 50 + c], frames_->pixel(10 + c, 4 + r));
}

// A host-timed exposure of 0 s (type 1) still ends.
TEST_F(ExposureTest, ZeroSecondHostTimedExposureEnds) {
  ASSERT_NE(open(zelsim::models::class3_1026()), nullptr);
  ASSERT_EQ(zelcam_start_exposure(h_, 0.0, false, 0, 0, 8, 8), 0) << last_error(h_);
  ASSERT_TRUE(wait_ready(h_, 5000ms));
  EXPECT_EQ(sent(11).size(), 1u);
}

// The clear timer is stopped by a start, idle while an exposure runs even
// when it fires, and restarted after the end.
TEST_F(ExposureTest, ClearTimerAroundAnExposure) {
  ASSERT_NE(open(model(3216, 600, 40), "ClearTime=1\n"), nullptr);
  EXPECT_TRUE(timer_armed(h_->clear_timer));
  ASSERT_EQ(zelcam_start_exposure(h_, 0.8, true, 0, 0, 600, 40), 0);
  EXPECT_FALSE(timer_armed(h_->clear_timer));
  // Let it fire often during the exposure: it must clear nothing. (It is
  // stopped again before the exposure ends: between the end step and the
  // transfer neither flag is set, and a real clear timer is never armed then.)
  ASSERT_EQ(start_timer_ns(h_->clear_timer, 20'000'000, 20'000'000), 0);
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(stop_timer(h_->clear_timer), 0);
  EXPECT_TRUE(h_->exposure_running);
  ASSERT_TRUE(wait_ready(h_, 5000ms));
  EXPECT_EQ(cam_->count_with_code(0x04), 0u);
  // Restarted with ClearTime after the end: the next clear comes after 1 s.
  EXPECT_TRUE(timer_armed(h_->clear_timer));
  itimerspec v{};
  timer_gettime(h_->clear_timer, &v);
  EXPECT_EQ(v.it_interval.tv_sec, 1);
  EXPECT_TRUE(cam_->wait_for_requests(0x04, 1, 3000ms));
}

// The transfer fails in the timer thread: the frame is never ready, the lock
// is free, and the caller's next readiness poll fails with the reason instead
// of reporting "not ready" for ever. The next start clears the failure.
TEST_F(ExposureTest, TransferFailingOnTheTimerThread) {
  ASSERT_NE(open(model(3216, 600, 40)), nullptr);
  frames_->fail_after(1000, zelsim::UrbOutcome::kIoError);
  ASSERT_EQ(zelcam_start_exposure(h_, 0.3, true, 0, 0, 600, 40), 0);
  ASSERT_TRUE(cam_->wait_for_requests(0x09, 1, 5000ms));
  ASSERT_TRUE(wait_until([&] { return !h_->frame_read_running && !h_->exposure_running; }, 5000ms));
  EXPECT_EQ(last_error(h_), "Camera is not connected");
  EXPECT_FALSE(h_->image_ready);
  EXPECT_TRUE(h_->transfer_lock.try_lock());
  h_->transfer_lock.unlock();
  bool ready = true;
  EXPECT_EQ(zelcam_image_ready(h_, &ready), -1);
  EXPECT_FALSE(ready);
  EXPECT_EQ(last_error(h_), "Camera is not connected");
  EXPECT_EQ(zelcam_image_ready(h_, &ready), -1) << "the failure stays until the next start";
  ASSERT_EQ(zelcam_start_exposure(h_, 0.3, true, 0, 0, 600, 40), 0);
  EXPECT_EQ(zelcam_image_ready(h_, &ready), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        bool r = false;
        return zelcam_image_ready(h_, &r) == 0 && r;
      },
      5000ms));
}

// While a frame moves, other commands are turned away at once; values come
// from the cache.
TEST_F(ExposureTest, CommandsDuringATransferAreRefused) {
  ASSERT_NE(open(model(3216, 600, 40)), nullptr);
  float before = 0;
  ASSERT_EQ(zelcam_get_value(h_, 0, &before), 0);
  cam_->clear_log();
  std::atomic<int> result{99};
  // 0.2 s: the camera's frame follows the exposure, so the transfer waits.
  std::thread exposing([&] { result = zelcam_start_exposure(h_, 0.2, true, 0, 0, 600, 40); });
  ASSERT_TRUE(wait_until([&] { return h_->frame_read_running.load(); }, 5000ms));
  float t = -99;
  EXPECT_EQ(zelcam_get_value(h_, 0, &t), 0);
  EXPECT_EQ(t, before);
  EXPECT_EQ(zelcam_set_gain(h_, 10), -1);
  EXPECT_EQ(zelusb_clear(h_), -1);
  const bool still_running = h_->frame_read_running.load();
  exposing.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(still_running) << "the refusals must not have waited for the transfer";
  EXPECT_EQ(cam_->count_with_code(0x0F), 0u);
  EXPECT_EQ(cam_->count_with_code(0x17), 0u);
  EXPECT_EQ(cam_->count_with_code(0x04), 0u);
  EXPECT_EQ(sent(0x0A).size(), 1u);
}

// A second start while the exposure timer's thread moves the frame of the
// first: the transfer sized its buffers for the first window and reads its
// values back for the crop and the command, so the start is refused with a
// reason, changes nothing, and the first frame arrives whole. Once the frame
// is in, the next start goes through. The legacy read, which reuses the same
// window and buffer, is refused alike. The camera holds its frame back
// 300 ms so that the transfer is surely running when the second call comes.
TEST_F(ExposureTest, RestartDuringATransferIsRefusedAndTheFrameArrives) {
  struct restart_case {
    const char *name;
    zelsim::ModelSpec spec;
    uint8_t readout;  // the transfer's read-only command
    int mode;         // 16-bit data, so pixels compare exactly
    int first[4], second[4];
  };
  const restart_case cases[] = {
      {"windowed", model(3216, 1024, 512), 0x09, 1, {1, 0, 1022, 512}, {0, 0, 1024, 512}},
      {"plain", model(1029, 1024, 512), 0x0B, 1, {0, 0, 512, 256}, {0, 0, 1024, 512}},
  };
  for (const auto &[chunk, c] : [&] {
         std::vector<std::pair<size_t, restart_case>> all;  // every case, every bulk read size
         for (const size_t n : kChunkSizes)
           for (const restart_case &one : cases) all.emplace_back(n, one);
         return all;
       }()) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(chunk);
    const chunk_scope bulk(chunk);
    TearDown();
    ASSERT_NE(open(c.spec), nullptr);
    ASSERT_EQ(zelcam_set_read_mode(h_, c.mode), 0) << last_error(h_);
    cam_->answer_late(300ms, c.readout);
    const int *a = c.first, *b = c.second;
    ASSERT_EQ(zelcam_start_exposure(h_, 0.3, true, a[0], a[1], a[2], a[3]), 0) << last_error(h_);
    ASSERT_TRUE(wait_until([&] { return h_->frame_read_running.load(); }, 5000ms));
    EXPECT_EQ(zelcam_start_exposure(h_, 0.3, true, b[0], b[1], b[2], b[3]), -1);
    EXPECT_EQ(last_error(h_), "Exposure in progress");
    if (c.spec.product_id < 3072) {
      std::vector<uint16_t> legacy(static_cast<size_t>(b[2]) * b[3]);
      EXPECT_EQ(zelusb_read_frame(h_, b[0], b[1], b[2], b[3], legacy.data(), legacy.size() * 2),
                -1);
      EXPECT_EQ(last_error(h_), "Exposure in progress");
    }
    ASSERT_TRUE(wait_ready(h_, 10000ms)) << last_error(h_);
    EXPECT_EQ(h_->frame_w, a[2]);
    EXPECT_EQ(h_->frame_h, a[3]);
    auto expect_frame = [&](const int *win) {
      const auto img = read(static_cast<size_t>(win[2]) * win[3]);
      int misses = 0;
      for (int r = 0; r < win[3] && misses < 5; ++r)
        for (int col = 0; col < win[2] && misses < 5; ++col) {
          const uint16_t want = frames_->pixel(win[0] + col, win[1] + r);
          const uint16_t got = img[static_cast<size_t>(r) * win[2] + col];
          if (got != want) {
            ADD_FAILURE() << "pixel (" << r << ", " << col << "): " << got << " != " << want;
            ++misses;
          }
        }
    };
    expect_frame(a);
    // The camera is free again: the second window is exposed and read.
    ASSERT_EQ(zelcam_start_exposure(h_, 0.3, true, b[0], b[1], b[2], b[3]), 0) << last_error(h_);
    ASSERT_TRUE(wait_ready(h_, 10000ms)) << last_error(h_);
    expect_frame(b);
  }
}

// An abort while the exposure timer's thread moves a frame in many bulk
// reads, its rows converted as they arrive: the abort waits until the
// transfer has finished with the camera (the helper that converts included),
// the frame the expiry read is whole, and the next exposure goes through.
TEST_F(ExposureTest, AbortDuringAnOverlappedDownloadWaitsForTheFrame) {
  const chunk_scope bulk(1536);
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download);
    TearDown();
    ASSERT_NE(open(model(3216, 1024, 256)), nullptr);
    ASSERT_EQ(zelcam_set_read_mode(h_, 1), 0);  // 16-bit
    const int win[4] = {1, 1, 1000, 250};       // a crop: converted row by row
    ASSERT_EQ(zelcam_start_exposure(h_, 0.26, true, win[0], win[1], win[2], win[3]), 0);
    ASSERT_TRUE(wait_until([&] { return h_->frame_read_running.load(); }, 5000ms));
    std::this_thread::sleep_for(2ms);  // into the frame
    EXPECT_EQ(zelcam_abort_exposure(h_, download), 0) << last_error(h_);
    EXPECT_FALSE(h_->frame_read_running);
    EXPECT_TRUE(h_->transfer_lock.try_lock());
    h_->transfer_lock.unlock();
    auto expect_frame = [&] {
      const auto img = read(static_cast<size_t>(win[2]) * win[3]);
      int misses = 0;
      for (int r = 0; r < win[3] && misses < 5; ++r)
        for (int col = 0; col < win[2] && misses < 5; ++col) {
          const uint16_t want = frames_->pixel(win[0] + col, win[1] + r);
          if (img[static_cast<size_t>(r) * win[2] + col] != want) {
            ADD_FAILURE() << "pixel (" << r << ", " << col << ")";
            ++misses;
          }
        }
    };
    ASSERT_TRUE(h_->image_ready);
    expect_frame();
    ASSERT_EQ(zelcam_start_exposure(h_, 0.01, true, win[0], win[1], win[2], win[3]), 0)
        << last_error(h_);
    expect_frame();
  }
}

// A start while a host-timed exposure is still being exposed replaces it:
// the old timer never ends it, the new window is the one read.
TEST_F(ExposureTest, StartDuringAnExposureReplacesIt) {
  ASSERT_NE(open(model(3216, 600, 40)), nullptr);
  ASSERT_EQ(zelcam_set_read_mode(h_, 1), 0);
  ASSERT_EQ(zelcam_start_exposure(h_, 0.6, true, 0, 0, 600, 40), 0) << last_error(h_);
  std::this_thread::sleep_for(100ms);
  cam_->clear_log();
  ASSERT_EQ(zelcam_start_exposure(h_, 0.3, true, 10, 4, 50, 20), 0) << last_error(h_);
  ASSERT_TRUE(wait_ready(h_, 5000ms)) << last_error(h_);
  std::this_thread::sleep_for(700ms);  // past the first exposure's end
  EXPECT_EQ(sent(0x09).size(), 1u);
  std::vector<uint16_t> img(50 * 20);
  ASSERT_EQ(zelcam_read_image(h_, img.data(), img.size() * 2), 0);
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 50; ++c) ASSERT_EQ(img[r * 50 + c], frames_->pixel(10 + c, 4 + r));
}
