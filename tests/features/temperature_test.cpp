// Temperature regulation against emulated cameras: the set-point words on
// the wire, the ramp's first step and ticks, and its interplay with frame
// transfers.

#include "features/temperature.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <mutex>

#include "features_fixture.h"

namespace featurestest {
namespace {

using features::setpoint_family;
using features::setpoint_word;

uint16_t word_of(const Bytes &request) {
  return static_cast<uint16_t>(request.at(1) | (request.at(2) << 8));
}

// Whether the ramp timer is armed, and its period.
bool ramp_timer_armed(camera_handle *h, long *period_s = nullptr) {
  itimerspec its{};
  EXPECT_EQ(timer_gettime(h->ramp_timer, &its), 0);
  if (period_s) *period_s = its.it_interval.tv_sec;
  return its.it_value.tv_sec != 0 || its.it_value.tv_nsec != 0;
}

// The chip temperature as the library reads it (the model's word).
float chip_reading(camera_handle *h) {
  float t = 0;
  EXPECT_EQ(zelcam_get_value(h, 0, &t), 0);
  return t;
}

class UsbTemperature : public FeaturesTest {};

TEST_F(UsbTemperature, EveryFamilySendsItsSetpointWord) {
  struct Row {
    uint16_t pid;
    uint8_t code;
    setpoint_family family;
  };
  const Row rows[] = {
      {1026, 0x10, setpoint_family::first_type1}, {1027, 0x10, setpoint_family::first_other},
      {1028, 0x10, setpoint_family::first_other}, {3216, 0x0C, setpoint_family::standard},
      {3074, 0x0C, setpoint_family::standard},    {3232, 0x0C, setpoint_family::standard},
      {3136, 0x0C, setpoint_family::standard},
  };
  std::vector<uint16_t> pids;
  for (const auto &r : rows) pids.push_back(r.pid);
  auto cams = open_all(pids);
  for (size_t i = 0; i < cams.size(); ++i) {
    Camera &c = *cams[i];
    for (float t : {-20.0f, 0.0f, 25.0f, -100.0f}) {
      c.sim->clear_log();
      ASSERT_EQ(zelcam_set_temperature(c.h, t), 0) << rows[i].pid << " " << last_error(c.h);
      const auto log = sent(c);
      ASSERT_EQ(log.size(), 1u) << rows[i].pid;
      EXPECT_EQ(log[0][0], rows[i].code) << rows[i].pid;
      EXPECT_EQ(word_of(log[0]), setpoint_word(rows[i].family, t, 0)) << rows[i].pid << " " << t;
      // The camera holds what it was sent.
      EXPECT_EQ(c.sim->snapshot().setpoint_word, word_of(log[0]));
    }
  }
  // The -100 degree target of a 0x0C camera is clamped to word 0.
  EXPECT_EQ(cams[3]->sim->snapshot().setpoint_word, 0);
}

TEST_F(UsbTemperature, EepromLimitOfTypes4To6InBothSigns) {
  struct Row {
    uint16_t pid;
    int16_t limit;
    float t;
    uint16_t word;
  };
  const Row rows[] = {
      {1029, 20000, -52.84f, 20000},  // would be 14999
      {1030, -5000, 50.44f, 60535},   // would be 62002
      {1200, 0, -52.84f, 14999},      // no limit
      {1201, 20000, -20.0f, 29945},   // above the floor: unchanged
  };
  std::vector<Camera *> cams;
  for (const auto &r : rows) {
    zelsim::ModelSpec spec = zelsim::models::for_product(r.pid);
    spec.eeprom[0x53] = static_cast<uint8_t>(r.limit & 0xFF);
    spec.eeprom[0x54] = static_cast<uint8_t>((r.limit >> 8) & 0xFF);
    cams.push_back(&attach(spec));
  }
  for (Camera *c : cams) open(*c);
  for (size_t i = 0; i < cams.size(); ++i) {
    Camera &c = *cams[i];
    ASSERT_EQ(zelcam_set_temperature(c.h, rows[i].t), 0) << last_error(c.h);
    const auto log = sent(c);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (Bytes{0x12, 0x53, 4})) << "the limit is read first";
    EXPECT_EQ(log[1][0], 0x10);
    EXPECT_EQ(word_of(log[1]), rows[i].word) << rows[i].pid;
  }
}

TEST_F(UsbTemperature, ClassesWithoutRegulationRefuseAndSendNothing) {
  auto cams = open_all({1042, 3075, 3072});
  for (Camera *c : cams) {
    EXPECT_EQ(zelcam_set_temperature(c->h, -10.0f), -1);
    EXPECT_EQ(last_error(c->h), "Not implemented for this camera");
    EXPECT_EQ(zelcam_set_temperature_ramp(c->h, 2.0f), -1);
    EXPECT_EQ(last_error(c->h), "Not implemented for this camera");
    EXPECT_TRUE(sent(*c).empty());
  }
}

TEST_F(UsbTemperature, DisconnectedOrNullHandleIsRefused) {
  Camera &c = open_new(zelsim::models::class6());
  EXPECT_EQ(zelcam_set_temperature(nullptr, 0.0f), -1);
  EXPECT_EQ(zelcam_set_temperature_ramp(nullptr, 1.0f), -1);
  c.h->connected = false;
  EXPECT_EQ(zelcam_set_temperature(c.h, 0.0f), -1);
  EXPECT_EQ(last_error(c.h), "Camera is not connected");
  EXPECT_EQ(zelcam_set_temperature_ramp(c.h, 1.0f), -1);
  ramp_timer_notify_function(c.h);  // a tick on it sends nothing either
  ramp_timer_notify_function(nullptr);
  EXPECT_TRUE(sent(c).empty());
}

TEST_F(UsbTemperature, UndefinedTargetIsRefusedRatherThanCoolingFlatOut) {
  Camera &c = open_new(zelsim::models::class6());
  EXPECT_EQ(zelcam_set_temperature(c.h, NAN), -1);
  EXPECT_EQ(last_error(c.h), "Invalid parameter");
  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 2.0f), 0);
  EXPECT_EQ(zelcam_set_temperature(c.h, NAN), -1);
  EXPECT_TRUE(sent(c).empty());
  EXPECT_FALSE(c.sim->snapshot().setpoint_word.has_value());
}

