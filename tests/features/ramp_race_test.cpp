// The ramp on its real timer thread, its ticks racing frame transfers (label
// concurrency: CI runs it under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/frames.h"
#include "features/temperature.h"
#include "features_fixture.h"
#include "usb/timers.h"

namespace featurestest {
namespace {

using features::setpoint_family;
using features::setpoint_word;

uint16_t word_of(const zelsim::LoggedRequest &r) {
  return static_cast<uint16_t>(r.bytes.at(1) | (r.bytes.at(2) << 8));
}

class RampRace : public FeaturesTest {};

TEST_F(RampRace, TicksRacingFrameTransfersDelayTheWalkWithoutLosingSteps) {
  zelsim::ThermalConfig thermal;
  thermal.initial = 20.0;
  Camera &c = open_new(zelsim::models::class6(), thermal);
  c.acc.thermal->hold(true);
  float chip = 0;
  ASSERT_EQ(zelcam_get_value(c.h, 0, &chip), 0);
  const features::ramp_plan plan = features::plan_ramp(chip, -20.0f, 2.0f);
  ASSERT_GE(plan.steps, 120);
  const size_t ticks = static_cast<size_t>(plan.steps - 1);
  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 2.0f), 0);
  ASSERT_EQ(zelcam_set_temperature(c.h, -20.0f), 0);
  c.sim->clear_log();
  // The same timer and callback path, at a pace a test can wait for.
  ASSERT_EQ(start_timer_ns(c.h->ramp_timer, 2000000, 2000000), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> transfers{0};
  std::thread transfer([&] {
    while (!stop) {
      {
        std::lock_guard<spin_lock> lock(c.h->transfer_lock);
        c.h->frame_read_running = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        c.h->frame_read_running = false;
      }
      ++transfers;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool done = c.sim->wait_for_requests(0x0C, ticks, std::chrono::seconds(30));
  stop = true;
  transfer.join();
  ASSERT_TRUE(done) << "the walk did not finish";
  EXPECT_GT(transfers.load(), 10);

  // Once finished the timer delivers nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto log = c.sim->requests_with_code(0x0C);
  std::string words;
  for (const auto &r : log) words += std::to_string(word_of(r)) + " ";
  ASSERT_EQ(log.size(), ticks) << "chip " << chip
                               << ", every step once, none lost, none doubled: " << words;
  for (size_t i = 1; i < log.size(); ++i) EXPECT_LT(word_of(log[i]), word_of(log[i - 1]));
  EXPECT_EQ(word_of(log.back()), setpoint_word(setpoint_family::standard, -20.0f, 0));
}

TEST_F(RampRace, RealFrameTransfersDelayTheWalkWithoutLosingSteps) {
  zelsim::ThermalConfig thermal;
  thermal.initial = 10.0;
  Camera &c = attach(zelsim::models::class6(), thermal);
  auto frames = zelsim::add_frames(*c.sim);
  open(c);
  c.acc.thermal->hold(true);
  float chip = 0;
  ASSERT_EQ(zelcam_get_value(c.h, 0, &chip), 0);
  const features::ramp_plan plan = features::plan_ramp(chip, -10.0f, 2.0f);
  ASSERT_GE(plan.steps, 60);
  const size_t ticks = static_cast<size_t>(plan.steps - 1);
  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 2.0f), 0);
  ASSERT_EQ(zelcam_set_temperature(c.h, -10.0f), 0);
  c.sim->clear_log();
  ASSERT_EQ(start_timer_ns(c.h->ramp_timer, 2000000, 2000000), 0);

  // Short exposures: each frame moves in this thread, holding the camera
  // for its exposure and readout while the ticks keep coming.
  const int w = c.sim->spec().chip_width, hgt = c.sim->spec().chip_height;
  std::vector<uint16_t> image(static_cast<size_t>(w) * static_cast<size_t>(hgt));
  int exposures = 0;
  while (exposures < 15 && c.sim->count_with_code(0x0C) < ticks) {
    ASSERT_EQ(zelcam_start_exposure(c.h, 0.02, true, 0, 0, w, hgt), 0) << last_error(c.h);
    bool ready = false;
    ASSERT_EQ(zelcam_image_ready(c.h, &ready), 0);
    ASSERT_TRUE(ready);
    ASSERT_EQ(zelcam_read_image(c.h, image.data(), image.size() * 2), 0);
    ++exposures;
  }
  // Transfers keep the camera nearly all the time: the walk waits for them
  // and finishes once they stop.
  ASSERT_TRUE(c.sim->wait_for_requests(0x0C, ticks, std::chrono::seconds(10)));
  EXPECT_GT(exposures, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto log = c.sim->requests_with_code(0x0C);
  ASSERT_EQ(log.size(), ticks) << "every step once";
  for (size_t i = 1; i < log.size(); ++i) EXPECT_LT(word_of(log[i]), word_of(log[i - 1]));
  EXPECT_EQ(word_of(log.back()), setpoint_word(setpoint_family::standard, -10.0f, 0));
}

}  // namespace
}  // namespace featurestest
