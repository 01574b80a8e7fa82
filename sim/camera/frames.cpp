/*
 * Simulates exposures and image readout for several camera families, answering their USB commands
 * with rendered sky frames. Start, stop and clear commands only record times and light state under
 * the mutex; a readout command turns that state into an Exposure snapshot and hands send() a
 * producer that renders rows as the host reads them. Each family has its own window layout, byte
 * order, row direction and filler, so there is one readout function per family. Producers work on
 * copies and take no lock, so a setting changed later affects the next readout but not a frame
 * already queued. The last snapshot is kept, which lets tests ask for the expected value of a
 * pixel.
 */
#include "camera/frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace zelsim {

namespace {

constexpr uint8_t kOk = 0x80;

// Does no length check: the span must hold at least at + 2 bytes. Bytes 0x10 0x27 give 10000.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  // The top byte is widened to unsigned before its shift, because as a promoted int a value of
  // 0x80 or more would run into the sign bit.
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}
void put_le(uint8_t *at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
// High byte first, for class 2 and product ids 1026 to 1028; the other readouts use put_le.
void put_be(uint8_t *at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

// Marks the types that time exposures themselves with commands 0x24 to 0x28.
bool timed_type(const SimCamera &cam) {
  return cam.camera_type() >= 20 && cam.camera_type() <= 22;
}

// Renders a frame row by row on demand, so that a frame of any size streams
// into the host's buffer without being held whole.
using RowFn = std::function<void(size_t row, uint8_t *out)>;

// Maps any byte range of the stream to rows. With 100-byte rows, a request for 100 bytes at offset
// 250 copies 50 bytes from the middle of row 2, then 50 from the start of row 3. The state is
// behind a shared_ptr, so copies of the returned lambda share one row buffer.
StreamProducer row_producer(size_t row_bytes, RowFn render) {
  struct State {
    size_t row_bytes;
    RowFn render;
    std::vector<uint8_t> buf;
    // Matches no real row, so the first request always renders.
    size_t cached = SIZE_MAX;
  };
  auto st = std::make_shared<State>();
  // At least one byte, so that a window of width 0 cannot cause a division by zero below.
  st->row_bytes = std::max<size_t>(row_bytes, 1);
  st->render = std::move(render);
  st->buf.resize(st->row_bytes);
  return [st](size_t offset, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      const size_t at = offset + done;
      const size_t row = at / st->row_bytes, pos = at % st->row_bytes;
      if (row != st->cached) {
        // The buffer still holds the previous row, so render must write every byte of it. Keeping
        // the last row means a transfer that ends inside a row does not render that row twice.
        st->render(row, st->buf.data());
        st->cached = row;
      }
      const size_t n = std::min(out.size() - done, st->row_bytes - pos);
      memcpy(out.data() + done, st->buf.data() + pos, n);
      done += n;
    }
  };
}

}  // namespace

// ---------------------------------------------------------------------------

uint16_t FrameSource::Exposure::value(int x, int y) const {
  // The cheap pattern depends on the column alone and skips both the signal scale and the limit.
  if (sky.cheap) return cheap_pixel(x);
  const double v = std::round(sky_pixel(sky, x, y) * scale);
  // Clamped before the cast, since a double outside the 16-bit range has no defined conversion.
  return static_cast<uint16_t>(std::clamp(v, 0.0, static_cast<double>(max)));
}

// The high-gain channel is 12 bits wide and clips: 5000 becomes 4095.
uint16_t FrameSource::high_gain(uint16_t v) {
  return std::min<uint16_t>(v, 4095);
}

uint16_t FrameSource::low_gain(uint16_t v) {
  // Signed arithmetic lets values below kHdrOffset go negative and then clamp to 0 instead of
  // wrapping. An input of kHdrOffset + kHdrGain yields 1024.
  const int64_t q = (static_cast<int64_t>(v) - kHdrOffset) * 1024 / kHdrGain;
  return static_cast<uint16_t>(std::clamp<int64_t>(q, 0, 4095));
}

