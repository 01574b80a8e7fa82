// Pixel conversions of the frame transfers: one routine per family and mode,
// named for what it converts, each one pass over the raw data into the
// 16-bit host-order output. Pure functions: the transfers in
// exposure/readout.cpp check beforehand that every index they touch lies
// inside the raw buffer and inside the output. Used by the USB readout and,
// for the row order of older cameras, by the adapter's.
//
// Thread-safe. A large frame (over two MiB read or written) is converted in
// row bands on the conversion threads (core/workers.h) and the call returns
// when all its bands are done; a smaller one, such as a few rows of a frame
// still arriving, stays on the caller's thread.
//
// Built with -O3 so that the inner loops vectorize (see core/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>

namespace conv {

// Class 2, fast read: lines of (w + 4) big-endian words, the pixels from
// byte 8 of each line on; h rows.
void class2_be_lines_to_u16(const uint8_t *raw, int w, int h, uint16_t *out);
// Class 2, slow read: lines of (w + 2) big-endian sample pairs; the pixel is
// the mean of its pair, the line's data starting at byte 9.
void class2_pairs_to_u16(const uint8_t *raw, int w, int h, uint16_t *out);
inline size_t class2_raw_bytes(int w, int h, bool slow) {
  return slow ? static_cast<size_t>(h + 4) * (static_cast<size_t>(w) + 2) * 4
              : static_cast<size_t>(h + 4) * (static_cast<size_t>(w) + 4) * 2;
}

// Plain transfer of product ids 1026 to 1028: two big-endian samples per
// pixel (mean), or one big-endian sample.
void be_pairs_to_u16(const uint8_t *raw, size_t n, uint16_t *out);
void be_to_u16(const uint8_t *raw, size_t n, uint16_t *out);

// Windowed transfer. `raw` holds rows of `width` samples (bytes when eight,
// else little-endian words).
void u8_to_u16(const uint8_t *raw, size_t n, uint16_t *out);
void window_crop(const uint8_t *raw, bool eight, int width, int fx, int fy, int fw, int fh,
                 uint16_t *out);
// Sum of bx x by samples per output pixel, wrapping modulo 65536.
void window_bin(const uint8_t *raw, bool eight, int width, int fx, int fy, int fw, int fh, int bx,
                int by, uint16_t *out);

// Types 20 and 21.
struct family_a_layout {
  int row_samples;  // samples of one transferred row, the leading columns included
  int lead;         // leading columns skipped
  int fx, fy, fw, fh;
  int bx, by;   // software binning (1 x 1: copy)
  bool mirror;  // classes 6 and 8: keep rows, mirror columns; else turn rows
  bool saturate, sum;
  uint32_t max_value;  // full scale of a sample
};
void family_a_to_u16(const uint16_t *raw, const family_a_layout &l, uint16_t *out);

// Type 22.
enum class t22_mode { combined, low_gain, plain };
struct t22_layout {
  int wt, ht;  // transferred window
  int fx, fy, fw, fh;
  int bx, by;
  t22_mode mode;
  int32_t gain, offset;  // hdr_gain (x1024), hdr_offset
};
// q: the low-gain frame (combined mode only; else ignored).
void type22_to_u16(const uint16_t *p, const uint16_t *q, const t22_layout &l, uint16_t *out);

// The combined mode in place: `rows` packed rows of fw pixels at out hold
// the high-gain samples and take the combined pixels; out row r pairs with
// low-gain row rows - 1 - r of q (pitch q_pitch samples: the frame is turned).
void type22_combine_in_place(uint16_t *out, size_t fw, size_t rows, const uint16_t *q,
                             size_t q_pitch, int32_t gain, int32_t offset);

// Test hook: conversions whose output is at least `bytes` long write it
// with stores that bypass the cache where they have them
// (kStreamBytesDefault unless set; 0: every frame).
constexpr size_t kStreamBytesDefault = size_t{16} << 20;
void set_stream_threshold(size_t bytes);

// Row order turned in place: row i with row rows - 1 - i.
void flip_rows(uint16_t *px, size_t width, size_t rows);
// Copy of rows in reverse order (one pass in place of copy then flip).
void copy_rows_reversed(const uint16_t *src, size_t width, size_t rows, uint16_t *dst);

}  // namespace conv
