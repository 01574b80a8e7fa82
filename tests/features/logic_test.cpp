// Set-point words, ramp plans, accessory command tables and the GPS text
// parsers and calendar, checked on plain values (no camera needed).

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "features/accessories.h"
#include "features/gps.h"
#include "features/temperature.h"
#include "usb/usb.h"

using namespace features;

namespace {

// ---- Set-point words ---------------------------------------------------------

struct WordCase {
  setpoint_family family;
  float celsius;
  int16_t limit;
  uint16_t word;
};

TEST(SetpointWord, EveryFamilyMatchesItsTable) {
  const WordCase cases[] = {
      // 0x0C cameras: inverse of the chip reading, clamped.
      {setpoint_family::standard, -100.0f, 0, 0},
      {setpoint_family::standard, -20.0f, 0, 29945},
      {setpoint_family::standard, -10.5f, 0, 34268},
      {setpoint_family::standard, 0.0f, 0, 39047},
      {setpoint_family::standard, 25.0f, 0, 50424},
      {setpoint_family::standard, 60.0f, 0, 65535},
      // Product ids 1026 to 1028.
      {setpoint_family::first_type1, -100.0f, 0, 0},
      {setpoint_family::first_type1, -20.0f, 0, 835},
      {setpoint_family::first_type1, 0.0f, 0, 1077},
      {setpoint_family::first_type1, 25.0f, 0, 1380},
      {setpoint_family::first_type1, 6000.0f, 0, 65535},
      {setpoint_family::first_other, -90.0f, 0, 0},
      {setpoint_family::first_other, -20.0f, 0, 7486},
      {setpoint_family::first_other, 0.0f, 0, 9762},
      {setpoint_family::first_other, 25.0f, 0, 12606},
      {setpoint_family::first_other, 500.0f, 0, 65535},
      // Types 4 to 6: the EEPROM limit in both signs.
      {setpoint_family::eeprom_limited, -20.0f, 0, 29945},
      {setpoint_family::eeprom_limited, -52.84f, 0, 14999},
      {setpoint_family::eeprom_limited, -52.84f, 20000, 20000},
      {setpoint_family::eeprom_limited, -20.0f, 20000, 29945},  // above the floor: kept
      {setpoint_family::eeprom_limited, 50.44f, 0, 62002},
      {setpoint_family::eeprom_limited, 50.44f, -5000, 60535},
      {setpoint_family::eeprom_limited, -20.0f, -5000, 29945},  // below the ceiling: kept
      {setpoint_family::eeprom_limited, -100.0f, 20000, 20000},
      {setpoint_family::eeprom_limited, 80.0f, -5000, 60535},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(setpoint_word(c.family, c.celsius, c.limit), c.word)
        << "family " << static_cast<int>(c.family) << " t " << c.celsius << " L " << c.limit;
  }
  EXPECT_EQ(setpoint_word(setpoint_family::standard, NAN, 0), 0);
}

TEST(SetpointWord, FamilyAndCodeFollowProductIdTypeAndClass) {
  struct Row {
    uint16_t pid;
    setpoint_family family;
    uint8_t code;
  } rows[] = {
      {1026, setpoint_family::first_type1, 0x10},
      {1027, setpoint_family::first_other, 0x10},
      {1028, setpoint_family::first_other, 0x10},
      {1029, setpoint_family::eeprom_limited, 0x10},
      {1030, setpoint_family::eeprom_limited, 0x10},
      {1200, setpoint_family::eeprom_limited, 0x10},
      {3216, setpoint_family::standard, 0x0C},
      {3074, setpoint_family::standard, 0x0C},
      {3136, setpoint_family::standard, 0x0C},
      {1042, setpoint_family::none, 0},
      {3075, setpoint_family::none, 0},
      {3072, setpoint_family::none, 0},
  };
  for (const auto &r : rows) {
    camera_handle h;
    h.camera_info.product_id = r.pid;
    h.camera_type = determine_camera_type(r.pid);
    h.camera_class = determine_camera_class(r.pid);
    EXPECT_EQ(setpoint_family_of(&h), r.family) << r.pid;
    if (r.family != setpoint_family::none) {
      EXPECT_EQ(setpoint_code(r.family), r.code) << r.pid;
    }
  }
}

// ---- Ramp plans ----------------------------------------------------------------

TEST(RampPlan, CoolingRoundsMinutesUpAndWarmingTowardsZero) {
  struct Case {
    float from, to, rate;
    int minutes;
  } cases[] = {
      {20.0f, -20.0f, 2.0f, 20},  // 120 steps of 1/3 degree
      {-20.0f, -15.0f, 2.0f, 2},  // warming by 5: q = -2.5, ceiling -2
      {-20.0f, -19.0f, 2.0f, 0},  // warming by less than one unit: at once
      {-20.0f, -20.5f, 2.0f, 1},  // cooling by 0.5: still a minute
      {0.0f, 0.0f, 2.0f, 0},     {10.0f, -10.0f, 0.7f, 29},  // 28.57 minutes rounded up
  };
  for (const auto &c : cases) {
    const ramp_plan p = plan_ramp(c.from, c.to, c.rate);
    EXPECT_EQ(p.minutes, c.minutes) << c.from << " -> " << c.to;
    EXPECT_EQ(p.steps, 6 * c.minutes);
    if (p.steps > 0) {
      EXPECT_FLOAT_EQ(p.step * static_cast<float>(p.steps), c.from - c.to);
    }
  }
  EXPECT_FLOAT_EQ(plan_ramp(-20.0f, -15.0f, 2.0f).step, -5.0f / 12);
  // A rate that would make the walk endless is no walk.
  EXPECT_EQ(plan_ramp(20.0f, -20.0f, 1e-30f).steps, 0);
}

// ---- Accessory arguments ---------------------------------------------------

TEST(PreflashTimeWord, MillisecondsRoundedAndCapped) {
  EXPECT_EQ(preflash_time_word(0.05), 50);
  EXPECT_EQ(preflash_time_word(0.0004), 0);
  EXPECT_EQ(preflash_time_word(0.0005), 1);
  EXPECT_EQ(preflash_time_word(65.535), 65535);
  EXPECT_EQ(preflash_time_word(65.5354), 65535);
  EXPECT_EQ(preflash_time_word(70.0), 0xFFFF);
  // A negative or undefined time is no flash, not a wrapped long one.
  EXPECT_EQ(preflash_time_word(-0.1), 0);
  EXPECT_EQ(preflash_time_word(NAN), 0);
  EXPECT_EQ(preflash_time_word(-1e300), 0);
}

// ---- GPS time texts ------------------------------------------------------------

gps_time parse_ok(const std::string &text) {
  gps_time t;
  EXPECT_TRUE(parse_gps_time_text(text, &t)) << text;
  return t;
}

TEST(GpsTimeText, ReceiverBodiesParse) {
  // Two decimals, zero-padded fields, local zone fields and the checksum.
  gps_time t = parse_ok("081503.25,04,07,2024,00,00*6B");
  EXPECT_EQ(t.hour, 8);
  EXPECT_EQ(t.minute, 15);
  EXPECT_NEAR(t.second, 3.25, 1e-9);
  EXPECT_EQ(t.day, 4);
  EXPECT_EQ(t.month, 7);
  EXPECT_EQ(t.year, 2024);
  // Three decimals.
  t = parse_ok("235959.125,31,12,2023,,");
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.minute, 59);
  EXPECT_NEAR(t.second, 59.125, 1e-9);
  EXPECT_EQ(t.year, 2023);
  // No decimals at all, and any separator character.
  t = parse_ok("000001 01 02 1999");
  EXPECT_EQ(t.hour, 0);
  EXPECT_NEAR(t.second, 1.0, 1e-9);
  EXPECT_EQ(t.month, 2);
}

