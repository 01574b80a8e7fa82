// Frame readout of USB cameras: the four transfers, binning, and the
// read-image entry.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/convert.h"
#include "core/core.h"
#include "core/family.h"
#include "exposure/exposure.h"
#include "usb/usb.h"

namespace {

struct free_deleter {
  void operator()(void *p) const { free(p); }
};
using raw_buffer = std::unique_ptr<uint8_t, free_deleter>;

// A 16-bit exposure count: exposure_time x units, 65535 at or above 65535,
// else rounded.
uint16_t exposure_u16(double seconds, double units) {
  const double v = seconds * units;
  if (v >= 65535.0) return 65535;
  return static_cast<uint16_t>(v + 0.5);
}

}  // namespace

namespace {

// Holds the camera for one whole frame transfer: from working out the window
// through the bulk reads to the converted frame. Two transfers (an abort's
// download racing the exposure timer's) then run one after the other, and
// neither grows or converts `pixels` while the other reads into it.
class frame_session {
 public:
  explicit frame_session(camera_handle *h) : h_(h) {
    h_->transfer_lock.lock();
    h_->frame_read_running = true;
  }
  ~frame_session() {
    h_->frame_read_running = false;
    h_->transfer_lock.unlock();
  }
  frame_session(const frame_session &) = delete;
  frame_session &operator=(const frame_session &) = delete;

 private:
  camera_handle *h_;
};

// The window of families B and C must be a frame: no negative sizes.
bool window_sizes_valid(camera_handle *h) {
  if (h->frame_w < 0 || h->frame_h < 0) {
    set_error(h, kInvalidParameter);
    return false;
  }
  return true;
}

raw_buffer alloc_zeroed(camera_handle *h, size_t bytes) {
  raw_buffer b(static_cast<uint8_t *>(calloc(std::max<size_t>(bytes, 1), 1)));
  if (!b) set_error(h, kOutOfMemory);
  return b;
}

// Limits the window to the w x h (binned) pixels that were read.
void limit_window(camera_handle *h, int wr, int hr) {
  if (h->frame_x >= wr) h->frame_x = wr - 1;
  if (h->frame_y >= hr) h->frame_y = hr - 1;
  if (h->frame_x + h->frame_w > wr) h->frame_w = wr - h->frame_x;
  if (h->frame_y + h->frame_h > hr) h->frame_h = hr - h->frame_y;
}

bool window_inside(camera_handle *h, int wr, int hr) {
  if (h->frame_x < 0 || h->frame_y < 0 || h->frame_w <= 0 || h->frame_h <= 0 ||
      h->frame_x + h->frame_w > wr || h->frame_y + h->frame_h > hr) {
    set_error(h, kInvalidParameter);
    return false;
  }
  return true;
}

}  // namespace

int grow_pixels(camera_handle *h, size_t bytes) {
  if (bytes <= h->pixels_capacity && h->pixels != nullptr) return 0;
  if (bytes > UINT32_MAX) {
    set_error(h, kOutOfMemory);
    return -1;
  }
  // The old buffer stays valid (and its capacity with it) when this fails.
  void *p = realloc(h->pixels, std::max<size_t>(bytes, 1));
  if (p == nullptr) {
    set_error(h, kOutOfMemory);
    return -1;
  }
  h->pixels = static_cast<uint16_t *>(p);
  h->pixels_capacity = static_cast<uint32_t>(std::max<size_t>(bytes, 1));
  return 0;
}

frame_window clamp_window(const camera_handle *h, int x, int y, int w, int hgt) {
  const int64_t max_w = h->camera_info.chip_width / std::max(h->bin_x, 1);
  const int64_t max_h = h->camera_info.chip_height / std::max(h->bin_y, 1);
  int64_t X = x, Y = y, W = w, H = hgt;
  if (X >= max_w) X = max_w - 1;
  if (Y >= max_h) Y = max_h - 1;
  if (X + W > max_w) W = max_w - X;
  if (Y + H > max_h) H = max_h - Y;
  // Each result lies between a caller's value and the chip size.
  return {static_cast<int32_t>(X), static_cast<int32_t>(Y), static_cast<int32_t>(W),
          static_cast<int32_t>(H)};
}

void store_window(camera_handle *h, const frame_window &win) {
  h->frame_x = win.x;
  h->frame_y = win.y;
  h->frame_w = win.w;
  h->frame_h = win.h;
}

// ---- Binning -------------------------------------------------------------------

