// Frames for the camera model: each family's raw wire format drawn from the
// synthetic sky, the exposure timing (the host-timed begin and end steps, the
// combined expose-and-read commands, the camera-timed families' own clock and
// readiness), the status byte after the frame, and faults in the middle of a
// frame.
//
//   auto cam = std::make_shared<zelsim::SimCamera>(zelsim::models::class6());
//   auto frames = zelsim::add_frames(*cam);
//   ... the host exposes and reads ...
//   EXPECT_EQ(out[0], frames->pixel(x, y));
//
// Coordinates. pixel(x, y) is the sensor pixel as the host names it: column
// x, row y of the chip as the host's window coordinates count them (before
// any binning). Each family's wire format maps its own sensor orientation onto
// these coordinates:
//   - family 2 and 3: the window's rows bottom-up (its last row first),
//     columns in order;
//   - product id 3072 and above (not types 20 to 22): the column origin of
//     the windowed read counts from the other edge of the chip;
//   - types 20 and 21: classes 6 and 8 read columns mirrored, the other
//     classes read rows from the bottom; classes 8, 9 (24) and 11, 12 (48)
//     send leading columns first, which carry kLeadingValue;
//   - type 22: rows from the bottom, the row origin counted from there; the
//     16-bit HDR mode sends the high-gain frame, then the low-gain frame.
//
// Binning in the camera (family 2 and 3, and the sensor binning of types 20
// to 22): a binned pixel is the sum of its block, at most 65535; the sensor
// binning of types 20 to 22 without the sum bit gives the block's mean, and
// with the saturate bit a block holding a full-scale sample gives full scale
// (times four, at most 65535, with the sum bit).
//
// Threading: the hooks run under the camera's lock; the accessors may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "camera/sim_camera.h"
#include "sky.h"

namespace zelsim {

class FrameSource : public CameraExtension {
 public:
  static constexpr uint16_t kLeadingValue = 0x1111;  // leading columns
  static constexpr uint16_t kFillerValue = 0x5A5A;   // class 2 line heads, extra lines
  // The two-gain coefficients the type 22 sensor is built with (the model's
  // coefficient memory holds the same values).
  static constexpr int32_t kHdrGain = 22000;  // x 1/1024
  static constexpr int32_t kHdrOffset = -1750;

  bool claims(const SimCamera &cam, uint8_t code) const override;
  bool handle_command(SimCamera &cam, std::span<const uint8_t> request) override;
  void poll(SimCamera &cam, uint8_t endpoint) override;

  // Sensor pixel (x, y) of the last frame (host coordinates, unbinned).
  uint16_t pixel(int x, int y) const;
  // The sky of the last frame, and how many frames were sent.
  SkyParams last_params() const;
  size_t frames_sent() const;
  // Type 22: the two gain channels of a sensor value.
  static uint16_t high_gain(uint16_t value);
  static uint16_t low_gain(uint16_t value);

  // The next frame delivers `bytes` bytes, then its next bulk read on 0x82
  // completes with `outcome` (stall, I/O error, device gone).
  void fail_after(size_t bytes, UrbOutcome outcome);
  // The status byte sent after the frame (windowed and camera-timed
  // families); 0x80 by default.
  void set_status_after_frame(uint8_t status);
  // Multiplies the sky (brighter frames reach the saturation and two-gain
  // paths); 1.0 by default.
  void set_signal_scale(double scale);
  // Type 22 set up for "TarnBothGains": both gains one above the other.
  void set_both_gains(bool on);
  // Benchmarks: frames of the sky's cheap pattern (every row the same).
  void set_fast_pattern(bool on);
  // A flat panel in front of the camera: light frames are evenly lit fields.
  void set_panel(bool on);
  // A camera plugged in again goes on counting its frames (the noise of its
  // darks follows the count): the count its last frame had.
  void set_frame_count(size_t frames);
  // Camera-timed families: the exposure the last start command asked for.
  double timed_exposure() const;

 private:
  struct Exposure {
    SkyParams sky;
    double scale = 1.0;
    uint16_t max = 65535;
    uint16_t value(int x, int y) const;
  };
  struct Timed {
    bool started = false;
    uint8_t flags = 0;
    int col = 0, row = 0, width = 0, height = 0;
    double seconds = 0;
    Clock::time_point start{}, end{};
  };

  Exposure exposure_for(SimCamera &cam, double seconds, bool light) const;
  void send(SimCamera &cam, size_t total, StreamProducer producer, Exposure e,
            std::optional<Clock::time_point> ready_at, bool status);
  void readout_class2(SimCamera &cam, std::span<const uint8_t> rq);
  void readout_plain(SimCamera &cam, std::span<const uint8_t> rq);
  void readout_windowed(SimCamera &cam, std::span<const uint8_t> rq);
  void readout_timed(SimCamera &cam, bool again);
  double host_exposure(SimCamera &cam) const;

  mutable std::mutex mu_;
  Exposure last_;
  size_t frames_ = 0;
  std::optional<std::pair<size_t, UrbOutcome>> fail_after_;
  std::optional<UrbOutcome> fault_armed_;
  uint8_t status_ = 0x80;
  double scale_ = 1.0;
  bool both_gains_ = false;
  bool fast_ = false;
  bool panel_ = false;
  // Host-timed exposure: begin, end and whether light fell.
  std::optional<Clock::time_point> begin_;
  std::optional<Clock::time_point> end_;
  bool light_ = false;
  Timed timed_;
};

// Registers a FrameSource on the camera and returns it.
std::shared_ptr<FrameSource> add_frames(SimCamera &cam);

}  // namespace zelsim