TEST(GpsTimeText, CorruptTextsAreRefused) {
  const char *bad[] = {
      "",
      "000000.00,01,01,2024",  // a zero time
      "123519.00,00,07,2024",  // a zero day
      "123519.00,04,00,2024",  // a zero month
      "123519.00,04,07,0000",  // a zero year
      "123519.00,04,,2024",    // an empty month
      "123519.00",             // nothing after the time
      "123519.00,",            // the day missing
      "123519.00,04,07",       // the year missing
      "123519.00,04,07,",      // the year empty
      "abc,04,07,2024",
      "nan,04,07,2024",
      "inf,04,07,2024",
      "1e300,04,07,2024",
      "123519.00,99999999999,07,2024",
  };
  for (const char *text : bad) {
    gps_time t;
    t.year = 77;
    EXPECT_FALSE(parse_gps_time_text(text, &t)) << text;
    EXPECT_EQ(t.year, 77) << "a refused text must leave the output alone: " << text;
  }
  // Longer than any reply can carry.
  EXPECT_FALSE(parse_gps_time_text(std::string(200, '1'), nullptr));
  // The view is all that is read, even without a terminator after it.
  const char unterminated[] = {'1', '2', '3', '5', '1', '9', ',',
                               '0', '4', ',', '0', '7', ',', '2'};
  gps_time t;
  EXPECT_TRUE(parse_gps_time_text({unterminated, sizeof unterminated}, &t));
  EXPECT_EQ(t.year, 2);
}

