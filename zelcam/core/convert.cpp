// The pixel conversions. Loops are kept simple (unit stride, no aliasing
// through the output) so that GCC vectorizes them at -O3.
#include "core/convert.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The plain loops are also built for AVX2 and picked at load time where the
// processor has it: twice the samples per step for the same code.
// Not in sanitizer builds: the clones' resolver runs while the program is
// being relocated, before the sanitizer's runtime is up, and its
// instrumentation crashes there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELCAM_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELCAM_SANITIZED_BUILD 1
#endif
#endif
#if defined(__x86_64__) && !defined(__AVX2__) && !defined(ZELCAM_SANITIZED_BUILD)
#define VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VECTOR_CLONES
#endif

namespace conv {

namespace {

inline uint16_t load_be16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return __builtin_bswap16(v);
}

// Two big-endian samples as read from memory into one 32-bit word: the
// first in the low half, the second in the high half, each byte-swapped.
inline uint32_t load_be_pair(const uint8_t *p) {
  uint32_t x;
  memcpy(&x, p, sizeof x);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  x = x >> 16 | x << 16;
#endif
  return (x & 0x00FF00FFu) << 8 | (x >> 8 & 0x00FF00FFu);
}

// Floor of the mean of each big-endian pair, through unit-stride 32-bit
// loads so that it vectorizes (two strided 16-bit loads do not).
VECTOR_CLONES void pair_mean_row(const uint8_t *__restrict src, size_t n,
                                 uint16_t *__restrict dst) {
  for (size_t j = 0; j < n; ++j) {
    const uint32_t y = load_be_pair(src + 4 * j);
    dst[j] = static_cast<uint16_t>(((y & 0xFFFFu) + (y >> 16)) >> 1);
  }
}

}  // namespace

VECTOR_CLONES void class2_be_lines_to_u16(const uint8_t *raw, int w, int h,
                                          uint16_t *__restrict out) {
  const size_t line = 2 * static_cast<size_t>(w) + 8;
  for (int i = 0; i < h; ++i) {
    const uint8_t *__restrict src = raw + 8 + static_cast<size_t>(i) * line;
    uint16_t *__restrict dst = out + static_cast<size_t>(i) * w;
    for (int j = 0; j < w; ++j) dst[j] = load_be16(src + 2 * j);
  }
}

void class2_pairs_to_u16(const uint8_t *raw, int w, int h, uint16_t *__restrict out) {
  const size_t line = 4 * static_cast<size_t>(w) + 8;
  for (int i = 0; i < h; ++i) {
    pair_mean_row(raw + 9 + static_cast<size_t>(i) * line, static_cast<size_t>(w),
                  out + static_cast<size_t>(i) * w);
  }
}

void be_pairs_to_u16(const uint8_t *raw, size_t n, uint16_t *__restrict out) {
  pair_mean_row(raw, n, out);
}

VECTOR_CLONES void be_to_u16(const uint8_t *raw, size_t n, uint16_t *__restrict out) {
  for (size_t k = 0; k < n; ++k) out[k] = load_be16(raw + 2 * k);
}

void u8_to_u16(const uint8_t *raw, size_t n, uint16_t *__restrict out) {
  for (size_t k = 0; k < n; ++k) out[k] = raw[k];
}

void window_crop(const uint8_t *raw, bool eight, int width, int fx, int fy, int fw, int fh,
                 uint16_t *__restrict out) {
  for (int r = 0; r < fh; ++r) {
    const size_t first = static_cast<size_t>(fy + r) * width + fx;
    uint16_t *__restrict dst = out + static_cast<size_t>(r) * fw;
    if (eight) {
      u8_to_u16(raw + first, static_cast<size_t>(fw), dst);
    } else {
      memcpy(dst, raw + 2 * first, 2 * static_cast<size_t>(fw));
    }
  }
}