// The order of the tests matters and must match the branches in handle_command(): a class 2 camera
// is served as class 2 whatever its product id, and the class 3 test is reached only by product
// ids below 3072.
bool FrameSource::claims(const SimCamera &cam, uint8_t code) const {
  if (timed_type(cam)) return code >= 0x24 && code <= 0x28;
  if (cam.camera_class() == 2)
    return (code >= 0x03 && code <= 0x05) || code == 0x07 || code == 0x08;
  if (cam.product_id() >= 3072) return code >= 0x07 && code <= 0x0A;
  if (cam.camera_class() == 3) return code == 0x04 || code == 0x0B || code == 0x0C || code == 0x15;
  return false;
}

// Collects everything a pixel depends on into one value that producers can copy. Call it with mu_
// held and before send(), which raises the frame count.
FrameSource::Exposure FrameSource::exposure_for(SimCamera &cam, double seconds, bool light) const {
  Exposure e;
  e.sky.seed = cam.spec().sky_seed;
  e.sky.exposure_s = std::max(seconds, 0.0);
  // A fixed value, so the rendered frame does not follow the thermal model.
  e.sky.temperature_c = -10.0;
  e.sky.light = light;
  e.sky.max_value = cam.spec().max_value;
  e.sky.frame = static_cast<uint32_t>(frames_ + 1);  // send() counts it
  e.sky.panel = panel_;
  e.sky.chip_width = cam.spec().chip_width;
  e.sky.chip_height = cam.spec().chip_height;
  e.sky.cheap = fast_;
  e.max = cam.spec().max_value;
  e.scale = scale_;
  return e;
}

// Length of an exposure timed by the host: 0 if none was begun, and up to now if no end command
// came. Reading does not clear begin_, so a second readout without a new start measures from the
// same moment.
double FrameSource::host_exposure(SimCamera &cam) const {
  if (!begin_) return 0.0;
  const auto stop = end_.value_or(cam.now());
  return std::chrono::duration<double>(stop - *begin_).count();
}

// Returns true when the reply was queued here. False after a start, end or shutter code means that
// only the time or light state was noted and the command goes on to be answered elsewhere.
bool FrameSource::handle_command(SimCamera &cam, std::span<const uint8_t> rq) {
  // Also offered every code nobody else answered: take only our own.
  if (rq.empty() || !claims(cam, rq[0])) return false;
  std::unique_lock<std::mutex> g(mu_);
  const uint8_t code = rq[0];
  auto &st = cam.state();
  if (timed_type(cam)) {
    switch (code) {
      case 0x24: {
        // Starting from a fresh Timed drops whatever remained of an earlier exposure.
        timed_ = Timed{};
        timed_.started = true;
        timed_.flags = rq[1];
        timed_.col = le16(rq, 2);
        timed_.row = le16(rq, 4);
        timed_.width = le16(rq, 6);
        timed_.height = le16(rq, 8);
        // Counts per second of the exposure field. For type 22 that is about 48449.6, so 48450
        // counts last roughly one second; for types 20 and 21 a count is 0.1 ms, and 10000 make a
        // second.
        const double rate = cam.camera_type() == 22 ? 6250000.0 / 129.0 : 10000.0;
        timed_.seconds = le32(rq, 10) / rate;
        timed_.start = cam.now();
        timed_.end = timed_.start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(timed_.seconds));
        cam.queue_status(kOk);
        return true;
      }
      case 0x25: {
        // Answers 0 both while exposing and when no exposure is pending.
        const bool ready = timed_.started && cam.now() >= timed_.end;
        cam.queue_reply({kOk, static_cast<uint8_t>(ready ? 1 : 0)});
        return true;
      }
      case 0x26:
        // Stopping early shortens the recorded duration too, so the frame shows only the light
        // gathered so far. After the end has passed, nothing changes.
        if (timed_.started && cam.now() < timed_.end) {
          timed_.end = cam.now();
          timed_.seconds = std::chrono::duration<double>(timed_.end - timed_.start).count();
        }
        // Argument 0 discards the exposure; with any other value it stays pending and can still be
        // read with 0x27 or 0x28.
        if (rq[1] == 0) timed_.started = false;
        cam.queue_reply({kOk, 0});
        return true;
      case 0x27:
      case 0x28:
        readout_timed(cam, code == 0x28);
        return true;
    }
    return false;
  }
  if (cam.camera_class() == 2) {
    if (code == 0x03) {  // clear: the exposure starts
      begin_ = cam.now();
      // This family has no end command here, so the exposure runs until the readout asks for its
      // length.
      end_.reset();
      return false;  // the core counts and answers it
    }
    readout_class2(cam, rq);
    return true;
  }
  if (cam.product_id() >= 3072) {
    switch (code) {
      case 0x07:  // begin exposure
        begin_ = cam.now();
        end_.reset();
        // Remembered for the readout by 0x09, which takes the light state from here; 0x0A brings
        // its own flag.
        light_ = rq[1] != 0;
        return false;
      case 0x08:  // end exposure
        end_ = cam.now();
        return false;
      default:
        readout_windowed(cam, rq);
        return true;
    }
  }
  switch (code) {
    case 0x04:  // clear: the exposure starts
      begin_ = cam.now();
      end_.reset();
      // Takes the shutter as it stands at the clear. If it opens later, 0x0C turns the frame into
      // a light one, and it stays so until the next clear.
      light_ = st.shutter_open;
      return false;
    case 0x0C:  // shutter opens
      light_ = true;
      return false;
    default:
      readout_plain(cam, rq);
      return true;
  }
}

