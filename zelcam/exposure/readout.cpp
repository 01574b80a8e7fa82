// Frame readout of USB cameras: the four transfers, binning, and the
// read-image entry.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/convert.h"
#include "core/core.h"
#include "core/family.h"
#include "core/workers.h"
#include "exposure/exposure.h"
#include "usb/usb.h"

namespace {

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
    // A frame is packed unless its transfer says otherwise.
    h_->frame_origin = h_->frame_pitch = 0;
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

// A host-timed family's transfer with the camera held for it. The frame is
// ready only once the camera is free again, so that a caller who sees the
// frame can start the next exposure at once.
int held_transfer(camera_handle *h, int (*transfer)(camera_handle *)) {
  int rc;
  {
    frame_session session(h);
    rc = transfer(h);
  }
  if (rc == 0) h->image_ready = true;
  return rc;
}

// The window of families B and C must be a frame: no negative sizes.
bool window_sizes_valid(camera_handle *h) {
  if (h->frame_w < 0 || h->frame_h < 0) {
    set_error(h, kInvalidParameter);
    return false;
  }
  return true;
}

// The handle's raw buffer (the readout window), at least `bytes` long;
// null with "Out of memory" when it cannot grow (the old one stays).
uint8_t *raw_space(camera_handle *h, size_t bytes) {
  bytes = std::max<size_t>(bytes, 1);
  if (h->raw_frame != nullptr && bytes <= h->raw_frame_capacity) return h->raw_frame;
  // Nothing of the old contents is wanted: no copy as realloc would make.
  auto *p = static_cast<uint8_t *>(malloc(bytes));
  if (p == nullptr) {
    set_error(h, kOutOfMemory);
    return nullptr;
  }
  free(h->raw_frame);
  h->raw_frame = p;
  h->raw_frame_capacity = bytes;
  return p;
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

// The window limit_window would leave, and whether it lies inside the
// wr x hr pixels read: known before the frame arrives, so that its rows can
// be converted while later ones are still on the wire.
struct final_window {
  frame_window win;
  bool inside = false;
};

final_window limited_window(const camera_handle *h, int wr, int hr) {
  frame_window w{h->frame_x, h->frame_y, h->frame_w, h->frame_h};
  if (w.x >= wr) w.x = wr - 1;
  if (w.y >= hr) w.y = hr - 1;
  if (w.x + w.w > wr) w.w = wr - w.x;
  if (w.y + w.h > hr) w.h = hr - w.y;
  const bool inside =
      w.x >= 0 && w.y >= 0 && w.w > 0 && w.h > 0 && w.x + w.w <= wr && w.y + w.h <= hr;
  return {w, inside};
}

// Two halves a frame's raw bytes pass through, for readers that never hold
// the frame whole: reads go into half `cur` from stream offset start[cur]
// on; the other half holds the bytes before start[cur].
struct raw_window {
  uint8_t *half[2] = {nullptr, nullptr};
  size_t start[2] = {0, 0};
  int cur = 0;
  const uint8_t *bytes_at(size_t offset) const {
    const int h = offset >= start[cur] ? cur : 1 - cur;
    return half[h] + (offset - start[h]);
  }
  const uint16_t *at(size_t offset) const {
    return reinterpret_cast<const uint16_t *>(bytes_at(offset));
  }
};

// Bytes of a prefix buffer for `bytes` kept whole: room for the read that
// runs past its end.
size_t prefix_room(size_t bytes) {
  return bytes + frame_chunk_bytes();
}

// Converts a frame in steps while its bulk reads are still in flight, the
// frame never held whole. Step k may run once need(k) raw bytes from the
// start have arrived (need never falls as k grows, and never exceeds the
// raw size), and reads only the span bytes below need(k); convert(a, b)
// runs the steps a .. b - 1. A frame of more than one bulk read is
// converted on a task thread of the library's (kept from frame to frame)
// that follows the reads, so the conversion of early rows overlaps the
// reads of later ones; a smaller frame (or one whose helper cannot start) is
// converted on the caller's thread.
//
// Reads fill one half of a window; when it is full the step under way (less
// than span bytes) is copied to the start of the other half and the reads go
// on there, once the conversion is done with that half's older bytes (a read
// earlier: it rarely waits). Where there is no helper the caller's thread
// converts at each turn. convert reads the raw bytes through *view, which
// the converting thread updates before each call. The first prefix_bytes
// (with prefix_room() at prefix) are kept whole instead.
template <class Need, class Convert>
class overlapped_conversion final : public frame_progress {
 public:
  overlapped_conversion(int steps, size_t raw_bytes, size_t span, Need need, Convert convert,
                        raw_window *view, uint8_t *window, size_t window_size, uint8_t *prefix,
                        size_t prefix_bytes)
      : steps_(steps),
        raw_bytes_(raw_bytes),
        need_(need),
        convert_(convert),
        view_(view),
        span_(span),
        half_bytes_(window_size / 2),
        prefix_(prefix_bytes > 0 ? prefix : nullptr),
        prefix_bytes_(prefix_ != nullptr ? prefix_bytes : 0) {
    ring_.half[0] = window;
    ring_.half[1] = window + half_bytes_;
    ring_.start[0] = ring_.start[1] = prefix_bytes_;
    *view_ = ring_;
    // Without a thread to spare the caller converts after the read.
    if (steps_ > 1 && raw_bytes_ > frame_chunk_bytes())
      helper_.start([](void *self) { static_cast<overlapped_conversion *>(self)->follow(); }, this);
  }
  ~overlapped_conversion() { finish(false); }
  overlapped_conversion(const overlapped_conversion &) = delete;
  overlapped_conversion &operator=(const overlapped_conversion &) = delete;

  // Bytes of a window for steps of `span` bytes: two halves, each holding
  // the step under way and a bulk read.
  static size_t window_bytes(size_t span) { return 2 * (span + frame_chunk_bytes()); }

  void arrived(size_t bytes) override {
    // The read that ran past the prefix: its bytes beyond go to the window
    // before any step may look for them there.
    if (read_in_prefix_ && bytes > prefix_bytes_) {
      std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
      if (helper_.started()) lock.lock();
      memcpy(ring_.half[0], prefix_ + prefix_bytes_, bytes - prefix_bytes_);
    }
    read_in_prefix_ = false;
    if (!helper_.started()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      arrived_ = bytes;
    }
    cv_.notify_all();
  }

  uint8_t *place(size_t offset, size_t bytes) override {
    read_in_prefix_ = offset < prefix_bytes_;
    if (read_in_prefix_) return prefix_ + offset;  // prefix_room() holds the read
    const int cur = ring_.cur;
    if (offset + bytes - ring_.start[cur] <= half_bytes_)
      return ring_.half[cur] + (offset - ring_.start[cur]);
    // The step under way, the first whose bytes are not all in (none
    // before the window's first step or after its last).
    while (pending_ < steps_ && need_(pending_) <= offset) ++pending_;
    size_t keep = offset;
    if (pending_ < steps_) keep = std::min(offset, need_(pending_) - span_);
    // On an even offset, for 16-bit reads; never before this half's bytes.
    keep = std::max(keep & ~size_t{1}, ring_.start[cur]);
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    if (helper_.started()) {
      // The other half is free once every step before this half is done.
      lock.lock();
      reader_cv_.wait(lock, [&] {
        return stop_ || followed_ >= steps_ || need_(followed_) - span_ >= ring_.start[cur];
      });
    } else {
      if (done_ < pending_) {
        *view_ = ring_;
        run(done_, pending_);
      }
      done_ = std::max(done_, pending_);
    }
    const int next = 1 - cur;
    if (offset - keep + bytes > half_bytes_) return nullptr;  // the read size grew meanwhile
    memcpy(ring_.half[next], ring_.half[cur] + (keep - ring_.start[cur]), offset - keep);
    ring_.start[next] = keep;
    ring_.cur = next;
    return ring_.half[next] + (offset - keep);
  }

  // After the read. ok: the whole frame is in, converts what is left and
  // returns once every step ran. Otherwise the helper stops where it is.
  void finish(bool ok) {
    if (helper_.started()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (ok) arrived_ = raw_bytes_;
        stop_ = !ok;
        done_reading_ = true;
      }
      cv_.notify_all();
      helper_.join();
    } else if (ok && done_ < steps_) {
      *view_ = ring_;
      run(done_, steps_);
      done_ = steps_;
    }
  }

 private:
  // Steps a .. b - 1 as runs that each lie in one half of the window (the
  // steps before the current half's first byte lie in the other).
  void run(int a, int b) {
    int m = a;
    while (m < b && need_(m) - span_ < view_->start[view_->cur]) ++m;
    if (a < m) convert_(a, m);
    if (m < b) convert_(m, b);
  }

  void follow() {
    int done = 0;
    while (done < steps_) {
      size_t have;
      {
        std::unique_lock<std::mutex> lock(mu_);
        followed_ = done;
        reader_cv_.notify_all();
        cv_.wait(lock, [&] { return stop_ || done_reading_ || arrived_ >= need_(done); });
        if (stop_) return;
        have = arrived_;
        if (done_reading_ && have < need_(done)) return;  // the frame ended short
        // The halves as they are now hold every step that has arrived; the
        // reader turns to the half this batch may read only after it.
        *view_ = ring_;
      }
      int upto = done;
      while (upto < steps_ && need_(upto) <= have) ++upto;
      run(done, upto);
      done = upto;
    }
    std::lock_guard<std::mutex> lock(mu_);
    followed_ = done;
    reader_cv_.notify_all();
  }

  const int steps_;
  const size_t raw_bytes_;
  Need need_;
  Convert convert_;
  raw_window *const view_;
  const size_t span_;
  const size_t half_bytes_;
  uint8_t *const prefix_;  // the first prefix_bytes_ kept whole (or null)
  const size_t prefix_bytes_;
  bool read_in_prefix_ = false;  // the read under way went into the prefix
  raw_window ring_;              // the reader's; changed under mu_ while the helper runs
  int pending_ = 0;              // the reader's step under way
  int done_ = 0;                 // steps the caller's thread ran (no helper)
  std::mutex mu_;
  std::condition_variable cv_;         // the helper waits for bytes
  std::condition_variable reader_cv_;  // the reader waits for the helper
  size_t arrived_ = 0;
  int followed_ = 0;  // steps the helper has finished
  bool stop_ = false;
  bool done_reading_ = false;
  workers::task helper_;  // declared last: joined before the rest goes
};

// Sends the readout command `request` and reads the frame's raw_size bytes
// through a window (the handle's raw buffer), converting them in `steps`
// steps of `span` bytes as they come; the first prefix_bytes at prefix (at
// least prefix_room() long) are kept whole. convert reads through *view.
// The result of usb_read_frame_bytes, or -1 with "Out of memory".
template <class Need, class Convert>
int read_through_window(camera_handle *h, std::span<const uint8_t> request, size_t raw_size,
                        bool status, double exposing_s, int steps, size_t span, Need need,
                        Convert convert, raw_window *view, uint8_t *prefix = nullptr,
                        size_t prefix_bytes = 0) {
  using conversion = overlapped_conversion<Need, Convert>;
  const size_t room = conversion::window_bytes(span);
  uint8_t *window = raw_space(h, room);
  if (window == nullptr) return -1;
  conversion rows(steps, raw_size, span, need, convert, view, window, room, prefix, prefix_bytes);
  const int rc = usb_read_frame_bytes(h, request, nullptr, raw_size, status, exposing_s, &rows);
  rows.finish(rc == 0);
  return rc;
}

// Writes output rows [a, b) of a frame of `rows` rows of `width` pixels into
// dst with one call of `rows_fn(first, count, out)` that fills `count`
// packed rows from row `first` on where dst is packed, else one call per row.
template <class RowsFn>
void emit_rows(const image_rows &dst, size_t width, size_t rows, int a, int b, RowsFn rows_fn) {
  if (a >= b) return;
  if (dst.packed(width)) {
    rows_fn(a, b - a, dst.row(static_cast<size_t>(a), width, rows));
    return;
  }
  for (int r = a; r < b; ++r) rows_fn(r, 1, dst.row(static_cast<size_t>(r), width, rows));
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
      if (reaches(h->firmware_minor, family.binning_flags_from_minor))
        f = static_cast<uint8_t>((h->config.binning_saturate ? 1 : 0) +
                                 (h->config.binning_sum ? 2 : 0));
      send_command3(h, binning, 2, 2, f);
      h->hw_bin_x = h->hw_bin_y = 2;
      return 0;
    }
    set_error(h, {ZELCAM_ERROR_INVALID_PARAMETER, "Invalid binning"});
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
  // Row i lies in line i, the slow read's last sample one byte into line
  // i + 1: a row may go once the line after it is in.
  // The raw lines pass through a window of a few bulk reads.
  const size_t line = slow ? 4 * static_cast<size_t>(fw) + 8 : 2 * static_cast<size_t>(fw) + 8;
  uint16_t *out = h->pixels;
  raw_window view;
  auto need = [=](int k) { return std::min(raw_size, (static_cast<size_t>(k) + 2) * line); };
  auto convert = [=, &view](int a, int b) {
    const uint8_t *from = view.bytes_at(static_cast<size_t>(a) * line);
    uint16_t *to = out + static_cast<size_t>(a) * fw;
    if (slow) {
      conv::class2_pairs_to_u16(from, fw, b - a, to);
    } else {
      conv::class2_be_lines_to_u16(from, fw, b - a, to);
    }
  };
  return read_through_window(h, std::span<const uint8_t>(cmd, n), raw_size, false, std::max(t, 0.0),
                             fh, 2 * line, need, convert, &view);
}
}  // namespace