namespace {

// One source row added into an output row, bx samples per output pixel.
template <typename S>
void add_row(const S *__restrict src, int fw, int bx, bool first, uint16_t *__restrict dst) {
  if (bx == 1) {
    if (first) {
      for (int c = 0; c < fw; ++c) dst[c] = static_cast<uint16_t>(src[c]);
    } else {
      for (int c = 0; c < fw; ++c) dst[c] = static_cast<uint16_t>(dst[c] + src[c]);
    }
  } else if (bx == 2) {
    if (first) {
      for (int c = 0; c < fw; ++c) dst[c] = static_cast<uint16_t>(src[2 * c] + src[2 * c + 1]);
    } else {
      for (int c = 0; c < fw; ++c)
        dst[c] = static_cast<uint16_t>(dst[c] + src[2 * c] + src[2 * c + 1]);
    }
  } else {
    for (int c = 0; c < fw; ++c) {
      uint16_t s = first ? 0 : dst[c];
      for (int j = 0; j < bx; ++j) s = static_cast<uint16_t>(s + src[c * bx + j]);
      dst[c] = s;
    }
  }
}

}  // namespace

void window_bin(const uint8_t *raw, bool eight, int width, int fx, int fy, int fw, int fh, int bx,
                int by, uint16_t *__restrict out) {
  for (int r = 0; r < fh; ++r) {
    uint16_t *dst = out + static_cast<size_t>(r) * fw;
    for (int i = 0; i < by; ++i) {
      const size_t first =
          (static_cast<size_t>(fy) * by + static_cast<size_t>(r) * by + i) * width +
          static_cast<size_t>(fx) * bx;
      if (eight) {
        add_row(raw + first, fw, bx, i == 0, dst);
      } else {
        // Rows of 16-bit samples are 2-byte aligned in every buffer the
        // transfers use (malloc'd, even offsets).
        add_row(reinterpret_cast<const uint16_t *>(raw) + first, fw, bx, i == 0, dst);
      }
    }
  }
}

namespace {

#if defined(__x86_64__)
// Sixteen samples a step where the processor has AVX2 (chosen at run time).
__attribute__((target("avx2"))) int copy_reversed_avx2(const uint16_t *__restrict src, int n,
                                                       uint16_t *__restrict dst) {
  const __m256i turn = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 14,
                                        15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  int c = 0;
  for (; c + 16 <= n; c += 16) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + n - 16 - c));
    v = _mm256_shuffle_epi8(v, turn);
    v = _mm256_permute2x128_si256(v, v, 0x01);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + c), v);
  }
  return c;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// dst[c] = src[n - 1 - c]. GCC does not vectorize the reversed index, so
// SIMD turns the samples where it is there.
void copy_reversed(const uint16_t *__restrict src, int n, uint16_t *__restrict dst) {
  int c = 0;
#if defined(__x86_64__)
  if (have_avx2()) c = copy_reversed_avx2(src, n, dst);
#endif
#if defined(__SSE2__)
  for (; c + 8 <= n; c += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 8 - c));
    // Eight samples turned: words within each half, then the halves.
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + c), v);
  }
#endif
  for (; c < n; ++c) dst[c] = src[n - 1 - c];
}

// Reverses a row in place; it was just written, so it is in cache.
void reverse_row(uint16_t *row, int n) {
  int i = 0, j = n - 1;
  for (; i < j; ++i, --j) {
    const uint16_t t = row[i];
    row[i] = row[j];
    row[j] = t;
  }
}

// 2 x 2 blocks of rows a and b, in column order.
VECTOR_CLONES void family_a_bin2x2(const uint16_t *__restrict a, const uint16_t *__restrict b,
                                   int fw, bool saturate, bool sum, uint32_t max_value,
                                   uint16_t *__restrict dst) {
  const uint32_t cap = std::min<uint32_t>(4 * max_value, 65535u);
  const uint32_t full = sum ? cap : max_value;
  for (int c = 0; c < fw; ++c) {
    // Each pair as one 32-bit load: unit stride, so that it vectorizes (the
    // order of the halves does not matter to a sum).
    uint32_t x, y;
    memcpy(&x, a + 2 * c, sizeof x);
    memcpy(&y, b + 2 * c, sizeof y);
    const uint32_t s0 = x & 0xFFFFu, s1 = x >> 16, s2 = y & 0xFFFFu, s3 = y >> 16;
    const uint32_t s = s0 + s1 + s2 + s3;
    // Where the scan meets a full-scale sample does not change the result.
    const bool hit =
        saturate && (s0 == max_value || s1 == max_value || s2 == max_value || s3 == max_value);
    const uint32_t v = sum ? std::min(s, cap) : s / 4;
    dst[c] = static_cast<uint16_t>(hit ? full : v);
  }
}

}  // namespace