// ---- Calendar normalization ------------------------------------------------------

struct RollCase {
  gps_time in;
  double offset;
  gps_time out;
};

TEST(GpsCalendar, DaysMonthsAndYearsRollOver) {
  const RollCase cases[] = {
      // The millisecond-to-midnight rule: within 1 ms of midnight is midnight.
      {{2023, 12, 31, 23, 59, 59.9995}, 0.0, {2024, 1, 1, 0, 0, 0.0}},
      {{2023, 12, 31, 23, 59, 59.9991}, 0.0, {2024, 1, 1, 0, 0, 0.0}},
      // Two milliseconds before is still the old day.
      {{2023, 12, 31, 23, 59, 59.998}, 0.0, {2023, 12, 31, 23, 59, 59.998}},
      // End of year by an offset.
      {{2023, 12, 31, 23, 59, 59.0}, 2.5, {2024, 1, 1, 0, 0, 1.5}},
      // Leap day, and the day after it.
      {{2024, 2, 28, 23, 59, 59.5}, 0.6, {2024, 2, 29, 0, 0, 0.1}},
      {{2024, 2, 29, 23, 59, 59.5}, 0.6, {2024, 3, 1, 0, 0, 0.1}},
      {{2023, 2, 28, 23, 59, 59.5}, 0.6, {2023, 3, 1, 0, 0, 0.1}},
      {{2100, 2, 28, 23, 0, 0.0}, 3600.0, {2100, 3, 1, 0, 0, 0.0}},   // not a leap year
      {{2000, 2, 28, 23, 0, 0.0}, 3600.0, {2000, 2, 29, 0, 0, 0.0}},  // a leap year
      // End of a 30-day month; minute and hour carries.
      {{2024, 4, 30, 23, 59, 30.0}, 45.0, {2024, 5, 1, 0, 0, 15.0}},
      {{2024, 7, 4, 12, 59, 59.75}, 0.5, {2024, 7, 4, 13, 0, 0.25}},
      // Plain times keep their fields.
      {{2024, 7, 4, 8, 15, 3.25}, 0.0, {2024, 7, 4, 8, 15, 3.25}},
  };
  for (const auto &c : cases) {
    gps_time t = c.in;
    normalize_gps_time(&t, c.offset);
    const std::string what = std::to_string(c.in.year) + "-" + std::to_string(c.in.month) + "-" +
                             std::to_string(c.in.day) + " +" + std::to_string(c.offset);
    EXPECT_EQ(t.year, c.out.year) << what;
    EXPECT_EQ(t.month, c.out.month) << what;
    EXPECT_EQ(t.day, c.out.day) << what;
    EXPECT_EQ(t.hour, c.out.hour) << what;
    EXPECT_EQ(t.minute, c.out.minute) << what;
    // Through a Julian day near 2.46 million the seconds carry ~40 us.
    EXPECT_NEAR(t.second, c.out.second, 1e-4) << what;
  }
}