TEST_F(UsbTemperature, RampSendsFirstStepAtOnceThenOnePerTickAndLandsOnTarget) {
  zelsim::ThermalConfig thermal;
  thermal.initial = 20.0;
  Camera &c = open_new(zelsim::models::class6(), thermal);
  c.acc.thermal->hold(true);
  const float chip = chip_reading(c.h);
  ASSERT_NEAR(chip, 20.0f, 0.01f);
  ASSERT_LE(chip, 20.0f) << "a reading above 20 would make the walk 21 minutes";
  c.sim->clear_log();

  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 2.0f), 0);
  ASSERT_EQ(zelcam_set_temperature(c.h, -20.0f), 0) << last_error(c.h);
  // n = 20 minutes: 120 steps, the first sent at once, the timer every 10 s.
  EXPECT_EQ(c.h->ramp_steps_left, 119);
  EXPECT_NEAR(c.h->ramp_step, (chip + 20.0f) / 120, 1e-6);
  long period = 0;
  EXPECT_TRUE(ramp_timer_armed(c.h, &period));
  EXPECT_EQ(period, 10);
  auto log = sent(c);
  ASSERT_EQ(log.size(), 1u) << "the cached chip reading is used, one set-point sent";
  EXPECT_EQ(log[0][0], 0x0C);
  EXPECT_EQ(word_of(log[0]), setpoint_word(setpoint_family::standard, chip - c.h->ramp_step, 0));

  // Drive the ticks here instead of waiting 20 minutes.
  ASSERT_EQ(stop_timer(c.h->ramp_timer), 0);
  for (int i = 0; i < 119; ++i) ramp_timer_notify_function(c.h);
  log = sent(c);
  ASSERT_EQ(log.size(), 120u);
  for (size_t i = 1; i < log.size(); ++i) {
    const float expected = chip - static_cast<float>(i + 1) * c.h->ramp_step;
    EXPECT_NEAR(setpoint_word(setpoint_family::standard, expected, 0), word_of(log[i]), 1)
        << "step " << i;
    EXPECT_LT(word_of(log[i]), word_of(log[i - 1])) << "step " << i;
  }
  EXPECT_EQ(word_of(log.back()), 29945) << "the last step is the target's word exactly";
  EXPECT_EQ(c.h->ramp_steps_left, 0);
  EXPECT_FLOAT_EQ(c.h->ramp_position, -20.0f);
  // A late tick after the last step sends nothing.
  ramp_timer_notify_function(c.h);
  EXPECT_EQ(sent(c).size(), 120u);
}