void family_a_to_u16(const uint16_t *raw, const family_a_layout &l, uint16_t *__restrict out) {
  const size_t S = static_cast<size_t>(l.row_samples);
  const bool binning = l.bx > 1 || l.by > 1;
  for (int r = 0; r < l.fh; ++r) {
    uint16_t *__restrict dst = out + static_cast<size_t>(r) * l.fw;
    const int rr = l.mirror ? r : l.fh - 1 - r;  // r' of the orientation rule
    if (!binning) {
      const uint16_t *src = raw + static_cast<size_t>(l.fy + rr) * S + l.lead + l.fx;
      if (l.mirror) {
        copy_reversed(src, l.fw, dst);
      } else {
        memcpy(dst, src, 2 * static_cast<size_t>(l.fw));
      }
      continue;
    }
    const size_t row0 = static_cast<size_t>(l.fy + rr) * l.by;
    if (l.bx == 2 && l.by == 2) {
      const uint16_t *a = raw + row0 * S + l.lead + static_cast<size_t>(l.fx) * 2;
      family_a_bin2x2(a, a + S, l.fw, l.saturate, l.sum, l.max_value, dst);
      if (l.mirror) reverse_row(dst, l.fw);
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(l.bx) * static_cast<uint32_t>(l.by);
    const uint32_t cap = std::min<uint32_t>(n * l.max_value, 65535u);  // N
    for (int c = 0; c < l.fw; ++c) {
      const int cc = l.mirror ? l.fw - 1 - c : c;
      const size_t col0 = static_cast<size_t>(l.lead) + static_cast<size_t>(l.fx + cc) * l.bx;
      uint32_t s = 0;
      bool saturated = false;
      for (int i = 0; i < l.by && !saturated; ++i) {
        const uint16_t *src = raw + (row0 + i) * S + col0;
        for (int j = 0; j < l.bx; ++j) {
          if (l.saturate && src[j] == l.max_value) {
            saturated = true;
            break;
          }
          s += src[j];
        }
      }
      if (saturated) {
        dst[c] = static_cast<uint16_t>(l.sum ? cap : l.max_value);
      } else {
        dst[c] = static_cast<uint16_t>(l.sum ? std::min(s, cap) : s / n);
      }
    }
  }
}

namespace {

inline int32_t hdr_value(int32_t p, int32_t q, int32_t gain, int32_t offset) {
  return p <= 3600 ? p : ((q * gain) >> 10) + offset;
}

inline uint16_t clamp16(int64_t v) {
  return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

#if defined(__SSE2__)
// ((x * g) >> 10) + offset for eight 16-bit samples, g below 2^15, as two
// vectors of four 32-bit values.
inline void scale8(__m128i x, __m128i g, __m128i offset, __m128i *lo, __m128i *hi) {
  const __m128i pl = _mm_mullo_epi16(x, g), ph = _mm_mulhi_epu16(x, g);
  *lo = _mm_add_epi32(_mm_srli_epi32(_mm_unpacklo_epi16(pl, ph), 10), offset);
  *hi = _mm_add_epi32(_mm_srli_epi32(_mm_unpackhi_epi16(pl, ph), 10), offset);
}

// Clamps 32-bit values to 0 .. 65535 and packs them to 16 bits.
inline __m128i clamp_pack(__m128i lo, __m128i hi) {
  const __m128i bias = _mm_set1_epi32(32768);
  const __m128i p = _mm_packs_epi32(_mm_sub_epi32(lo, bias), _mm_sub_epi32(hi, bias));
  return _mm_xor_si128(p, _mm_set1_epi16(static_cast<short>(0x8000)));
}

// Values above 65535 become 65535, others keep their low 16 bits.
inline __m128i cap_pack(__m128i lo, __m128i hi) {
  const __m128i top = _mm_set1_epi32(65535);
  lo = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi32(lo, top), top), lo);
  hi = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi32(hi, top), top), hi);
  // Low 16 bits of each, sign-extended so that the signed pack keeps them.
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
  return _mm_packs_epi32(lo, hi);
}
#endif

