// The transport interface: what a camera connection must provide, as one
// table of operations. usb/ (with the USB exposure engine in exposure/ and
// the USB features in features/) fills it for cameras on the USB bus,
// eth/ for cameras behind the Ethernet adapter; a handle points at the
// table of its connection from its creation on (api/transports.cpp is the
// one place that chooses).
//
// The exported functions (api/) run the connected guard and the argument
// checks both transports share (null outputs, clamping to the camera's
// limits, the window clamp) once, then call the entry. So every entry may
// assume: a non-null, connected handle; valid output pointers; arguments
// already clamped as its comment says. Unless an entry says otherwise it
// runs on the caller's thread with no library lock held, blocks for the
// exchange with the camera or the adapter (USB: up to the command time-out
// per command; adapter: the configured time-outs), and returns 0 or -1
// with the reason in last_error.
#pragma once

#include <cstddef>
#include <cstdint>

struct camera_handle;

// Where a frame goes in a caller's buffer of `size` bytes: frame row r
// (2 x width bytes) at base + r * stride, or, when `reversed`, at the place
// of row rows - 1 - r. row_bytes 0 packs the rows at the frame's final width
// (zelcam_read_image: a transfer may still narrow the window); otherwise it
// is even, so that the rows of a 16-bit aligned buffer stay aligned.
struct image_rows {
  uint8_t *base = nullptr;
  size_t size = 0;
  size_t row_bytes = 0;
  bool reversed = false;

  size_t stride(size_t width) const { return row_bytes != 0 ? row_bytes : 2 * width; }
  // Bytes a frame of `rows` rows of `width` pixels covers.
  size_t bytes_for(size_t width, size_t rows) const {
    return rows == 0 ? 0 : (rows - 1) * stride(width) + 2 * width;
  }
  bool packed(size_t width) const { return !reversed && stride(width) == 2 * width; }
  uint16_t *row(size_t r, size_t width, size_t rows) const {
    return reinterpret_cast<uint16_t *>(base + (reversed ? rows - 1 - r : r) * stride(width));
  }
};

struct transport_ops {
  const char *name;

  // Measured value `index` into *value (0.0 first). USB answers from the
  // value cache while a frame transfer holds the camera.
  int (*get_value)(camera_handle *h, int index, float *value);

  // Cooler target in degrees C (not NaN). USB: with a ramp set, starts the
  // walk (ramp_lock held inside, then command_lock).
  int (*set_temperature)(camera_handle *h, float temperature);
  // Ramp rate in degrees per minute; 0 or less stops a walk.
  int (*set_temperature_ramp)(camera_handle *h, float degrees_per_minute);

  // Binning, already clamped to 1 .. the largest binning of each axis.
  int (*set_binning)(camera_handle *h, int x, int y);

  // Takes the frame for a caller about to change the window or the exposure
  // values (see take_frame in exposure/exposure.h): 0, or -1 "Exposure in
  // progress" while the exposure timer's thread still works on it. Null
  // for a connection whose frames nothing of ours moves on another thread.
  int (*take_frame)(camera_handle *h, bool replace);
  // Starts an exposure with exposure_time, use_shutter and the clamped
  // window already stored in the handle (w and h not 0). USB short
  // exposures transfer their frame before returning; host-timed ones arm
  // the exposure timer, whose callback (on_exposure_timer) ends them.
  int (*start_exposure)(camera_handle *h, bool trigger);
  // Ends the running exposure; with download the frame is read. USB: waits
  // until an exposure timer callback in flight has finished with the frame.
  int (*abort_exposure)(camera_handle *h, bool download);
  // Whether the frame can be read (*ready false first). USB host-timed: no
  // camera traffic, reads the flags the exposure timer's thread sets.
  int (*image_ready)(camera_handle *h, bool *ready);
  // Copies the frame into buffer; size is at least the window's bytes.
  // USB: takes transfer_lock for the whole transfer (then command_lock for
  // each of its commands).
  int (*read_image)(camera_handle *h, void *buffer, size_t size, bool expose_again);
  // The same into rows laid out as `dst` says; dst covers the window's
  // rows (a row_bytes of at least 2 x frame_w).
  int (*read_image_rows)(camera_handle *h, const image_rows &dst, bool expose_again);

  // Moves the mechanical shutter (no connected guard runs before these).
  int (*open_shutter)(camera_handle *h);
  int (*close_shutter)(camera_handle *h);

  // Read mode, already clamped below the number of modes (at least one).
  int (*set_read_mode)(camera_handle *h, int mode);
  // Whether read mode `index` (a name the table has) is available on this
  // connection; no traffic.
  bool (*read_mode_available)(const camera_handle *h, int index);
  int (*set_gain)(camera_handle *h, uint16_t gain);

  // Filter position, already clamped to 0 .. positions - 1 of a camera
  // that has a wheel.
  int (*set_filter)(camera_handle *h, int position);
  // Re-initializes the wheel; *positions (when not null) the count found.
  // Reloads the configuration file.
  int (*reinit_filter_wheel)(camera_handle *h, int *positions);
  int (*set_fan)(camera_handle *h, uint8_t speed);
  int (*set_window_heating)(camera_handle *h, uint8_t level);
  int (*set_preflash)(camera_handle *h, double seconds, unsigned clear_count);
  int (*move_telescope)(camera_handle *h, int16_t ra_duration, int16_t dec_duration);
  int (*move_in_progress)(camera_handle *h, bool *moving);

  // Time stamp of the last exposure start and the current GPS data; every
  // output is non-null and zeroed.
  int (*get_image_time_stamp)(camera_handle *h, int *year, int *month, int *day, int *hour,
                              int *minute, double *second);
  int (*get_gps_data)(camera_handle *h, double *latitude, double *longitude, double *altitude,
                      int *year, int *month, int *day, int *hour, int *minute, double *second,
                      int *satellites, bool *fix);

  // Sends the configured sensor clock timing (ClockOverlapDelay,
  // ClockDelay, both valid).
  int (*sensor_clock_timing)(camera_handle *h);

  // Whether the connection reaches the camera's own command protocol (the
  // legacy single steps and the EEPROM read need it).
  bool device_commands;

  // Closes the connection: stops and deletes the timers (waiting for
  // callbacks in flight), closes the device or the socket. Runs once, from
  // zelcam_release, on the caller's thread; never from a timer callback of
  // the same handle.
  void (*close)(camera_handle *h);

  // Timer callbacks (USB; null for a connection without timers). Each runs
  // on a timer thread of its own while the timer registry keeps the handle
  // alive, with no lock held; it must not release the handle and must
  // leave last_error alone (it belongs to the caller's thread).
  void (*on_exposure_timer)(camera_handle *h);  // ends a host-timed exposure, reads the frame
  void (*on_clear_timer)(camera_handle *h);     // clears the idle sensor
  void (*on_ramp_timer)(camera_handle *h);      // one set-point step (takes ramp_lock)
  void (*on_power_timer)(camera_handle *h);     // polls the cooler power
};