int usb_set_binning(camera_handle *h, int x, int y) {
  const usb_family &family = family_of(h);
  const uint8_t binning = code_of(usb_op::binning);
  if (camera_timed(h) && hardware_binning_active(h)) {
    if (x == 1 && y == 1) {
      if (h->hw_bin_x == 1 && h->hw_bin_y == 1) return 0;
      send_command3(h, binning, 1, 1, 0);  // the sensor keeps what it can; result ignored
      h->hw_bin_x = h->hw_bin_y = 1;
      return 0;
    }
    if (x == 2 && y == 2) {
      if (h->hw_bin_x == 2 && h->hw_bin_y == 2) return 0;
      uint8_t f = 0;
      if (h->camera_type == 21 || (h->camera_type == 20 && h->firmware_minor > 4))
        f = static_cast<uint8_t>((h->config.binning_saturate ? 1 : 0) +
                                 (h->config.binning_sum ? 2 : 0));
      send_command3(h, binning, 2, 2, f);
      h->hw_bin_x = h->hw_bin_y = 2;
      return 0;
    }
    set_error(h, "Invalid binning");
    return -1;
  }
  if (family.binning == usb_binning::software) {
    h->bin_x = x;
    h->bin_y = y;
    return 0;
  }
  if (family.binning == usb_binning::one_command) {
    if (y == h->bin_y) return 0;
    const int rc = send_command2(h, binning, static_cast<uint8_t>(y));
    if (rc != 0) return rc;
    h->bin_x = h->bin_y = y;
    return 0;
  }
  if (x != h->bin_x) {
    const int rc = send_command2(h, binning, static_cast<uint8_t>(x));
    if (rc != 0) return rc;
    h->bin_x = x;
  }
  if (y != h->bin_y) {
    const int rc = send_command2(h, code_of(usb_op::binning_y), static_cast<uint8_t>(y));
    if (rc != 0) return rc;
    h->bin_y = y;
  }
  return 0;
}

int apply_binning(camera_handle *h) {
  if (hardware_binning_active(h)) return usb_set_binning(h, h->hw_bin_x, h->hw_bin_y);
  return usb_set_binning(h, h->bin_x, h->bin_y);
}

// ---- Class 2 ---------------------------------------------------------------------

namespace {
int transfer_class2_locked(camera_handle *h) {
  if (!window_sizes_valid(h)) return -1;
  const int fw = h->frame_w, fh = h->frame_h;
  const bool slow = h->current_read_mode == 1;  // two samples per pixel
  const size_t raw_size = conv::class2_raw_bytes(fw, fh, slow);
  if (grow_pixels(h, frame_bytes(h)) != 0) return -1;
  raw_buffer raw = alloc_zeroed(h, raw_size);
  if (!raw) return -1;

  const uint32_t R = static_cast<uint32_t>(fw + (slow ? 2 : 4));
  const uint32_t L = static_cast<uint32_t>(fh + 4);
  const double t = h->exposure_time.load();
  uint8_t cmd[11] = {};
  size_t n = 0;
  if (t < 0) {
    if (h->subframe_capable) {
      cmd[0] = code_of(usb_op::read_window_class2);
      put16(cmd + 1, static_cast<uint32_t>(h->frame_x));
      put16(cmd + 3, static_cast<uint32_t>(h->frame_y));
      put16(cmd + 5, R);
      put16(cmd + 7, L);
      n = 9;
    } else {
      cmd[0] = code_of(usb_op::read_class2);
      n = 1;
    }
  } else {
    const uint16_t ticks = exposure_u16(t, 8000.0);
    if (h->subframe_capable) {
      cmd[0] = code_of(usb_op::expose_read_window_class2);
      put16(cmd + 1, static_cast<uint32_t>(h->frame_x));
      put16(cmd + 3, static_cast<uint32_t>(h->frame_y));
      put16(cmd + 5, R);
      put16(cmd + 7, L);
      put16(cmd + 9, ticks);
      n = 11;
    } else {
      cmd[0] = code_of(usb_op::expose_read_class2);
      put16(cmd + 1, ticks);
      n = 3;
    }
  }
  const int rc = usb_read_frame_bytes(h, std::span<const uint8_t>(cmd, n), raw.get(), raw_size,
                                      false, std::max(t, 0.0));
  if (rc != 0) return rc;
  if (slow) {
    conv::class2_pairs_to_u16(raw.get(), fw, fh, h->pixels);
  } else {
    conv::class2_be_lines_to_u16(raw.get(), fw, fh, h->pixels);
  }
  return 0;
}
}  // namespace