#if defined(__x86_64__)
// The same steps sixteen samples at a time (AVX2; unpack and pack work per
// 128-bit lane, so their pairing keeps the sample order).
__attribute__((target("avx2"))) inline void scale16(__m256i x, __m256i g, __m256i offset,
                                                    __m256i *lo, __m256i *hi) {
  const __m256i pl = _mm256_mullo_epi16(x, g), ph = _mm256_mulhi_epu16(x, g);
  *lo = _mm256_add_epi32(_mm256_srli_epi32(_mm256_unpacklo_epi16(pl, ph), 10), offset);
  *hi = _mm256_add_epi32(_mm256_srli_epi32(_mm256_unpackhi_epi16(pl, ph), 10), offset);
}

__attribute__((target("avx2"))) int low_gain_avx2(const uint16_t *__restrict p, int n, int32_t gain,
                                                  int32_t offset, uint16_t *__restrict dst) {
  const __m256i g = _mm256_set1_epi16(static_cast<short>(gain)), o = _mm256_set1_epi32(offset);
  const __m256i bias = _mm256_set1_epi32(32768);
  const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
  int c = 0;
  for (; c + 16 <= n; c += 16) {
    __m256i lo, hi;
    scale16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + c)), g, o, &lo, &hi);
    const __m256i v = _mm256_packs_epi32(_mm256_sub_epi32(lo, bias), _mm256_sub_epi32(hi, bias));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + c), _mm256_xor_si256(v, flip));
  }
  return c;
}

__attribute__((target("avx2"))) int combined_avx2(const uint16_t *__restrict p,
                                                  const uint16_t *__restrict q, int n, int32_t gain,
                                                  int32_t offset, uint16_t *__restrict dst) {
  const __m256i g = _mm256_set1_epi16(static_cast<short>(gain)), o = _mm256_set1_epi32(offset);
  const __m256i top = _mm256_set1_epi32(65535);
  const __m256i limit = _mm256_set1_epi16(3600);
  int c = 0;
  for (; c + 16 <= n; c += 16) {
    const __m256i pv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + c));
    __m256i lo, hi;
    scale16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + c)), g, o, &lo, &hi);
    lo = _mm256_or_si256(_mm256_and_si256(_mm256_cmpgt_epi32(lo, top), top), lo);
    hi = _mm256_or_si256(_mm256_and_si256(_mm256_cmpgt_epi32(hi, top), top), hi);
    lo = _mm256_srai_epi32(_mm256_slli_epi32(lo, 16), 16);
    hi = _mm256_srai_epi32(_mm256_slli_epi32(hi, 16), 16);
    const __m256i scaled = _mm256_packs_epi32(lo, hi);
    // p <= 3600 exactly where min(p, 3600) == p (unsigned).
    const __m256i keep = _mm256_cmpeq_epi16(_mm256_min_epu16(pv, limit), pv);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + c), _mm256_blendv_epi8(scaled, pv, keep));
  }
  return c;
}
#endif

// Low-gain row: ((p x gain) >> 10) + offset, limited to 0 .. 65535.
void low_gain_row(const uint16_t *__restrict p, int n, int32_t gain, int32_t offset,
                  uint16_t *__restrict dst) {
  int c = 0;
#if defined(__x86_64__)
  if (gain >= 0 && gain < 32768 && have_avx2()) c = low_gain_avx2(p, n, gain, offset, dst);
#endif
#if defined(__SSE2__)
  if (gain >= 0 && gain < 32768) {
    const __m128i g = _mm_set1_epi16(static_cast<short>(gain)), o = _mm_set1_epi32(offset);
    for (; c + 8 <= n; c += 8) {
      __m128i lo, hi;
      scale8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + c)), g, o, &lo, &hi);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + c), clamp_pack(lo, hi));
    }
  }
#endif
  for (; c < n; ++c) dst[c] = clamp16(((static_cast<int64_t>(p[c]) * gain) >> 10) + offset);
}

inline int32_t hdr_value(int32_t p, int32_t q, int32_t gain, int32_t offset);

