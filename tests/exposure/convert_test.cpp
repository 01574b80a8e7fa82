// The conversion routines on hand-made raw data: the byte layouts and the
// arithmetic edge cases (sums, means, saturation, the two-gain switch).
#include "core/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/workers.h"
#include "noise.h"

namespace {

std::vector<uint8_t> be_words(std::initializer_list<uint16_t> w) {
  std::vector<uint8_t> b;
  for (uint16_t v : w) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  return b;
}

}  // namespace

TEST(Convert, Class2FastReadSkipsTheLineHeadsAndSwaps) {
  // 100 x 50: 54 lines of 104 words; row 0 is bytes 8 to 207 swapped.
  const int w = 100, h = 50;
  ASSERT_EQ(conv::class2_raw_bytes(w, h, false), 11232u);
  std::vector<uint8_t> raw(11232);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 31 + 7);
  std::vector<uint16_t> out(w * h);
  conv::class2_be_lines_to_u16(raw.data(), w, h, out.data());
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const size_t at = 8 + static_cast<size_t>(r) * (2 * w + 8) + 2 * c;
      ASSERT_EQ(out[r * w + c], raw[at] << 8 | raw[at + 1]) << r << "," << c;
    }
}

TEST(Convert, Class2SlowReadAveragesThePairFromByteNine) {
  std::vector<uint8_t> raw(conv::class2_raw_bytes(1, 1, true), 0xEE);
  const auto pair = be_words({0x0102, 0x0304});
  std::copy(pair.begin(), pair.end(), raw.begin() + 9);
  uint16_t out = 0;
  conv::class2_pairs_to_u16(raw.data(), 1, 1, &out);
  EXPECT_EQ(out, (258 + 772) / 2);
}

TEST(Convert, PlainFormats) {
  const auto raw = be_words({0x0102, 0x0304, 0xFFFF, 0xFFFD});
  uint16_t out[4] = {};
  conv::be_pairs_to_u16(raw.data(), 2, out);
  EXPECT_EQ(out[0], 515);
  EXPECT_EQ(out[1], 0xFFFE);
  conv::be_to_u16(raw.data(), 2, out);
  EXPECT_EQ(out[0], 0x0102);
  EXPECT_EQ(out[1], 0x0304);
}

TEST(Convert, WindowedBinningSumsAndWraps) {
  // 12-bit: four samples of 4095 give 16380; eight-bit: 255 x 4 = 1020.
  const uint16_t words[4] = {4095, 4095, 4095, 4095};
  uint16_t out = 0;
  conv::window_bin(reinterpret_cast<const uint8_t *>(words), false, 2, 0, 0, 1, 1, 2, 2, &out);
  EXPECT_EQ(out, 16380);
  const uint8_t bytes[4] = {255, 255, 255, 255};
  conv::window_bin(bytes, true, 2, 0, 0, 1, 1, 2, 2, &out);
  EXPECT_EQ(out, 1020);
  const uint16_t big[4] = {65535, 2, 0, 0};
  conv::window_bin(reinterpret_cast<const uint8_t *>(big), false, 2, 0, 0, 1, 1, 2, 2, &out);
  EXPECT_EQ(out, 1);  // modulo 65536
  // 3 x 1 binning at an offset in a wider row.
  const uint16_t row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint16_t two[2] = {};
  conv::window_bin(reinterpret_cast<const uint8_t *>(row), false, 8, 1, 0, 1, 1, 3, 1, two);
  EXPECT_EQ(two[0], 4 + 5 + 6);
}

TEST(Convert, CameraTimedBinningSumAverageSaturate) {
  const uint16_t M = 16383;
  struct Case {
    uint16_t s[4];
    bool sum, saturate;
    uint16_t want;
  };
  const Case cases[] = {
      {{100, M, 5, 7}, true, true, 65532},  // min(4 x 16383, 65535)
      {{100, M, 5, 7}, false, true, M},
      {{100, 200, 300, 400}, true, true, 1000},
      {{100, 200, 300, 400}, false, false, 250},
      {{100, M, 5, 7}, false, false, (100 + M + 5 + 7) / 4},
      {{M, M, M, M}, true, false, 65532},
  };
  for (const Case &c : cases) {
    conv::family_a_layout l{2, 0, 0, 0, 1, 1, 2, 2, false, c.saturate, c.sum, M};
    uint16_t out = 0;
    conv::family_a_to_u16(c.s, l, &out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Convert, CameraTimedOrientationAndLeadingColumns) {
  // 2 rows of 2 leading + 3 samples.
  const uint16_t raw[10] = {9, 9, 1, 2, 3, 9, 9, 4, 5, 6};
  uint16_t out[6] = {};
  conv::family_a_layout mirror{5, 2, 0, 0, 3, 2, 1, 1, true, false, false, 65535};
  conv::family_a_to_u16(raw, mirror, out);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{3, 2, 1, 6, 5, 4}));
  conv::family_a_layout turned{5, 2, 0, 0, 3, 2, 1, 1, false, false, false, 65535};
  conv::family_a_to_u16(raw, turned, out);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{4, 5, 6, 1, 2, 3}));
}

