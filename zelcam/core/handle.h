// The camera handle and the helpers every subsystem of the library shares.
// Internal to the library: never installed, never seen by callers.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zelcam.h"

struct libusb_device_handle;

// ---- Configuration record (filled by the configuration loader) -------------

struct filter_definition {
  char name[64] = "Undefined";  // at most 63 characters
  int colour = 0x7F7F7F;        // 0xRRGGBB
  int offset = 0;               // focus offset, micrometres when configured so
};

struct camera_config {
  bool micrometer_filter_offsets = false;
  int16_t clock_overlap_delay = -1;  // -1: not set
  int16_t clock_delay = -1;          // -1: not set
  int32_t connect_timeout = 3000;    // ms
  int32_t send_timeout = 3000;       // ms
  int32_t receive_timeout = 60000;   // ms
  int32_t clear_time = 15;           // s; 0 or less: no periodic clearing
  bool tarn_overscan = false;
  bool tarn_both_gains = false;
  bool hw_binning = false;
  bool binning_sum = false;
  bool binning_sum_given = false;
  bool binning_saturate = false;
  bool binning_saturate_given = false;
  std::vector<filter_definition> filter_definitions;
};

// ---- Identification record -------------------------------------------------

// The 66-byte identification record; the wire layout (the adapter sends it as
// is) is read and written field by field by camera_info_parse/_serialize.
constexpr size_t camera_info_wire_size = 66;

struct camera_info {
  uint32_t camera_id = 0;
  uint16_t info_flags = 0;
  uint8_t filter_count = 0;
  uint16_t info_extra = 0;
  uint16_t chip_width = 768;
  uint16_t chip_height = 512;
  uint16_t pixel_width = 9000;   // nm
  uint16_t pixel_height = 9000;  // nm
  char description[15] = {};    // last byte always NUL
  char info_text2[15] = {};
  char info_text3[15] = {};
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// ---- Locks -----------------------------------------------------------------

// Process-private pthread spin lock with the Lockable interface, so that the
// frame transfer can hold it with std::lock_guard and the command transfer can
// std::try_to_lock it.
class spin_lock {
 public:
  spin_lock() { pthread_spin_init(&lock_, PTHREAD_PROCESS_PRIVATE); }
  ~spin_lock() { pthread_spin_destroy(&lock_); }
  spin_lock(const spin_lock &) = delete;
  spin_lock &operator=(const spin_lock &) = delete;
  void lock() { pthread_spin_lock(&lock_); }
  bool try_lock() { return pthread_spin_trylock(&lock_) == 0; }
  void unlock() { pthread_spin_unlock(&lock_); }