int transfer_class2(camera_handle *h) {
  return held_transfer(h, transfer_class2_locked);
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
  uint8_t cmd[12] = {};
  size_t n = 9;
  const double t = h->exposure_time.load();
  cmd[0] = code_of((t < 0 || !family_of(h).combined_short_exposure) ? usb_op::read_plain
                                                                    : usb_op::expose_read_plain);
  put16(cmd + 1, static_cast<uint32_t>(h->frame_y));
  put16(cmd + 3, static_cast<uint32_t>(h->frame_h));
  put16(cmd + 5, static_cast<uint32_t>(h->frame_x));
  put16(cmd + 7, static_cast<uint32_t>(h->frame_w));
  if (cmd[0] == code_of(usb_op::expose_read_plain)) {
    put16(cmd + 9, exposure_u16(t, 1000.0));
    cmd[11] = h->use_shutter ? 1 : 0;
    n = 12;
  }
  const double exposing = cmd[0] == code_of(usb_op::expose_read_plain) ? t : 0.0;
  const std::span<const uint8_t> request(cmd, n);
  // Little-endian data needs no conversion and goes straight into pixels;
  // the cameras' own format passes through a window of a few bulk reads.
  if (!own_format)
    return usb_read_frame_bytes(h, request, reinterpret_cast<uint8_t *>(h->pixels), raw_size, false,
                                exposing);
  const size_t fw = static_cast<size_t>(h->frame_w);
  const size_t row = (two_samples ? 4 : 2) * fw;  // raw bytes of one row
  uint16_t *out = h->pixels;
  raw_window view;
  auto need = [=](int k) { return (static_cast<size_t>(k) + 1) * row; };
  auto convert = [=, &view](int a, int b) {
    const size_t first = static_cast<size_t>(a) * fw, count = static_cast<size_t>(b - a) * fw;
    const uint8_t *from = view.bytes_at(static_cast<size_t>(a) * row);
    if (two_samples) {
      conv::be_pairs_to_u16(from, count, out + first);
    } else {
      conv::be_to_u16(from, count, out + first);
    }
  };
  return read_through_window(h, request, raw_size, false, exposing, h->frame_h, row, need, convert,
                             &view);
}
}  // namespace

