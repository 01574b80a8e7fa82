// Exposure control of USB cameras: the three ways of exposing (camera-timed
// family A, short combined command, host-timed with the exposure timer),
// abort, readiness, the shutter calls and the exposure timer's callback.
//
// Threading: the host-timed exposure ends on a timer thread. Everything the
// callback reads is written by the start before its store of
// exposure_running, and everything a caller reads after the frame is written
// by the transfer before its store of image_ready; those atomics order the
// rest of the handle between the threads.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "core/family.h"
#include "exposure/exposure.h"
#include "features/readmode_gain.h"
#include "usb/usb.h"

namespace {

// Exposures up to this length on cameras other than type 1 are one
// combined expose-and-read command.
constexpr double kShortExposure = 0.25;

bool host_timed(const camera_handle *h) {
  return h->exposure_time.load() > kShortExposure || !family_of(h).combined_short_exposure;
}

void trace_start(const camera_handle *h, const char *how) {
  trace("start exposure %s: exp_time: %f, xywh: %i %i %i %i, shutter: %i\n", how,
        h->exposure_time.load(), h->frame_x, h->frame_y, h->frame_w, h->frame_h,
        h->use_shutter ? 1 : 0);
}

int start_exposure(camera_handle *h, bool trigger) {
  if (h->exposure_time.load() < 0) return -1;
  // A frame of negative size cannot be sized, read or converted.
  if (h->frame_w < 0 || h->frame_h < 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  if (apply_binning(h) != 0) return -1;
  if (!h->no_read_modes && send_read_mode(h, h->current_read_mode) != 0) return -1;
  if (!h->use_shutter)
    h->exposure_time =
        h->exposure_time.load() + (h->shutter_open_ms + h->shutter_close_ms) / 1000.0;
  h->image_ready = false;
  h->exposure_failed = false;
  const bool family_a = camera_timed(h);
  if (!family_a) {
    const size_t bytes = 2 * static_cast<size_t>(h->frame_w) * static_cast<size_t>(h->frame_h);
    if (grow_pixels(h, bytes) != 0) return -1;
  }

  int rc = 0;
  if (family_a) {
    h->exposure_running = true;
    rc = stop_timer(h->clear_timer);
    if (rc == 0) rc = family_a_start(h, trigger);
    if (rc == 0) trace_start(h, "w/ timer");
  } else if (host_timed(h)) {
    rc = stop_timer(h->clear_timer);
    if (rc == 0) rc = begin_step(h);
    if (rc == 0) {
      trace_start(h, "w/ timer");
      // This store publishes everything above to the timer's thread, which
      // owns the frame from the arming on: nothing here touches it after.
      h->exposure_running = true;
      rc = arm_exposure_timer(h, h->exposure_time.load());
    }
  } else {
    h->exposure_running = true;
    trace_start(h, "wo/ timer");
    rc = stop_timer(h->clear_timer);
    if (rc == 0) rc = transfer_after_exposure(h);
    if (rc == 0) rc = restart_clear_timer(h);
    h->exposure_running = false;
  }
  if (rc != 0) {
    log_error("start_exposure() failed!");
    h->exposure_running = false;
    h->image_ready = false;
    return -1;
  }
  return 0;
}

// Waits until no exposure expiry is ending or transferring on the handle.
void wait_for_exposure_callbacks(camera_handle *h) {
  while (h->exposure_callbacks.load() > 0) {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

int abort_exposure(camera_handle *h, bool download) {
  if (!h->exposure_running.load()) {
    // An expiry may have claimed the exposure a moment ago and still be
    // reading its frame: let it finish before the caller goes on.
    if (!camera_timed(h)) wait_for_exposure_callbacks(h);
    return 0;
  }
  if (camera_timed(h)) {
    const uint8_t request[] = {code_of(usb_op::abort_exposure),
                               static_cast<uint8_t>(download ? 1 : 0)};
    uint8_t reply[2] = {};
    const int rc = exchange_exact(h, request, reply);
    h->exposure_running = false;
    if (rc != 0) return rc;
    return restart_clear_timer(h);
  }
  if (disarm_exposure_timer(h, "abort_exposure()") != 0) {
    h->exposure_running = false;
    return -1;
  }
  // Claim the exposure, then let an expiry that got in first finish: once
  // this returns, no timer thread is still ending or transferring it, so the
  // caller's next start cannot collide with it.
  const bool claimed = h->exposure_running.exchange(false);
  wait_for_exposure_callbacks(h);
  if (!claimed) return 0;  // the expiry ended the exposure and read the frame
  const int rc = end_step(h, !download);
  h->exposure_running = false;
  h->exposure_time = -1.0;
  if (rc != 0) return rc;
  if (download) {
    const int t = transfer_after_exposure(h);
    if (t != 0) return t;
  }
  return restart_clear_timer(h);
}

}  // namespace

int take_frame(camera_handle *h, bool replace) {
  // Camera-timed exposures move their frame on the caller's thread.
  if (camera_timed(h)) return 0;
  bool claimed = false;
  if (replace && h->exposure_running.load()) {
    if (disarm_exposure_timer(h, "start_exposure()") != 0) return -1;
    // Claimed as an abort claims it: an expiry that lost the claim leaves
    // the frame alone.
    claimed = h->exposure_running.exchange(false);
  }
  // An expiry that has delivered its frame (or given up on it) has nothing
  // left to do with the handle but restart the clear timer: a caller who
  // saw the frame ready may start the next exposure at once.
  if (!claimed && !h->exposure_running.load() && !h->frame_read_running.load() &&
      (h->image_ready.load() || h->exposure_failed.load()))
    wait_for_exposure_callbacks(h);
  if (!claimed && (h->exposure_running.load() || h->exposure_callbacks.load() > 0 ||
                   h->frame_read_running.load())) {
    set_error(h, kExposureInProgress);
    return -1;
  }
  return 0;
}

// ---- Steps and commands ----------------------------------------------------------

// The shutter codes of each family live with the command transfer.
int usb_open_shutter(camera_handle *h) {
  return usb_shutter_command(h, true);
}

int usb_close_shutter(camera_handle *h) {
  return usb_shutter_command(h, false);
}

int begin_step(camera_handle *h) {
  if (family_of(h).begin_end_commands)
    return send_command2(h, code_of(usb_op::begin_exposure), h->use_shutter ? 1 : 0);
  int rc = usb_clear_sensor(h);
  if (rc != 0) return rc;
  if (h->use_shutter && !h->shutter_is_open.load()) {
    rc = usb_open_shutter(h);
    if (rc != 0) return rc;
    h->shutter_is_open = true;
  } else if (!h->use_shutter && h->shutter_is_open.load()) {
    rc = usb_close_shutter(h);
    if (rc != 0) return rc;
    h->shutter_is_open = false;
  }
  return 0;
}

int end_step(camera_handle *h, bool abort) {
  if (family_of(h).begin_end_commands) {
    if (h->firmware_minor <= 3) return 0;
    const uint8_t request[] = {code_of(usb_op::end_exposure),
                               static_cast<uint8_t>(h->use_shutter ? 1 : 0),
                               static_cast<uint8_t>(abort ? 1 : 0)};
    uint8_t status = 0;
    return exchange_exact(h, request, std::span<uint8_t>(&status, 1));
  }
  if (h->use_shutter && h->shutter_is_open.load()) {
    usb_close_shutter(h);  // the frame is read whatever the shutter did
    h->shutter_is_open = false;
  }
  return 0;
}

int restart_clear_timer(camera_handle *h) {
  if (h->config.clear_time <= 0) return 0;
  return start_timer(h->clear_timer, h->config.clear_time, h->config.clear_time);
}

// ---- The start command of the camera-timed families ------------------------

namespace {

// The window the start command asks the camera to transfer.
struct start_window {
  int64_t col = 0, row = 0, width = 0, height = 0;
};

// The aligned window of types 20 and 21 on the sensor (sensor coordinates,
// the sensor's orientation).
struct sensor_window {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool full = false;        // type 21: the whole chip
  bool whole_rows = false;  // type 20, older firmware: the whole height
};

// Type 21: columns on a grid of 4, rows of 8, at least half the chip high;
// the whole chip as it is.
// x, y, width and height: the window in sensor pixels, unbinned.
sensor_window type21_alignment(int64_t x, int64_t y, int64_t width, int64_t height,
                               int64_t chip_width, int64_t chip_height) {
  sensor_window s;
  if (x == 0 && y == 0 && width == chip_width && height == chip_height) {
    s.full = true;
    s.width = chip_width;
    s.height = chip_height;
    return s;
  }
  s.x = down_to(x, 4);
  s.y = down_to(y, 8);
  s.width = up_to(width + x - s.x, 4);
  s.height = up_to(height + y - s.y, 8);
  if (s.height < chip_height / 2) {
    s.height = chip_height / 2;
    if (s.y + chip_height / 2 > chip_height) s.y = chip_height - chip_height / 2;
  }
  return s;
}

// Type 20 from firmware minor 8 on: a grid per sensor variant when the
// sensor bins, else 4 x 2.
sensor_window type20_alignment(const camera_handle *h, int64_t x, int64_t y, int64_t width,
                               int64_t height, bool sensor_bins) {
  int64_t nx = 4, ny = 2;
  if (sensor_bins) {
    if (h->sensor_variant == 2) {
      nx = 4;
      ny = 8;
    } else if (h->sensor_variant == 3) {
      nx = 8;
      ny = 4;
    } else {
      nx = 16;
      ny = 2;
    }
  }
  sensor_window s;
  s.x = down_to(x, nx);
  s.y = down_to(y, ny);
  s.width = up_to(width + x - s.x, nx);
  s.height = up_to(height + y - s.y, ny);
  return s;
}

// Type 20 up to firmware minor 7: windows start at the family's first row
// on even rows, heights on a grid that depends on the chip; a window the
// rules cannot place takes the whole height.
sensor_window type20_alignment_old(const usb_family &family, int64_t x, int64_t y, int64_t width,
                                   int64_t height, int64_t chip_width, int64_t chip_height,
                                   bool sensor_bins) {
  sensor_window s;
  const bool ch4 = chip_height % 4 == 0, cw8 = chip_width % 8 == 0;
  const int64_t nx = sensor_bins && !ch4 ? 16 : sensor_bins && cw8 ? 8 : 4;
  s.x = down_to(x, nx);
  s.width = up_to(width + x - s.x, nx);
  const int64_t unit = sensor_bins && ch4 && !cw8 ? 8 : sensor_bins && ch4 ? 4 : 2;
  const int64_t first = family.first_window_row;
  if (y < first || y + height == chip_height) {
    s.whole_rows = true;
  } else {
    const int64_t start_row = first + down_to(y - first, 2);
    const int64_t rows = up_to(y + height - start_row, unit);
    if (start_row + rows <= chip_height) {
      s.y = start_row;
    } else if (start_row == first) {
      s.whole_rows = true;
    } else {
      s.y = start_row - up_to(start_row + rows - chip_height, 2);
    }
    s.height = rows;
  }
  if (s.whole_rows) {
    s.y = 0;
    s.height = chip_height;
  }
  return s;
}

// Types 20 and 21: the frame window in sensor orientation, aligned, with
// the family's leading columns; the frame's offset inside the transfer.
start_window type20_21_window(camera_handle *h, const usb_family &family, bool hw) {
  const int64_t chip_width = h->camera_info.chip_width, chip_height = h->camera_info.chip_height;
  const int bx = hw ? std::max(h->hw_bin_x, 1) : std::max(h->bin_x, 1);
  const int by = hw ? std::max(h->hw_bin_y, 1) : std::max(h->bin_y, 1);
  const int64_t width = int64_t{h->frame_w} * bx, height = int64_t{h->frame_h} * by;
  int64_t x = int64_t{h->frame_x} * bx, y = int64_t{h->frame_y} * by;
  if (family.mirrored) {
    x = chip_width - family.leading_columns - x - width;
  } else {
    y = chip_height - y - height;
  }
  const bool sensor_bins = hw && h->hw_bin_x > 1;
  const sensor_window s =
      family.window_rule == timed_window_rule::type21
          ? type21_alignment(x, y, width, height, chip_width, chip_height)
      : h->firmware_minor > 7
          ? type20_alignment(h, x, y, width, height, sensor_bins)
          : type20_alignment_old(family, x, y, width, height, chip_width, chip_height, sensor_bins);
  if (s.full) {
    h->frame_x = 0;
    h->frame_y = 0;
  } else if (s.whole_rows) {
    h->frame_x = static_cast<int32_t>((x - s.x) / bx);
    h->frame_y = static_cast<int32_t>(y / by);
  } else {
    h->frame_x = static_cast<int32_t>((x - s.x) / bx);
    h->frame_y = static_cast<int32_t>((y - s.y) / by);
  }
  const int64_t transfer_width = s.width + family.leading_columns;
  h->transfer_width = static_cast<int32_t>(transfer_width);
  h->transfer_height = static_cast<int32_t>(s.height);
  return {s.x, s.y, transfer_width, s.height};
}

// Type 22: whole rows (the two-gain frame stacks both halves); the window
// sits at the bottom of the rows available below the frame's start.
start_window type22_window(camera_handle *h, bool hw) {
  const int64_t chip_width = h->camera_info.chip_width, chip_height = h->camera_info.chip_height;
  // Both gains: the frame stacks its two halves, twice the chip high.
  const int64_t sensor_height = chip_height * (h->config.tarn_both_gains ? 2 : 1);
  const int by = std::max(h->bin_y, 1);
  start_window w;
  int64_t avail = 0;
  bool fit = true;  // whether avail was computed
  if (hw) {
    h->transfer_width = static_cast<int32_t>(chip_width / std::max(h->hw_bin_x, 1));
    w.width = h->transfer_width;
    h->transfer_height = static_cast<int32_t>(up_to(h->frame_h, 8));
    avail = sensor_height / std::max(h->hw_bin_y, 1) - h->frame_y;
  } else {
    h->transfer_width = static_cast<int32_t>(chip_width);
    w.width = chip_width / std::max(h->hw_bin_x, 1);
    if (h->firmware_minor <= 3) {
      h->transfer_height = static_cast<int32_t>(sensor_height);
      w.row = 0;
      fit = false;
    } else {
      h->transfer_height = static_cast<int32_t>(up_to(int64_t{h->frame_h} * by, 8));
      avail = sensor_height - int64_t{h->frame_y} * by;
    }
  }
  if (fit) {
    const int64_t th = h->transfer_height;
    if (avail >= th) {
      w.row = avail - th;
      h->frame_y = 0;
    } else {
      w.row = 0;
      // The shortfall is in sensor rows; the readout counts binned rows
      // (hardware binning counts sensor rows of the binned sensor). Round
      // down onto the binning grid of the transferred window.
      const int64_t rows = th - avail;
      h->frame_y = static_cast<int32_t>(hw ? rows : rows / by);
    }
  }
  w.col = 0;
  w.height = h->transfer_height / (h->config.tarn_both_gains ? 2 : 1);
  return w;
}

}  // namespace

// The start command of the camera-timed families: the window the camera will
// transfer (aligned as its sensor can read, in the sensor's own
// orientation), the exposure in camera ticks, and the frame's offset inside
// that window.
int family_a_start(camera_handle *h, bool trigger) {
  const bool hw = hardware_binning_active(h);
  uint8_t flags = h->use_shutter ? 1 : 0;
  if (trigger && (h->camera_info.info_flags & 0x10) != 0) flags |= 2;

  const usb_family &family = family_of(h);
  const double rate = family.exposure_rate;
  const double whole = std::floor(h->exposure_time.load() * rate + 0.5);
  const uint32_t ticks = static_cast<uint32_t>(std::fmod(whole, 4294967296.0));
  h->actual_exposure = ticks / rate;

  const start_window w = family.window_rule == timed_window_rule::type22
                             ? type22_window(h, hw)
                             : type20_21_window(h, family, hw);

  uint8_t request[14] = {code_of(usb_op::start_exposure), flags};
  put16(request + 2, static_cast<uint32_t>(w.col));
  put16(request + 4, static_cast<uint32_t>(w.row));
  put16(request + 6, static_cast<uint32_t>(w.width));
  put16(request + 8, static_cast<uint32_t>(w.height));
  put32(request + 10, ticks);
  uint8_t status = 0;
  return exchange_exact(h, request, std::span<uint8_t>(&status, 1));
}

// ---- Timer callback -----------------------------------------------------------------

void exp_timer_notify_function(camera_handle *h) {
  if (h == nullptr) {
    trace("exp_timer_notify_function(): bad argument!\n");
    return;
  }
  // Counted, so that an abort can wait until this expiry is done with the
  // handle.
  struct counted {
    std::atomic<int> &n;
    explicit counted(std::atomic<int> &c) : n(c) { ++n; }
    ~counted() { --n; }
  } in_flight(h->exposure_callbacks);
  // The connection is tested without emptying last_error: that text belongs
  // to the caller's thread, which may be reading or writing it right now.
  if (!h->connected.load()) return;
  // Claimed, not just tested: an abort racing this expiry claims it too, and
  // only one of them may end the exposure.
  if (!h->exposure_running.exchange(false)) return;
  const int rc = end_step(h, false);
  h->exposure_time = -1.0;
  const bool transferred = rc == 0 && transfer_after_exposure(h) == 0;
  if (!transferred) {
    // Nobody waits on this thread: keep a reason for the caller's next
    // readiness poll, which then fails instead of waiting for ever. The
    // handle's own error text belongs to the caller's thread, so it is not
    // read here.
    const error_text why = (rc != 0 && h->connected.load()) ? kCommandFailed : kNotConnected;
    bounded_copy(h->exposure_error, sizeof h->exposure_error, why.text);
    h->exposure_error_code = why.code;
    h->exposure_failed = true;
    return;
  }
  restart_clear_timer(h);
}

// ---- Entries of the USB table ------------------------------------------------------

int usb_start_exposure(camera_handle *h, bool trigger) {
  return start_exposure(h, trigger);
}

int usb_abort_exposure(camera_handle *h, bool download) {
  return abort_exposure(h, download);
}

int usb_image_ready(camera_handle *h, bool *ready) {
  if (camera_timed(h)) {
    const uint8_t request[] = {code_of(usb_op::exposure_ready)};
    uint8_t reply[2] = {};
    if (exchange_exact(h, request, reply) != 0) return -1;
    *ready = reply[1] != 0;
    return 0;
  }
  if (h->exposure_failed.load()) {
    set_error(h, {static_cast<zelcam_error>(h->exposure_error_code.load()), h->exposure_error});
    return -1;
  }
  *ready = h->image_ready.load();
  return 0;
}