// Common end of every readout; the caller holds mu_. An empty ready_at means the data need not
// wait for an exposure to finish.
void FrameSource::send(SimCamera &cam, size_t total, StreamProducer producer, Exposure e,
                       std::optional<Clock::time_point> ready_at, bool status) {
  // A readout starts afresh: whatever an earlier frame left unread is gone.
  cam.clear_queues();
  last_ = e;
  ++frames_;
  // One-shot cut: with a limit of 600 and a frame of 1000 bytes, 600 are queued and no status
  // follows. A limit beyond the frame size sends the whole frame, still without status. Either way
  // the frame counts as sent.
  if (fail_after_) {
    const size_t head = std::min(total, fail_after_->first);
    if (head > 0) cam.queue_generated(head, std::move(producer), ready_at);
    // Only armed here; poll() raises it once the good bytes have been read, so that it comes after
    // them.
    fault_armed_ = fail_after_->second;
    fail_after_.reset();
    return;
  }
  cam.queue_generated(total, std::move(producer), ready_at);
  if (status) cam.queue_status(status_);
}

void FrameSource::poll(SimCamera &cam, uint8_t endpoint) {
  std::lock_guard<std::mutex> g(mu_);
  // Waits for the image endpoint to run empty, then hands the fault over once.
  if (endpoint == 0x82 && fault_armed_ && cam.queued_bytes(0x82) == 0) {
    cam.fail_next(0x82, *fault_armed_);
    fault_armed_.reset();
  }
}

namespace {

// Binned pixel of the cameras that bin themselves: the block's sum, at most
// 65535.
template <typename E>
uint16_t binned(const E &e, int bx, int by, int x, int y) {
  // Coordinates are in binned pixels: with 2 x 2 binning, (3, 1) adds columns 6 and 7 of rows 2
  // and 3. Four pixels of 20000 make 80000, which is sent as 65535.
  uint32_t s = 0;
  for (int i = 0; i < by; ++i)
    for (int j = 0; j < bx; ++j) s += e.value(x * bx + j, y * by + i);
  return static_cast<uint16_t>(std::min<uint32_t>(s, 65535));
}

}  // namespace