int transfer_class2(camera_handle *h) {
  int rc;
  {
    frame_session session(h);
    rc = transfer_class2_locked(h);
  }
  // Ready only once the camera is free again, so that a caller who sees the
  // frame can start the next exposure at once.
  if (rc == 0) h->image_ready = true;
  return rc;
}

// ---- Plain (class 3) ----------------------------------------------------------------

namespace {
int transfer_plain_locked(camera_handle *h) {
  if (!window_sizes_valid(h)) return -1;
  const size_t pixels = static_cast<size_t>(h->frame_w) * static_cast<size_t>(h->frame_h);
  const bool own_format = family_of(h).transfer == usb_transfer::plain_be;
  const bool two_samples = own_format && h->current_read_mode == 0;
  const size_t raw_size = (two_samples ? 4 : 2) * pixels;
  if (grow_pixels(h, 2 * pixels) != 0) return -1;
  // Little-endian data needs no conversion and goes straight into pixels.
  raw_buffer raw;
  if (own_format) {
    raw = alloc_zeroed(h, raw_size);
    if (!raw) return -1;
  }
  uint8_t cmd[12] = {};
  size_t n = 9;
  const double t = h->exposure_time.load();
  cmd[0] = code_of((t < 0 || h->camera_type == 1) ? usb_op::read_plain : usb_op::expose_read_plain);
  put16(cmd + 1, static_cast<uint32_t>(h->frame_y));
  put16(cmd + 3, static_cast<uint32_t>(h->frame_h));
  put16(cmd + 5, static_cast<uint32_t>(h->frame_x));
  put16(cmd + 7, static_cast<uint32_t>(h->frame_w));
  if (cmd[0] == code_of(usb_op::expose_read_plain)) {
    put16(cmd + 9, exposure_u16(t, 1000.0));
    cmd[11] = h->use_shutter ? 1 : 0;
    n = 12;
  }
  uint8_t *dst = own_format ? raw.get() : reinterpret_cast<uint8_t *>(h->pixels);
  const int rc = usb_read_frame_bytes(h, std::span<const uint8_t>(cmd, n), dst, raw_size, false,
                                      cmd[0] == code_of(usb_op::expose_read_plain) ? t : 0.0);
  if (rc != 0) return rc;
  if (two_samples) {
    conv::be_pairs_to_u16(raw.get(), pixels, h->pixels);
  } else if (own_format) {
    conv::be_to_u16(raw.get(), pixels, h->pixels);
  }
  return 0;
}
}  // namespace

int transfer_plain(camera_handle *h) {
  int rc;
  {
    frame_session session(h);
    rc = transfer_plain_locked(h);
  }
  // Ready only once the camera is free again, so that a caller who sees the
  // frame can start the next exposure at once.
  if (rc == 0) h->image_ready = true;
  return rc;
}

// ---- Windowed (product id 3072 and above, not types 20 to 22) --------------------------