// Combined row: the high-gain sample up to 3600, else the scaled low-gain
// one; limited above only.
void combined_row(const uint16_t *__restrict p, const uint16_t *__restrict q, int n, int32_t gain,
                  int32_t offset, uint16_t *__restrict dst) {
  int c = 0;
#if defined(__x86_64__)
  if (gain >= 0 && gain < 32768 && have_avx2()) c = combined_avx2(p, q, n, gain, offset, dst);
#endif
#if defined(__SSE2__)
  if (gain >= 0 && gain < 32768) {
    const __m128i g = _mm_set1_epi16(static_cast<short>(gain)), o = _mm_set1_epi32(offset);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i limit = _mm_xor_si128(_mm_set1_epi16(3600), flip);
    for (; c + 8 <= n; c += 8) {
      const __m128i pv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + c));
      __m128i lo, hi;
      scale8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + c)), g, o, &lo, &hi);
      const __m128i scaled = cap_pack(lo, hi);
      // Unsigned p > 3600 through the signed compare of flipped values.
      const __m128i above = _mm_cmpgt_epi16(_mm_xor_si128(pv, flip), limit);
      const __m128i v = _mm_or_si128(_mm_and_si128(above, scaled), _mm_andnot_si128(above, pv));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + c), v);
    }
  }
#endif
  for (; c < n; ++c) {
    const int32_t v = hdr_value(p[c], q[c], gain, offset);
    dst[c] = static_cast<uint16_t>(std::min(v, 65535));
  }
}

}  // namespace

void type22_to_u16(const uint16_t *p, const uint16_t *q, const t22_layout &l,
                   uint16_t *__restrict out) {
  const size_t W = static_cast<size_t>(l.wt);
  const bool binning = l.bx > 1 || l.by > 1;
  for (int r = 0; r < l.fh; ++r) {
    uint16_t *__restrict dst = out + static_cast<size_t>(r) * l.fw;
    if (!binning) {
      const size_t at = static_cast<size_t>(l.ht - 1 - (l.fy + r)) * W + l.fx;
      const uint16_t *sp = p + at;
      switch (l.mode) {
        case t22_mode::plain:
          memcpy(dst, sp, 2 * static_cast<size_t>(l.fw));
          break;
        case t22_mode::low_gain:
          low_gain_row(sp, l.fw, l.gain, l.offset, dst);
          break;
        case t22_mode::combined:
          combined_row(sp, q + at, l.fw, l.gain, l.offset, dst);
          break;
      }
      continue;
    }
    const size_t row0 = static_cast<size_t>(l.ht - (l.fy + r + 1) * l.by);
    for (int c = 0; c < l.fw; ++c) {
      const size_t col0 = static_cast<size_t>(l.fx + c) * l.bx;
      int64_t s = 0;
      uint16_t s16 = 0;
      for (int i = 0; i < l.by; ++i) {
        const size_t at = (row0 + i) * W + col0;
        for (int j = 0; j < l.bx; ++j) {
          const int32_t pv = p[at + j];
          switch (l.mode) {
            case t22_mode::plain:
              s16 = static_cast<uint16_t>(s16 + pv);
              break;
            case t22_mode::low_gain:
              s += pv;
              break;
            case t22_mode::combined:
              s += hdr_value(pv, q[at + j], l.gain, l.offset);
              break;
          }
        }
      }
      switch (l.mode) {
        case t22_mode::plain:
          dst[c] = s16;
          break;
        case t22_mode::low_gain:
          dst[c] = clamp16(((s * l.gain) >> 10) + l.offset);
          break;
        case t22_mode::combined:
          dst[c] = static_cast<uint16_t>(std::min<int64_t>(s, 65535));
          break;
      }
    }
  }
}

void flip_rows(uint16_t *px, size_t width, size_t rows) {
  if (px == nullptr || width == 0) return;
  for (size_t i = 0; i < rows / 2; ++i) {
    uint16_t *__restrict a = px + i * width;
    uint16_t *__restrict b = px + (rows - 1 - i) * width;
    for (size_t k = 0; k < width; ++k) {
      const uint16_t t = a[k];
      a[k] = b[k];
      b[k] = t;
    }
  }
}

void copy_rows_reversed(const uint16_t *src, size_t width, size_t rows, uint16_t *dst) {
  for (size_t i = 0; i < rows; ++i)
    memcpy(dst + i * width, src + (rows - 1 - i) * width, 2 * width);
}

}  // namespace conv
