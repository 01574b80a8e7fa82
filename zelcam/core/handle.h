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

#include "core/thread_safety.h"
#include "zelcam.h"

struct libusb_device_handle;
struct transport_ops;
struct usb_family;

// A failure as the library reports it: a code and its text.
struct error_text {
  zelcam_error code;
  const char *text;
};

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
  int32_t command_timeout = 60000;   // ms, each bulk stage of a USB command; 0 or less: 60000
  int32_t clear_time = 15;           // s; 0 or less: no periodic clearing
  bool tarn_overscan = false;
  bool tarn_both_gains = false;
  bool hw_binning = false;
  bool binning_sum = false;
  bool binning_sum_given = false;
  bool binning_saturate = false;
  bool binning_saturate_given = false;
  // Threads a large frame is converted on; 0: the default. The conversion
  // threads serve the whole process: the camera initialized last sets it.
  int32_t conversion_threads = 0;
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
  char description[15] = {};     // last byte always NUL
  char info_text2[15] = {};
  char info_text3[15] = {};
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// ---- The handle ------------------------------------------------------------

// ---- Threading model ------------------------------------------------------
//
// Threads. A handle is used by one caller thread at a time (the host's
// threads, under the host's mutex). A USB handle also has up to four POSIX
// timers whose expiries run, each on a thread the system starts, the
// entries of its transport table: the exposure timer ends a host-timed
// exposure and transfers its frame; the clear timer clears the idle sensor;
// the ramp timer steps the set-point; the power timer polls the cooler.
// Adapter handles have no timers. (Sanitizer builds start those threads
// from a dispatcher thread of the library instead; see usb/timers.h.)
// Besides, the library keeps threads of its own for every handle of the
// process (core/workers.h): the conversion pool, which takes the row bands
// of large frames from the thread converting them, and task threads, one of
// which follows a download's bulk reads and converts the rows that have
// arrived. Both hold no handle lock: they touch only the buffers of the
// frame whose transfer (under transfer_lock) started them and waits for
// them before it ends.
//
// Locks, in the order they are taken (an inner lock is never held while an
// outer one is taken):
//   1. ramp_lock (per handle, mutex): the ramp fields; held by the caller's
//      set-point calls and by a ramp tick across their set-point command.
//   2. transfer_lock (per handle, spin lock): held for a whole frame
//      transfer, by the caller's readout or by the exposure timer's thread;
//      it orders two transfers and guards `pixels` while a frame moves.
//   3. command_lock (per handle, mutex): every USB command exchange. Inside
//      it the command transfer only tries transfer_lock: while a frame
//      transfer holds that, every command but the transfer's own readout
//      commands is turned away unsent (result 1), so a command never waits
//      behind a frame and the try never blocks.
//   4. the timer registry's lock (process-wide, usb/timers.cpp): taken on
//      its own around the registry's bookkeeping, never with a callback
//      running under it.
//   5. the worker locks (process-wide, core/workers.cpp): the start lock,
//      then a pool's or a task's own lock; taken by a transfer under
//      transfer_lock, never the other way round.
//   6. error_lock (per handle, spin lock): only around reading or writing
//      last_error, with nothing taken inside it; any of the above may be held.
//
// Unlocked shared state. The fields marked [shared] are atomics written by
// one thread and read by another; their stores publish the plain fields
// written before them (the exposure start's window and times before
// exposure_running; the frame before image_ready; exposure_error before
// exposure_failed). last_error belongs to the caller's thread: timer
// callbacks never empty it (they test `connected` instead of running the
// guard) and report a lost frame through exposure_error, but a command that
// fails on a timer thread records its text there as any failed command
// does, so the text is read and written under error_lock (a camera pulled
// during a timed exposure has both threads at it).
//
// Process-wide settings (configuration path, adapter address and port) are
// written by the configuration calls and by the loading of a configuration
// file that names IP or Port, on the caller's thread; they are not guarded,
// so a program with several threads sets them before it opens cameras.

