// GPS time stamps and positions of types 20 to 22 against the emulated
// receiver: ZDA and GGA bodies as receivers write them, the clock
// calibration, the tick limit, corrupt replies and the exposure-start
// correction.

#include <gtest/gtest.h>

#include <chrono>

#include "camera/frames.h"
#include "features_fixture.h"

namespace featurestest {
namespace {

using zelsim::GpsDate;
using zelsim::GpsTimeReport;

struct Stamp {
  int rc = 0;
  int year = -1, month = -1, day = -1, hour = -1, minute = -1;
  double second = -1;
};

Stamp time_stamp(camera_handle *h) {
  Stamp s;
  s.rc = zelcam_get_image_time_stamp(h, &s.year, &s.month, &s.day, &s.hour, &s.minute, &s.second);
  return s;
}

struct Gps {
  int rc = 0;
  double latitude = -1, longitude = -1, altitude = -1;
  Stamp time;
  int satellites = -1;
  bool fix = true;
};

Gps gps_data(camera_handle *h) {
  Gps g;
  g.rc = zelcam_get_gps_data(h, &g.latitude, &g.longitude, &g.altitude, &g.time.year, &g.time.month,
                             &g.time.day, &g.time.hour, &g.time.minute, &g.time.second,
                             &g.satellites, &g.fix);
  return g;
}

void expect_time(const Stamp &s, int y, int mo, int d, int h, int mi, double sec,
                 double tolerance = 1e-4) {
  EXPECT_EQ(s.year, y);
  EXPECT_EQ(s.month, mo);
  EXPECT_EQ(s.day, d);
  EXPECT_EQ(s.hour, h);
  EXPECT_EQ(s.minute, mi);
  EXPECT_NEAR(s.second, sec, tolerance);
}

GpsTimeReport report(uint32_t ticks, uint32_t seconds, const GpsDate &t, int decimals = 2) {
  GpsTimeReport r;
  r.ticks = ticks;
  r.seconds = seconds;
  r.text = zelsim::zda_body(t, decimals);
  return r;
}

class UsbGps : public FeaturesTest {};

TEST_F(UsbGps, CurrentTimeAddsSecondsAndTicksAtTheCalibratedRate) {
  Camera &c = open_new(zelsim::models::type20());
  c.acc.gps->set_clock_count(72000000);
  c.acc.gps->set_current(report(36000000, 2, {2024, 7, 4, 12, 35, 19.0}));
  Gps g = gps_data(c.h);
  // The time query succeeded; the position reports no fix yet.
  expect_time(g.time, 2024, 7, 4, 12, 35, 21.5);
  EXPECT_EQ(g.rc, 0);
  EXPECT_FALSE(g.fix);
  EXPECT_EQ(sent(c), (std::vector<Bytes>{{0x2B}, {0x2D}, {0x2C}}));

  // Three decimals of seconds, across the end of the year.
  c.acc.gps->set_current(report(7200000, 1, {2023, 12, 31, 23, 59, 59.125}, 3));
  g = gps_data(c.h);
  expect_time(g.time, 2024, 1, 1, 0, 0, 0.225);
}

TEST_F(UsbGps, TickLimitOfEachType) {
  auto cams = open_all({3113, 3136});
  Camera &t20 = *cams[0];
  Camera &t22 = *cams[1];
  const GpsDate t{2024, 3, 1, 1, 2, 3.0};
  t20.acc.gps->set_current(report(72760399, 0, t));
  EXPECT_EQ(gps_data(t20.h).time.year, 2024);
  t20.acc.gps->set_current(report(72760400, 0, t));
  Gps g = gps_data(t20.h);
  EXPECT_EQ(g.time.year, 0);
  EXPECT_EQ(last_error(t20.h), "Waiting for GPS fix");
  EXPECT_EQ(g.rc, 0) << "the position decides the result";

  t22.acc.gps->set_current(report(25249999, 0, t));
  EXPECT_EQ(gps_data(t22.h).time.year, 2024);
  t22.acc.gps->set_current(report(25250000, 0, t));
  EXPECT_EQ(gps_data(t22.h).time.year, 0);
  EXPECT_EQ(last_error(t22.h), "Waiting for GPS fix");
  // No calibration is asked without a pulse.
  t22.sim->clear_log();
  EXPECT_EQ(time_stamp(t22.h).rc, -1);
  EXPECT_EQ(sent(t22), (std::vector<Bytes>{{0x2A}}));
}

TEST_F(UsbGps, CalibrationCountOfZeroOrAtTheLimitKeepsThePeriod) {
  Camera &c = open_new(zelsim::models::type20());
  const GpsDate t{2024, 5, 5, 5, 5, 5.0};
  c.acc.gps->set_current(report(36020000, 0, t));
  c.acc.gps->set_clock_count(72040000);
  expect_time(gps_data(c.h).time, 2024, 5, 5, 5, 5, 5.5);
  const double period = c.h->tick_period;
  EXPECT_DOUBLE_EQ(period, 1.0 / 72040000);

  for (std::optional<uint32_t> count :
       {std::optional<uint32_t>(0), std::optional<uint32_t>(72760400), std::optional<uint32_t>()}) {
    c.acc.gps->set_clock_count(count);
    const Gps g = gps_data(c.h);
    EXPECT_EQ(c.h->tick_period, period);
    // Time stamps stay meaningful: the same half second as before.
    expect_time(g.time, 2024, 5, 5, 5, 5, 5.5);
  }
}

TEST_F(UsbGps, CorruptTimeRepliesAreRefused) {
  Camera &c = open_new(zelsim::models::type21());
  const GpsDate t{2024, 1, 2, 3, 4, 5.0};
  std::vector<GpsTimeReport> bad;
  GpsTimeReport r = report(100, 0, t);
  r.reply_size = 19;  // one byte short of the fixed part
  bad.push_back(r);
  r = report(100, 0, t);
  r.length_byte = 10;  // too short a text
  bad.push_back(r);
  r = report(100, 0, t);
  r.length_byte = 55;  // longer than the reply can hold
  bad.push_back(r);
  r = report(100, 0, t);
  r.length_byte = 40;  // longer than what arrived
  r.text = r.text.substr(0, 20);
  bad.push_back(r);
  r = report(100, 0, t);
  r.text = "000000.00,01,01,2024,00,00*4B";  // a zero time
  bad.push_back(r);
  r = report(100, 0, t);
  r.text = "123519.00,04,,2024,00,00*4A";  // an empty month
  bad.push_back(r);
  r = report(100, 0, t);
  r.text = "$%&/()=?`*+~#'-_.:,;<>|";
  bad.push_back(r);
  for (const auto &b : bad) {
    c.acc.gps->set_exposure_stamp(b);
    const Stamp s = time_stamp(c.h);
    EXPECT_EQ(s.rc, -1) << b.text;
    EXPECT_EQ(last_error(c.h), "GPS packet corrupted") << b.text;
    EXPECT_EQ(s.year, 0);
    EXPECT_EQ(s.second, 0.0);
  }
}

TEST_F(UsbGps, ExposureStampIsMovedToTheExposureStartForTypes20And21) {
  zelsim::ModelSpec t21 = zelsim::models::type21();
  t21.chip_width = 8336;  // sensor variant 7: rows of 814 ticks, 5706 lead, 44 trailing
  Camera &c20 = attach(zelsim::models::type20());  // variant 1: 878 ticks, 3048 lead, 25 trailing
  Camera &c21 = attach(t21);
  Camera &c22 = attach(zelsim::models::type22());
  for (Camera *c : {&c20, &c21, &c22}) open(*c);
  ASSERT_EQ(c20.h->sensor_variant, 1);
  ASSERT_EQ(c21.h->sensor_variant, 7);

  // As a start of a short, full-height exposure leaves them.
  c20.h->transfer_height = c20.h->camera_info.chip_height;
  c20.h->actual_exposure = 1e-5;
  c20.acc.gps->set_clock_count(72000000);
  c20.acc.gps->set_exposure_stamp(report(7200000, 1, {2023, 12, 31, 23, 59, 59.0}));
  Stamp s = time_stamp(c20.h);
  ASSERT_EQ(s.rc, 0) << last_error(c20.h);
  // 1 s + 0.1 s + (lead - 4 - 4 + trailing) rows and the 6 latch ticks.
  expect_time(s, 2024, 1, 1, 0, 0, 0.1 + (3065.0 * 878 + 6) / 72e6);

  c21.h->transfer_height = c21.h->camera_info.chip_height;
  c21.h->actual_exposure = 2.0;  // longer than the readout: only the trailing rows
  c21.acc.gps->set_clock_count(72000000);
  c21.acc.gps->set_exposure_stamp(report(0, 0, {2024, 2, 29, 12, 0, 0.0}));
  s = time_stamp(c21.h);
  ASSERT_EQ(s.rc, 0) << last_error(c21.h);
  expect_time(s, 2024, 2, 29, 12, 0, (44.0 * 814 + 6) / 72e6, 2e-5);

  // Type 22 has no row timing: the 6 latch ticks only.
  c22.acc.gps->set_clock_count(25000000);
  c22.acc.gps->set_exposure_stamp(report(2500000, 0, {2024, 2, 29, 12, 0, 0.0}));
  s = time_stamp(c22.h);
  ASSERT_EQ(s.rc, 0) << last_error(c22.h);
  expect_time(s, 2024, 2, 29, 12, 0, 0.1 + 6 / 25e6, 2e-5);
  EXPECT_EQ(sent(c22), (std::vector<Bytes>{{0x2A}, {0x2D}}));
}

// The receiver latches on the exposure start even when the frame source,
// which answers that command, was registered first.
TEST_F(UsbGps, ExposureStartLatchesTheStampWhateverTheRegistrationOrder) {
  for (const bool frames_first : {true, false}) {
    SCOPED_TRACE(frames_first ? "frames registered first" : "accessories registered first");
    zelsim::ModelSpec spec = zelsim::models::type22();
    spec.camera_id = static_cast<uint32_t>(100 + cameras_.size());
    Camera &c = cameras_.emplace_back();
    c.sim = std::make_shared<zelsim::SimCamera>(std::move(spec));
    std::shared_ptr<zelsim::FrameSource> frames;
    if (frames_first) frames = zelsim::add_frames(*c.sim);
    c.acc = zelsim::add_accessories(*c.sim);
    if (!frames_first) frames = zelsim::add_frames(*c.sim);
    ASSERT_TRUE(rig_.add(c.sim).ok());
    ASSERT_NE(open(c), nullptr);
    c.acc.gps->set_clock_count(25000000);
    c.acc.gps->run_live({2025, 6, 1, 12, 30, 10.0});
    ASSERT_EQ(zelcam_start_exposure(c.h, 0.01, true, 0, 0, 16, 16), 0) << last_error(c.h);
    EXPECT_EQ(c.sim->count_with_code(0x24), 1u);
    const Stamp s = time_stamp(c.h);
    ASSERT_EQ(s.rc, 0) << last_error(c.h);
    // The live second is running on the real clock too: allow a slow machine.
    EXPECT_EQ(s.hour * 60 + s.minute, 12 * 60 + 30);
    EXPECT_GE(s.second, 10.0);
    EXPECT_LT(s.second, 15.0);
    zelcam_abort_exposure(c.h, false);
  }
}

TEST_F(UsbGps, PositionsFromGgaBodies) {
  Camera &c = open_new(zelsim::models::type20());
  const GpsDate t{2024, 6, 1, 22, 10, 5.5};
  c.acc.gps->set_current(report(0, 0, t));

  zelsim::GpsFix fix;
  fix.latitude = -(33 + 52.1234 / 60);  // southern hemisphere
  fix.longitude = -(70 + 40.5 / 60);    // western hemisphere
  fix.altitude = 2635.4;
  fix.satellites = 7;
  c.acc.gps->set_position({zelsim::gga_body(t, fix), {}, {}});
  Gps g = gps_data(c.h);
  ASSERT_EQ(g.rc, 0) << last_error(c.h);
  EXPECT_NEAR(g.latitude, fix.latitude, 1e-6);
  EXPECT_NEAR(g.longitude, fix.longitude, 1e-6);
  EXPECT_NEAR(g.altitude, 2635.4, 1e-9);
  EXPECT_EQ(g.satellites, 7);
  EXPECT_TRUE(g.fix);
  expect_time(g.time, 2024, 6, 1, 22, 10, 5.5);

  // The body of the worked example, as short as a receiver may send it.
  c.acc.gps->set_position({",4916.45,N,12311.12,W,1,08,0.9,545.4,M", {}, {}});
  g = gps_data(c.h);
  ASSERT_EQ(g.rc, 0);
  EXPECT_NEAR(g.latitude, 49.274166667, 1e-8);
  EXPECT_NEAR(g.longitude, -123.185333333, 1e-8);
  EXPECT_EQ(g.satellites, 8);

  // A receiver without a fix.
  c.acc.gps->set_position({zelsim::gga_no_fix_body(t), {}, {}});
  g = gps_data(c.h);
  ASSERT_EQ(g.rc, 0);
  EXPECT_FALSE(g.fix);
  EXPECT_EQ(g.latitude, 0.0);
  EXPECT_EQ(g.longitude, 0.0);
  EXPECT_EQ(g.satellites, 0);
}

TEST_F(UsbGps, CorruptPositionsAndFailedTimes) {
  Camera &c = open_new(zelsim::models::class9());
  const GpsDate t{2024, 6, 1, 22, 10, 5.5};
  // No pulse yet: the time fields stay zero with their text, the position
  // still answers.
  zelsim::GpsFix fix;
  fix.latitude = 48.1;
  fix.longitude = 11.5;
  c.acc.gps->set_position({zelsim::gga_body(t, fix), {}, {}});
  Gps g = gps_data(c.h);
  EXPECT_EQ(g.rc, 0);
  EXPECT_EQ(g.time.year, 0);
  EXPECT_EQ(g.time.second, 0.0);
  EXPECT_EQ(last_error(c.h), "Waiting for GPS fix");
  EXPECT_NEAR(g.latitude, 48.1, 1e-6);

  c.acc.gps->set_current(report(0, 0, t));
  zelsim::GpsPositionReport bad[] = {
      {zelsim::gga_body(t, fix), 10, {}},                       // too short a text
      {zelsim::gga_body(t, fix), 63, {}},                       // longer than 62
      {zelsim::gga_body(t, fix), {}, 9},                        // reply too short
      {"123519.00,4916.45,N,12311.12", {}, {}},                 // fields missing
      {"123519.00,49x6.45,N,12311.12,W,1,08,0.9,x,M", {}, {}},  // bad altitude
  };
  for (const auto &b : bad) {
    c.acc.gps->set_position(b);
    g = gps_data(c.h);
    EXPECT_EQ(g.rc, -1) << b.text;
    EXPECT_EQ(last_error(c.h), "GPS packet corrupted") << b.text;
    EXPECT_EQ(g.latitude, 0.0);
    EXPECT_FALSE(g.fix);
  }
}

TEST_F(UsbGps, LiveReceiverRollsIntoTheLeapDay) {
  Camera &c = open_new(zelsim::models::type22());
  // The live receiver runs on the real clock as well: a busy machine lets
  // time pass between the calls, so each reading is checked against the
  // span of real time it may have taken. Starting on a whole second leaves
  // nearly a second of slack before the next pulse.
  const auto start = std::chrono::steady_clock::now();
  c.acc.gps->run_live({2024, 2, 28, 23, 59, 59.0});
  auto spent = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Gps g = gps_data(c.h);
  double slack = spent();
  ASSERT_EQ(g.rc, 0);
  if (slack >= 0.9) GTEST_SKIP() << "the machine took too long to catch the second";
  expect_time(g.time, 2024, 2, 28, 23, 59, 59.0 + slack / 2, slack / 2 + 1e-3);
  // The message of the midnight pulse reads 000000.00, which cannot be told
  // from an empty time: that one second is refused.
  c.sim->advance_clock(std::chrono::seconds(1));
  g = gps_data(c.h);
  if (spent() >= 0.9) GTEST_SKIP() << "the machine took too long to catch the midnight pulse";
  EXPECT_EQ(g.time.year, 0);
  EXPECT_EQ(last_error(c.h), "GPS packet corrupted");
  c.sim->advance_clock(std::chrono::seconds(1));
  g = gps_data(c.h);
  slack = spent();
  expect_time(g.time, 2024, 2, 29, 0, 0, 1.0 + slack / 2, slack / 2 + 1e-3);
  EXPECT_TRUE(g.fix);
}

TEST_F(UsbGps, OtherCamerasAndBadArguments) {
  auto cams = open_all({3216, 1029, 3113});
  for (Camera *c : {cams[0], cams[1]}) {
    EXPECT_EQ(time_stamp(c->h).rc, -1);
    EXPECT_EQ(last_error(c->h), "Not implemented for this camera");
    const Gps g = gps_data(c->h);
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(last_error(c->h), "Not implemented for this camera");
    EXPECT_FALSE(g.fix);
    EXPECT_EQ(g.time.year, 0);
    EXPECT_TRUE(sent(*c).empty()) << "nothing is asked of a camera without GPS";
  }
  camera_handle *h = cams[2]->h;
  int y = 1, mo = 1, d = 1, hr = 1, mi = 1, sats = 1;
  double sec = 1, lat = 1, lon = 1, alt = 1;
  EXPECT_EQ(zelcam_get_image_time_stamp(h, &y, &mo, &d, &hr, &mi, nullptr), -1);
  EXPECT_EQ(last_error(h), "Invalid parameter");
  EXPECT_EQ(zelcam_get_gps_data(h, &lat, &lon, &alt, &y, &mo, &d, &hr, &mi, &sec, &sats, nullptr),
            -1);
  EXPECT_EQ(last_error(h), "Invalid parameter");
  EXPECT_TRUE(sent(*cams[2]).empty());
  // Refused during a frame transfer: -1 with zeros.
  {
    std::lock_guard<spin_lock> transfer(h->transfer_lock);
    const Stamp s = time_stamp(h);
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.year, 0);
    EXPECT_EQ(gps_data(h).rc, -1);
  }
  h->connected = false;
  EXPECT_EQ(time_stamp(h).rc, -1);
  EXPECT_EQ(last_error(h), "Camera is not connected");
}

}  // namespace
}  // namespace featurestest