int transfer_plain(camera_handle *h) {
  return held_transfer(h, transfer_plain_locked);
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
    if (const int grid = family_of(h).window_alignment; grid == 8) {
      Xa = down_to(X, grid);
      width = std::max<int64_t>(up_to(X + W - Xa, grid), grid);
      Ya = down_to(Y, grid);
      height = std::max<int64_t>(up_to(Y + H - Ya, grid), grid);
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
  // Read straight into pixels when the raw rows hold the finished frame: 16
  // bits a sample, no binning. A smaller window is then named inside them.
  const bool whole =
      h->frame_x == 0 && h->frame_y == 0 && width == h->frame_w && height == h->frame_h;
  const bool direct = !binning && !eight;
  if (width <= 0 || height <= 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  const size_t raw_size =
      static_cast<size_t>(width) * static_cast<size_t>(height) * (eight ? 1 : 2);
  if (grow_pixels(h, direct ? std::max(raw_size, frame_bytes(h)) : frame_bytes(h)) != 0) return -1;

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
  const std::span<const uint8_t> request(cmd, n);
  const int wr = static_cast<int>(binning ? width / bx : width);
  const int hr = static_cast<int>(binning ? height / by : height);
  if (direct) {
    const int rc = usb_read_frame_bytes(h, request, reinterpret_cast<uint8_t *>(h->pixels),
                                        raw_size, true, std::max(t, 0.0));
    if (rc != 0) return rc;
    limit_window(h, wr, hr);
    if (!window_inside(h, wr, hr)) return -1;
    if (!whole) {
      h->frame_origin = static_cast<size_t>(h->frame_y) * static_cast<size_t>(width) +
                        static_cast<size_t>(h->frame_x);
      h->frame_pitch = static_cast<size_t>(width);
    }
    return 0;
  }

  // The rows are converted as they arrive, through a window of a few bulk
  // reads; a window outside what is read converts nothing and fails once
  // the frame is in.
  const final_window fin = limited_window(h, wr, hr);
  const frame_window w = fin.win;
  const size_t ss = eight ? 1 : 2;  // bytes per sample
  const size_t raw_row = static_cast<size_t>(width) * ss;
  const size_t span = static_cast<size_t>(binning ? by : 1) * raw_row;  // one output row's
  const int iw = static_cast<int>(width);
  uint16_t *out = h->pixels;
  const bool crop = !whole;
  raw_window view;
  auto need = [=](int k) { return (static_cast<size_t>(w.y) + static_cast<size_t>(k) + 1) * span; };
  auto convert = [=, &view](int a, int b) {
    const uint8_t *from = view.bytes_at((static_cast<size_t>(w.y) + static_cast<size_t>(a)) * span);
    uint16_t *to = out + static_cast<size_t>(a) * w.w;
    if (binning) {
      conv::window_bin(from, eight, iw, w.x, 0, w.w, b - a, bx, by, to);
    } else if (crop) {
      conv::window_crop(from, eight, iw, w.x, 0, w.w, b - a, to);
    } else {
      conv::u8_to_u16(from, static_cast<size_t>(b - a) * raw_row, to);
    }
  };
  const int rc = read_through_window(h, request, raw_size, true, std::max(t, 0.0),
                                     fin.inside ? w.h : 0, span, need, convert, &view);
  if (rc != 0) return rc;
  limit_window(h, wr, hr);
  return window_inside(h, wr, hr) ? 0 : -1;
}
}  // namespace

int transfer_windowed(camera_handle *h) {
  return held_transfer(h, transfer_windowed_locked);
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

int transfer_family_a(camera_handle *h, const image_rows &dst, bool expose_again) {
  frame_session session(h);
  if (expose_again) {
    if (!reaches(h->firmware_build, family_of(h).expose_again_from_build)) {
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
  if (family_of(h).two_gain_sensor) {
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

  // Everything the conversion needs is known before the frame comes: the
  // window it will be limited to, and the raw rows each output row reads.
  const final_window fin = limited_window(h, binning ? wt / bx : wt, binning ? ht / by : ht);
  const frame_window w = fin.win;
  const size_t width = static_cast<size_t>(std::max(w.w, 0));
  const size_t height = static_cast<size_t>(std::max(w.h, 0));
  bool convertible = false;
  error_text refusal = kInvalidParameter;  // why the frame is refused once it is in
  auto fits = [&] {
    if (!convertible) return;
    if (dst.stride(width) < 2 * width || dst.size < dst.bytes_for(width, height)) {
      convertible = false;
      refusal = kBufferTooShort;
    }
  };
  const uint8_t cmd[] = {
      code_of(expose_again ? usb_op::read_frame_expose_again : usb_op::read_frame)};
  // Read before the camera said ready, the frame comes once the exposure
  // ends: wait for as long as the whole exposure at most.
  const double exposing = h->exposure_running.load() ? h->actual_exposure : 0.0;

  int rc;
  if (family_of(h).two_gain_sensor) {
    // Output row r reads the raw rows below Ht - (fy + r) x by (the frame is
    // turned): the last output rows go first. The combined mode's second
    // frame holds the same rows a whole frame later.
    convertible = fin.inside && w.x + w.w <= wt / bx && w.y + w.h <= ht / by;
    fits();
    const conv::t22_layout l{wt, ht, w.x, w.y, w.w, w.h, bx, by, mode, h->hdr_gain, h->hdr_offset};
    const size_t raw_row = 2 * static_cast<size_t>(wt);
    const size_t span = static_cast<size_t>(by) * raw_row;
    // The combined mode pairs each row of the first frame with the same row
    // of the second, a whole frame later. Unbinned, the first frame's rows
    // go into the destination as they come and the second's are combined
    // into them there; binned (a block sums combined samples) the first
    // frame is kept whole. The second frame (or the only one) passes
    // through the window.
    const size_t second = mode == conv::t22_mode::combined ? raw_row * ht : 0;
    const bool in_place = second != 0 && bx == 1 && by == 1;
    const int fh = w.h;
    raw_window view;
    uint16_t *first_frame = nullptr;  // binned, the combined mode's first frame kept whole
    if (second != 0 && !in_place) {
      if (grow_pixels(h, prefix_room(second)) != 0) return -1;
      first_frame = h->pixels;
    }
    // Step k < fh: output row fh - 1 - k of the only (or the first) frame;
    // in place, steps fh .. 2 fh - 1 the same rows of the second.
    auto need = [=](int k) {
      const bool later = in_place && k >= fh;
      const int r = fh - 1 - (later ? k - fh : k);
      return (in_place && !later ? 0 : second) + static_cast<size_t>(ht - (w.y + r) * by) * raw_row;
    };
    // Output rows first .. first + count - 1 read the raw rows from `low`
    // up; the rows are counted from there.
    auto low_row = [=](int first, int count) {
      return static_cast<size_t>(ht - (w.y + first + count) * by);
    };
    auto convert = [=, &dst, &view](int a, int b) {
      const int a1 = in_place ? std::min(a, fh) : a, b1 = in_place ? std::min(b, fh) : b;
      emit_rows(dst, width, height, fh - b1, fh - a1, [&](int first, int count, uint16_t *out) {
        const size_t low = low_row(first, count);
        conv::t22_layout part = l;
        if (in_place) part.mode = conv::t22_mode::plain;  // the first frame as it is
        part.ht = ht - static_cast<int>(low);
        part.fy = w.y + first;
        part.fh = count;
        const uint16_t *q = view.at((in_place ? 0 : second) + low * raw_row);
        const uint16_t *p =
            first_frame != nullptr ? first_frame + low * static_cast<size_t>(wt) : q;
        conv::type22_to_u16(p, q, part, out);
      });
      if (!in_place || b <= fh) return;
      const int a2 = std::max(a, fh) - fh, b2 = b - fh;
      emit_rows(dst, width, height, fh - b2, fh - a2, [&](int first, int count, uint16_t *out) {
        const uint16_t *q = view.at(second + low_row(first, count) * raw_row) + w.x;
        conv::type22_combine_in_place(out, width, static_cast<size_t>(count), q,
                                      static_cast<size_t>(wt), h->hdr_gain, h->hdr_offset);
      });
    };
    rc = read_through_window(h, cmd, raw_size, true, exposing,
                             convertible ? (in_place ? 2 * fh : fh) : 0, span, need, convert, &view,
                             reinterpret_cast<uint8_t *>(first_frame),
                             first_frame != nullptr ? second : 0);
  } else {
    const usb_family &family = family_of(h);
    int lead = family.leading_columns;
    int row_samples = wt, raw_rows = ht;
    if (sensor_bins) {
      row_samples = wt / h->hw_bin_x;
      raw_rows = ht / std::max(h->hw_bin_y, 1);
      if (!binning) lead /= h->hw_bin_x;
    }
    // The 8336-column sensor of variant 7 converts 12 bits.
    const uint32_t max_value =
        family.largest_pixel == 65535 || h->sensor_variant != 7 ? family.largest_pixel : 4095;
    // Whatever the window rules gave, the conversion stays inside the raw rows.
    convertible =
        fin.inside && w.x + w.w <= (row_samples - lead) / bx && w.y + w.h <= raw_rows / by;
    fits();
    const conv::family_a_layout l{row_samples,
                                  lead,
                                  w.x,
                                  w.y,
                                  w.w,
                                  w.h,
                                  bx,
                                  by,
                                  family.mirrored,
                                  h->config.binning_saturate,
                                  h->config.binning_sum,
                                  max_value};
    // Step k reads the raw rows of block row fy + k: output row k when the
    // columns are mirrored, else output row fh - 1 - k (the frame is turned).
    // Each block row is needed once, so the frame passes through a window
    // of a few bulk reads rather than a buffer of its own.
    const size_t raw_row = 2 * static_cast<size_t>(row_samples);
    const size_t span = static_cast<size_t>(by) * raw_row;
    const int fh = w.h;
    const bool mirrored = family.mirrored;
    raw_window view;
    auto need = [=](int k) { return (static_cast<size_t>(w.y) + k + 1) * span; };
    auto convert = [=, &dst, &view](int a, int b) {
      const int lo = mirrored ? a : fh - b, hi = mirrored ? b : fh - a;
      emit_rows(dst, width, height, lo, hi, [&](int first, int count, uint16_t *out) {
        conv::family_a_layout part = l;
        // Output rows first .. first + count - 1 read block rows from
        // fy + first (mirrored) or fy + fh - first - count (turned) on.
        const int fy = mirrored ? w.y + first : w.y + fh - first - count;
        part.fy = 0;
        part.fh = count;
        conv::family_a_to_u16(view.at(static_cast<size_t>(fy) * span), part, out);
      });
    };
    rc = read_through_window(h, cmd, raw_size, true, exposing, convertible ? fh : 0, span, need,
                             convert, &view);
  }
  if (rc != 0) return rc;
  h->exposure_running = expose_again;
  store_window(h, w);
  if (!convertible) {
    set_error(h, refusal);
    return -1;
  }
  h->image_ready = true;
  return restart_clear_timer(h);
}

// ---- Reading the image -----------------------------------------------------------------

int usb_read_image_rows(camera_handle *h, const image_rows &dst, bool expose_again) {
  if (camera_timed(h)) return transfer_family_a(h, dst, expose_again) == 0 ? 0 : -1;
  const size_t bytes = frame_bytes(h);
  const size_t width = static_cast<size_t>(std::max(h->frame_w, 0));
  const size_t rows = static_cast<size_t>(std::max(h->frame_h, 0));
  const size_t pitch = h->frame_pitch != 0 ? h->frame_pitch : width;
  const size_t extent = rows == 0 ? 0 : 2 * (h->frame_origin + (rows - 1) * pitch + width);
  // Never hand out more than the buffer holds: a window larger than the
  // last transferred frame has no image.
  if (h->pixels == nullptr || pitch < width || extent > h->pixels_capacity) {
    set_error(h, kNoImage);
    return -1;
  }
  const uint16_t *frame = h->pixels + h->frame_origin;
  // The first cameras send their rows bottom-up; the caller gets them
  // top-down, then in the order dst asks for, in one pass.
  const bool reversed = dst.reversed != !second_generation(h);
  auto *out = reinterpret_cast<uint16_t *>(dst.base);
  const size_t stride = dst.stride(width);
  if (stride == 2 * width && pitch == width) {
    if (reversed) {
      conv::copy_rows_reversed(frame, width, rows, out);
    } else {
      memcpy(out, frame, bytes);
    }
    return 0;
  }
  for (size_t r = 0; r < rows; ++r)
    memcpy(dst.base + (reversed ? rows - 1 - r : r) * stride, frame + r * pitch, 2 * width);
  return 0;
}

int usb_read_image(camera_handle *h, void *buffer, size_t size, bool expose_again) {
  const image_rows dst{static_cast<uint8_t *>(buffer), size, 0, false};
  return usb_read_image_rows(h, dst, expose_again);
}