TEST(Convert, TwoGainSwitchesAbove3600) {
  const int32_t G = 21703, O = -1899;
  const uint16_t p[2] = {3600, 3601};
  const uint16_t q[2] = {500, 500};
  uint16_t out[2] = {};
  conv::t22_layout l{2, 1, 0, 0, 2, 1, 1, 1, conv::t22_mode::combined, G, O};
  conv::type22_to_u16(p, q, l, out);
  EXPECT_EQ(out[0], 3600);
  EXPECT_EQ(out[1], ((500 * G) >> 10) + O);
  // Low gain: limited to 0 .. 65535.
  const uint16_t lows[2] = {0, 65535};
  l.mode = conv::t22_mode::low_gain;
  conv::type22_to_u16(lows, nullptr, l, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 65535);
  // Binned low gain scales the 32-bit sum without overflowing.
  const uint16_t block[4] = {60000, 60000, 60000, 60000};
  conv::t22_layout b{2, 2, 0, 0, 1, 1, 2, 2, conv::t22_mode::low_gain, G, O};
  conv::type22_to_u16(block, nullptr, b, out);
  EXPECT_EQ(out[0], 65535);
}

TEST(Convert, RowFlip) {
  uint16_t px[6] = {1, 2, 3, 4, 5, 6};
  conv::flip_rows(px, 2, 3);
  EXPECT_EQ(std::vector<uint16_t>(px, px + 6), (std::vector<uint16_t>{5, 6, 3, 4, 1, 2}));
  conv::flip_rows(px, 6, 1);  // one row: nothing moves
  EXPECT_EQ(px[0], 5);
  uint16_t out[6] = {};
  conv::copy_rows_reversed(px, 3, 2, out);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{4, 1, 2, 5, 6, 3}));
}

namespace {

// Widths around the vector lengths (8 and 16 samples), so that both the
// vector loops and their scalar tails run.
constexpr int kWidths[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 100, 1027};

}  // namespace

TEST(Convert, PairMeansMatchTheScalarRuleAtEveryWidth) {
  for (int w : kWidths) {
    const int h = 3;
    const auto raw = noise(conv::class2_raw_bytes(w, h, true), static_cast<uint32_t>(w));
    std::vector<uint16_t> out(static_cast<size_t>(w) * h), plain(out.size());
    conv::class2_pairs_to_u16(raw.data(), w, h, out.data());
    conv::be_pairs_to_u16(raw.data(), out.size(), plain.data());
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const uint8_t *s = raw.data() + 9 + static_cast<size_t>(r) * (4 * w + 8) + 4 * c;
        ASSERT_EQ(out[r * w + c], ((s[0] << 8 | s[1]) + (s[2] << 8 | s[3])) / 2) << w;
      }
    for (size_t k = 0; k < plain.size(); ++k) {
      const uint8_t *s = raw.data() + 4 * k;
      ASSERT_EQ(plain[k], ((s[0] << 8 | s[1]) + (s[2] << 8 | s[3])) / 2) << w;
    }
  }
}

