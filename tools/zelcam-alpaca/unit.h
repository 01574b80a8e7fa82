// One physical camera as the server serves it: an Alpaca camera device and,
// when it has a wheel, a filter-wheel device, both on one library handle.
//
// Threading. HTTP worker threads call the members; one monitor thread per
// unit follows exposures (readiness, download), guide pulses, filter moves,
// the cooler readings, and reopens a camera that went away while a client
// wanted it connected. Locks, in the order they are taken:
//   lib_mu_  serializes every call on link_ (the library wants one caller
//            per handle at a time); may be held for a whole download;
//   mu_      guards the unit's state below; held only briefly, never across
//            a library call.
// Status reads (CameraState, CCDTemperature, ImageReady, Position, ...) take
// mu_ only, so they are answered at once even while a frame downloads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "camera_link.h"
#include "image.h"
#include "settings.h"

namespace zelalpaca {

// A stable id from the camera's id and serial; face "camera" or "filterwheel".
std::string unique_id_for(const Capabilities &caps, const char *face);

enum CameraState : int { kIdle = 0, kWaiting = 1, kExposing = 2, kReading = 3, kDownload = 4 };

class Unit {
 public:
  // caps: as read when the camera was found.
  Unit(CameraKey key, Capabilities caps, std::string unique_id, Settings &settings);
  ~Unit();
  Unit(const Unit &) = delete;
  Unit &operator=(const Unit &) = delete;

  const CameraKey &key() const { return key_; }
  const Capabilities &caps() const { return caps_; }
  const std::string &unique_id() const { return unique_id_; }
  std::string wheel_unique_id() const;
  bool has_wheel() const { return !caps_.filters.empty(); }
  std::string name() const;  // "Zel 3216 (usb:101)"

  // The scanner saw the camera (present) or did not.
  void seen(bool present);
  bool present() const;

  // ---- connection (face: camera or wheel) ----
  enum class Face { camera, wheel };
  bool connected(Face f) const;
  void set_connected(Face f, bool on);  // synchronous; DeviceError on failure
  void connect_async(Face f, bool on);  // returns at once; connecting() until done
  bool connecting(Face f) const;

  // ---- camera members; DeviceError for Alpaca failures ----
  void require(Face f) const;  // NotConnected unless connected
  int bin_x() const, bin_y() const;
  void set_bin_x(int v), set_bin_y(int v);
  int num_x() const, num_y() const, start_x() const, start_y() const;
  void set_num_x(int v), set_num_y(int v), set_start_x(int v), set_start_y(int v);
  int readout_mode() const;
  void set_readout_mode(int v);
  std::vector<std::string> readout_modes() const;
  int gain() const;
  void set_gain(int v);
  int max_adu();
  double electrons_per_adu();
  int camera_state() const;
  int percent_completed() const;
  bool image_ready() const;
  double last_exposure_duration() const;
  std::string last_exposure_start_time() const;
  void start_exposure(double duration, bool light);
  void abort_exposure();
  void stop_exposure();
  std::shared_ptr<const Image> image() const;  // InvalidOperation without one

  double ccd_temperature() const;
  double heat_sink_temperature() const;
  double cooler_power() const;
  bool cooler_on() const;
  void set_cooler_on(bool on);
  double set_ccd_temperature() const;
  void set_set_ccd_temperature(double celsius);

  void pulse_guide(int direction, int duration_ms);
  bool is_pulse_guiding() const;

  // ---- filter wheel ----
  int position() const;  // -1 while moving
  void set_position(int p);

  // The read mode used after connecting (library index), from the settings.
  int default_read_mode() const;

 private:
  struct State;
  void monitor();
  void open_link();                                              // lib_mu_ held
  void close_link();                                             // lib_mu_ held
  void lost(const std::string &why);                             // lib_mu_ held
  void check(const std::optional<Error> &e, const char *doing);  // lib_mu_ held
  void follow_exposure();
  void poll_readings();
  void poll_guiding();
  void run_filter_move();
  void try_reopen();

  const CameraKey key_;
  const Capabilities caps_;
  const std::string unique_id_;
  Settings &settings_;

  std::mutex lib_mu_;
  std::unique_ptr<Link> link_;  // written under lib_mu_ and mu_; used under lib_mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<State> s_;  // guarded by mu_
  std::thread monitor_;
};

}  // namespace zelalpaca