// Codes 0x04 and 0x05 read the full chip, 0x07 and 0x08 a window; 0x05 and 0x08 also carry an
// exposure time. One binning factor serves both axes.
void FrameSource::readout_class2(SimCamera &cam, std::span<const uint8_t> rq) {
  const auto &st = cam.state();
  const int bin = std::max<int>(st.bin_x, 1);
  const bool slow = st.read_mode_arg && *st.read_mode_arg == 0x10;
  const uint8_t code = rq[0];
  int x0 = 0, y0 = 0, w = cam.spec().chip_width / bin, h = cam.spec().chip_height / bin;
  if (code == 0x07 || code == 0x08) {
    x0 = le16(rq, 1);
    y0 = le16(rq, 3);
    // The requested size includes the filler: 4 lines, and 4 columns (2 in slow mode). A fast
    // request of 104 x 54 holds a picture of 100 x 50 and is sent as 54 lines of 208 bytes.
    w = le16(rq, 5) - (slow ? 2 : 4);
    h = le16(rq, 7) - 4;
  }
  // A request smaller than the filler would go negative; at 0 only filler is sent.
  w = std::max(w, 0);
  h = std::max(h, 0);
  double seconds = host_exposure(cam);
  std::optional<Clock::time_point> ready;
  if (code == 0x05 || code == 0x08) {
    // The time is in counts of 1/8000 s, so 4000 means 0.5 s, and the data becomes ready only
    // after it.
    seconds = le16(rq, code == 0x05 ? 1 : 9) / 8000.0;
    ready = cam.now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  const Exposure e = exposure_for(cam, seconds, true);  // no shutter: always light
  const size_t lines = static_cast<size_t>(h) + 4;
  // Lines go out bottom-up: line i carries the window's row h - 1 - i.
  auto pix = [e, bin, x0, y0, h](int i, int j) {
    return binned(e, bin, bin, x0 + j, y0 + (h - 1 - i));
  };
  if (!slow) {
    const size_t line = 2 * (static_cast<size_t>(w) + 4);
    send(cam, lines * line,
         row_producer(line,
                      [=](size_t i, uint8_t *out) {
                        // The first four samples of a line and the whole of the last four lines
                        // are filler.
                        for (int k = 0; k < w + 4; ++k) {
                          const bool data = k >= 4 && i < static_cast<size_t>(h);
                          put_be(out + 2 * k,
                                 data ? pix(static_cast<int>(i), k - 4) : kFillerValue);
                        }
                      }),
         e, ready, false);
    return;
  }
  // Slow read: two samples a pixel (their mean is the value), the data of a
  // line starting at its byte 9, so its last byte spills into the next line.
  const size_t line = 4 * static_cast<size_t>(w) + 8;
  auto pair = [pix](int i, int j, uint8_t *four) {
    const uint16_t v = pix(i, j);
    // The spread shrinks near either end of the range so that neither sample wraps: 1000 gives
    // 1003 and 997, while 2 gives 4 and 0.
    const uint16_t d = std::min<uint16_t>({v, static_cast<uint16_t>(65535 - v), 3});
    put_be(four, static_cast<uint16_t>(v + d));
    put_be(four + 2, static_cast<uint16_t>(v - d));
  };
  send(cam, lines * line,
       row_producer(line,
                    [=](size_t i, uint8_t *out) {
                      memset(out, 0x5A, line);
                      uint8_t four[4];
                      // Byte 0 belongs to the last pixel of the line before. With w = 100 a line
                      // has 408 bytes and that pixel covers bytes 405 to 408, one too many. This
                      // must come before the return below, because the first filler line still
                      // carries the last byte of the picture.
                      if (i > 0 && i - 1 < static_cast<size_t>(h) && w > 0) {
                        pair(static_cast<int>(i - 1), w - 1, four);
                        out[0] = four[3];
                      }
                      if (i >= static_cast<size_t>(h)) return;
                      for (int j = 0; j < w; ++j) {
                        pair(static_cast<int>(i), j, four);
                        const size_t at = 9 + 4 * static_cast<size_t>(j);
                        for (size_t b = 0; b < 4 && at + b < line; ++b) out[at + b] = four[b];
                      }
                    }),
       e, ready, false);
}

void FrameSource::readout_plain(SimCamera &cam, std::span<const uint8_t> rq) {
  const auto &st = cam.state();
  const int bx = std::max<int>(st.bin_x, 1), by = std::max<int>(st.bin_y, 1);
  // The window is given rows first, in binned pixels.
  const int y0 = le16(rq, 1), h = le16(rq, 3), x0 = le16(rq, 5), w = le16(rq, 7);
  double seconds = host_exposure(cam);
  bool light = light_;
  std::optional<Clock::time_point> ready;
  if (rq[0] == 0x15) {
    // Code 0x15 brings its own time in milliseconds and its own light flag, replacing what the
    // clear and shutter commands recorded.
    seconds = le16(rq, 9) / 1000.0;
    light = rq[11] != 0;
    ready = cam.now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  const Exposure e = exposure_for(cam, seconds, light);
  const uint16_t pid = cam.product_id();
  const bool own = pid >= 1026 && pid <= 1028;
  // These models digitize twice per pixel in their default mode (argument 1).
  const bool pairs = own && (!st.read_mode_arg || *st.read_mode_arg == 1);
  const size_t per = pairs ? 4 : 2;
  const size_t row_bytes = per * static_cast<size_t>(w);
  // Rows go out bottom-up: the window's last row first.
  send(cam, row_bytes * static_cast<size_t>(h),
       row_producer(
           row_bytes,
           [=](size_t r, uint8_t *out) {
             // With y0 = 100 and h = 10, the first row sent is 109 and the last is 100.
             const int y = y0 + (h - 1 - static_cast<int>(r));
             for (int c = 0; c < w; ++c) {
               const uint16_t v = binned(e, bx, by, x0 + c, y);
               uint8_t *at = out + per * c;
               if (pairs) {
                 // Lower sample first, with a spread of up to 5 that narrows at the range limits:
                 // 3 gives 0 and 6.
                 const uint16_t d = std::min<uint16_t>({v, static_cast<uint16_t>(65535 - v), 5});
                 put_be(at, static_cast<uint16_t>(v - d));
                 put_be(at + 2, static_cast<uint16_t>(v + d));
               } else if (own) {
                 put_be(at, v);
               } else {
                 put_le(at, v);
               }
             }
           }),
       e, ready, false);
}

void FrameSource::readout_windowed(SimCamera &cam, std::span<const uint8_t> rq) {
  const auto &st = cam.state();
  const int CW = cam.spec().chip_width;
  const int col = le16(rq, 2), row = le16(rq, 4), width = le16(rq, 6), height = le16(rq, 8);
  // Columns count from the other edge of the chip.
  const int x0 = CW - col - width, y0 = row;
  // These modes send one byte per pixel, the high byte of the value; an unset mode means 16 bits.
  const bool eight = st.read_mode_arg && (*st.read_mode_arg == 0 || *st.read_mode_arg == 2);
  double seconds = host_exposure(cam);
  bool light = light_;
  std::optional<Clock::time_point> ready;
  if (rq[0] == 0x0A) {
    // A 32-bit count of 1/8000 s, so 8000 is one second.
    seconds = le32(rq, 10) / 8000.0;
    light = rq[1] != 0;
    ready = cam.now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  const Exposure e = exposure_for(cam, seconds, light);
  const size_t per = eight ? 1 : 2;
  const size_t row_bytes = per * static_cast<size_t>(width);
  if (e.sky.cheap) {
    // Benchmarks: every row the same, served by one copy.
    auto row0 = std::make_shared<std::vector<uint8_t>>(row_bytes);
    for (int c = 0; c < width; ++c) {
      const uint16_t v = e.value(x0 + c, 0);
      if (eight)
        (*row0)[c] = static_cast<uint8_t>(v >> 8);
      else
        put_le(row0->data() + 2 * c, v);
    }
    send(
        cam, row_bytes * static_cast<size_t>(height),
        [row0, row_bytes](size_t offset, std::span<uint8_t> out) {
          for (size_t done = 0; done < out.size();) {
            // Row 0 can stand for every row because the cheap pattern ignores y; only the position
            // within the row matters.
            const size_t pos = (offset + done) % row_bytes;
            const size_t n = std::min(out.size() - done, row_bytes - pos);
            memcpy(out.data() + done, row0->data() + pos, n);
            done += n;
          }
        },
        e, ready, true);
    return;
  }
  send(cam, row_bytes * static_cast<size_t>(height),
       row_producer(row_bytes,
                    [=](size_t r, uint8_t *out) {
                      for (int c = 0; c < width; ++c) {
                        const uint16_t v = e.value(x0 + c, y0 + static_cast<int>(r));
                        if (eight) {
                          out[c] = static_cast<uint8_t>(v >> 8);
                        } else {
                          put_le(out + 2 * c, v);
                        }
                      }
                    }),
       e, ready, true);
}

// Reads out the exposure recorded by 0x24; with again set, the next one follows at once. Without a
// pending exposure the frame is rendered for 0 s and does not wait.
void FrameSource::readout_timed(SimCamera &cam, bool again) {
  const auto &st = cam.state();
  const int klass = cam.camera_class();
  const int CW = cam.spec().chip_width, CH = cam.spec().chip_height;
  // A copy, because timed_ is changed at the end of this function while the producers still need
  // the window of this frame.
  const Timed t = timed_;
  const Exposure e = exposure_for(cam, t.started ? t.seconds : 0.0, (t.flags & 1) != 0);
  const bool hw2 = st.bin_x == 2 && st.bin_y == 2;
  const bool sum = (st.bin_mode & 2) != 0, saturate = (st.bin_mode & 1) != 0;
  const uint16_t M = e.max;
  std::optional<Clock::time_point> ready;
  if (t.started) ready = t.end;

  // The sensor's 2 x 2 binning of host pixels (x, y) .. (x + 1, y + 1).
  auto sensor_bin = [=](auto &&host_value, int x, int y) -> uint16_t {
    uint32_t s = 0;
    bool full = false;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        const uint16_t v = host_value(x + j, y + i);
        full = full || v == M;
        s += v;
      }
    // One full pixel marks the whole block as full. With M = 4095 and pixels 4095, 100, 100, 100,
    // the mean is 1098 and the sum 4395; with saturation on, they become 4095 and 16380.
    if (saturate && full) return static_cast<uint16_t>(sum ? std::min<uint32_t>(4u * M, 65535) : M);
    return static_cast<uint16_t>(sum ? std::min<uint32_t>(s, 65535) : s / 4);
  };

  if (cam.camera_type() == 22) {
    const int hb = hw2 ? 2 : 1;
    const int chb = CH / hb;
    // Sending both gains takes precedence over the read mode, so neither hdr nor low can be set
    // with it.
    const bool both = both_gains_;
    const bool hdr = !both && (!st.read_mode_arg || *st.read_mode_arg == 0);
    const bool low = !both && st.read_mode_arg && *st.read_mode_arg == 2;
    const int width = t.width;
    // Both gains form one picture of double height, so the requested height counts twice.
    const int rows = both ? 2 * t.height : t.height;
    const int origin = t.row;
    // Value of binned host pixel (x, y) of the given gain channel.
    auto host = [=](int x, int y, bool low_channel) -> uint16_t {
      // Binning works on the values before gain conversion, so its test for full pixels compares
      // against M and not against 4095.
      uint16_t v = hw2 ? sensor_bin([&](int xx, int yy) { return e.value(xx, yy); }, 2 * x, 2 * y)
                       : e.value(x, y);
      return low_channel ? low_gain(v) : high_gain(v);
    };
    const size_t row_bytes = 2 * static_cast<size_t>(width);
    const size_t total = row_bytes * static_cast<size_t>(rows) * (hdr ? 2 : 1);
    send(cam, total,
         row_producer(row_bytes,
                      [=](size_t r, uint8_t *out) {
                        const bool second = hdr && r >= static_cast<size_t>(rows);
                        // In HDR mode all high-gain rows come first, then the same window again in
                        // low gain: with 50 rows, row 50 of the stream starts over at origin.
                        const int own = origin + static_cast<int>(second ? r - rows : r);
                        for (int c = 0; c < width; ++c) {
                          uint16_t v;
                          if (both) {
                            const bool lower = own >= chb;
                            // Each half is flipped on its own. With chb = 100, sensor rows 0 and
                            // 100 both show host row 99, first in high and then in low gain.
                            v = host(c, (lower ? 2 * chb : chb) - 1 - own, lower);
                          } else {
                            v = host(c, chb - 1 - own, second || low);
                          }
                          put_le(out + 2 * c, v);
                        }
                      }),
         e, ready, true);
  } else {
    // Columns at the start of each row that carry kLeadingValue instead of picture data, counted
    // before binning.
    const int lead = (klass == 8 || klass == 9) ? 24 : (klass == 11 || klass == 12) ? 48 : 0;
    // Own sensor coordinates to the host's.
    auto host_value = [=](int ox, int oy) -> uint16_t {
      // Classes 6 and 8 mirror the columns, the others flip the rows. With CW = 1000, sensor
      // column 0 is host column 999 for class 6 and 975 for class 8.
      if (klass == 6) return e.value(CW - 1 - ox, oy);
      if (klass == 8) return e.value(CW - 25 - ox, oy);
      return e.value(ox, CH - 1 - oy);
    };
    // Here the window is in unbinned sensor pixels and is halved for 2 x 2 binning, whereas type
    // 22 gives it in binned pixels.
    const int samples = hw2 ? t.width / 2 : t.width;
    const int rows = hw2 ? t.height / 2 : t.height;
    const int k = hw2 ? lead / 2 : lead;
    const size_t row_bytes = 2 * static_cast<size_t>(samples);
    send(cam, row_bytes * static_cast<size_t>(rows),
         row_producer(
             row_bytes,
             [=](size_t r, uint8_t *out) {
               for (int c = 0; c < samples; ++c) {
                 uint16_t v = kLeadingValue;
                 if (c >= k) {
                   // t.col belongs to the first sample after the leading ones: with k = 12 under
                   // binning, sample 14 starts at t.col + 4.
                   const int ox = t.col + (hw2 ? 2 * (c - k) : c - k);
                   const int oy = t.row + (hw2 ? 2 * static_cast<int>(r) : static_cast<int>(r));
                   if (hw2) {
                     // The block in own coordinates, ox..ox+1 / oy..oy+1.
                     v = sensor_bin([&](int xx, int yy) { return host_value(xx, yy); }, ox, oy);
                   } else {
                     v = host_value(ox, oy);
                   }
                 }
                 put_le(out + 2 * c, v);
               }
             }),
         e, ready, true);
  }
  // A frame requested before its exposure ends makes the next one start at that end, not now, so
  // the two never overlap. Otherwise the exposure is used up, and 0x25 answers 0 until a new
  // start.
  if (again && timed_.started) {
    // The next exposure with the same settings starts as this frame is read.
    timed_.start = std::max(cam.now(), timed_.end);
    timed_.end = timed_.start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(timed_.seconds));
  } else {
    timed_.started = false;
  }
}

// Takes unbinned host coordinates and computes from the snapshot of the last readout, so settings
// changed since then do not alter the result.
uint16_t FrameSource::pixel(int x, int y) const {
  std::lock_guard<std::mutex> g(mu_);
  return last_.value(x, y);
}

SkyParams FrameSource::last_params() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_.sky;
}