namespace {
int transfer_windowed_locked(camera_handle *h) {
  if (!window_sizes_valid(h)) return -1;
  const bool eight = !h->no_read_modes && (h->current_read_mode == 0 || h->current_read_mode == 2);
  const bool binning = h->bin_x > 1 || h->bin_y > 1;
  const int bx = std::max(h->bin_x, 1), by = std::max(h->bin_y, 1);
  const int64_t CW = h->camera_info.chip_width, CH = h->camera_info.chip_height;

  int64_t col = 0, row = 0, width = CW, height = CH;
  if (h->firmware_minor > 6) {
    const int64_t X = int64_t{h->frame_x} * bx, Y = int64_t{h->frame_y} * by;
    const int64_t W = int64_t{h->frame_w} * bx, H = int64_t{h->frame_h} * by;
    int64_t Xa, Ya;
    if (h->camera_type == 11 || h->camera_type == 14) {
      Xa = down_to(X, 8);
      width = std::max<int64_t>(up_to(X + W - Xa, 8), 8);
      Ya = down_to(Y, 8);
      height = std::max<int64_t>(up_to(Y + H - Ya, 8), 8);
    } else {
      Xa = down_to(X, 4);
      width = std::max<int64_t>(up_to(X + W - Xa, 4), eight ? 516 : 260);
      Ya = down_to(Y, 4);
      height = std::max<int64_t>(up_to(Y + H - Ya, 4), 4);
    }
    if (Xa + width > CW) Xa = CW - width;
    if (Ya + height > CH) Ya = CH - height;
    h->frame_x = static_cast<int32_t>((X - Xa) / bx);
    h->frame_y = static_cast<int32_t>((Y - Ya) / by);
    // The sensor counts columns from the other edge. A window at the left
    // edge is sent from that edge too (CW - width), not as 0, which would
    // name the window at the right edge.
    col = Xa < 0 ? Xa : CW - Xa - width;
    row = Ya;
  }
  // Read straight into pixels when the raw frame is the finished frame.
  const bool whole =
      h->frame_x == 0 && h->frame_y == 0 && width == h->frame_w && height == h->frame_h;
  const bool direct = whole && !binning && !eight;
  if (width <= 0 || height <= 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  const size_t raw_size =
      static_cast<size_t>(width) * static_cast<size_t>(height) * (eight ? 1 : 2);
  if (grow_pixels(h, direct ? raw_size : frame_bytes(h)) != 0) return -1;
  raw_buffer raw;
  if (!direct) {
    raw.reset(static_cast<uint8_t *>(malloc(raw_size)));
    if (!raw) {
      set_error(h, kOutOfMemory);
      return -1;
    }
  }

  uint8_t cmd[14] = {};
  size_t n = 0;
  const double t = h->exposure_time.load();
  if (t < 0) {
    cmd[0] = code_of(usb_op::read_window);
    cmd[1] = 0;
    n = 10;
  } else {
    cmd[0] = code_of(usb_op::expose_read_window);
    cmd[1] = h->use_shutter ? 1 : 0;
    const double ticks = std::floor(t * 8000.0 + 0.5);
    uint32_t v = static_cast<uint32_t>(std::fmod(ticks, 4294967296.0));
    if (v == 0xFFFFFFFFu) v = 0xFFFFFFFEu;
    put32(cmd + 10, v);
    n = 14;
  }
  put16(cmd + 2, static_cast<uint32_t>(col));
  put16(cmd + 4, static_cast<uint32_t>(row));
  put16(cmd + 6, static_cast<uint32_t>(width));
  put16(cmd + 8, static_cast<uint32_t>(height));
  uint8_t *dst = direct ? reinterpret_cast<uint8_t *>(h->pixels) : raw.get();
  const int rc = usb_read_frame_bytes(h, std::span<const uint8_t>(cmd, n), dst, raw_size, true,
                                      std::max(t, 0.0));
  if (rc != 0) return rc;

  const int wr = static_cast<int>(binning ? width / bx : width);
  const int hr = static_cast<int>(binning ? height / by : height);
  limit_window(h, wr, hr);
  if (!window_inside(h, wr, hr)) return -1;
  if (binning) {
    if (grow_pixels(h, frame_bytes(h)) != 0) return -1;
    conv::window_bin(raw.get(), eight, static_cast<int>(width), h->frame_x, h->frame_y, h->frame_w,
                     h->frame_h, bx, by, h->pixels);
  } else if (!direct && !whole) {
    conv::window_crop(raw.get(), eight, static_cast<int>(width), h->frame_x, h->frame_y, h->frame_w,
                      h->frame_h, h->pixels);
  } else if (eight) {
    conv::u8_to_u16(raw.get(), raw_size, h->pixels);
  }
  return 0;
}
}  // namespace

int transfer_windowed(camera_handle *h) {
  int rc;
  {
    frame_session session(h);
    rc = transfer_windowed_locked(h);
  }
  // Ready only once the camera is free again, so that a caller who sees the
  // frame can start the next exposure at once.
  if (rc == 0) h->image_ready = true;
  return rc;
}

int transfer_after_exposure(camera_handle *h) {
  switch (family_of(h).transfer) {
    case usb_transfer::class2:
      return transfer_class2(h);
    case usb_transfer::windowed:
    case usb_transfer::camera_timed:
      return transfer_windowed(h);
    default:
      return transfer_plain(h);
  }
}

// ---- Family A (types 20 to 22) ---------------------------------------------------

int transfer_family_a(camera_handle *h, uint16_t *out, size_t out_size, bool expose_again) {
  frame_session session(h);
  if (expose_again) {
    const bool supported = h->camera_type == 21 ||
                           (h->camera_type == 20 && h->firmware_build >= 7) ||
                           (h->camera_type == 22 && h->firmware_build >= 12);
    if (!supported) {
      set_error(h, kFirmwareTooOld);
      return -1;
    }
  }
  const int wt = h->transfer_width, ht = h->transfer_height;
  if (wt <= 0 || ht <= 0) {
    set_error(h, kInvalidParameter);  // no exposure was started
    return -1;
  }
  const bool binning = h->bin_x > 1 || h->bin_y > 1;
  const int bx = std::max(h->bin_x, 1), by = std::max(h->bin_y, 1);
  size_t raw_size = 2 * static_cast<size_t>(wt) * static_cast<size_t>(ht);
  conv::t22_mode mode = conv::t22_mode::plain;
  const bool sensor_bins = hardware_binning_active(h) && h->hw_bin_x > 1;
  if (h->camera_type == 22) {
    // Without the overscan columns the frame is the transfer less its last
    // 64 columns (4096 of the original 4160-column sensor).
    if (!h->config.tarn_overscan && h->frame_x == 0 && h->frame_w == wt && wt > 64)
      h->frame_w = wt - 64;
    if (h->config.tarn_both_gains) {
      mode = conv::t22_mode::plain;
    } else if (h->current_read_mode == 0) {
      mode = conv::t22_mode::combined;
      raw_size *= 2;
    } else if (h->current_read_mode == 3) {
      mode = conv::t22_mode::low_gain;
    }
  } else if (sensor_bins) {
    raw_size /= 4;
  }
  if (grow_pixels(h, raw_size) != 0) return -1;

  const uint8_t cmd[] = {
      code_of(expose_again ? usb_op::read_frame_expose_again : usb_op::read_frame)};
  // Read before the camera said ready, the frame comes once the exposure
  // ends: wait for as long as the whole exposure at most.
  const double exposing = h->exposure_running.load() ? h->actual_exposure : 0.0;
  const int rc = usb_read_frame_bytes(h, cmd, reinterpret_cast<uint8_t *>(h->pixels), raw_size,
                                      true, exposing);
  if (rc != 0) return rc;
  h->exposure_running = expose_again;
  limit_window(h, binning ? wt / bx : wt, binning ? ht / by : ht);

  if (h->camera_type == 22) {
    if (!window_inside(h, wt / bx, ht / by)) return -1;
    if (frame_bytes(h) > out_size) {
      set_error(h, kBufferTooShort);
      return -1;
    }
    const conv::t22_layout l{wt, ht, h->frame_x, h->frame_y,  h->frame_w,   h->frame_h,
                             bx, by, mode,       h->hdr_gain, h->hdr_offset};
    const uint16_t *p = h->pixels;
    conv::type22_to_u16(p, p + static_cast<size_t>(wt) * ht, l, out);
  } else {
    const usb_family &family = family_of(h);
    int lead = family.leading_columns;
    int row_samples = wt, rows = ht;
    if (sensor_bins) {
      row_samples = wt / h->hw_bin_x;
      rows = ht / std::max(h->hw_bin_y, 1);
      if (!binning) lead /= h->hw_bin_x;
    }
    // The 8336-column sensor of variant 7 converts 12 bits.
    const uint32_t max_value =
        family.largest_pixel == 65535 || h->sensor_variant != 7 ? family.largest_pixel : 4095;
    // Whatever the window rules gave, the conversion stays inside the raw rows.
    if (!window_inside(h, (row_samples - lead) / bx, rows / by)) return -1;
    if (frame_bytes(h) > out_size) {
      set_error(h, kBufferTooShort);
      return -1;
    }
    const conv::family_a_layout l{row_samples,
                                  lead,
                                  h->frame_x,
                                  h->frame_y,
                                  h->frame_w,
                                  h->frame_h,
                                  bx,
                                  by,
                                  family.mirrored,
                                  h->config.binning_saturate,
                                  h->config.binning_sum,
                                  max_value};
    conv::family_a_to_u16(h->pixels, l, out);
  }
  h->image_ready = true;
  return restart_clear_timer(h);
}

// ---- Reading the image -----------------------------------------------------------------

int usb_read_image(camera_handle *h, void *buffer, size_t size, bool expose_again) {
  auto *out = static_cast<uint16_t *>(buffer);
  if (camera_timed(h)) {
    return transfer_family_a(h, out, size, expose_again) == 0 ? 0 : -1;
  }
  const size_t bytes = frame_bytes(h);
  // Never hand out more than the buffer holds: a window larger than the
  // last transferred frame has no image.
  if (h->pixels == nullptr || bytes > h->pixels_capacity) {
    set_error(h, "No image available");
    return -1;
  }
  const size_t width = static_cast<size_t>(std::max(h->frame_w, 0));
  const size_t rows = static_cast<size_t>(std::max(h->frame_h, 0));
  if (!second_generation(h)) {
    conv::copy_rows_reversed(h->pixels, width, rows, out);
  } else {
    memcpy(out, h->pixels, bytes);
  }
  return 0;
}