TEST(Convert, CameraTimed2x2MatchesTheScalarRuleAtEveryWidth) {
  // Samples near full scale, so that sums cap and full-scale samples occur.
  const uint32_t M = 16383;
  for (int fw : kWidths)
    for (int flags = 0; flags < 8; ++flags) {
      const bool mirror = flags & 1, saturate = flags & 2, sum = flags & 4;
      const int lead = 3, fx = 1, fy = 1, fh = 2;
      const int S = lead + 2 * (fw + fx) + 1;
      const auto bytes = noise(2 * static_cast<size_t>(S) * 2 * (fh + fy), 77u + fw);
      std::vector<uint16_t> raw(bytes.size() / 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<uint16_t>(M - (bytes[2 * i] % 4 == 0 ? 0 : bytes[2 * i + 1] % 64));
        if (raw[i] == M - 1) raw[i] = static_cast<uint16_t>(bytes[2 * i + 1]);
      }
      const conv::family_a_layout l{S, lead, fx, fy, fw, fh, 2, 2, mirror, saturate, sum, M};
      std::vector<uint16_t> out(static_cast<size_t>(fw) * fh);
      conv::family_a_to_u16(raw.data(), l, out.data());
      for (int r = 0; r < fh; ++r)
        for (int c = 0; c < fw; ++c) {
          const int rr = mirror ? r : fh - 1 - r, cc = mirror ? fw - 1 - c : c;
          const uint16_t *a =
              raw.data() + static_cast<size_t>(fy + rr) * 2 * S + lead + 2 * (fx + cc);
          const uint16_t *b = a + S;
          const uint32_t s = a[0] + a[1] + b[0] + b[1];
          const bool hit = saturate && (a[0] == M || a[1] == M || b[0] == M || b[1] == M);
          const uint32_t cap = std::min<uint32_t>(4 * M, 65535);
          const uint32_t want = hit ? (sum ? cap : M) : (sum ? std::min(s, cap) : s / 4);
          ASSERT_EQ(out[r * fw + c], want) << fw << " flags " << flags << " at " << r << "," << c;
        }
    }
}