struct camera_handle {
  std::atomic<bool> connected{false};  // [shared] cleared by a failed USB transfer
  int adapter_socket = -1;
  libusb_device_handle *usb_handle = nullptr;
  const transport_ops *transport = nullptr;  // fixed at creation: the connection's table
  const usb_family *family = nullptr;        // USB: the camera's family row, set when opened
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
  std::atomic<bool> image_ready{false};                        // [shared]
  // [shared] the exposure timer's end or transfer failed; its reason, written
  // before the flag is set, is reported by the next readiness poll.
  std::atomic<bool> exposure_failed{false};
  char exposure_error[128] = {};
  std::atomic<int> exposure_error_code{ZELCAM_OK};  // [shared] written with exposure_error
  uint16_t *pixels = nullptr;    // owned; grows only; guarded by transfer_lock while a frame moves
  uint32_t pixels_capacity = 0;  // bytes
  // Where the finished frame lies in `pixels`, in samples: its first pixel
  // and the distance from one row to the next (0: frame_w, packed). A 16-bit
  // window of the windowed cameras stays inside the rows the camera sent,
  // which the readout copies it out of anyway: cropping it into place first
  // would cost a pass over the frame. Set with the frame, guarded as `pixels`.
  size_t frame_origin = 0, frame_pitch = 0;
  // The window the converting transfers read their raw bytes through (a
  // few bulk reads); owned, grows only, guarded by transfer_lock. Kept
  // between frames, so that no transfer maps fresh pages for it.
  uint8_t *raw_frame = nullptr;
  size_t raw_frame_capacity = 0;                             // bytes
  annotated_mutex ramp_lock;                                 // lock order 1: the ramp fields below
  int32_t ramp_steps_left ZELCAM_GUARDED_BY(ramp_lock) = 0;  // temperature ramp
  float ramp_position ZELCAM_GUARDED_BY(ramp_lock) = 0.0f;
  float temperature_ramp ZELCAM_GUARDED_BY(ramp_lock) = 0.0f;
  float ramp_step ZELCAM_GUARDED_BY(ramp_lock) = 0.0f;
  // Where the walk ends; its last step sends it exactly.
  float ramp_target ZELCAM_GUARDED_BY(ramp_lock) = 0.0f;
  timer_t ramp_timer = nullptr;
  timer_t power_timer = nullptr;
  std::atomic<float> power_ratio{0.0f};  // [shared] written by the power timer
  time_t chip_temperature_time = 0;
  float value_cache[9] = {};
  uint32_t gain_setting = 0;
  spin_lock transfer_lock;       // lock order 2: held for a whole frame transfer
  annotated_mutex command_lock;  // lock order 3: serializes USB commands
  int32_t hdr_gain = 21703;      // 1/1024 units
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
  mutable spin_lock error_lock;                             // lock order 6
  char last_error[512] ZELCAM_GUARDED_BY(error_lock) = {};  // see the threading model
  // The zelcam_error of last_error, set with it; atomic since a command
  // failing on a timer thread sets both.
  std::atomic<int> last_error_code{ZELCAM_OK};

  // Timer-callback bookkeeping (see timer_guard in usb/timers.h): the
  // registry id carried by this handle's timers.
  uint64_t timer_registry_id = 0;
};

// ---- Errors, logs and the trace ---------------------------------------------

// Writes the failure into the handle: its text into last_error (cut to 511
// characters, always terminated) and its code into last_error_code. The one
// way a text is set, so that no text goes without its code.
void set_error(camera_handle *h, const error_text &failure);
// printf-style variant.
void set_error_fmt(camera_handle *h, zelcam_error code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Records the code of a failure that by design leaves last_error as it was
// (the adapter's connection failing under a request).
void set_error_code(camera_handle *h, zelcam_error code);
// Empties last_error and its code.
void clear_error(camera_handle *h);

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

// Allocates a handle for a connection: copies cfg (defaults when null),
// sets every default and the transport table; no I/O. Null when out of
// memory ("initialize(): Out of memory" on the error log).
camera_handle *new_handle(const camera_config *cfg, const transport_ops *transport);
// Closes the handle's connection through its table, then frees the handle
// and everything it owns. Null ignored.
void destroy_handle(camera_handle *h);

// Why an initialization returned no handle; the caller's own record, so
// that initializations on several threads do not meet.
struct open_failure {
  zelcam_error code = ZELCAM_OK;
  char text[512] = {};
};
// Fills *why (null ignored) with failure.
void set_open_failure(open_failure *why, const error_text &failure);
// Fills *why with the failure h recorded, or with fallback where h recorded
// no text (or no code) of its own.
void set_open_failure(open_failure *why, const camera_handle *h, const error_text &fallback);

// Common failures.
inline constexpr error_text kNotConnected{ZELCAM_ERROR_NOT_CONNECTED, "Camera is not connected"};
inline constexpr error_text kInvalidParameter{ZELCAM_ERROR_INVALID_PARAMETER, "Invalid parameter"};
inline constexpr error_text kInvalidIndex{ZELCAM_ERROR_INVALID_INDEX, "Invalid index"};
inline constexpr error_text kNotImplemented{ZELCAM_ERROR_NOT_IMPLEMENTED,
                                            "Not implemented for this camera"};
inline constexpr error_text kOutOfMemory{ZELCAM_ERROR_OUT_OF_MEMORY, "Out of memory"};
inline constexpr error_text kCommandFailed{ZELCAM_ERROR_REFUSED, "Command failed"};
inline constexpr error_text kUnknownInstruction{ZELCAM_ERROR_REFUSED, "Unknown instruction"};
