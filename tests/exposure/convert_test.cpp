// The conversion routines on hand-made raw data: the byte layouts and the
// arithmetic edge cases (sums, means, saturation, the two-gain switch).
#include "core/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "convert_paths.h"
#include "noise.h"

namespace {

// Writes each word high byte first whatever the host's byte order, so the buffers hold big-endian
// samples on any machine.
std::vector<uint8_t> be_words(std::initializer_list<uint16_t> w) {
  std::vector<uint8_t> b;
  for (uint16_t v : w) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  return b;
}

}  // namespace

// The raw buffer is a ramp with an odd step, so neighbouring bytes differ by 31 and the same
// column one line down by 48 (mod 256). Swapped bytes or a slipped line therefore change the
// result.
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
      // Each line is 2 * 100 + 8 = 208 bytes, so row 1 starts at byte 216. The last pixel ends at
      // byte 10399, and the four lines after it must not reach the output.
      const size_t at = 8 + static_cast<size_t>(r) * (2 * w + 8) + 2 * c;
      ASSERT_EQ(out[r * w + c], raw[at] << 8 | raw[at + 1]) << r << "," << c;
    }
}

TEST(Convert, Class2SlowReadAveragesThePairFromByteNine) {
  // The 0xEE filler makes a read from a wrong offset visible: starting at byte 8 would pair 0xEE
  // with 0x01.
  std::vector<uint8_t> raw(conv::class2_raw_bytes(1, 1, true), 0xEE);
  const auto pair = be_words({0x0102, 0x0304});
  std::copy(pair.begin(), pair.end(), raw.begin() + 9);
  uint16_t out = 0;
  conv::class2_pairs_to_u16(raw.data(), 1, 1, &out);
  EXPECT_EQ(out, (258 + 772) / 2);
}

TEST(Convert, PlainFormats) {
  // The second pair adds up to 0x1FFFC, which needs more than 16 bits; a sum cut to 16 bits would
  // average to 0x7FFE instead of 0xFFFE.
  const auto raw = be_words({0x0102, 0x0304, 0xFFFF, 0xFFFD});
  uint16_t out[4] = {};
  conv::be_pairs_to_u16(raw.data(), 2, out);
  EXPECT_EQ(out[0], 515);
  EXPECT_EQ(out[1], 0xFFFE);
  // The count is in output pixels: two pixels use up all four words as pairs, but only the first
  // two words here.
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
  // The window offset counts binned pixels, not samples: x = 1 with a factor of 3 starts at sample
  // index 3, the value 4.
  conv::window_bin(reinterpret_cast<const uint8_t *>(row), false, 8, 1, 0, 1, 1, 3, 1, two);
  EXPECT_EQ(two[0], 4 + 5 + 6);
}

TEST(Convert, CameraTimedBinningSumAverageSaturate) {
  const uint16_t kFull = 16383;  // full scale of a sample
  struct Case {
    uint16_t s[4];
    bool sum, saturate;
    uint16_t want;
  };
  const Case cases[] = {
      {{100, kFull, 5, 7}, true, true, 65532},  // min(4 x 16383, 65535)
      {{100, kFull, 5, 7}, false, true, kFull},
      {{100, 200, 300, 400}, true, true, 1000},
      {{100, 200, 300, 400}, false, false, 250},
      {{100, kFull, 5, 7}, false, false, (100 + kFull + 5 + 7) / 4},
      {{kFull, kFull, kFull, kFull}, true, false, 65532},
  };
  for (const Case &c : cases) {
    conv::family_a_layout l{2, 0, 0, 0, 1, 1, 2, 2, false, c.saturate, c.sum, kFull};
    uint16_t out = 0;
    conv::family_a_to_u16(c.s, l, &out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Convert, CameraTimedOrientationAndLeadingColumns) {
  // 2 rows of 2 leading + 3 samples.
  const uint16_t raw[10] = {9, 9, 1, 2, 3, 9, 9, 4, 5, 6};
  uint16_t out[6] = {};
  // The flag picks one of two orientations: set, columns are reversed and rows keep their order;
  // clear, rows are reversed and columns keep theirs. The 9s are leading samples and must not
  // appear in either result.
  conv::family_a_layout mirror{5, 2, 0, 0, 3, 2, 1, 1, true, false, false, 65535};
  conv::family_a_to_u16(raw, mirror, out);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{3, 2, 1, 6, 5, 4}));
  conv::family_a_layout turned{5, 2, 0, 0, 3, 2, 1, 1, false, false, false, 65535};
  conv::family_a_to_u16(raw, turned, out);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{4, 5, 6, 1, 2, 3}));
}

TEST(Convert, TwoGainSwitchesAbove3600) {
  const int32_t gain = 21703, offset = -1899;  // x1024, and added after the scaling
  const uint16_t p[2] = {3600, 3601};
  const uint16_t q[2] = {500, 500};
  uint16_t out[2] = {};
  conv::t22_layout l{2, 1, 0, 0, 2, 1, 1, 1, conv::t22_mode::combined, gain, offset};
  conv::type22_to_u16(p, q, l, out);
  EXPECT_EQ(out[0], 3600);
  EXPECT_EQ(out[1], ((500 * gain) >> 10) + offset);
  // Low gain: limited to 0 .. 65535.
  const uint16_t lows[2] = {0, 65535};
  l.mode = conv::t22_mode::low_gain;
  conv::type22_to_u16(lows, nullptr, l, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 65535);
  // Binned low gain scales the 32-bit sum without overflowing.
  const uint16_t block[4] = {60000, 60000, 60000, 60000};
  conv::t22_layout b{2, 2, 0, 0, 1, 1, 2, 2, conv::t22_mode::low_gain, gain, offset};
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
  // The input is the already flipped buffer, now read as two rows of three: 5 6 3 and 4 1 2.
  conv::copy_rows_reversed(px, 3, 2, out);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{4, 1, 2, 5, 6, 3}));
}

