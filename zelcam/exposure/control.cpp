// Exposure control of USB cameras: the three ways of exposing (camera-timed
// family A, short combined command, host-timed with the exposure timer),
// abort, readiness, the shutter calls and the exposure timer's callback.
//
// Threading: the host-timed exposure ends on a timer thread. Everything the
// callback reads is written by the start before its store of
// exposure_running, and everything a caller reads after the frame is written
// by the transfer before its store of image_ready; those atomics order the
// rest of the handle between the threads.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/internal.h"
#include "usb/usb_internal.h"
#include "eth/eth_ops.h"
#include "exposure/exposure.h"
#include "features/readmode_gain.h"

namespace {

// Exposures up to this length on cameras other than type 1 are one
// combined expose-and-read command.
constexpr double kShortExposure = 0.25;

void put16(uint8_t *at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

int64_t down_to(int64_t v, int64_t n) { return v - (v % n + n) % n; }
int64_t up_to(int64_t v, int64_t n) { return (v + n - 1) / n * n; }

// A command whose reply is `reply_len` bytes; -1 unless exactly that many
// arrived, else the command layer's result.
int exchange(camera_handle *h, std::span<const uint8_t> request, uint8_t *reply,
             size_t reply_len) {
  size_t received = 0;
  const int rc = command_transfer(h, request, std::span<uint8_t>(reply, reply_len), &received);
  return received == reply_len ? rc : -1;
}

int send2(camera_handle *h, uint8_t code, uint8_t arg) {
  const uint8_t request[] = {code, arg};
  uint8_t status = 0;
  return exchange(h, request, &status, 1);
}

bool host_timed(const camera_handle *h) {
  return h->exposure_time.load() > kShortExposure || h->camera_type == 1;
}

void trace_start(const camera_handle *h, const char *how) {
  trace("start exposure %s: exp_time: %f, xywh: %i %i %i %i, shutter: %i\n", how,
        h->exposure_time.load(), h->frame_x, h->frame_y, h->frame_w, h->frame_h,
        h->use_shutter ? 1 : 0);
}

// Arms the exposure timer once for `seconds`. An exposure of 0 s gets the
// shortest time the timer can carry, since an all-zero value would disarm it
// and the exposure would never end.
int arm_exposure_timer(camera_handle *h, double seconds) {
  itimerspec value{};
  if (seconds > 2e9) seconds = 2e9;
  value.it_value.tv_sec = static_cast<time_t>(seconds);
  value.it_value.tv_nsec =
      static_cast<long>((seconds - static_cast<double>(value.it_value.tv_sec)) * 1e9);
  if (value.it_value.tv_sec == 0 && value.it_value.tv_nsec == 0) value.it_value.tv_nsec = 1;
  if (timer_settime(h->exposure_timer, 0, &value, nullptr) != 0) {
    log_error("start_exposure(): timer_settime() failed: %s", strerror(errno));
    return -1;
  }
  return 0;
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
    h->exposure_time = h->exposure_time.load() + (h->shutter_open_ms + h->shutter_close_ms) / 1000.0;
  h->image_ready = false;
  h->exposure_failed = false;
  const bool family_a = is_type_20_to_22(h);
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

int start_common(camera_handle *h, double exp_time, bool use_shutter, int x, int y, int w,
                 int hgt, bool trigger) {
  if (check_connected(h) != 0) return -1;
  if (w == 0 || hgt == 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  const frame_window win = clamp_window(h, x, y, w, hgt);
  // Nothing of the running exposure's values may change before the start
  // owns the frame: the exposure timer's transfer reads them.
  if (h->usb_attached && take_frame(h, true) != 0) return -1;
  h->use_shutter = use_shutter;
  h->exposure_time = exp_time;
  store_window(h, win);
  if (!h->usb_attached) return eth_start_exposure(h, trigger);
  return start_exposure(h, trigger);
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
    if (!is_type_20_to_22(h)) wait_for_exposure_callbacks(h);
    return 0;
  }
  if (is_type_20_to_22(h)) {
    const uint8_t request[] = {38, static_cast<uint8_t>(download ? 1 : 0)};
    uint8_t reply[2] = {};
    const int rc = exchange(h, request, reply, sizeof reply);
    h->exposure_running = false;
    if (rc != 0) return rc;
    return restart_clear_timer(h);
  }
  const itimerspec zero{};
  if (timer_settime(h->exposure_timer, 0, &zero, nullptr) != 0) {
    log_error("abort_exposure(): timer_settime() failed: %s", strerror(errno));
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
  if (is_type_20_to_22(h)) return 0;
  bool claimed = false;
  if (replace && h->exposure_running.load()) {
    const itimerspec zero{};
    if (timer_settime(h->exposure_timer, 0, &zero, nullptr) != 0) {
      log_error("start_exposure(): timer_settime() failed: %s", strerror(errno));
      return -1;
    }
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
int usb_open_shutter(camera_handle *h) { return usb_shutter_command(h, true); }

int usb_close_shutter(camera_handle *h) { return usb_shutter_command(h, false); }

int begin_step(camera_handle *h) {
  if (is_pid_3072_or_above(h)) return send2(h, 7, h->use_shutter ? 1 : 0);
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
  if (is_pid_3072_or_above(h)) {
    if (h->firmware_minor <= 3) return 0;
    const uint8_t request[] = {8, static_cast<uint8_t>(h->use_shutter ? 1 : 0),
                               static_cast<uint8_t>(abort ? 1 : 0)};
    uint8_t status = 0;
    return exchange(h, request, &status, 1);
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

// The family A start command: the window the camera will transfer (aligned
// as its sensor can read, in the sensor's own orientation), the exposure in
// camera ticks, and the frame's offset inside that window.
int family_a_start(camera_handle *h, bool trigger) {
  const int64_t CW = h->camera_info.chip_width, CH = h->camera_info.chip_height;
  const bool hw = hardware_binning_active(h);
  const int klass = h->camera_class;
  uint8_t flags = h->use_shutter ? 1 : 0;
  if (trigger && (h->camera_info.info_flags & 0x10) != 0) flags |= 2;

  const double rate = h->camera_type == 22 ? 6250000.0 / 129.0 : 10000.0;
  const double whole = std::floor(h->exposure_time.load() * rate + 0.5);
  const uint32_t ticks = static_cast<uint32_t>(std::fmod(whole, 4294967296.0));
  h->actual_exposure = ticks / rate;

  int64_t col = 0, row = 0, width_sent = 0, height_sent = 0;
  if (h->camera_type == 22) {
    const int64_t H0 = CH * (h->config.tarn_both_gains ? 2 : 1);
    const int by = std::max(h->bin_y, 1);
    int64_t avail = 0;
    bool fit = true;  // whether avail was computed
    if (hw) {
      h->transfer_width = static_cast<int32_t>(CW / std::max(h->hw_bin_x, 1));
      width_sent = h->transfer_width;
      h->transfer_height = static_cast<int32_t>(up_to(h->frame_h, 8));
      avail = H0 / std::max(h->hw_bin_y, 1) - h->frame_y;
    } else {
      h->transfer_width = static_cast<int32_t>(CW);
      width_sent = CW / std::max(h->hw_bin_x, 1);
      if (h->firmware_minor <= 3) {
        h->transfer_height = static_cast<int32_t>(H0);
        row = 0;
        fit = false;
      } else {
        h->transfer_height = static_cast<int32_t>(up_to(int64_t{h->frame_h} * by, 8));
        avail = H0 - int64_t{h->frame_y} * by;
      }
    }
    if (fit) {
      const int64_t th = h->transfer_height;
      if (avail >= th) {
        row = avail - th;
        h->frame_y = 0;
      } else {
        row = 0;
        // The shortfall is in sensor rows; the readout counts binned rows
        // (hardware binning counts sensor rows of the binned sensor). Round
        // down onto the binning grid of the transferred window.
        const int64_t rows = th - avail;
        h->frame_y = static_cast<int32_t>(hw ? rows : rows / by);
      }
    }
    col = 0;
    height_sent = h->transfer_height / (h->config.tarn_both_gains ? 2 : 1);
  } else {
    const int bx = hw ? std::max(h->hw_bin_x, 1) : std::max(h->bin_x, 1);
    const int by = hw ? std::max(h->hw_bin_y, 1) : std::max(h->bin_y, 1);
    const int64_t W = int64_t{h->frame_w} * bx, H = int64_t{h->frame_h} * by;
    int64_t X = int64_t{h->frame_x} * bx, Y = int64_t{h->frame_y} * by;
    if (klass == 8) {
      X = CW - 24 - X - W;
    } else if (klass == 6) {
      X = CW - X - W;
    } else {
      Y = CH - Y - H;
    }
    const bool sensor_bins = hw && h->hw_bin_x > 1;
    int64_t Xa = 0, Ya = 0, width = 0, height = 0;
    bool full = false;        // type 21 whole chip
    bool whole_rows = false;  // type 20 whole height
    if (h->camera_type == 21) {
      if (X == 0 && Y == 0 && W == CW && H == CH) {
        full = true;
        width = CW;
        height = CH;
      } else {
        Xa = down_to(X, 4);
        Ya = down_to(Y, 8);
        width = up_to(W + X - Xa, 4);
        height = up_to(H + Y - Ya, 8);
        if (height < CH / 2) {
          height = CH / 2;
          if (Ya + CH / 2 > CH) Ya = CH - CH / 2;
        }
      }
    } else if (h->firmware_minor > 7) {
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
      Xa = down_to(X, nx);
      Ya = down_to(Y, ny);
      width = up_to(W + X - Xa, nx);
      height = up_to(H + Y - Ya, ny);
    } else {
      const bool ch4 = CH % 4 == 0, cw8 = CW % 8 == 0;
      const int64_t nx = sensor_bins && !ch4 ? 16 : sensor_bins && cw8 ? 8 : 4;
      Xa = down_to(X, nx);
      width = up_to(W + X - Xa, nx);
      const int64_t unit = sensor_bins && ch4 && !cw8 ? 8 : sensor_bins && ch4 ? 4 : 2;
      const int64_t first = (klass == 6 || klass == 7) ? 15 : 25;
      if (Y < first || Y + H == CH) {
        whole_rows = true;
      } else {
        const int64_t I = first + down_to(Y - first, 2);
        const int64_t J = up_to(Y + H - I, unit);
        if (I + J <= CH) {
          Ya = I;
        } else if (I == first) {
          whole_rows = true;
        } else {
          Ya = I - up_to(I + J - CH, 2);
        }
        height = J;
      }
      if (whole_rows) {
        Ya = 0;
        height = CH;
      }
    }
    if (full) {
      h->frame_x = 0;
      h->frame_y = 0;
    } else if (whole_rows) {
      h->frame_x = static_cast<int32_t>((X - Xa) / bx);
      h->frame_y = static_cast<int32_t>(Y / by);
    } else {
      h->frame_x = static_cast<int32_t>((X - Xa) / bx);
      h->frame_y = static_cast<int32_t>((Y - Ya) / by);
    }
    col = Xa;
    row = Ya;
    if (klass == 8 || klass == 9) width += 24;
    if (klass == 11 || klass == 12) width += 48;
    h->transfer_width = static_cast<int32_t>(width);
    h->transfer_height = static_cast<int32_t>(height);
    width_sent = width;
    height_sent = height;
  }

  uint8_t request[14] = {36, flags};
  put16(request + 2, static_cast<uint32_t>(col));
  put16(request + 4, static_cast<uint32_t>(row));
  put16(request + 6, static_cast<uint32_t>(width_sent));
  put16(request + 8, static_cast<uint32_t>(height_sent));
  for (int i = 0; i < 4; ++i) request[10 + i] = static_cast<uint8_t>(ticks >> (8 * i));
  uint8_t status = 0;
  return exchange(h, request, &status, 1);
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
    const char *why = (rc != 0 && h->connected.load()) ? "Command failed" : kNotConnected;
    bounded_copy(h->exposure_error, sizeof h->exposure_error, why);
    h->exposure_failed = true;
    return;
  }
  restart_clear_timer(h);
}

// ---- Exported calls --------------------------------------------------------------------

extern "C" ZELCAM_API int zelcam_start_exposure(camera_handle *h, double exp_time,
                                                bool use_shutter, int x, int y, int w, int hgt) {
  return start_common(h, exp_time, use_shutter, x, y, w, hgt, false);
}

extern "C" ZELCAM_API int zelcam_start_exposure_trigger(camera_handle *h, double exp_time,
                                                        bool use_shutter, int x, int y, int w,
                                                        int hgt) {
  return start_common(h, exp_time, use_shutter, x, y, w, hgt, true);
}

extern "C" ZELCAM_API int zelcam_abort_exposure(camera_handle *h, bool download) {
  if (check_connected(h) != 0) return -1;
  if (!h->usb_attached) return eth_abort_exposure(h, download);
  return abort_exposure(h, download);
}

extern "C" ZELCAM_API int zelcam_image_ready(camera_handle *h, bool *ready) {
  if (check_connected(h) != 0) return -1;
  if (ready == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *ready = false;
  if (!h->usb_attached) return eth_image_ready(h, ready);
  if (is_type_20_to_22(h)) {
    const uint8_t request[] = {37};
    uint8_t reply[2] = {};
    if (exchange(h, request, reply, sizeof reply) != 0) return -1;
    *ready = reply[1] != 0;
    return 0;
  }
  if (h->exposure_failed.load()) {
    set_error(h, h->exposure_error);
    return -1;
  }
  *ready = h->image_ready.load();
  return 0;
}

extern "C" ZELCAM_API int zelcam_open_shutter(camera_handle *h) {
  if (h == nullptr) return -1;
  if (!h->usb_attached) return eth_open_shutter(h);
  return usb_open_shutter(h);
}

extern "C" ZELCAM_API int zelcam_close_shutter(camera_handle *h) {
  if (h == nullptr) return -1;
  if (!h->usb_attached) return eth_close_shutter(h);
  return usb_close_shutter(h);
}