TEST_F(UsbTemperature, LongWalksLandOnTheTargetWordDespiteFloatSteps) {
  zelsim::ThermalConfig thermal;
  thermal.initial = 13.7;
  Camera &c = open_new(zelsim::models::class7(), thermal);
  c.acc.thermal->hold(true);
  const float chip = chip_reading(c.h);
  // A target (about 30 degrees down at 0.1 per minute, some 1800 steps)
  // where summing the float steps alone would end a word off.
  float target = 0;
  features::ramp_plan plan;
  for (int k = 0; k < 200 && target == 0; ++k) {
    const float candidate = -15.0f - 0.01f * static_cast<float>(k);
    plan = features::plan_ramp(chip, candidate, 0.1f);
    float naive = chip;
    for (int i = 0; i < plan.steps; ++i) naive -= plan.step;
    if (setpoint_word(setpoint_family::standard, naive, 0) !=
        setpoint_word(setpoint_family::standard, candidate, 0))
      target = candidate;
  }
  ASSERT_NE(target, 0.0f) << "no target that float steps miss";

  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 0.1f), 0);
  ASSERT_EQ(zelcam_set_temperature(c.h, target), 0);
  ASSERT_EQ(stop_timer(c.h->ramp_timer), 0);
  ASSERT_EQ(c.h->ramp_steps_left, plan.steps - 1);
  while (c.h->ramp_steps_left > 0) ramp_timer_notify_function(c.h);
  const auto log = c.sim->requests_with_code(0x0C);
  ASSERT_EQ(log.size(), static_cast<size_t>(plan.steps));
  EXPECT_EQ(word_of(log.back().bytes), setpoint_word(setpoint_family::standard, target, 0));
}

TEST_F(UsbTemperature, WarmingRoundsTowardsZeroAndSmallStepsApplyAtOnce) {
  zelsim::ThermalConfig thermal;
  thermal.initial = -20.0;
  Camera &c = open_new(zelsim::models::class6(), thermal);
  c.acc.thermal->hold(true);
  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 2.0f), 0);

  // Warming by 5 degrees: q = -2.5, ceiling -2: 12 steps of 5/12 degree.
  ASSERT_EQ(zelcam_set_temperature(c.h, -15.0f), 0);
  EXPECT_EQ(c.h->ramp_steps_left, 11);
  EXPECT_NEAR(c.h->ramp_step, -5.0f / 12, 5e-3);  // the chip reads a hair below -20
  EXPECT_TRUE(ramp_timer_armed(c.h));

  // Warming by less than one ramp unit: the target at once, the walk stopped.
  c.sim->clear_log();
  ASSERT_EQ(zelcam_set_temperature(c.h, -19.0f), 0);
  EXPECT_FALSE(ramp_timer_armed(c.h));
  EXPECT_EQ(c.h->ramp_steps_left, 0);
  auto log = sent(c);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(word_of(log[0]), setpoint_word(setpoint_family::standard, -19.0f, 0));

  // Cooling by half a degree still takes a minute.
  ASSERT_EQ(zelcam_set_temperature(c.h, -20.5f), 0);
  EXPECT_EQ(c.h->ramp_steps_left, 5);
  EXPECT_TRUE(ramp_timer_armed(c.h));
}