namespace {

// Widths around the vector lengths (8 and 16 samples), so that both the
// vector loops and their scalar tails run.
constexpr int kWidths[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 100, 1027};

}  // namespace

// Class 2 rows come four at a time and the plain line in four parts: frames
// of 1, 2, 3 and 5 rows leave rows over; the plain line also starts one
// sample past an aligned output.
TEST(Convert, PairMeansMatchTheScalarRuleAtEveryWidth) {
  const auto want = [](const uint8_t *s) {
    return static_cast<uint16_t>(((s[0] << 8 | s[1]) + (s[2] << 8 | s[3])) / 2);
  };
  for (int h : {1, 2, 3, 5})
    for (int w : kWidths) {
      SCOPED_TRACE(testing::Message() << w << " x " << h);
      const auto raw = noise(conv::class2_raw_bytes(w, h, true), static_cast<uint32_t>(w + h));
      std::vector<uint16_t> out(static_cast<size_t>(w) * h);
      conv::class2_pairs_to_u16(raw.data(), w, h, out.data());
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
          ASSERT_EQ(out[r * w + c], want(raw.data() + 9 + static_cast<size_t>(r) * (4 * w + 8) +
                                         4 * static_cast<size_t>(c)))
              << r << "," << c;
      for (size_t skip : {0, 1}) {
        std::vector<uint16_t> plain(out.size() + skip + 1, 0xA5A5);
        conv::be_pairs_to_u16(raw.data(), out.size(), plain.data() + skip);
        for (size_t k = 0; k < out.size(); ++k)
          ASSERT_EQ(plain[skip + k], want(raw.data() + 4 * k)) << k << " skip " << skip;
        ASSERT_EQ(plain.back(), 0xA5A5) << "written past the line, skip " << skip;
        if (skip) {
          ASSERT_EQ(plain[0], 0xA5A5) << "written before the line";
        }
      }
    }
}

// With ordinary stores and with the stores past the cache of large frames
// (every frame here), each with its own head and tail around aligned blocks.
TEST(Convert, CameraTimed2x2MatchesTheScalarRuleAtEveryWidth) {
  // Samples near full scale, so that sums cap and full-scale samples occur.
  const uint32_t kFull = 16383;  // full scale of a sample
  for (size_t stream_from : {conv::kStreamBytesDefault, size_t{0}})
    for (int fw : kWidths)
      for (int flags = 0; flags < 8; ++flags) {
        conv::set_stream_threshold(stream_from);
        const bool mirror = flags & 1, saturate = flags & 2, sum = flags & 4;
        const int lead = 3, fx = 1, fy = 1, fh = 2;
        const int pitch = lead + 2 * (fw + fx) + 1;
        const auto bytes = noise(2 * static_cast<size_t>(pitch) * 2 * (fh + fy), 77u + fw);
        std::vector<uint16_t> raw(bytes.size() / 2);
        for (size_t i = 0; i < raw.size(); ++i) {
          raw[i] =
              static_cast<uint16_t>(kFull - (bytes[2 * i] % 4 == 0 ? 0 : bytes[2 * i + 1] % 64));
          if (raw[i] == kFull - 1) raw[i] = static_cast<uint16_t>(bytes[2 * i + 1]);
        }
        const conv::family_a_layout l{pitch, lead, fx,     fy,       fw,  fh,
                                      2,     2,    mirror, saturate, sum, kFull};
        std::vector<uint16_t> out(static_cast<size_t>(fw) * fh);
        conv::family_a_to_u16(raw.data(), l, out.data());
        for (int r = 0; r < fh; ++r)
          for (int c = 0; c < fw; ++c) {
            const int window_row = mirror ? r : fh - 1 - r, window_col = mirror ? fw - 1 - c : c;
            const uint16_t *a = raw.data() + static_cast<size_t>(fy + window_row) * 2 * pitch +
                                lead + 2 * (fx + window_col);
            const uint16_t *b = a + pitch;
            const uint32_t s = a[0] + a[1] + b[0] + b[1];
            const bool hit =
                saturate && (a[0] == kFull || a[1] == kFull || b[0] == kFull || b[1] == kFull);
            const uint32_t cap = std::min<uint32_t>(4 * kFull, 65535);
            const uint32_t want = hit ? (sum ? cap : kFull) : (sum ? std::min(s, cap) : s / 4);
            ASSERT_EQ(out[r * fw + c], want) << fw << " flags " << flags << " at " << r << "," << c
                                             << " streamed from " << stream_from;
          }
      }
  conv::set_stream_threshold(conv::kStreamBytesDefault);
}

// Every conversion against its rule on the caller's thread alone (the
// same table on several threads is in convert_threads_test.cpp).
TEST(Convert, EveryPathMatchesItsRuleOnOneThread) {
  conv_paths::expect_every_path_exact(1);
}

// The same with every output written past the cache, as large frames are.
TEST(Convert, EveryPathMatchesItsRuleWithStoresPastTheCache) {
  conv::set_stream_threshold(0);
  conv_paths::expect_every_path_exact(1);
  conv::set_stream_threshold(conv::kStreamBytesDefault);
}
