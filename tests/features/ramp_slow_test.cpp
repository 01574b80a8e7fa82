// One walk at the real 10-second pace of the ramp timer (label slow: about a
// minute, the one test that pays the real ticks).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "features/temperature.h"
#include "features_fixture.h"

namespace featurestest {
namespace {

using features::setpoint_family;
using features::setpoint_word;

uint16_t word_of(const zelsim::LoggedRequest &r) {
  return static_cast<uint16_t>(r.bytes.at(1) | (r.bytes.at(2) << 8));
}

class RampSlow : public FeaturesTest {};

TEST_F(RampSlow, RealWalkStepsEveryTenSeconds) {
  zelsim::ThermalConfig thermal;
  thermal.initial = 20.0;
  Camera &c = open_new(zelsim::models::class7(), thermal);
  c.acc.thermal->hold(true);
  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 1.0f), 0);
  // Half a degree at one degree a minute: one minute, six steps.
  ASSERT_EQ(zelcam_set_temperature(c.h, 19.5f), 0);
  ASSERT_TRUE(c.sim->wait_for_requests(0x0C, 6, std::chrono::seconds(75)));
  // The camera logs the last step before its reply reaches the library.
  for (int i = 0; i < 100 && c.h->ramp_steps_left != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // and its stop_timer
  const auto log = c.sim->requests_with_code(0x0C);
  ASSERT_EQ(log.size(), 6u);
  for (size_t i = 1; i < log.size(); ++i) {
    const double gap = std::chrono::duration<double>(log[i].time - log[i - 1].time).count();
    EXPECT_NEAR(gap, 10.0, 1.0) << "tick " << i;
    EXPECT_LE(word_of(log[i]), word_of(log[i - 1]));
  }
  EXPECT_EQ(word_of(log.back()), setpoint_word(setpoint_family::standard, 19.5f, 0));
  EXPECT_EQ(c.h->ramp_steps_left, 0);
  itimerspec its{};
  ASSERT_EQ(timer_gettime(c.h->ramp_timer, &its), 0);
  EXPECT_EQ(its.it_value.tv_sec, 0) << "the timer stops after the last step";
  EXPECT_EQ(its.it_value.tv_nsec, 0);
}

}  // namespace
}  // namespace featurestest
