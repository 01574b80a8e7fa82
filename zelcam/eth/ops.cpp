// The adapter's transport table and its entries: the adapter does the camera
// work, so each entry sends one request (after the adapter's own version
// requirements) and hands back the reply. The exported operations run the
// connected guard and the shared argument checks and clamps first.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/convert.h"
#include "core/core.h"
#include "core/family.h"
#include "eth/eth.h"
#include "eth/eth_internal.h"

using eth::payload;

namespace {

constexpr error_text kBufferTooShort{ZELCAM_ERROR_BUFFER_TOO_SHORT, "Image buffer too short"};
constexpr error_text kNotSupportedByFirmware{ZELCAM_ERROR_FIRMWARE_TOO_OLD,
                                             "Feature not supported by camera firmware"};

// Adapter firmware versions that brought the newer requests.
constexpr int kVersionTrigger = 55;
constexpr int kVersionNewRead = 55;

// Shared path for operations whose reply carries nothing to hand back. The null test belongs here
// because these callers do not make it themselves.
int simple(camera_handle *h, uint32_t op, const payload &args = payload{}) {
  if (h == nullptr) return -1;
  return eth::command(h, op, args);
}

}  // namespace

// The output is zeroed before the request, so after a failure the caller reads 0.0 and not an old
// value. The index travels as four bytes, 255 as FF 00 00 00.
int eth_get_value(camera_handle *h, int index, float *value) {
  if (h == nullptr) return -1;
  if (value == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *value = 0.0f;
  if (eth::command(h, eth::op_get_value, payload().u32(static_cast<uint32_t>(index))) != 0)
    return -1;
  *value = eth::reply_f32(h, 0);
  return 0;
}

int eth_set_temperature(camera_handle *h, float temperature) {
  return simple(h, eth::op_set_temperature, payload().f32(temperature));
}

int eth_set_temperature_ramp(camera_handle *h, float degrees_per_minute) {
  return simple(h, eth::op_set_temperature_ramp, payload().f32(degrees_per_minute));
}

int eth_set_binning(camera_handle *h, int x, int y) {
  if (h == nullptr) return -1;
  h->bin_x = x;
  h->bin_y = y;
  return eth::command(h, eth::op_set_binning,
                      payload().u32(static_cast<uint32_t>(x)).u32(static_cast<uint32_t>(y)));
}

int eth_set_preflash(camera_handle *h, double seconds, unsigned clear_count) {
  return simple(h, eth::op_preflash, payload().f64(seconds).u32(clear_count));
}

int eth_start_exposure(camera_handle *h, bool trigger) {
  if (h == nullptr) return -1;
  // Only the triggered start depends on the adapter's version; on an older one it ends here with
  // nothing sent.
  if (trigger && eth::require_version(h, kVersionTrigger) != 0) return -1;
  payload args;
  // The window and time come from the handle, where the common start handling stored them. The
  // order is the wire order: 8 bytes of time, four 4-byte window values and 1 shutter byte make
  // 25, within the payload's 32.
  args.f64(h->exposure_time.load())
      .i32(h->frame_x)
      .i32(h->frame_y)
      .i32(h->frame_w)
      .i32(h->frame_h)
      .u8(h->use_shutter ? 1 : 0);
  return eth::command(h, trigger ? eth::op_start_exposure_trigger : eth::op_start_exposure, args);
}

int eth_abort_exposure(camera_handle *h, bool download) {
  return simple(h, eth::op_abort_exposure, payload().u8(download ? 1 : 0));
}

int eth_image_ready(camera_handle *h, bool *ready) {
  if (h == nullptr) return -1;
  if (ready == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *ready = false;
  if (eth::command(h, eth::op_image_ready) != 0) return -1;
  *ready = eth::reply_u8(h, 0) != 0;
  return 0;
}

int eth_read_image(camera_handle *h, void *buffer, size_t size, bool expose_again) {
  if (h == nullptr) return -1;
  if (buffer == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  // A window that was never started (or a negative one) has no frame; asking
  // the adapter for it would leave nothing sensible to receive or turn.
  if (h->frame_w <= 0 || h->frame_h <= 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  const size_t width = static_cast<size_t>(h->frame_w);
  const size_t rows = static_cast<size_t>(h->frame_h);
  const size_t bytes = 2 * width * rows;
  if (size < bytes) {
    set_error(h, kBufferTooShort);
    return -1;
  }
  payload args;
  uint32_t op = eth::op_read_image;
  if (expose_again) {
    const int needed = family_of(h).adapter_expose_again_version;
    if (needed == 0) {
      set_error(h, kNotSupportedByFirmware);
      return -1;
    }
    if (eth::require_version(h, needed) != 0) return -1;
    args.u8(1);
  } else if (h->adapter_firmware_version >= kVersionNewRead) {
    args.u8(0);
  } else {
    op = eth::op_read_image_old;
  }
  if (eth::command(h, op, args) != 0) return -1;
  if (eth::recv_exact(h, buffer, bytes) != 0) return -1;
  // Older cameras deliver their rows bottom-up; the caller gets them top-down
  // as from a USB camera.
  if (!second_generation(h)) conv::flip_rows(static_cast<uint16_t *>(buffer), width, rows);
  return 0;
}

int eth_read_image_rows(camera_handle *h, const image_rows &dst, bool expose_again) {
  // The adapter streams the packed frame: receive it so, then lay the rows
  // out in place, last row first, so that no row is overwritten before it
  // has moved.
  if (eth_read_image(h, dst.base, dst.size, expose_again) != 0) return -1;
  const size_t width = static_cast<size_t>(h->frame_w);
  const size_t rows = static_cast<size_t>(h->frame_h);
  if (dst.packed(width)) return 0;
  const size_t row = 2 * width;
  if (dst.reversed) conv::flip_rows(reinterpret_cast<uint16_t *>(dst.base), width, rows);
  const size_t stride = dst.stride(width);
  if (stride == row) return 0;
  for (size_t i = rows; i-- > 0;) memmove(dst.base + i * stride, dst.base + i * row, row);
  return 0;
}

int eth_open_shutter(camera_handle *h) {
  return simple(h, eth::op_open_shutter);
}

int eth_close_shutter(camera_handle *h) {
  return simple(h, eth::op_close_shutter);
}

int eth_set_read_mode(camera_handle *h, int mode) {
  if (h == nullptr) return -1;
  return eth::command(h, eth::op_set_read_mode, payload().i32(mode));
}

int eth_set_gain(camera_handle *h, uint16_t gain) {
  // Widened to four bytes on the wire: a gain of 300 goes out as 2C 01 00 00.
  return simple(h, eth::op_set_gain, payload().u32(gain));
}

int eth_set_filter(camera_handle *h, int position) {
  if (h == nullptr) return -1;
  return eth::command(h, eth::op_set_filter, payload().i32(position));
}

// Unlike the other outputs in this file, positions may be null; the count is then kept only in the
// handle.
int eth_reinit_filter_wheel(camera_handle *h, int *positions) {
  if (h == nullptr) return -1;
  if (positions != nullptr) *positions = 0;
  if (eth::command(h, eth::op_reinit_filter_wheel) != 0) return -1;
  const uint32_t count = eth::reply_u32(h, 0);
  h->camera_info.filter_count = static_cast<uint8_t>(count);
  if (positions != nullptr) *positions = static_cast<int>(count);
  // Loads the configuration again for this camera id, replacing the settings held in the handle.
  init_and_load_config(&h->config, static_cast<int>(h->camera_info.camera_id));
  return 0;
}

int eth_set_fan(camera_handle *h, uint8_t speed) {
  return simple(h, eth::op_set_fan, payload().u8(speed));
}

int eth_set_window_heating(camera_handle *h, uint8_t level) {
  return simple(h, eth::op_window_heating, payload().u8(level));
}

int eth_move_telescope(camera_handle *h, int16_t ra_duration, int16_t dec_duration) {
  // Both durations are sign-extended to 32 bits, so the direction survives: -500 goes out as 0C FE
  // FF FF.
  return simple(h, eth::op_guide_pulse, payload().i32(ra_duration).i32(dec_duration));
}

// Any non-zero reply byte counts as moving. The output is false from the start, so a failed
// request also leaves it false.
int eth_move_in_progress(camera_handle *h, bool *moving) {
  if (h == nullptr) return -1;
  if (moving == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *moving = false;
  if (eth::command(h, eth::op_guide_in_progress) != 0) return -1;
  *moving = eth::reply_u8(h, 0) != 0;
  return 0;
}

namespace {

// Date and time fields shared by the time-stamp and GPS replies.
struct date_time {
  // Holds the caller's pointers, not values; the const methods therefore still write to the
  // caller's variables.
  int *year, *month, *day, *hour, *minute;
  double *second;
  // Must be true before clear() or take() runs, as both write through all six pointers untested.
  bool complete() const { return year && month && day && hour && minute && second; }
  void clear() const { *year = *month = *day = *hour = *minute = 0, *second = 0.0; }
  // Five 4-byte integers at offsets 0 to 16 and a double at 20 fill the first 28 bytes in both
  // replies. It reads adapter_reply, so it must follow a successful command directly.
  void take(const camera_handle *h) const {
    *year = eth::reply_i32(h, 0);
    *month = eth::reply_i32(h, 4);
    *day = eth::reply_i32(h, 8);
    *hour = eth::reply_i32(h, 12);
    *minute = eth::reply_i32(h, 16);
    *second = eth::reply_f64(h, 20);
  }
};

}  // namespace

int eth_get_image_time_stamp(camera_handle *h, int *year, int *month, int *day, int *hour,
                             int *minute, double *second) {
  if (h == nullptr) return -1;
  const date_time when{year, month, day, hour, minute, second};
  if (!when.complete()) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  // Cleared before sending, so a failed request leaves zeros and not an earlier time.
  when.clear();
  if (eth::command(h, eth::op_image_time_stamp) != 0) return -1;
  when.take(h);
  return 0;
}

int eth_get_gps_data(camera_handle *h, double *latitude, double *longitude, double *altitude,
                     int *year, int *month, int *day, int *hour, int *minute, double *second,
                     int *satellites, bool *fix) {
  if (h == nullptr) return -1;
  const date_time when{year, month, day, hour, minute, second};
  // No output is optional: one null pointer refuses the whole call before anything is written or
  // sent.
  if (!when.complete() || !latitude || !longitude || !altitude || !satellites || !fix) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  when.clear();
  *latitude = *longitude = *altitude = 0.0;
  *satellites = 0;
  *fix = false;
  if (eth::command(h, eth::op_gps_data) != 0) return -1;
  // The date block ends at byte 28, where the GPS fields start: three doubles at 28, 36 and 44,
  // the satellite count at 52 and the fix byte at 56.
  when.take(h);
  *latitude = eth::reply_f64(h, 28);
  *longitude = eth::reply_f64(h, 36);
  *altitude = eth::reply_f64(h, 44);
  *satellites = eth::reply_i32(h, 52);
  *fix = eth::reply_u8(h, 56) != 0;
  return 0;
}

int eth_sensor_clock_timing(camera_handle *h) {
  if (h == nullptr) return -1;
  // Sends the two delays from the handle's configuration as signed 4-byte values, overlap delay
  // first.
  return eth::command(h, eth::op_clock_timing,
                      payload().i32(h->config.clock_overlap_delay).i32(h->config.clock_delay));
}

bool eth_read_mode_available(const camera_handle *h, int index) {
  // The adapter knows the fourth two-gain mode from its firmware 51 on.
  const int needed = family_of(h).adapter_last_mode_version;
  if (needed > 0 && index == 3 && h->adapter_firmware_version < needed) {
    trace("ETH FW <51\n");
    return false;
  }
  return true;
}

void eth_close(camera_handle *h) {
  eth_forget_open(h);
  if (h->adapter_socket >= 0) close(h->adapter_socket);
  h->adapter_socket = -1;
}

// The adapter has no timers of ours and no path to the camera's own
// commands.
const transport_ops eth_transport = {
    .name = "adapter",
    .get_value = eth_get_value,
    .set_temperature = eth_set_temperature,
    .set_temperature_ramp = eth_set_temperature_ramp,
    .set_binning = eth_set_binning,
    .take_frame = nullptr,
    .start_exposure = eth_start_exposure,
    .abort_exposure = eth_abort_exposure,
    .image_ready = eth_image_ready,
    .read_image = eth_read_image,
    .read_image_rows = eth_read_image_rows,
    .open_shutter = eth_open_shutter,
    .close_shutter = eth_close_shutter,
    .set_read_mode = eth_set_read_mode,
    .read_mode_available = eth_read_mode_available,
    .set_gain = eth_set_gain,
    .set_filter = eth_set_filter,
    .reinit_filter_wheel = eth_reinit_filter_wheel,
    .set_fan = eth_set_fan,
    .set_window_heating = eth_set_window_heating,
    .set_preflash = eth_set_preflash,
    .move_telescope = eth_move_telescope,
    .move_in_progress = eth_move_in_progress,
    .get_image_time_stamp = eth_get_image_time_stamp,
    .get_gps_data = eth_get_gps_data,
    .sensor_clock_timing = eth_sensor_clock_timing,
    .device_commands = false,
    .close = eth_close,
    .on_exposure_timer = nullptr,
    .on_clear_timer = nullptr,
    .on_ramp_timer = nullptr,
    .on_power_timer = nullptr,
};
