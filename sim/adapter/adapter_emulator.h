// The Ethernet adapter emulator: a TCP server that speaks the adapter's
// request/reply protocol and does the adapter's work itself for the cameras
// behind it (exposure timing, readout, binning, row order), drawing frames
// from the shared synthetic sky.
//
// It is a second, independent encoding of the protocol: it includes nothing
// of the library, so that a library fault is not mirrored here and hidden.
//
// Every request frame is recorded. Faults are injected on demand: a wrong
// reply magic, any reply code, a reply or image cut short, a connection closed
// in the middle of a frame, silence, a slow peer, extra bytes, any camera
// count and any adapter firmware version (or none).
//
// Threading: one thread accepts, one thread serves each connection; every
// public method takes the emulator's lock and may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sky.h"

namespace zelsim {

// One camera behind the adapter.
struct AdapterCameraSpec {
  uint32_t camera_id = 1;
  uint16_t product_id = 3216;
  uint16_t info_flags = 0;
  uint8_t filter_count = 0;
  uint16_t info_extra = 0;
  uint16_t chip_width = 64;
  uint16_t chip_height = 48;
  uint16_t pixel_width = 3800;  // nm
  uint16_t pixel_height = 3800;
  std::string description = "Zel sim";
  std::string info_text2 = "adapter";
  std::string info_text3 = "";
  uint16_t vendor_id = 0x1347;
  // Answers to the value request by index (versions 128 to 131, the
  // sub-frame probe 255, ...). Unless given here, the camera answers from
  // its thermal state: index 0 the chip temperature, and on a cooled camera
  // (every family but 2, 4 and 5) 1 to 3 the second sensor (ambient) and 11
  // the cooler power; other indices fail with "Invalid index", as do those
  // in `unreadable`.
  std::map<uint32_t, float> values = {{128, 0x0107}, {129, 0x0200}, {130, 3}, {131, 9}};
  std::set<uint32_t> unreadable;
  // The camera's cooler, as the adapter regulates it: the chip approaches
  // the set-point at a bounded rate, ever more gently within the
  // proportional band; it cools at most `max_delta` below ambient and never
  // warms above it.
  double ambient = 20.0;
  double max_rate_per_minute = 6.0;
  double max_delta = 45.0;
  double proportional_band = 2.0;
  uint16_t max_value = 65535;  // full scale of the sky
  uint32_t seed = 1;
  bool cheap_pattern = false;  // benchmarks: the sky's cheap pattern
};

// Convenience: a camera of the given product id and id with a small chip.
AdapterCameraSpec adapter_camera(uint16_t product_id, uint32_t camera_id, uint16_t width = 64,
                                 uint16_t height = 48);

// One request frame as received.
struct AdapterRequest {
  int connection = 0;  // 1 for the first accepted connection, and so on
  uint32_t opcode = 0;
  uint32_t length = 0;         // the length field
  std::vector<uint8_t> frame;  // every byte, header included
  std::vector<uint8_t> payload() const {
    return frame.size() > 16 ? std::vector<uint8_t>(frame.begin() + 16, frame.end())
                             : std::vector<uint8_t>{};
  }
};

enum class AdapterFault {
  BadMagic,       // reply of the right length with a wrong magic
  ReplyCode,      // reply with code `value` (payload zero, full length)
  CloseMidReply,  // send `value` bytes of the reply, then close
  CloseMidImage,  // send the reply and `value` image bytes, then close
  ShortImage,     // send the reply and `value` image bytes, then stay silent
  Silence,        // no reply at all; the connection stays open
  Delay,          // wait `value` ms before replying
  SlowStream,     // send reply and image in pieces of `value` bytes, 1 ms apart
  ExtraBytes,     // append `value` stray bytes after the reply (and image)
  Close,          // close the connection without a reply
};

struct AdapterFaultSpec {
  AdapterFault kind = AdapterFault::ReplyCode;
  uint32_t opcode = 0;  // 0: the next request of any opcode
  uint32_t value = 0;
  int times = 1;  // -1: every matching request
};

// What the adapter keeps for one camera.
struct AdapterCameraState {
  bool opened = false;
  uint32_t bin_x = 1, bin_y = 1;
  uint32_t read_mode = 0;
  uint32_t filter = 0;
  uint32_t filter_positions = 0;  // answered by the wheel re-initialization
  uint8_t fan = 0, heating = 0;
  uint32_t gain = 0;
  float set_point = 20.0f, ramp = 0.0f;
  bool regulating = false;  // a set-point arrived: the cooler works
  // Thermal state, brought up to date at each request of the camera.
  double chip_temperature = 20.0;
  double cooler_power = 0.0;  // 0 to 1
  std::chrono::steady_clock::time_point thermal_at{};
  double preflash_s = 0.0;
  uint32_t preflash_clears = 0;
  int32_t guide_ra = 0, guide_dec = 0;
  bool shutter_open = false;
  bool tarn_overscan = false, tarn_both_gains = false, hw_binning = false;
  bool binning_sum = false, binning_saturate = false;
  uint32_t overlap_delay = 0, clock_delay = 0;
  // Exposure.
  bool exposing = false, ready = false, trigger = false;
  double exposure_s = 0.0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool use_shutter = false;
  std::chrono::steady_clock::time_point started{};
  std::chrono::system_clock::time_point started_utc{};  // the time stamp's instant
  uint32_t frames_sent = 0;
  SkyParams last_sky;  // the sky of the last frame sent
};

// Time stamp and GPS answers: a fixed instant, or with follows_host the
// host's clock as a receiver with a fix shows it (the time stamp is then the
// start of the camera's last exposure, the GPS data the time of the
// request).
struct AdapterClock {
  bool follows_host = false;
  int32_t year = 2026, month = 12, day = 18, hour = 21, minute = 7;
  double second = 13.25;
  double latitude = 48.1375, longitude = 11.575, altitude = 519.5;
  int32_t satellites = 7;
  bool position_valid = true;
  bool fix = true;  // false: both requests answer code 6
};

class AdapterEmulator {
 public:
  struct Options {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 0;                              // 0: any free port, see port()
    std::optional<uint32_t> firmware_version = 59;  // none: opcode 21 unknown
    bool garble_reply_length = false;               // bytes 8 to 15 of replies set to 0xFF
  };