TEST_F(UsbTemperature, RateZeroStopsTheWalkAndTheNextTargetGoesAtOnce) {
  Camera &c = open_new(zelsim::models::class6());
  c.acc.thermal->hold(true);
  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 2.0f), 0);
  ASSERT_EQ(zelcam_set_temperature(c.h, -20.0f), 0);
  ASSERT_TRUE(ramp_timer_armed(c.h));
  const float held = c.h->ramp_position;
  const auto word_held = c.sim->snapshot().setpoint_word;

  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 0.0f), 0);
  EXPECT_FALSE(ramp_timer_armed(c.h));
  EXPECT_EQ(c.h->ramp_position, held);
  EXPECT_EQ(c.sim->snapshot().setpoint_word, word_held) << "the walk halts where it is";

  c.sim->clear_log();
  ASSERT_EQ(zelcam_set_temperature(c.h, -10.0f), 0);
  const auto log = sent(c);
  ASSERT_EQ(log.size(), 1u) << "no chip reading, one set-point";
  EXPECT_EQ(word_of(log[0]), setpoint_word(setpoint_family::standard, -10.0f, 0));
  EXPECT_FALSE(ramp_timer_armed(c.h));
  // Negative rates count as no ramp too.
  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, -1.0f), 0);
  ASSERT_EQ(zelcam_set_temperature(c.h, -5.0f), 0);
  EXPECT_FALSE(ramp_timer_armed(c.h));
}

// A tick that expired just before a walk was called off runs once the caller
// lets go of the ramp: it must not send a step of the abandoned walk over
// what the caller set.
TEST_F(UsbTemperature, LateTickAfterTheWalkWasCalledOffSendsNothing) {
  struct Row {
    const char *how;
    void (*call_off)(Camera &c);
  };
  const Row rows[] = {
      {"rate 0", [](Camera &c) { ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 0.0f), 0); }},
      {"rate 0, then a target at once",
       [](Camera &c) {
         ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 0.0f), 0);
         ASSERT_EQ(zelcam_set_temperature(c.h, -5.0f), 0);
       }},
      {"new walk whose first step is refused",
       [](Camera &c) {
         c.sim->answer_status(0x81, 0x0C);
         ASSERT_EQ(zelcam_set_temperature(c.h, -30.0f), -1);
       }},
  };
  Camera &c = open_new(zelsim::models::class6());
  c.acc.thermal->hold(true);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.how);
    ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 2.0f), 0);
    ASSERT_EQ(zelcam_set_temperature(c.h, -20.0f), 0) << last_error(c.h);
    ASSERT_TRUE(ramp_timer_armed(c.h));
    row.call_off(c);
    EXPECT_FALSE(ramp_timer_armed(c.h));
    const auto word = c.sim->snapshot().setpoint_word;
    c.sim->clear_log();
    ramp_timer_notify_function(c.h);  // the tick that was on its way
    EXPECT_TRUE(sent(c).empty());
    EXPECT_EQ(c.sim->snapshot().setpoint_word, word);
  }
}

TEST_F(UsbTemperature, TickDuringATransferIsSkippedNotLost) {
  Camera &c = open_new(zelsim::models::class6());
  c.acc.thermal->hold(true);
  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 2.0f), 0);
  ASSERT_EQ(zelcam_set_temperature(c.h, -20.0f), 0);
  ASSERT_EQ(stop_timer(c.h->ramp_timer), 0);
  const int left = c.h->ramp_steps_left;
  const float position = c.h->ramp_position;
  c.sim->clear_log();

  {
    // A frame transfer as the readout holds it: three ticks pass meanwhile.
    std::lock_guard<spin_lock> transfer(c.h->transfer_lock);
    c.h->frame_read_running = true;
    for (int i = 0; i < 3; ++i) ramp_timer_notify_function(c.h);
    c.h->frame_read_running = false;
    // The lock held without the flag (the transfer just starting or
    // ending): the camera layer turns the step away; it waits too.
    ramp_timer_notify_function(c.h);
  }
  EXPECT_TRUE(sent(c).empty());
  EXPECT_EQ(c.h->ramp_steps_left, left);
  EXPECT_EQ(c.h->ramp_position, position);

  ramp_timer_notify_function(c.h);
  const auto log = sent(c);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(c.h->ramp_steps_left, left - 1);
  EXPECT_FLOAT_EQ(c.h->ramp_position, position - c.h->ramp_step);
}