TEST(GpsCalendar, AbsurdFieldsStayDefined) {
  gps_time t{1000000, 1000000, 1000000, 99999, 99, 99.0};
  normalize_gps_time(&t, 1e300);  // left alone rather than overflowing
  EXPECT_EQ(t.year, 1000000);
  gps_time u{-1000000, -5, -5, -3, -3, -3.0};
  normalize_gps_time(&u, -1e6);  // defined, whatever it gives
  SUCCEED();
}

// ---- GPS positions ---------------------------------------------------------------

gps_position position_ok(const std::string &text) {
  gps_position p;
  EXPECT_TRUE(parse_gps_position(text, &p)) << text;
  return p;
}

TEST(GpsPosition, ReceiverBodiesParse) {
  gps_position p = position_ok(",4916.45,N,12311.12,W,1,08,0.9,545.4,M");
  EXPECT_NEAR(p.latitude, 49.2741666667, 1e-9);
  EXPECT_NEAR(p.longitude, -123.1853333333, 1e-9);
  EXPECT_EQ(p.satellites, 8);
  EXPECT_NEAR(p.altitude, 545.4, 1e-9);
  EXPECT_TRUE(p.fix);

  // A full body with its time, southern and eastern hemispheres, zero
  // padding and the checksum.
  p = position_ok("123519.00,3352.1234,S,01512.5678,E,2,10,0.8,58.2,M,22.0,M,,*4A");
  EXPECT_NEAR(p.latitude, -(33 + 52.1234 / 60), 1e-9);
  EXPECT_NEAR(p.longitude, 15 + 12.5678 / 60, 1e-9);
  EXPECT_EQ(p.satellites, 10);
  EXPECT_NEAR(p.altitude, 58.2, 1e-9);
  EXPECT_TRUE(p.fix);

  p = position_ok("000000.000,0102.5000,N,00203.0000,W,1,04,1.5,-12.0,M,,,,");
  EXPECT_NEAR(p.latitude, 1 + 2.5 / 60, 1e-9);
  EXPECT_NEAR(p.longitude, -(2 + 3.0 / 60), 1e-9);
  EXPECT_NEAR(p.altitude, -12.0, 1e-9);
}

TEST(GpsPosition, EmptyFieldsClearTheFix) {
  // No fix quality: coordinates still stored.
  gps_position p = position_ok(",4916.45,N,12311.12,W,,08,0.9,545.4,M");
  EXPECT_FALSE(p.fix);
  EXPECT_NEAR(p.latitude, 49.2741666667, 1e-9);
  EXPECT_NEAR(p.longitude, -123.1853333333, 1e-9);
  // An empty latitude: 0, and parsing goes on.
  p = position_ok(",,N,12311.12,W,1,08,0.9,545.4,M");
  EXPECT_FALSE(p.fix);
  EXPECT_EQ(p.latitude, 0.0);
  EXPECT_NEAR(p.longitude, -123.1853333333, 1e-9);
  EXPECT_EQ(p.satellites, 8);
  // An empty hemisphere zeroes its coordinate.
  p = position_ok(",4916.45,,12311.12,W,1,08,0.9,545.4,M");
  EXPECT_FALSE(p.fix);
  EXPECT_EQ(p.latitude, 0.0);
  // A receiver without a fix.
  p = position_ok("123519.00,,,,,0,00,99.99,,M,,M,,*48");
  EXPECT_FALSE(p.fix);
  EXPECT_EQ(p.latitude, 0.0);
  EXPECT_EQ(p.longitude, 0.0);
  EXPECT_EQ(p.altitude, 0.0);
  EXPECT_EQ(p.satellites, 0);
  // Empty satellites and altitude.
  p = position_ok(",4916.45,N,12311.12,W,1,,0.9,");
  EXPECT_TRUE(p.fix);
  EXPECT_EQ(p.satellites, 0);
  EXPECT_EQ(p.altitude, 0.0);
}