size_t FrameSource::frames_sent() const {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

// Duration of the latest 0x24 exposure, shortened if 0x26 stopped it; it remains available after
// the readout.
double FrameSource::timed_exposure() const {
  std::lock_guard<std::mutex> g(mu_);
  return timed_.seconds;
}

// Applies to the next readout only, whichever family it belongs to.
void FrameSource::fail_after(size_t bytes, UrbOutcome outcome) {
  std::lock_guard<std::mutex> g(mu_);
  fail_after_ = std::make_pair(bytes, outcome);
}

// Stays in force until set again, but reaches the host only where the readout sends a status: the
// windowed and timed families.
void FrameSource::set_status_after_frame(uint8_t status) {
  std::lock_guard<std::mutex> g(mu_);
  status_ = status;
}

// Multiplies the signal before rounding and clamping; the fast pattern ignores it.
void FrameSource::set_signal_scale(double scale) {
  std::lock_guard<std::mutex> g(mu_);
  scale_ = scale;
}

// Only type 22 readouts look at this.
void FrameSource::set_both_gains(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  both_gains_ = on;
}

void FrameSource::set_fast_pattern(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  fast_ = on;
}

void FrameSource::set_panel(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  panel_ = on;
}

// The next frame is rendered with the number after this one: setting 5 makes it frame 6.
void FrameSource::set_frame_count(size_t frames) {
  std::lock_guard<std::mutex> g(mu_);
  frames_ = frames;
}

// Returns the very object it registers, so a test can change settings while the camera is using
// it.
std::shared_ptr<FrameSource> add_frames(SimCamera &cam) {
  auto f = std::make_shared<FrameSource>();
  cam.add_extension(f);
  return f;
}

}  // namespace zelsim
