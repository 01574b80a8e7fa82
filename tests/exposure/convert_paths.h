// Every conversion as a table: the raw size it needs, the call, and the rule
// for each output pixel written out from the frame formats; and the check of
// every path against its rule on a number of threads. Shared by the
// conversion tests on one thread and those on several.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/convert.h"
#include "core/workers.h"
#include "noise.h"

namespace conv_paths {

// A 16-bit little-endian sample (sample index i) and a big-endian one (byte
// offset at) of a raw buffer.
inline uint16_t le16(const uint8_t *raw, size_t i) {
  // The index counts samples, not bytes, so i = 3 reads raw[6] and raw[7]. The bytes promote to
  // int before the shift, so the high byte is not lost.
  return static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
}
inline uint16_t be16(const uint8_t *raw, size_t at) {
  return static_cast<uint16_t>(raw[at] << 8 | raw[at + 1]);
}

// The gain is fixed point with 10 fraction bits, 21703 / 1024 or about 21.19, and the offset is
// added after the shift. The type 22 layouts and the rules below share both values, so the two
// sides cannot drift apart.
constexpr int32_t kGain = 21703, kOffset = -1899;

inline int32_t hdr(uint16_t p, uint16_t q) {
  // A p of 3600 still passes through unchanged; from 3601 on, p is ignored and q is scaled. For q
  // = 1000 that is 21703000 >> 10 = 21194, minus 1899 = 19295. The largest product, 65535 * 21703,
  // still fits in 32 bits, but the result can exceed 65535, so callers cap it.
  return p <= 3600 ? p : ((q * kGain) >> 10) + kOffset;
}

// One conversion on a w x h output: the raw size it needs, the call, and the
// rule for output pixel (r, c) written out from the frame formats.
struct Path {
  const char *name;
  // These members are plain function pointers, so the lambdas in the table must not capture;
  // whatever they need has to come in through the arguments.
  size_t (*raw_bytes)(int w, int h);
  void (*convert)(const uint8_t *raw, int w, int h, uint16_t *out);
  // Works from the raw bytes alone and never calls the conversion under test, so an error in the
  // conversion cannot hide in the expected value.
  uint16_t (*want)(const uint8_t *raw, int w, int h, int r, int c);
};

inline size_t sz(int w, int h) {
  // Each factor is widened before the multiplication, so the product is formed in size_t rather
  // than in int.
  return static_cast<size_t>(w) * static_cast<size_t>(h);
}

inline conv::family_a_layout family_a(int w, int h, bool mirror) {
  // Rows carry w + 9 samples, with the window 5 + 2 samples in and one row down. The odd margins
  // make a conversion that ignores an offset read visibly wrong pixels. The two rules for unbinned
  // types 20/21 repeat these numbers and must change with them.
  return {w + 9, 5, 2, 1, w, h, 1, 1, mirror, false, false, 65535};
}
inline conv::family_a_layout family_a_binned(int w, int h) {
  // The window offsets count binned pixels here: one skipped column is 2 samples and one skipped
  // row is 2 raw rows. A row is 3 leading samples, 2 * (w + 1) for the columns and 1 spare, so w =
  // 9 gives 24.
  return {3 + 2 * (w + 1) + 1, 3, 1, 1, w, h, 2, 2, false, true, true, 16383};
}
inline conv::t22_layout t22(int w, int h, conv::t22_mode mode) {
  return {w + 3, h + 2, 1, 1, w, h, 1, 1, mode, kGain, kOffset};
}
inline conv::t22_layout t22_binned(int w, int h) {
  // The column offset of 1 again means one binned pixel, 2 samples. The odd row count leaves raw
  // row 0 unused, because blocks are counted from the last row upwards.
  return {2 * w + 2, 2 * h + 1, 1, 0, w, h, 2, 2, conv::t22_mode::combined, kGain, kOffset};
}
inline const uint16_t *words(const uint8_t *raw) {
  // The buffer must be aligned for 16-bit access; it is, because raw_frame hands out a vector of
  // uint16_t. Samples are read in host order, which matches le16 on a little-endian machine.
  return reinterpret_cast<const uint16_t *>(raw);
}

inline const Path kPaths[] = {
    {"class 2 fast read", [](int w, int h) { return conv::class2_raw_bytes(w, h, false); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::class2_be_lines_to_u16(raw, w, h, out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       // Every row is preceded by 8 bytes that are not pixels. With w = 9, pixel (1, 2) lies at 8
       // + 26 + 4 = 38.
       return be16(raw, 8 + static_cast<size_t>(r) * (2 * w + 8) + 2 * c);
     }},
    {"class 2 slow read", [](int w, int h) { return conv::class2_raw_bytes(w, h, true); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::class2_pairs_to_u16(raw, w, h, out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       // Each pixel is two big-endian samples, and the data starts one byte later than in the fast
       // read. With w = 9, pixel (1, 2) lies at 9 + 44 + 8 = 61.
       const size_t at = 9 + static_cast<size_t>(r) * (4 * w + 8) + 4 * c;
       // The sum is formed in int, so two full samples do not wrap, and the half is dropped: 3 and
       // 4 average to 3.
       return static_cast<uint16_t>((be16(raw, at) + be16(raw, at + 2)) / 2);
     }},
    {"plain two samples", [](int w, int h) { return 4 * sz(w, h); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::be_pairs_to_u16(raw, sz(w, h), out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       const size_t at = 4 * (sz(r, w) + c);
       return static_cast<uint16_t>((be16(raw, at) + be16(raw, at + 2)) / 2);
     }},
    {"plain swapped", [](int w, int h) { return 2 * sz(w, h); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) { conv::be_to_u16(raw, sz(w, h), out); },
     [](const uint8_t *raw, int w, int, int r, int c) { return be16(raw, 2 * (sz(r, w) + c)); }},
    {"8-bit widen", [](int w, int h) { return sz(w, h); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) { conv::u8_to_u16(raw, sz(w, h), out); },
     [](const uint8_t *raw, int w, int, int r, int c) {
       return static_cast<uint16_t>(raw[sz(r, w) + c]);
     }},
    {"windowed 16-bit crop", [](int w, int h) { return 2 * sz(w + 5, h + 3); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       // The crop starts at column 3 and row 2 and leaves 2 columns and 1 row over behind it, so
       // both the skip before and the skip after each row are exercised.
       conv::window_crop(raw, false, w + 5, 3, 2, w, h, out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       return le16(raw, sz(2 + r, w + 5) + 3 + c);
     }},
    {"windowed 8-bit crop", [](int w, int h) { return sz(w + 5, h + 3); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::window_crop(raw, true, w + 5, 3, 2, w, h, out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       return static_cast<uint16_t>(raw[sz(2 + r, w + 5) + 3 + c]);
     }},
    {"windowed 2x2 binning 16-bit", [](int w, int h) { return 2 * sz(2 * w + 3, 2 * h + 2); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::window_bin(raw, false, 2 * w + 3, 1, 1, w, h, 2, 2, out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       const size_t width = 2 * static_cast<size_t>(w) + 3;
       // The offsets of 1 passed to window_bin are in binned pixels, so the first block starts at
       // raw row 2, column 2.
       const size_t a = (2 + 2 * static_cast<size_t>(r)) * width + 2 + 2 * c;
       // The sum is narrowed without a cap, so it is kept modulo 65536: four samples of 20000 give
       // 80000, stored as 14464.
       return static_cast<uint16_t>(le16(raw, a) + le16(raw, a + 1) + le16(raw, a + width) +
                                    le16(raw, a + width + 1));
     }},
    {"windowed 3x2 binning 8-bit", [](int w, int h) { return sz(3 * w + 4, 2 * h + 2); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::window_bin(raw, true, 3 * w + 4, 1, 1, w, h, 3, 2, out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       const size_t width = 3 * static_cast<size_t>(w) + 4;
       const size_t a = (2 + 2 * static_cast<size_t>(r)) * width + 3 + 3 * c;
       int s = 0;
       for (size_t i = 0; i < 2; ++i)
         for (size_t j = 0; j < 3; ++j) s += raw[a + i * width + j];
       return static_cast<uint16_t>(s);
     }},
    {"types 20/21 turned", [](int w, int h) { return 2 * sz(w + 9, h + 1); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::family_a_to_u16(words(raw), family_a(w, h, false), out);
     },
     [](const uint8_t *raw, int w, int h, int r, int c) {
       // Output row 0 comes from the last window row: with h = 7, r = 0 reads raw row 7 and r = 6
       // reads raw row 1.
       return le16(raw, sz(1 + h - 1 - r, w + 9) + 5 + 2 + c);
     }},
    {"types 20/21 mirrored", [](int w, int h) { return 2 * sz(w + 9, h + 1); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::family_a_to_u16(words(raw), family_a(w, h, true), out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       // The mirrored layout keeps the row order and reverses the columns instead, so c = 0 reads
       // the window's last sample.
       return le16(raw, sz(1 + r, w + 9) + 5 + 2 + (w - 1 - c));
     }},
    {"types 20/21 2x2 sum+saturate",
     [](int w, int h) { return 2 * sz(3 + 2 * (w + 1) + 1, 2 * (h + 1)); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::family_a_to_u16(words(raw), family_a_binned(w, h), out);
     },
     [](const uint8_t *raw, int w, int h, int r, int c) {
       const uint32_t full = 16383, pitch = 3 + 2 * (w + 1) + 1;  // full scale, row samples
       const size_t a = (1 + static_cast<size_t>(h) - 1 - r) * 2 * pitch + 3 + 2 * (1 + c);
       const uint32_t s[4] = {le16(raw, a), le16(raw, a + 1), le16(raw, a + pitch),
                              le16(raw, a + pitch + 1)};
       // One sample exactly at full scale saturates the whole block, however dark the other three
       // are; 65532 is 4 * 16383.
       if (s[0] == full || s[1] == full || s[2] == full || s[3] == full)
         return static_cast<uint16_t>(65532);
       // The cap is still needed, since the noise also holds samples above 16383: four of 20000
       // would sum to 80000.
       return static_cast<uint16_t>(std::min<uint32_t>(s[0] + s[1] + s[2] + s[3], 65532));
     }},
    {"type 22 combined", [](int w, int h) { return 4 * sz(w + 3, h + 2); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::type22_to_u16(words(raw), words(raw) + sz(w + 3, h + 2),
                           t22(w, h, conv::t22_mode::combined), out);
     },
     [](const uint8_t *raw, int w, int h, int r, int c) {
       // Rows count from the bottom with one row skipped, so r reads raw row h - r. The second
       // gain's sample sits at the same place one whole frame of (w + 3) * (h + 2) samples later.
       const size_t at = sz(h + 2 - 1 - (1 + r), w + 3) + 1 + c;
       return static_cast<uint16_t>(
           std::min(hdr(le16(raw, at), le16(raw, at + sz(w + 3, h + 2))), 65535));
     }},
    {"type 22 low gain", [](int w, int h) { return 2 * sz(w + 3, h + 2); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::type22_to_u16(words(raw), nullptr, t22(w, h, conv::t22_mode::low_gain), out);
     },
     [](const uint8_t *raw, int w, int h, int r, int c) {
       const int64_t p = le16(raw, sz(h + 2 - 1 - (1 + r), w + 3) + 1 + c);
       // Every sample is scaled here, with no threshold at 3600. The negative offset makes the
       // lower bound necessary: p = 10 gives 211 - 1899 = -1688, stored as 0.
       return static_cast<uint16_t>(std::clamp<int64_t>(((p * kGain) >> 10) + kOffset, 0, 65535));
     }},
    {"type 22 plain", [](int w, int h) { return 2 * sz(w + 3, h + 2); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::type22_to_u16(words(raw), nullptr, t22(w, h, conv::t22_mode::plain), out);
     },
     [](const uint8_t *raw, int w, int h, int r, int c) {
       return le16(raw, sz(h + 2 - 1 - (1 + r), w + 3) + 1 + c);
     }},
    {"type 22 2x2 combined", [](int w, int h) { return 4 * sz(2 * w + 2, 2 * h + 1); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::type22_to_u16(words(raw), words(raw) + sz(2 * w + 2, 2 * h + 1), t22_binned(w, h),
                           out);
     },
     [](const uint8_t *raw, int w, int h, int r, int c) {
       // Samples of a raw row, and of one gain's frame.
       const size_t pitch = 2 * static_cast<size_t>(w) + 2, frame = pitch * (2 * h + 1);
       int64_t s = 0;
       for (size_t i = 0; i < 2; ++i)
         for (size_t j = 0; j < 2; ++j) {
           // With h = 2 there are 5 raw rows: r = 0 takes rows 3 and 4, r = 1 takes rows 1 and 2.
           const size_t at = (2 * h + 1 - (r + 1) * 2 + i) * pitch + (1 + c) * 2 + j;
           // The gain is chosen for each sample before summing, so one block can mix both gains.
           s += hdr(le16(raw, at), le16(raw, at + frame));
         }
       return static_cast<uint16_t>(std::min<int64_t>(s, 65535));
     }},
    {"row flip in place", [](int w, int h) { return 2 * sz(w, h); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       // flip_rows works in place, so it runs on a copy; the raw data must stay as it was for the
       // rule to read afterwards.
       std::copy(words(raw), words(raw) + sz(w, h), out);
       conv::flip_rows(out, w, h);
     },
     [](const uint8_t *raw, int w, int h, int r, int c) {
       return le16(raw, sz(h - 1 - r, w) + c);
     }},
    {"row-reversed copy", [](int w, int h) { return 2 * sz(w, h); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::copy_rows_reversed(words(raw), w, h, out);
     },
     [](const uint8_t *raw, int w, int h, int r, int c) {
       return le16(raw, sz(h - 1 - r, w) + c);
     }},
};

// Raw data for every path: noise, its 16-bit samples near the full scale of
// 16383 now and then (so that binned blocks saturate and sums cap) and often
// at or below 3600 (so that both gains of type 22 are taken).
inline std::vector<uint16_t> raw_frame(size_t bytes, uint32_t seed) {
  // Rounds odd byte counts up, as for 8-bit frames: 33 x 7 needs 231 bytes and gets 116 samples.
  // An even count gets one spare sample.
  std::vector<uint16_t> raw(bytes / 2 + 1);
  const auto b = noise(2 * raw.size(), seed);
  for (size_t i = 0; i < raw.size(); ++i) {
    const uint16_t v = static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    switch (b[2 * i] % 4) {
      case 0:
        raw[i] = static_cast<uint16_t>(16383 - (v % 2 == 0 ? 0 : v % 64));
        break;
      case 1:
        // Gives 3598 to 3602, so values fall on both sides of the 3600 threshold in hdr and on it.
        raw[i] = static_cast<uint16_t>(3598 + v % 5);
        break;
      default:
        raw[i] = v;
    }
  }
  return raw;
}

// Every path against its rule, pixel by pixel, on `threads` threads: one
// pixel, frames smaller than a band, and frames of several bands with odd
// widths and row counts (the band edges fall at odd rows).
inline void expect_every_path_exact(int threads) {
  struct Frame {
    int w, h;
  };
  const Frame frames[] = {{1, 1}, {1, 9}, {9, 1}, {33, 7}, {1543, 1031}, {4099, 263}};
  workers::set_thread_limit(threads);
  for (const Frame f : frames)
    for (const Path &p : kPaths) {
      SCOPED_TRACE(testing::Message()
                   << p.name << ", " << f.w << " x " << f.h << ", " << threads << " thread(s)");
      // The seed depends on the frame size alone, 1030 for 33 x 7, and not on the thread count, so
      // runs with different thread counts ask for the same noise.
      const auto raw = raw_frame(p.raw_bytes(f.w, f.h), static_cast<uint32_t>(f.w * 31 + f.h));
      const auto *bytes = reinterpret_cast<const uint8_t *>(raw.data());
      // One element beyond the frame keeps the fill value, and the check after the loops uses it
      // to catch a write past the end.
      std::vector<uint16_t> out(sz(f.w, f.h) + 1, 0xA5A5);
      p.convert(bytes, f.w, f.h, out.data());
      for (int r = 0; r < f.h; ++r)
        for (int c = 0; c < f.w; ++c)
          ASSERT_EQ(out[sz(r, f.w) + c], p.want(bytes, f.w, f.h, r, c)) << r << "," << c;
      ASSERT_EQ(out.back(), 0xA5A5) << "written past the frame";
    }
  // The limit outlasts this call, so it is not left at the tested thread count for conversions
  // that run later.
  workers::set_thread_limit(0);
}

}  // namespace conv_paths