TEST_F(UsbTemperature, FailuresStartingOrSteppingAWalk) {
  Camera &c = open_new(zelsim::models::class6());
  c.acc.thermal->hold(true);
  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 2.0f), 0);
  ASSERT_EQ(zelcam_set_temperature(c.h, -20.0f), 0);
  ASSERT_TRUE(ramp_timer_armed(c.h));
  const int left = c.h->ramp_steps_left;

  // Chip temperature unreadable (after the 10 s hold): -1, nothing changes.
  c.h->chip_temperature_time = 0;
  c.sim->answer_status(0x84, 0x0F);
  c.sim->clear_log();
  EXPECT_EQ(zelcam_set_temperature(c.h, -10.0f), -1);
  EXPECT_EQ(last_error(c.h), "Command failed");
  EXPECT_TRUE(ramp_timer_armed(c.h)) << "the previous walk keeps running";
  EXPECT_EQ(c.h->ramp_steps_left, left);
  ASSERT_EQ(sent(c).size(), 1u);

  // A tick whose set-point the camera refuses ends the walk.
  c.sim->answer_status(0x84, 0x0C);
  ramp_timer_notify_function(c.h);
  EXPECT_FALSE(ramp_timer_armed(c.h));

  // First step refused: -1 and no walk.
  c.sim->answer_status(0x81, 0x0C);
  EXPECT_EQ(zelcam_set_temperature(c.h, -15.0f), -1);
  EXPECT_EQ(last_error(c.h), "Invalid index");
  EXPECT_FALSE(ramp_timer_armed(c.h));

  // A short reply to the set-point is a failure too.
  ASSERT_EQ(zelcam_set_temperature_ramp(c.h, 0.0f), 0);
  c.sim->answer_short(0, 0x0C);
  EXPECT_EQ(zelcam_set_temperature(c.h, -15.0f), -1);
}

TEST_F(UsbTemperature, ThermalModelFollowsTheSetpointAtItsRate) {
  zelsim::ThermalConfig thermal;
  thermal.initial = 20.0;
  thermal.max_rate_per_minute = 5.0;
  Camera &c = open_new(zelsim::models::class7(), thermal);
  float power = 0;
  ASSERT_EQ(zelcam_get_value(c.h, 11, &power), 0);
  EXPECT_EQ(power, 0.0f) << "cooler off before a set-point";

  ASSERT_EQ(zelcam_set_temperature(c.h, -10.0f), 0);
  c.sim->advance_clock(std::chrono::minutes(2));  // 10 degrees at most
  c.h->chip_temperature_time = 0;
  EXPECT_NEAR(chip_reading(c.h), 10.0f, 0.1f);
  ASSERT_EQ(zelcam_get_value(c.h, 11, &power), 0);
  EXPECT_FLOAT_EQ(power, 1.0f) << "full effort while pulling down";

  c.sim->advance_clock(std::chrono::minutes(10));
  c.h->chip_temperature_time = 0;
  EXPECT_NEAR(chip_reading(c.h), -10.0f, 0.01f);
  ASSERT_EQ(zelcam_get_value(c.h, 11, &power), 0);
  EXPECT_NEAR(power, 30.0f / 45.0f, 0.002f) << "holding: effort follows the difference";
}

TEST_F(UsbTemperature, PowerPollOfTheOldControllersFollowsTheCooler) {
  zelsim::ThermalConfig thermal;
  thermal.initial = 20.0;
  Camera &c = open_new(zelsim::models::for_product(1027), thermal);
  ASSERT_EQ(zelcam_set_temperature(c.h, 5.0f), 0) << last_error(c.h);
  EXPECT_EQ(sent(c)[0][0], 0x10);
  c.sim->advance_clock(std::chrono::minutes(10));
  power_timer_notify_function(c.h);  // the 10-second poll, run here
  float power = 0;
  ASSERT_EQ(zelcam_get_value(c.h, 11, &power), 0);
  EXPECT_NEAR(power, 15.0f / 45.0f, 0.002f);
}

}  // namespace
}  // namespace featurestest