TEST(GpsPosition, CorruptBodiesAreRefused) {
  const char *bad[] = {
      "",
      "4916.45",                                 // no comma at all
      ",4916.45,N",                              // ends after the hemisphere
      ",4916.45,N,12311.12,W,1,08,0.9",          // no altitude field
      ",abc,N,12311.12,W,1,08,0.9,545.4,M",      // latitude not a number
      ",4916.45,N,xyz,W,1,08,0.9,545.4,M",       // longitude not a number
      ",4916.45,N,12311.12,W,1,x8,0.9,545.4,M",  // satellites not a number
      ",4916.45,N,12311.12,W,1,08,0.9,M,M",      // altitude not a number
      ",nan,N,12311.12,W,1,08,0.9,545.4,M",
  };
  for (const char *text : bad) {
    gps_position p;
    p.satellites = 77;
    EXPECT_FALSE(parse_gps_position(text, &p)) << text;
    EXPECT_EQ(p.satellites, 77) << text;
  }
  EXPECT_FALSE(parse_gps_position(std::string(100, ','), nullptr));
}

// ---- Offsets of the time stamps ------------------------------------------------

TEST(GpsOffset, ExposureStartCorrectionOfTypes20And21) {
  camera_handle h;
  h.camera_info.product_id = 3113;  // type 20, class 7
  h.camera_type = 20;
  h.camera_class = 7;
  h.sensor_variant = 1;  // rows of 878 ticks, 3048 lead, 25 trailing
  h.camera_info.chip_height = 48;
  h.transfer_height = 48;
  h.tick_period = 1.0 / 72000000;
  // A short exposure (below four rows): the lead time less four rows, plus
  // the trailing rows, and the 6 latch ticks.
  h.actual_exposure = 1e-5;
  EXPECT_NEAR(gps_time_offset(&h, 0, 0, true), (3065.0 * 878 + 6) / 72e6, 1e-12);
  // Between four rows and the lead time: whole rows of the exposure come off.
  h.actual_exposure = 0.01;  // 820 whole rows
  EXPECT_NEAR(gps_time_offset(&h, 0, 0, true), (2249.0 * 878 + 6) / 72e6, 1e-12);
  // Longer than the lead time: only the trailing rows.
  h.actual_exposure = 1.0;
  EXPECT_NEAR(gps_time_offset(&h, 1000, 3, true), 3 + (25.0 * 878 + 1006) / 72e6, 1e-12);
  // The window height counts against the chip's.
  h.transfer_height = 24;
  h.actual_exposure = 1e-5;
  EXPECT_NEAR(gps_time_offset(&h, 0, 0, true), (3041.0 * 878 + 6) / 72e6, 1e-12);
  // The current time has no correction.
  EXPECT_NEAR(gps_time_offset(&h, 36000000, 2, false), 2.5, 1e-12);

  // Type 21 of sensor variant 7 (rows of 814 ticks, 5706 lead, 44 trailing).
  h.camera_type = 21;
  h.sensor_variant = 7;
  h.transfer_height = 48;
  h.actual_exposure = 2.0;
  EXPECT_NEAR(gps_time_offset(&h, 0, 0, true), (44.0 * 814 + 6) / 72e6, 1e-12);

  // Type 22 has no timing entry: the latch ticks only.
  h.camera_type = 22;
  h.camera_class = 10;
  h.sensor_variant = 6;
  h.tick_period = 0.00000004;
  EXPECT_NEAR(gps_time_offset(&h, 0, 1, true), 1 + 6 * 0.00000004, 1e-12);
}

// The tick counter restarts at every pulse of the receiver, so a count of
// one second of the sensor's clock (72.04 MHz for types 20 and 21, 25 MHz
// for type 22) is a pulse, and a count past a second plus the clock's
// tolerance (about 1%) means the pulse is missing. The exact boundaries are
// tested against the emulated receiver (gps_test.cpp).
TEST(GpsOffset, TickLimitIsJustOverOneSecondOfTheSensorClock) {
  struct row {
    int camera_type;
    uint32_t ticks_per_second;
  };
  const row rows[] = {{20, 72040000}, {21, 72040000}, {22, 25000000}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.camera_type);
    camera_handle h;
    h.camera_type = r.camera_type;
    const uint32_t limit = gps_tick_limit(&h);
    EXPECT_GT(limit, r.ticks_per_second);
    EXPECT_LE(limit, r.ticks_per_second + r.ticks_per_second / 100);
  }
}

}  // namespace