  explicit AdapterEmulator(std::vector<AdapterCameraSpec> cameras);
  AdapterEmulator(std::vector<AdapterCameraSpec> cameras, Options options);
  ~AdapterEmulator();
  AdapterEmulator(const AdapterEmulator &) = delete;
  AdapterEmulator &operator=(const AdapterEmulator &) = delete;

  // Binds and listens; false (with the reason) when that fails. After stop()
  // it listens on the same port again, with the cameras as they were.
  bool start(std::string *error = nullptr);
  // Closes every connection and the listening socket (a connection is then
  // refused) and joins every thread.
  void stop();
  uint16_t port() const { return port_; }

  std::vector<AdapterRequest> requests() const;
  void clear_requests();
  // Waits (at most timeout) until n requests were recorded.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

  void add_fault(AdapterFaultSpec fault);
  void clear_faults();
  void set_firmware_version(std::optional<uint32_t> version);
  // Overrides the count of the camera list (followed by up to 32 records).
  void set_reported_camera_count(std::optional<uint32_t> count);
  // A fixed answer for a value index; nullopt makes the index unreadable
  // ("Invalid index"), e.g. a second sensor that fails.
  void set_value(uint32_t camera_id, uint32_t index, std::optional<float> value);
  // Lets a test skip minutes of the cooler's work (the camera's clock only).
  void advance_thermal_clock(uint32_t camera_id, std::chrono::steady_clock::duration d);
  void set_filter_positions(uint32_t camera_id, uint32_t positions);
  void set_clock(const AdapterClock &clock);
  // A flat panel in front of every camera: light frames are evenly lit.
  void set_panel(bool on);

  AdapterCameraState state(uint32_t camera_id) const;
  int connections_accepted() const;
  int connections_open() const;

  // The frame as the caller must finally see it (top row first) for the
  // camera's last exposure: every pixel from the sky, binned by the adapter.
  std::vector<uint16_t> expected_frame(uint32_t camera_id) const;

 private:
  struct Camera {
    AdapterCameraSpec spec;
    AdapterCameraState state;
  };
  struct Connection;
  // The opcode table's handlers and the request they answer.
  friend struct AdapterOps;

 public:
  struct Exchange;

 private:
  void accept_loop();
  void reap_finished();
  void serve(std::shared_ptr<Connection> c);
  bool handle(Connection &c, const std::vector<uint8_t> &frame);
  Camera *find(uint32_t camera_id);
  const Camera *find(uint32_t camera_id) const;
  std::optional<AdapterFaultSpec> take_fault(uint32_t opcode);
  std::shared_ptr<const std::vector<uint8_t>> render_wire_frame(Camera &cam);

  std::vector<Camera> cameras_;
  Options options_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<AdapterRequest> requests_;
  std::vector<AdapterFaultSpec> faults_;
  std::optional<uint32_t> reported_count_;
  AdapterClock clock_;
  bool panel_ = false;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::shared_ptr<Connection>> connections_;
  int accepted_ = 0;
  // Rendered sky frames keyed by their parameters: the sky is costly and a
  // benchmark reads the same frame many times.
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> frame_cache_;
};

}  // namespace zelsim