 private:
  pthread_spinlock_t lock_;
};

// ---- The handle ------------------------------------------------------------

// Threading: caller threads use a handle one at a time; the POSIX timer
// callbacks of a USB camera run concurrently on threads of their own. The
// fields marked [shared] are touched by both and are atomic. Every USB command
// goes through command_lock; transfer_lock is held for a whole frame transfer
// (lock order: command_lock, then a try of transfer_lock; a frame transfer
// takes transfer_lock first and only then sends its readout commands).
struct camera_handle {
  std::atomic<bool> connected{false};  // [shared] cleared by a failed USB transfer
  int adapter_socket = -1;
  libusb_device_handle *usb_handle = nullptr;
  bool usb_attached = false;  // fixed at creation: USB (true) or adapter (false)
  int32_t camera_type = 0;
  int32_t camera_class = 0;
  int32_t sensor_variant = 0;
  int32_t current_read_mode = 0;
  uint32_t shutter_open_ms = 0;
  uint32_t shutter_close_ms = 0;
  bool subframe_capable = false;
  bool signed_temperature = false;
  std::atomic<bool> shutter_is_open{false};     // [shared]
  std::atomic<bool> frame_read_running{false};  // [shared]
  bool no_read_modes = false;
  timer_t clear_timer = nullptr;
  timer_t exposure_timer = nullptr;
  std::atomic<bool> exposure_running{false};  // [shared]
  std::atomic<int> exposure_callbacks{0};     // [shared] exposure expiries in progress
  std::atomic<double> exposure_time{0.0};     // [shared] s; -1.0: read without exposing
  bool use_shutter = false;
  int32_t frame_x = 0, frame_y = 0, frame_w = 0, frame_h = 0;  // binned pixels
  std::atomic<bool> image_ready{false};  // [shared]
  // [shared] the exposure timer's end or transfer failed; its reason, written
  // before the flag is set, is reported by the next readiness poll.
  std::atomic<bool> exposure_failed{false};
  char exposure_error[128] = {};
  uint16_t *pixels = nullptr;            // owned; grows only; guarded by transfer_lock while a frame moves
  uint32_t pixels_capacity = 0;          // bytes
  int32_t ramp_steps_left = 0;           // temperature ramp
  float ramp_position = 0.0f;
  float temperature_ramp = 0.0f;
  float ramp_step = 0.0f;
  float ramp_target = 0.0f;  // where the walk ends; its last step sends it exactly
  std::mutex ramp_lock;      // ramp fields: the caller's thread and the ramp timer's
  timer_t ramp_timer = nullptr;
  timer_t power_timer = nullptr;
  std::atomic<float> power_ratio{0.0f};  // [shared] written by the power timer
  time_t chip_temperature_time = 0;
  float value_cache[9] = {};
  uint32_t gain_setting = 0;
  std::mutex command_lock;  // serializes USB commands
  spin_lock transfer_lock;  // held for a whole frame transfer
  int32_t hdr_gain = 21703;   // 1/1024 units
  int32_t hdr_offset = -1899;
  double actual_exposure = 1.0;
  double tick_period = 0.0;
  int32_t bin_x = 1, bin_y = 1;
  int32_t hw_bin_x = 1, hw_bin_y = 1;
  int32_t transfer_width = 0, transfer_height = 0;
  ::camera_config config;
  ::camera_info camera_info;
  uint16_t firmware_major = 0, firmware_minor = 0;
  uint16_t version2_high = 0, version2_low = 0;
  uint16_t version3 = 0, firmware_build = 0;
  uint32_t reserved_zero = 0;  // integer parameter 136
  int32_t adapter_firmware_version = 0;
  uint8_t adapter_request[48] = {};
  uint8_t adapter_reply[88] = {};
  // The adapter's frames carry no request number: a reply is known to be
  // ours only while the stream is in step. It is out of step from the moment
  // a request goes out until its whole answer has been read, so a failure in
  // between (time-out, cut, closed) leaves it so, and the next request first
  // reconnects.
  bool adapter_out_of_step = false;
  bool adapter_camera_open = false;  // the camera was opened on this connection
  // When the exchange under way must be over, whatever the peer does.
  std::chrono::steady_clock::time_point adapter_deadline{};
  char last_error[512] = {};

  // Timer-callback bookkeeping (see timer_guard in usb/timers.h): the
  // registry id carried by this handle's timers.
  uint64_t timer_registry_id = 0;
};

// ---- Errors, logs and the trace ---------------------------------------------

// Writes text into last_error (cut to 511 characters, always terminated).
void set_error(camera_handle *h, const char *text);
// printf-style variant.
void set_error_fmt(camera_handle *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// "[zelcam] error: <message>\n" on standard error.
void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "[zelcam] warning: <message>\n" on standard error (configuration only).
void log_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Debug trace: silent unless ZELCAM_TRACE is set in the environment, then
// one time-stamped line per call on standard error, tagged with the thread.
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Bounded copy: at most size - 1 characters, always terminated; size 0 writes
// nothing.
void bounded_copy(char *dst, size_t size, const char *src);

// The connected guard: null handle -1 (nothing written); connected: empties
// last_error, 0; otherwise "Camera is not connected", -1.
int check_connected(camera_handle *h);

// Creating a handle: copies cfg (defaults when null), sets every default;
// for an adapter camera also connects (null on failure). Null when out of
// memory ("initialize(): Out of memory" on the error log).
camera_handle *create_handle(const camera_config *cfg, bool usb_attached);

// Common texts.
inline constexpr const char *kNotConnected = "Camera is not connected";
inline constexpr const char *kInvalidParameter = "Invalid parameter";
inline constexpr const char *kInvalidIndex = "Invalid index";
inline constexpr const char *kNotImplemented = "Not implemented for this camera";
inline constexpr const char *kOutOfMemory = "Out of memory";