namespace {

// A 16-bit little-endian sample (sample index i) and a big-endian one (byte
// offset at) of a raw buffer.
uint16_t le16(const uint8_t *raw, size_t i) {
  return static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
}
uint16_t be16(const uint8_t *raw, size_t at) {
  return static_cast<uint16_t>(raw[at] << 8 | raw[at + 1]);
}

constexpr int32_t kGain = 21703, kOffset = -1899;

int32_t hdr(uint16_t p, uint16_t q) {
  return p <= 3600 ? p : ((q * kGain) >> 10) + kOffset;
}

// One conversion on a w x h output: the raw size it needs, the call, and the
// rule for output pixel (r, c) written out from the frame formats.
struct Path {
  const char *name;
  size_t (*raw_bytes)(int w, int h);
  void (*convert)(const uint8_t *raw, int w, int h, uint16_t *out);
  uint16_t (*want)(const uint8_t *raw, int w, int h, int r, int c);
};

size_t sz(int w, int h) {
  return static_cast<size_t>(w) * static_cast<size_t>(h);
}

conv::family_a_layout family_a(int w, int h, bool mirror) {
  return {w + 9, 5, 2, 1, w, h, 1, 1, mirror, false, false, 65535};
}
conv::family_a_layout family_a_binned(int w, int h) {
  return {3 + 2 * (w + 1) + 1, 3, 1, 1, w, h, 2, 2, false, true, true, 16383};
}
conv::t22_layout t22(int w, int h, conv::t22_mode mode) {
  return {w + 3, h + 2, 1, 1, w, h, 1, 1, mode, kGain, kOffset};
}
conv::t22_layout t22_binned(int w, int h) {
  return {2 * w + 2, 2 * h + 1, 1, 0, w, h, 2, 2, conv::t22_mode::combined, kGain, kOffset};
}
const uint16_t *words(const uint8_t *raw) {
  return reinterpret_cast<const uint16_t *>(raw);
}

const Path kPaths[] = {
    {"class 2 fast read", [](int w, int h) { return conv::class2_raw_bytes(w, h, false); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::class2_be_lines_to_u16(raw, w, h, out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       return be16(raw, 8 + static_cast<size_t>(r) * (2 * w + 8) + 2 * c);
     }},
    {"class 2 slow read", [](int w, int h) { return conv::class2_raw_bytes(w, h, true); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::class2_pairs_to_u16(raw, w, h, out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       const size_t at = 9 + static_cast<size_t>(r) * (4 * w + 8) + 4 * c;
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
       const size_t a = (2 + 2 * static_cast<size_t>(r)) * width + 2 + 2 * c;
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
       return le16(raw, sz(1 + h - 1 - r, w + 9) + 5 + 2 + c);
     }},
    {"types 20/21 mirrored", [](int w, int h) { return 2 * sz(w + 9, h + 1); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::family_a_to_u16(words(raw), family_a(w, h, true), out);
     },
     [](const uint8_t *raw, int w, int, int r, int c) {
       return le16(raw, sz(1 + r, w + 9) + 5 + 2 + (w - 1 - c));
     }},
    {"types 20/21 2x2 sum+saturate",
     [](int w, int h) { return 2 * sz(3 + 2 * (w + 1) + 1, 2 * (h + 1)); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::family_a_to_u16(words(raw), family_a_binned(w, h), out);
     },
     [](const uint8_t *raw, int w, int h, int r, int c) {
       const uint32_t M = 16383, S = 3 + 2 * (w + 1) + 1;
       const size_t a = (1 + static_cast<size_t>(h) - 1 - r) * 2 * S + 3 + 2 * (1 + c);
       const uint32_t s[4] = {le16(raw, a), le16(raw, a + 1), le16(raw, a + S),
                              le16(raw, a + S + 1)};
       if (s[0] == M || s[1] == M || s[2] == M || s[3] == M) return static_cast<uint16_t>(65532);
       return static_cast<uint16_t>(std::min<uint32_t>(s[0] + s[1] + s[2] + s[3], 65532));
     }},
    {"type 22 combined", [](int w, int h) { return 4 * sz(w + 3, h + 2); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
       conv::type22_to_u16(words(raw), words(raw) + sz(w + 3, h + 2),
                           t22(w, h, conv::t22_mode::combined), out);
     },
     [](const uint8_t *raw, int w, int h, int r, int c) {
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
       const size_t W = 2 * static_cast<size_t>(w) + 2, Q = W * (2 * h + 1);
       int64_t s = 0;
       for (size_t i = 0; i < 2; ++i)
         for (size_t j = 0; j < 2; ++j) {
           const size_t at = (2 * h + 1 - (r + 1) * 2 + i) * W + (1 + c) * 2 + j;
           s += hdr(le16(raw, at), le16(raw, at + Q));
         }
       return static_cast<uint16_t>(std::min<int64_t>(s, 65535));
     }},
    {"row flip in place", [](int w, int h) { return 2 * sz(w, h); },
     [](const uint8_t *raw, int w, int h, uint16_t *out) {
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
std::vector<uint16_t> raw_frame(size_t bytes, uint32_t seed) {
  std::vector<uint16_t> raw(bytes / 2 + 1);
  const auto b = noise(2 * raw.size(), seed);
  for (size_t i = 0; i < raw.size(); ++i) {
    const uint16_t v = static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    switch (b[2 * i] % 4) {
      case 0:
        raw[i] = static_cast<uint16_t>(16383 - (v % 2 == 0 ? 0 : v % 64));
        break;
      case 1:
        raw[i] = static_cast<uint16_t>(3598 + v % 5);
        break;
      default:
        raw[i] = v;
    }
  }
  return raw;
}

}  // namespace

// Every conversion on one thread and on several, against its rule, pixel by
// pixel: one pixel, frames smaller than a band, and frames of several bands
// with odd widths and row counts (the band edges fall at odd rows).
TEST(Convert, EveryPathMatchesItsRuleOnOneThreadAndOnSeveral) {
  struct Frame {
    int w, h;
  };
  const Frame frames[] = {{1, 1}, {1, 9}, {9, 1}, {33, 7}, {1543, 1031}, {4099, 263}};
  for (const int threads : {1, 4}) {
    workers::set_thread_limit(threads);
    for (const Frame f : frames)
      for (const Path &p : kPaths) {
        SCOPED_TRACE(testing::Message()
                     << p.name << ", " << f.w << " x " << f.h << ", " << threads << " thread(s)");
        const auto raw = raw_frame(p.raw_bytes(f.w, f.h), static_cast<uint32_t>(f.w * 31 + f.h));
        const auto *bytes = reinterpret_cast<const uint8_t *>(raw.data());
        std::vector<uint16_t> out(sz(f.w, f.h) + 1, 0xA5A5);
        p.convert(bytes, f.w, f.h, out.data());
        for (int r = 0; r < f.h; ++r)
          for (int c = 0; c < f.w; ++c)
            ASSERT_EQ(out[sz(r, f.w) + c], p.want(bytes, f.w, f.h, r, c)) << r << "," << c;
        ASSERT_EQ(out.back(), 0xA5A5) << "written past the frame";
      }
  }
  workers::set_thread_limit(0);
}
