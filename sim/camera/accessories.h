// The camera's attached devices for the emulators, as CameraExtensions of a
// SimCamera: the chip's thermal model and cooler, the filter wheel, the fan,
// window heating, preflash and guide port, and the GPS receiver of types 20
// to 22. Each is an independent model of what the camera does, written from
// the wire protocol, sharing no code with the library.
//
//   SimCamera cam(models::class6());
//   auto accessories = add_accessories(cam);   // all that fit the family
//   accessories.thermal->set_chip_temperature(20.0);
//
// Every method takes the camera's lock, so tests may call them from any
// thread while the USB emulation runs the camera.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera/sim_camera.h"

namespace zelsim {

// ---------------------------------------------------------------------------
// Thermal model: the chip approaches its target at a bounded rate, and within
// the regulator's proportional band ever more gently, as a regulated chip
// settles. The target is the set-point (or the ambient temperature while none
// was set), but the cooler only cools: it cannot pull the chip more than
// `max_delta` below ambient nor warm it above ambient. Cooler power is what
// holding the target takes plus the share of the band still to go, so it is
// high while pulling down, lower once holding, and 0 with the cooler off or a
// set-point at or above ambient. Time is the camera clock, so advance_clock()
// lets a test skip minutes.

struct ThermalConfig {
  double ambient = 20.0;             // degrees C
  double initial = 20.0;             // chip temperature at start
  double max_rate_per_minute = 6.0;  // fastest approach, degrees per minute
  double max_delta = 45.0;           // deepest cooling below ambient
  double proportional_band = 2.0;    // degrees off target where full power ends
};

class ThermalModel : public CameraExtension {
 public:
  explicit ThermalModel(SimCamera &cam, ThermalConfig config = {});

  bool handle_command(SimCamera &, std::span<const uint8_t>) override { return false; }
  std::optional<uint16_t> value_word(SimCamera &cam, uint8_t sub_index) override;
  std::optional<std::pair<uint16_t, uint16_t>> power_counters(SimCamera &cam) override;

  double chip_temperature();
  void set_chip_temperature(double celsius);
  void set_ambient(double celsius);
  // Freezes the chip where it is (for tests that need a stable reading).
  void hold(bool on);
  // The set-point the camera works towards, in degrees (nullopt: cooler off).
  std::optional<double> setpoint();
  // Cooler effort 0 to 1 (what the power counters report).
  double effort();

  // Camera-side conversions of the family (public for tests of the model).
  static double word_to_setpoint(const SimCamera &cam, uint16_t word);
  static uint16_t temperature_to_word(const SimCamera &cam, double celsius);

 private:
  void advance();  // brings the chip up to the camera clock's now

  SimCamera &cam_;
  ThermalConfig config_;
  double chip_;
  bool held_ = false;
  Clock::time_point last_;
};

// ---------------------------------------------------------------------------
// Filter wheel: positions, the current one, moves that refuse a position the
// wheel does not have, and exchange() for a wheel swapped at night (the
// re-initialization then reports the new count).

class FilterWheel : public CameraExtension {
 public:
  explicit FilterWheel(SimCamera &cam);

  bool claims(const SimCamera &cam, uint8_t opcode) const override;
  bool handle_command(SimCamera &cam, std::span<const uint8_t> request) override;

  int positions();
  int position();
  void exchange(int positions);  // a new wheel, at position 0

 private:
  SimCamera &cam_;
  int positions_;
  int position_ = 0;
};

// ---------------------------------------------------------------------------
// Fan, window heating, preflash and guide pulses. Guide pulses run for their
// durations (milliseconds, camera clock) and the in-progress query reports
// the time left on each axis.

struct GuidePulse {
  int16_t ra_ms = 0;
  int16_t dec_ms = 0;
  Clock::time_point start;
};

class Accessories : public CameraExtension {
 public:
  explicit Accessories(SimCamera &cam);

  bool claims(const SimCamera &cam, uint8_t opcode) const override;
  bool handle_command(SimCamera &cam, std::span<const uint8_t> request) override;

  std::optional<uint8_t> fan_speed();
  std::optional<uint8_t> heating_level();
  // Preflash: duration (ms) and clears, as the camera received them.
  std::optional<std::pair<uint16_t, uint8_t>> preflash();
  std::vector<GuidePulse> pulses();
  bool guiding();

 private:
  enum class Device { kNone, kFan, kHeating, kPreflash, kGuide, kGuideQuery };
  Device device_of(const SimCamera &cam, uint8_t opcode) const;
  // Milliseconds still to run on each axis of the last pulse.
  std::pair<uint16_t, uint16_t> remaining();

