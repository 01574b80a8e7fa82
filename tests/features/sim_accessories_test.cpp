// The emulated accessories on their own (no library, no bus): the receiver
// texts a test builds on, and the thermal model's pace.

#include <gtest/gtest.h>

#include <chrono>

#include "camera/accessories.h"
#include "camera/models.h"

namespace {

using namespace zelsim;

TEST(SimGpsTexts, BodiesAreWrittenAsReceiversWriteThem) {
  // The checksum of the well-known GGA example sentence.
  EXPECT_EQ(nmea_checksum("GPGGA", "123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
            "*47");
  const GpsDate t{2024, 7, 4, 8, 5, 3.25};
  const std::string zda = zda_body(t);
  EXPECT_EQ(zda.substr(0, zda.size() - 3), "080503.25,04,07,2024,00,00");
  EXPECT_EQ(zda.substr(zda.size() - 3), nmea_checksum("GPZDA", "080503.25,04,07,2024,00,00"));
  EXPECT_EQ(zda_body({2023, 12, 31, 23, 59, 59.9994}, 3).substr(0, 10), "235959.999");
  EXPECT_EQ(zda_body({2023, 12, 31, 23, 59, 59.9996}, 3).substr(0, 10), "235959.999")
      << "never rounded up to 60 seconds";

  GpsFix fix;
  fix.latitude = -(33 + 52.1234 / 60);
  fix.longitude = -(7 + 0.5 / 60);
  fix.satellites = 4;
  fix.altitude = 58.25;
  const std::string gga = gga_body(t, fix);
  EXPECT_EQ(gga.substr(0, gga.find('*')),
            "080503.25,3352.1234,S,00700.5000,W,1,04,0.9,58.2,M,46.9,M,,");
  EXPECT_EQ(gga_no_fix_body(t).substr(0, 32), "080503.25,,,,,0,00,99.99,,M,,M,,");
}

TEST(SimThermal, ApproachesTheSetpointAtABoundedRate) {
  SimCamera cam(models::class6());
  ThermalConfig config;
  config.ambient = 15.0;
  config.initial = 15.0;
  config.max_rate_per_minute = 4.0;
  config.max_delta = 30.0;
  auto set = add_accessories(cam, config);
  EXPECT_EQ(set.thermal->effort(), 0.0);
  // A set-point word of -40 C: below what the cooler reaches (15 - 30).
  const uint16_t word = static_cast<uint16_t>(-40 * 455.1048652 + 39046.828188 + 0.5);
  cam.command({0x0C, static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)});
  cam.advance_clock(std::chrono::minutes(1));
  EXPECT_NEAR(set.thermal->chip_temperature(), 11.0, 0.01);
  EXPECT_EQ(set.thermal->effort(), 1.0);
  cam.advance_clock(std::chrono::minutes(30));
  EXPECT_NEAR(set.thermal->chip_temperature(), -15.0, 0.01) << "held at the cooler's limit";
  EXPECT_EQ(set.thermal->effort(), 1.0);
  // The chip word reads back at or just below the model's temperature.
  const auto reply = cam.command({0x0F, 0});
  ASSERT_EQ(reply.size(), 3u);
  const double reading = (reply[1] | (reply[2] << 8)) * 0.00219729575 - 85.79743083;
  EXPECT_LE(reading, -15.0);
  EXPECT_GT(reading, -15.003);
}

uint16_t setpoint_word(double celsius) {
  return static_cast<uint16_t>(celsius * 455.1048652 + 39046.828188 + 0.5);
}

// Cooler power as the library reads it from 0x11: word 1 / word 2.
double counters_ratio(SimCamera &cam) {
  const auto reply = cam.command({0x11});
  EXPECT_EQ(reply.size(), 5u);
  if (reply.size() != 5) return -1;
  const int a = reply[1] | (reply[2] << 8), b = reply[3] | (reply[4] << 8);
  return b == 0 ? -1.0 : static_cast<double>(a) / b;
}

TEST(SimThermal, CoolerPowerFollowsTheEffortOfTheRegulation) {
  SimCamera cam(models::class6());  // product id 3216, the demo's camera
  ThermalConfig config;
  config.ambient = 20.0;
  config.initial = 20.0;
  config.max_rate_per_minute = 12.0;
  config.max_delta = 40.0;
  auto set = add_accessories(cam, config);
  EXPECT_EQ(counters_ratio(cam), 0.0) << "cooler off before a set-point";

  const uint16_t cold = setpoint_word(0.0);
  cam.command({0x0C, static_cast<uint8_t>(cold & 0xFF), static_cast<uint8_t>(cold >> 8)});
  EXPECT_GT(counters_ratio(cam), 0.99) << "20 degrees to pull down";
  cam.advance_clock(std::chrono::seconds(85));  // 17 degrees down, 3 to go
  EXPECT_GT(counters_ratio(cam), 0.99);
  cam.advance_clock(std::chrono::seconds(25));  // deep inside the band: settling
  const double settling = counters_ratio(cam);
  EXPECT_LT(settling, 0.99);
  EXPECT_GT(settling, 0.5 + 0.05);
  cam.advance_clock(std::chrono::minutes(5));
  EXPECT_NEAR(set.thermal->chip_temperature(), 0.0, 0.01);
  EXPECT_NEAR(counters_ratio(cam), 20.0 / 40.0, 0.002) << "holding 20 below ambient";

  // A set-point above ambient: the cooler stops and the chip warms to
  // ambient, not beyond (the cooler does not heat).
  const uint16_t warm = setpoint_word(25.0);
  cam.command({0x0C, static_cast<uint8_t>(warm & 0xFF), static_cast<uint8_t>(warm >> 8)});
  EXPECT_EQ(counters_ratio(cam), 0.0);
  cam.advance_clock(std::chrono::minutes(10));
  EXPECT_NEAR(set.thermal->chip_temperature(), 20.0, 0.01);
  EXPECT_EQ(counters_ratio(cam), 0.0);
}

TEST(SimThermal, OldControllersCountOnAndOffPeriods) {
  SimCamera cam(models::for_product(1027));
  auto set = add_accessories(cam);
  const uint16_t word = static_cast<uint16_t>(5 * 113.7762163 + 9761.707047 + 0.5);
  cam.command({0x10, static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)});
  cam.advance_clock(std::chrono::minutes(10));
  const auto reply = cam.command({0x11});
  ASSERT_EQ(reply.size(), 5u);
  const int on = reply[1] | (reply[2] << 8), off = reply[3] | (reply[4] << 8);
  EXPECT_EQ(on + off, 1000);
  EXPECT_NEAR(on / 1000.0, 15.0 / 45.0, 0.002);
}

}  // namespace