  SimCamera &cam_;
  std::optional<uint8_t> fan_;
  std::optional<uint8_t> heating_;
  std::optional<std::pair<uint16_t, uint8_t>> preflash_;
  std::vector<GuidePulse> pulses_;
};

// ---------------------------------------------------------------------------
// GPS receiver of types 20 to 22. The camera keeps the receiver's last ZDA
// body and the whole seconds since it came, counts its own clock ticks from
// the last pulse-per-second, and latches that state at each exposure start.
// Tests set the reports directly (exact ticks and texts, corrupt ones
// included) or let a live receiver run on the camera clock.

struct GpsDate {
  int year = 2024, month = 1, day = 1, hour = 0, minute = 0;
  double second = 0.0;
};

// One time report (commands 0x2A and 0x2B) as the camera sends it.
struct GpsTimeReport {
  uint32_t ticks = 0;    // since the last pulse-per-second
  uint32_t seconds = 0;  // whole seconds since the time message
  std::string text;      // the ZDA body
  // Wire overrides for corrupt cases: the length byte sent, and the total
  // reply size (status byte included; the reply is cut or zero-padded).
  std::optional<uint8_t> length_byte;
  std::optional<size_t> reply_size;
};

struct GpsPositionReport {
  std::string text;  // the GGA body
  std::optional<uint8_t> length_byte;
  std::optional<size_t> reply_size;
};

struct GpsFix {
  double latitude = 0.0;   // degrees, north positive
  double longitude = 0.0;  // degrees, east positive
  double altitude = 0.0;   // metres
  int satellites = 8;
  int quality = 1;  // 0: no fix
  double dilution = 0.9;
};

// ZDA and GGA bodies as receivers write them: "hhmmss.ss" with 2 or 3
// decimals, zero-padded fields, the sentence checksum at the end.
std::string zda_body(const GpsDate &t, int decimals = 2);
std::string gga_body(const GpsDate &t, const GpsFix &fix, int decimals = 2);
// GGA of a receiver without a fix: empty position fields, quality 0.
std::string gga_no_fix_body(const GpsDate &t);
// The NMEA checksum suffix ("*hh") of a sentence with this name and body.
std::string nmea_checksum(const std::string &name, const std::string &body_without_checksum);

class GpsReceiver : public CameraExtension {
 public:
  explicit GpsReceiver(SimCamera &cam);

  bool claims(const SimCamera &cam, uint8_t opcode) const override;
  bool handle_command(SimCamera &cam, std::span<const uint8_t> request) override;
  // Latches the stamp on an exposure start (0x24), whichever extension
  // handles the start itself.
  void observe(SimCamera &cam, std::span<const uint8_t> request) override;

  // Explicit reports (they stay until replaced or cleared).
  void set_current(GpsTimeReport report);
  void set_exposure_stamp(GpsTimeReport report);
  void set_position(GpsPositionReport report);
  // Ticks counted in the last second (command 0x2D); nullopt answers 0x84.
  void set_clock_count(std::optional<uint32_t> count);

  // Live receiver: UTC `at` at the camera's now(), time advancing with the
  // camera clock, a ZDA every second on the pulse. Replaces explicit time
  // reports; an exposure start (0x24) latches the stamp.
  void run_live(GpsDate at, GpsFix fix = {});
  // The same from the host's clock: the receiver's UTC is now, at the site
  // the runner and the demo use (47.2692 N, 11.4041 E, 574 m), which their
  // tests expect.
  void run_live_now_at_sample_site();

  uint32_t clock_count();

 private:
  GpsTimeReport live_report();
  std::vector<uint8_t> time_reply(const GpsTimeReport &r) const;
  std::vector<uint8_t> position_reply(const GpsPositionReport &r) const;

  SimCamera &cam_;
  std::optional<GpsTimeReport> current_;
  std::optional<GpsTimeReport> stamp_;
  std::optional<GpsPositionReport> position_;
  std::optional<uint32_t> clock_count_;
  bool live_ = false;
  GpsDate live_at_;
  GpsFix live_fix_;
  Clock::time_point live_start_;
};

// ---------------------------------------------------------------------------

struct AccessorySet {
  std::shared_ptr<ThermalModel> thermal;
  std::shared_ptr<FilterWheel> wheel;
  std::shared_ptr<Accessories> devices;
  std::shared_ptr<GpsReceiver> gps;  // types 20 to 22 only
};

// Registers every accessory that the camera's family has.
AccessorySet add_accessories(SimCamera &cam, ThermalConfig thermal = {});

}  // namespace zelsim
