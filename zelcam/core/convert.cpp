// The pixel conversions. Loops are kept simple (unit stride, no aliasing
// through the output) so that GCC vectorizes them at -O3.
#include "core/convert.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/workers.h"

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

// ---- Bands and streams --------------------------------------------------------

// Conversions of up to two bands' worth of bytes (the larger of what they
// read and write) run on the caller's thread: waking other threads would
// cost more than it saves. Larger ones are cut into bands of at least this
// much, a few per thread, so that a thread the system holds up delays the
// frame by a small band only.
constexpr size_t kBandBytes = size_t{1} << 20;
constexpr size_t kBandsPerThread = 4;

// f(first, last) over [0, units) in bands, on the pool when that is worth it.
template <typename F>
void in_bands(size_t units, size_t unit_bytes, F &&f) {
  size_t bands = unit_bytes != 0 ? std::min(units, units * unit_bytes / kBandBytes) : 0;
  if (bands >= 2) {
    const int threads = workers::thread_limit();
    if (threads > 1) {
      bands = std::min(bands, kBandsPerThread * static_cast<size_t>(threads));
      auto band = [&](int b) {
        const size_t i = static_cast<size_t>(b);
        f(units * i / bands, units * (i + 1) / bands);
      };
      workers::run(static_cast<int>(bands), band);
      return;
    }
  }
  f(size_t{0}, units);
}

// Rows are converted in blocks of kBlock pixels: seg(row, column, count)
// converts part of a row; it is inlined, so the blocks compile to
// fixed-length vector code. A band is worked on from its first block to its
// last, one stream of reads (the README's speed section says why).
constexpr size_t kBlock = 64;

// Which way the source rows lie: `up` when output row r + 1 reads raw rows
// below (at lower addresses than) those of row r, as in a frame turned
// upside down. The rows are then worked on from the last to the first, so
// that the reads still go up through memory, which the processor's
// prefetching follows far better than rows read downwards (the writes may
// go either way).
enum class rows_from { down, up };

template <typename Seg>
[[gnu::always_inline]] inline void in_blocks(size_t rows, size_t w, Seg &&seg,
                                             rows_from order = rows_from::down) {
  for (size_t k = 0; k < rows; ++k) {
    const size_t r = order == rows_from::up ? rows - 1 - k : k;
    size_t c = 0;
    for (; c + kBlock <= w; c += kBlock) seg(r, c, kBlock);
    if (c < w) seg(r, c, w - c);
  }
}

// The same over n samples in a line, seg(first, count).
template <typename Seg>
[[gnu::always_inline]] inline void in_blocks(size_t n, Seg &&seg) {
  size_t j = 0;
  for (; j + kBlock <= n; j += kBlock) seg(j, kBlock);
  if (j < n) seg(j, n - j);
}

// Line conversions are banded by chunks of this many samples.
constexpr size_t kChunk = 4096;

template <typename F>
void line_in_bands(size_t n, size_t sample_bytes, F &&f) {
  in_bands((n + kChunk - 1) / kChunk, kChunk * sample_bytes, [&](size_t first, size_t last) {
    const size_t end = std::min(n, last * kChunk);
    f(first * kChunk, end - first * kChunk);
  });
}

// Rows of w samples copied from row_at(r) to dst + r * w, in blocks.
template <typename RowAt>
void copy_rows(uint16_t *dst, size_t w, size_t rows, RowAt &&row_at,
               rows_from order = rows_from::down) {
  if (order == rows_from::up) {
    // Whole rows from the last: memcpy's own large-copy path, reading up.
    for (size_t k = rows; k-- > 0;) memcpy(dst + k * w, row_at(k), 2 * w);
    return;
  }
  in_blocks(
      rows, w,
      [&](size_t r, size_t c, size_t n)
          __attribute__((always_inline)) { memcpy(dst + r * w + c, row_at(r) + c, 2 * n); },
      order);
}

// Outputs of at least this many bytes are written with stores that bypass
// the cache, where the kernel has them: such a frame does not stay in the
// cache anyway, and ordinary stores read each line of the output first,
// which costs half as much memory traffic again as the writes themselves.
std::atomic<size_t> stream_bytes{kStreamBytesDefault};

#if defined(__x86_64__)
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// 32 bytes to an aligned address, through the cache or past it.
template <bool Stream>
__attribute__((target("avx2"), always_inline)) inline void store_aligned(uint16_t *p, __m256i v) {
  if constexpr (Stream)
    _mm256_stream_si256(reinterpret_cast<__m256i *>(p), v);
  else
    _mm256_store_si256(reinterpret_cast<__m256i *>(p), v);
}

// Output samples [lo, n) of a row at dst are whole aligned 32-byte blocks
// from lo up to lo + 16 k; the few before and after go one by one.
inline size_t first_aligned(const uint16_t *dst, size_t n) {
  const size_t lo = ((32 - (reinterpret_cast<uintptr_t>(dst) & 31)) & 31) / 2;
  return std::min(lo, n);
}
#endif

// Whether a conversion writing `bytes` streams its stores.
bool streamed(size_t bytes) {
#if defined(__x86_64__)
  return bytes >= stream_bytes.load(std::memory_order_relaxed) && have_avx2();
#else
  (void)bytes;
  return false;
#endif
}

// Streamed stores are seen by other threads only after a fence: before a
// band is reported done.
void fence_streamed(bool stream) {
#if defined(__x86_64__)
  if (stream) _mm_sfence();
#else
  (void)stream;
#endif
}

// ---- Samples --------------------------------------------------------------------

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
[[gnu::always_inline]] inline void pair_means(const uint8_t *__restrict src, size_t n,
                                              uint16_t *__restrict dst) {
  for (size_t j = 0; j < n; ++j) {
    const uint32_t y = load_be_pair(src + 4 * j);
    dst[j] = static_cast<uint16_t>(((y & 0xFFFFu) + (y >> 16)) >> 1);
  }
}

#if defined(__x86_64__)
// Eight pixels from 32 bytes as 32-bit lanes: each pair swapped to host
// order, then the floor of its mean.
__attribute__((target("avx2"), always_inline)) inline __m256i pair_means_eight(const uint8_t *p) {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0,
                                        3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  const __m256i x =
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), swap);
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_and_si256(x, low), _mm256_srli_epi32(x, 16)), 1);
}

// pair_means with AVX2 on Runs runs of n pixels at once, src[i] into
// dst[i], sixteen pixels of each in turn. Reading four bytes a pixel, one
// core is bound by how many reads it keeps in flight: on four neighbouring
// streams (rows, or parts of 64 KiB) it keeps more than on one, and the
// pair means went from about 0.85 to 1.2 of memcpy on a Zen 3 server
// (stores past the cache, or asking for the source ahead, gained less and
// not in every run; the README's speed section has the figures).
template <size_t Runs>
__attribute__((target("avx2"))) void pair_means_avx2(const uint8_t *const (&src)[Runs],
                                                     uint16_t *const (&dst)[Runs], size_t n) {
  size_t j = 0;
  for (; j + 16 <= n; j += 16)
    for (size_t i = 0; i < Runs; ++i) {
      const uint8_t *p = src[i] + 4 * j;
      // packus interleaves the halves' lanes; the permute puts them in order.
      _mm256_storeu_si256(
          reinterpret_cast<__m256i *>(dst[i] + j),
          _mm256_permute4x64_epi64(
              _mm256_packus_epi32(pair_means_eight(p), pair_means_eight(p + 32)), 0xD8));
    }
  for (size_t i = 0; i < Runs; ++i) pair_means(src[i] + 4 * j, n - j, dst[i] + j);
}

// The plain line's parts, in pixels.
constexpr size_t kPairPart = 16384;
#endif

[[gnu::always_inline]] inline void swapped(const uint8_t *__restrict src, size_t n,
                                           uint16_t *__restrict dst) {
  for (size_t k = 0; k < n; ++k) dst[k] = load_be16(src + 2 * k);
}

[[gnu::always_inline]] inline void widened(const uint8_t *__restrict src, size_t n,
                                           uint16_t *__restrict dst) {
  for (size_t k = 0; k < n; ++k) dst[k] = src[k];
}

// The rows [first, last) of a class 2 frame, lines of `line` bytes whose
// pixels start at byte `at`.
VECTOR_CLONES void class2_fast_rows(const uint8_t *raw, size_t w, size_t first, size_t last,
                                    uint16_t *out) {
  const size_t line = 2 * w + 8;
  raw += first * line + 8;
  out += first * w;
  in_blocks(
      last - first, w, [&](size_t r, size_t c, size_t n) __attribute__((always_inline)) {
        swapped(raw + r * line + 2 * c, n, out + r * w + c);
      });
}

void class2_slow_rows(const uint8_t *raw, size_t w, size_t first, size_t last, uint16_t *out) {
  const size_t line = 4 * w + 8;
  raw += first * line + 9;
  out += first * w;
#if defined(__x86_64__)
  if (have_avx2()) {
    const size_t rows = last - first;
    size_t r = 0;
    for (; r + 4 <= rows; r += 4) {
      const uint8_t *a = raw + r * line;
      uint16_t *o = out + r * w;
      pair_means_avx2<4>({a, a + line, a + 2 * line, a + 3 * line},
                         {o, o + w, o + 2 * w, o + 3 * w}, w);
    }
    for (; r < rows; ++r) pair_means_avx2<1>({raw + r * line}, {out + r * w}, w);
    return;
  }
#endif
  in_blocks(
      last - first, w, [&](size_t r, size_t c, size_t n) __attribute__((always_inline)) {
        pair_means(raw + r * line + 4 * c, n, out + r * w + c);
      });
}

void pair_means_line(const uint8_t *raw, size_t n, uint16_t *out) {
#if defined(__x86_64__)
  if (have_avx2()) {
    // Four parts of kPairPart pixels at once; the rest as four equal parts
    // and the last few.
    const auto four = [&](size_t k, size_t part) {
      const uint8_t *a = raw + 4 * k;
      uint16_t *o = out + k;
      pair_means_avx2<4>({a, a + 4 * part, a + 8 * part, a + 12 * part},
                         {o, o + part, o + 2 * part, o + 3 * part}, part);
    };
    size_t k = 0;
    for (; k + 4 * kPairPart <= n; k += 4 * kPairPart) four(k, kPairPart);
    const size_t part = (n - k) / 4;
    four(k, part);
    k += 4 * part;
    pair_means_avx2<1>({raw + 4 * k}, {out + k}, n - k);
    return;
  }
#endif
  in_blocks(
      n, [&](size_t k, size_t m)
             __attribute__((always_inline)) { pair_means(raw + 4 * k, m, out + k); });
}

VECTOR_CLONES void swapped_line(const uint8_t *raw, size_t n, uint16_t *out) {
  in_blocks(
      n, [&](size_t k, size_t m)
             __attribute__((always_inline)) { swapped(raw + 2 * k, m, out + k); });
}

VECTOR_CLONES void widened_line(const uint8_t *raw, size_t n, uint16_t *out) {
  in_blocks(
      n, [&](size_t k, size_t m) __attribute__((always_inline)) { widened(raw + k, m, out + k); });
}

}  // namespace

void class2_be_lines_to_u16(const uint8_t *raw, int w, int h, uint16_t *out) {
  if (w <= 0 || h <= 0) return;
  const size_t width = static_cast<size_t>(w);
  in_bands(static_cast<size_t>(h), 2 * width + 8,
           [&](size_t first, size_t last) { class2_fast_rows(raw, width, first, last, out); });
}

void class2_pairs_to_u16(const uint8_t *raw, int w, int h, uint16_t *out) {
  if (w <= 0 || h <= 0) return;
  const size_t width = static_cast<size_t>(w);
  in_bands(static_cast<size_t>(h), 4 * width + 8,
           [&](size_t first, size_t last) { class2_slow_rows(raw, width, first, last, out); });
}

void be_pairs_to_u16(const uint8_t *raw, size_t n, uint16_t *out) {
  line_in_bands(n, 4, [&](size_t k, size_t m) { pair_means_line(raw + 4 * k, m, out + k); });
}

void be_to_u16(const uint8_t *raw, size_t n, uint16_t *out) {
  line_in_bands(n, 2, [&](size_t k, size_t m) { swapped_line(raw + 2 * k, m, out + k); });
}

void u8_to_u16(const uint8_t *raw, size_t n, uint16_t *out) {
  line_in_bands(n, 2, [&](size_t k, size_t m) { widened_line(raw + k, m, out + k); });
}

namespace {

VECTOR_CLONES void crop_rows(const uint8_t *raw, bool eight, size_t width, size_t fx, size_t fy,
                             size_t fw, size_t first, size_t last, uint16_t *out) {
  out += first * fw;
  if (eight) {
    const uint8_t *src = raw + (fy + first) * width + fx;
    in_blocks(
        last - first, fw, [&](size_t r, size_t c, size_t n) __attribute__((always_inline)) {
          widened(src + r * width + c, n, out + r * fw + c);
        });
    return;
  }
  const auto *src = reinterpret_cast<const uint16_t *>(raw) + (fy + first) * width + fx;
  copy_rows(out, fw, last - first, [&](size_t r) { return src + r * width; });
}

}  // namespace

void window_crop(const uint8_t *raw, bool eight, int width, int fx, int fy, int fw, int fh,
                 uint16_t *out) {
  if (fw <= 0 || fh <= 0) return;
  const size_t row_bytes = 2 * static_cast<size_t>(fw);
  in_bands(static_cast<size_t>(fh), row_bytes, [&](size_t first, size_t last) {
    crop_rows(raw, eight, static_cast<size_t>(width), static_cast<size_t>(fx),
              static_cast<size_t>(fy), static_cast<size_t>(fw), first, last, out);
  });
}

namespace {

// One source row added into an output row, bx samples per output pixel.
template <typename Sample>
void add_row(const Sample *__restrict src, int fw, int bx, bool first, uint16_t *__restrict dst) {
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

// 2 x 2 blocks of rows a and b, wrapping modulo 65536. Each pair of samples
// as one load of twice the width: unit stride, so that it vectorizes.
template <typename Sample>
[[gnu::always_inline]] inline void bin2x2_pairs(const Sample *__restrict a,
                                                const Sample *__restrict b, int fw,
                                                uint16_t *__restrict dst) {
  using pair_t = std::conditional_t<sizeof(Sample) == 1, uint16_t, uint32_t>;
  constexpr unsigned kBits = 8 * sizeof(Sample);
  constexpr pair_t kLow = static_cast<pair_t>((pair_t{1} << kBits) - 1);
  for (int c = 0; c < fw; ++c) {
    pair_t x, y;
    memcpy(&x, a + 2 * c, sizeof x);
    memcpy(&y, b + 2 * c, sizeof y);
    const uint32_t sum =
        uint32_t{static_cast<pair_t>(x & kLow)} + uint32_t{static_cast<pair_t>(x >> kBits)} +
        uint32_t{static_cast<pair_t>(y & kLow)} + uint32_t{static_cast<pair_t>(y >> kBits)};
    dst[c] = static_cast<uint16_t>(sum);
  }
}

VECTOR_CLONES void bin_rows(const uint8_t *raw, bool eight, int width, int fx, int fy, int fw,
                            int bx, int by, size_t first, size_t last, uint16_t *__restrict out) {
  if (bx == 2 && by == 2) {
    const size_t w = static_cast<size_t>(width), ow = static_cast<size_t>(fw);
    const size_t at = (static_cast<size_t>(fy) * 2 + first * 2) * w + static_cast<size_t>(fx) * 2;
    uint16_t *dst = out + first * ow;
    if (eight) {
      const uint8_t *src = raw + at;
      in_blocks(
          last - first, ow, [&](size_t r, size_t c, size_t n) __attribute__((always_inline)) {
            const uint8_t *a = src + 2 * r * w + 2 * c;
            bin2x2_pairs(a, a + w, static_cast<int>(n), dst + r * ow + c);
          });
    } else {
      const auto *src = reinterpret_cast<const uint16_t *>(raw) + at;
      in_blocks(
          last - first, ow, [&](size_t r, size_t c, size_t n) __attribute__((always_inline)) {
            const uint16_t *a = src + 2 * r * w + 2 * c;
            bin2x2_pairs(a, a + w, static_cast<int>(n), dst + r * ow + c);
          });
    }
    return;
  }
  for (size_t r = first; r < last; ++r) {
    uint16_t *dst = out + r * static_cast<size_t>(fw);
    for (int i = 0; i < by; ++i) {
      const size_t at =
          (static_cast<size_t>(fy) * by + r * by + i) * width + static_cast<size_t>(fx) * bx;
      if (eight) {
        add_row(raw + at, fw, bx, i == 0, dst);
      } else {
        // Rows of 16-bit samples are 2-byte aligned in every buffer the
        // transfers use (malloc'd, even offsets).
        add_row(reinterpret_cast<const uint16_t *>(raw) + at, fw, bx, i == 0, dst);
      }
    }
  }
}

}  // namespace

void window_bin(const uint8_t *raw, bool eight, int width, int fx, int fy, int fw, int fh, int bx,
                int by, uint16_t *out) {
  if (fw <= 0 || fh <= 0) return;
  const size_t row_bytes =
      static_cast<size_t>(fw) * static_cast<size_t>(bx) * static_cast<size_t>(by) * (eight ? 1 : 2);
  in_bands(static_cast<size_t>(fh), std::max(row_bytes, 2 * static_cast<size_t>(fw)),
           [&](size_t first, size_t last) {
             bin_rows(raw, eight, width, fx, fy, fw, bx, by, first, last, out);
           });
}
namespace {

#if defined(__x86_64__)
// dst[o] = src[n - 1 - o], sixteen samples a step with aligned stores, from
// the end of the output so that the reads go forwards.
template <bool Stream>
__attribute__((target("avx2"))) void copy_reversed_avx2(const uint16_t *__restrict src, size_t n,
                                                        uint16_t *__restrict dst) {
  const __m256i turn = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 14,
                                        15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  const size_t lo = first_aligned(dst, n), hi = lo + (n - lo) / 16 * 16;
  for (size_t o = n; o > hi; --o) dst[o - 1] = src[n - o];
  for (size_t o = hi; o > lo; o -= 16) {
    // Output [o - 16, o) is source [n - o, n - o + 16) turned.
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + n - o));
    v = _mm256_shuffle_epi8(v, turn);           // the words within each half
    v = _mm256_permute2x128_si256(v, v, 0x01);  // then the halves
    store_aligned<Stream>(dst + o - 16, v);
  }
  for (size_t o = lo; o > 0; --o) dst[o - 1] = src[n - o];
}
#endif

#if defined(__x86_64__)
// ((p x gain) >> 10) + offset limited to 0 .. 65535, as low_gain() computes
// it where the product fits 32 bits, with stores that bypass the cache: a
// turned frame's rows go down through the output while its reads go up,
// and ordinary stores, which read each line of the output first, slow such
// a frame down by a third. The caller fences.
__attribute__((target("avx2"))) void low_gain_streamed_avx2(const uint16_t *__restrict p, size_t n,
                                                            int32_t gain, int32_t offset,
                                                            uint16_t *__restrict o) {
  const auto one = [&](size_t c) {
    const int32_t v = ((static_cast<int32_t>(p[c]) * gain) >> 10) + offset;
    o[c] = static_cast<uint16_t>(std::clamp(v, 0, 65535));
  };
  size_t c = 0;
  for (; c < n && (reinterpret_cast<uintptr_t>(o + c) & 31) != 0; ++c) one(c);
  const __m256i g = _mm256_set1_epi32(gain), off = _mm256_set1_epi32(offset);
  for (; c + 16 <= n; c += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + c));
    __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(x));
    __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(x, 1));
    lo = _mm256_add_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(lo, g), 10), off);
    hi = _mm256_add_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(hi, g), 10), off);
    // packus limits each to 0 .. 65535 and interleaves the halves' lanes.
    const __m256i r = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
    _mm256_stream_si256(reinterpret_cast<__m256i *>(o + c), r);
  }
  for (; c < n; ++c) one(c);
}
#endif

// dst[c] = src[n - 1 - c]. GCC does not vectorize the reversed index, so
// SIMD turns the samples where it is there. `stream`: past the cache (AVX2
// only; the caller fences).
void copy_reversed(const uint16_t *__restrict src, int n, uint16_t *__restrict dst, bool stream) {
  int c = 0;
#if defined(__x86_64__)
  if (have_avx2()) {
    if (stream)
      copy_reversed_avx2<true>(src, static_cast<size_t>(n), dst);
    else
      copy_reversed_avx2<false>(src, static_cast<size_t>(n), dst);
    return;
  }
#else
  (void)stream;
#endif
#if defined(__SSE2__)
  for (; c + 8 <= n; c += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + c));
    // Eight samples turned: words within each half, then the halves.
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 8 - c), v);
  }
#endif
  for (; c < n; ++c) dst[n - 1 - c] = src[c];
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
[[gnu::always_inline]] inline void bin2x2_saturating(const uint16_t *__restrict a,
                                                     const uint16_t *__restrict b, int fw,
                                                     bool saturate, bool sum, uint32_t max_value,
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

VECTOR_CLONES void family_a_bin2x2(const uint16_t *__restrict a, const uint16_t *__restrict b,
                                   int fw, bool saturate, bool sum, uint32_t max_value,
                                   uint16_t *__restrict dst) {
  bin2x2_saturating(a, b, fw, saturate, sum, max_value, dst);
}

#if defined(__x86_64__)
// bin2x2_saturating with AVX2, sixteen output pixels a step with aligned
// stores. Saturate: a sample at max16 makes the pixel `full`. The pixel is
// otherwise min(sum >> shift, cap): shift 0 and cap the sum's limit, or
// shift 2 (the mean, never above 65535) and cap 65535.
struct bin2x2_constants {
  __m256i low, cap, max16, full;
  __m128i shift;
};

// Eight pixels from sixteen samples of each row, as 32-bit lanes.
template <bool Saturate>
__attribute__((target("avx2"), always_inline)) inline __m256i bin2x2_eight(
    const uint16_t *a, const uint16_t *b, const bin2x2_constants &k) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a));
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
  const __m256i sum =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_and_si256(x, k.low), _mm256_srli_epi32(x, 16)),
                       _mm256_add_epi32(_mm256_and_si256(y, k.low), _mm256_srli_epi32(y, 16)));
  const __m256i v = _mm256_min_epu32(_mm256_srl_epi32(sum, k.shift), k.cap);
  if constexpr (!Saturate) return v;
  // A lane is zero where none of its four samples is at full scale.
  const __m256i at_max =
      _mm256_or_si256(_mm256_cmpeq_epi16(x, k.max16), _mm256_cmpeq_epi16(y, k.max16));
  return _mm256_blendv_epi8(k.full, v, _mm256_cmpeq_epi32(at_max, _mm256_setzero_si256()));
}

template <bool Stream, bool Saturate>
__attribute__((target("avx2"))) void bin2x2_avx2(const uint16_t *__restrict a,
                                                 const uint16_t *__restrict b, size_t n,
                                                 const family_a_layout &l,
                                                 uint16_t *__restrict dst) {
  const size_t lo = first_aligned(dst, n), hi = lo + (n - lo) / 16 * 16;
  bin2x2_saturating(a, b, static_cast<int>(lo), l.saturate, l.sum, l.max_value, dst);
  const uint32_t cap = l.sum ? std::min<uint32_t>(4 * l.max_value, 65535u) : 65535u;
  bin2x2_constants k;
  k.low = _mm256_set1_epi32(0xFFFF);
  k.cap = _mm256_set1_epi32(static_cast<int>(cap));
  k.max16 = _mm256_set1_epi16(static_cast<short>(l.max_value));
  k.full = _mm256_set1_epi32(static_cast<int>(l.sum ? cap : l.max_value));
  k.shift = _mm_cvtsi32_si128(l.sum ? 0 : 2);
  for (size_t c = lo; c < hi; c += 16) {
    const __m256i first = bin2x2_eight<Saturate>(a + 2 * c, b + 2 * c, k);
    const __m256i second = bin2x2_eight<Saturate>(a + 2 * c + 16, b + 2 * c + 16, k);
    // packus interleaves the halves' lanes; the permute puts them in order.
    store_aligned<Stream>(dst + c,
                          _mm256_permute4x64_epi64(_mm256_packus_epi32(first, second), 0xD8));
  }
  bin2x2_saturating(a + 2 * hi, b + 2 * hi, static_cast<int>(n - hi), l.saturate, l.sum,
                    l.max_value, dst + hi);
}
#endif

// Rows [first, last) of a turned frame binned 2 x 2, from the last row.
VECTOR_CLONES void family_a_bin2x2_turned(const uint16_t *raw, const family_a_layout &l,
                                          size_t first, size_t last, bool stream,
                                          uint16_t *__restrict out) {
  const size_t pitch = static_cast<size_t>(l.row_samples), fw = static_cast<size_t>(l.fw);
#if defined(__x86_64__)
  if (have_avx2()) {
    // A sample is 16 bits: a larger full scale is never met.
    const bool saturate = l.saturate && l.max_value <= 65535u;
    auto kernel = stream ? (saturate ? bin2x2_avx2<true, true> : bin2x2_avx2<true, false>)
                         : (saturate ? bin2x2_avx2<false, true> : bin2x2_avx2<false, false>);
    for (size_t k = last - first; k-- > 0;) {
      const size_t row0 = (l.fy + (l.fh - 1 - (first + k))) * 2;
      const uint16_t *a = raw + row0 * pitch + l.lead + static_cast<size_t>(l.fx) * 2;
      kernel(a, a + pitch, fw, l, out + (first + k) * fw);
    }
    return;
  }
#else
  (void)stream;
#endif
  in_blocks(
      last - first, fw,
      [&](size_t r, size_t c, size_t n) __attribute__((always_inline)) {
        const size_t row0 = (l.fy + (l.fh - 1 - (first + r))) * 2;
        const uint16_t *a = raw + row0 * pitch + l.lead + (static_cast<size_t>(l.fx) + c) * 2;
        bin2x2_saturating(a, a + pitch, static_cast<int>(n), l.saturate, l.sum, l.max_value,
                          out + (first + r) * fw + c);
      },
      rows_from::up);
}

}  // namespace

namespace {

void family_a_rows(const uint16_t *raw, const family_a_layout &l, size_t first, size_t last,
                   bool stream, uint16_t *__restrict out) {
  const size_t pitch = static_cast<size_t>(l.row_samples);
  const bool binning = l.bx > 1 || l.by > 1;
  if (!binning && !l.mirror) {  // the frame turned: output row r is raw row fy + fh - 1 - r
    copy_rows(
        out + first * l.fw, static_cast<size_t>(l.fw), last - first,
        [&](size_t r) { return raw + (l.fy + l.fh - 1 - (first + r)) * pitch + l.lead + l.fx; },
        rows_from::up);
    return;
  }
  if (l.bx == 2 && l.by == 2 && !l.mirror) {
    family_a_bin2x2_turned(raw, l, first, last, stream, out);
    return;
  }
  // A turned frame's rows from the last, so that the reads go up (rows_from).
  for (size_t k = first; k < last; ++k) {
    const size_t r = l.mirror ? k : last - 1 - (k - first);
    uint16_t *__restrict dst = out + r * l.fw;
    // The row of the window that output row r shows: turned frames upside down.
    const size_t raw_row = l.mirror ? r : l.fh - 1 - r;
    if (!binning) {
      const uint16_t *src = raw + (l.fy + raw_row) * pitch + l.lead + l.fx;
      if (l.mirror) {
        copy_reversed(src, l.fw, dst, stream);
      } else {
        memcpy(dst, src, 2 * static_cast<size_t>(l.fw));
      }
      continue;
    }
    const size_t row0 = (l.fy + raw_row) * l.by;
    if (l.bx == 2 && l.by == 2) {
      const uint16_t *a = raw + row0 * pitch + l.lead + static_cast<size_t>(l.fx) * 2;
      family_a_bin2x2(a, a + pitch, l.fw, l.saturate, l.sum, l.max_value, dst);
      if (l.mirror) reverse_row(dst, l.fw);
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(l.bx) * static_cast<uint32_t>(l.by);
    const uint32_t cap = std::min<uint32_t>(n * l.max_value, 65535u);  // the most a sum keeps
    for (int c = 0; c < l.fw; ++c) {
      const int cc = l.mirror ? l.fw - 1 - c : c;
      const size_t col0 = static_cast<size_t>(l.lead) + static_cast<size_t>(l.fx + cc) * l.bx;
      uint32_t s = 0;
      bool saturated = false;
      for (int i = 0; i < l.by && !saturated; ++i) {
        const uint16_t *src = raw + (row0 + i) * pitch + col0;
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

}  // namespace

void family_a_to_u16(const uint16_t *raw, const family_a_layout &l, uint16_t *out) {
  if (l.fw <= 0 || l.fh <= 0) return;
  const size_t read = 2 * static_cast<size_t>(l.fw) * l.bx * l.by;
  const bool stream = streamed(2 * static_cast<size_t>(l.fw) * static_cast<size_t>(l.fh));
  in_bands(static_cast<size_t>(l.fh), read, [&](size_t first, size_t last) {
    family_a_rows(raw, l, first, last, stream, out);
    fence_streamed(stream);
  });
}

namespace {

// ((v x gain) >> 10) + offset with the product taken as a signed 32-bit
// number (wrapping, never overflowing).
inline int32_t scaled(uint32_t v, int32_t gain, int32_t offset) {
  const auto product = static_cast<int32_t>(v * static_cast<uint32_t>(gain));
  return (product >> 10) + offset;
}

inline int32_t hdr_value(int32_t p, int32_t q, int32_t gain, int32_t offset) {
  return p <= 3600 ? p : scaled(static_cast<uint32_t>(q), gain, offset);
}

inline uint16_t clamp16(int64_t v) {
  return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

// The high-gain sample up to 3600, else the scaled low-gain one; limited
// above only.
[[gnu::always_inline]] inline void combined(const uint16_t *__restrict p,
                                            const uint16_t *__restrict q, size_t n, int32_t gain,
                                            int32_t offset, uint16_t *__restrict dst) {
  for (size_t c = 0; c < n; ++c) {
    const int32_t v = hdr_value(p[c], q[c], gain, offset);
    dst[c] = static_cast<uint16_t>(std::min(v, 65535));
  }
}

#if defined(__x86_64__)
// Eight pixels of combined() as 32-bit lanes from eight samples of each
// gain: the scaled low-gain sample (the product wrapping in 32 bits) where
// the high-gain one is above 3600, limited above, then its low 16 bits, as
// the cast there keeps them.
__attribute__((target("avx2"), always_inline)) inline __m256i combined_eight(__m128i p8, __m128i q8,
                                                                             __m256i gain,
                                                                             __m256i offset) {
  const __m256i p = _mm256_cvtepu16_epi32(p8), q = _mm256_cvtepu16_epi32(q8);
  const __m256i low = _mm256_add_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(q, gain), 10), offset);
  const __m256i v = _mm256_blendv_epi8(p, low, _mm256_cmpgt_epi32(p, _mm256_set1_epi32(3600)));
  return _mm256_and_si256(_mm256_min_epi32(v, _mm256_set1_epi32(65535)), _mm256_set1_epi32(0xFFFF));
}

// combined() with AVX2 on Runs rows at once, sixteen pixels of each in
// turn: it reads two samples a pixel, and like the pair means keeps more
// reads in flight on more streams.
template <size_t Runs>
__attribute__((target("avx2"))) void combined_avx2(const uint16_t *const (&p)[Runs],
                                                   const uint16_t *const (&q)[Runs],
                                                   uint16_t *const (&dst)[Runs], size_t n,
                                                   int32_t gain, int32_t offset) {
  const __m256i g = _mm256_set1_epi32(gain), off = _mm256_set1_epi32(offset);
  size_t c = 0;
  for (; c + 16 <= n; c += 16)
    for (size_t i = 0; i < Runs; ++i) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[i] + c));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q[i] + c));
      const __m256i first =
          combined_eight(_mm256_castsi256_si128(x), _mm256_castsi256_si128(y), g, off);
      const __m256i second =
          combined_eight(_mm256_extracti128_si256(x, 1), _mm256_extracti128_si256(y, 1), g, off);
      // packus interleaves the halves' lanes; the permute puts them in order.
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst[i] + c),
                          _mm256_permute4x64_epi64(_mm256_packus_epi32(first, second), 0xD8));
    }
  for (size_t i = 0; i < Runs; ++i) combined(p[i] + c, q[i] + c, n - c, gain, offset, dst[i] + c);
}
#endif

// ((p x gain) >> 10) + offset, limited to 0 .. 65535: in 32 bits where the
// product fits (gains below 2^15), which vectorizes; else in 64.
inline bool low_gain_fits_32_bits(int32_t gain, int32_t offset) {
  return gain >= 0 && gain < 32768 && offset > -(1 << 30) && offset < (1 << 30);
}

[[gnu::always_inline]] inline void low_gain(const uint16_t *__restrict p, size_t n, int32_t gain,
                                            int32_t offset, uint16_t *__restrict dst) {
  if (low_gain_fits_32_bits(gain, offset)) {
    for (size_t c = 0; c < n; ++c) {
      const int32_t v = ((static_cast<int32_t>(p[c]) * gain) >> 10) + offset;
      dst[c] = static_cast<uint16_t>(std::clamp(v, 0, 65535));
    }
  } else {
    for (size_t c = 0; c < n; ++c)
      dst[c] = clamp16(((static_cast<int64_t>(p[c]) * gain) >> 10) + offset);
  }
}

// Unbinned rows [first, last) of the turned frame.
VECTOR_CLONES void type22_rows(const uint16_t *p, const uint16_t *q, const t22_layout &l,
                               size_t first, size_t last, uint16_t *out) {
  const size_t pitch = static_cast<size_t>(l.wt), fw = static_cast<size_t>(l.fw);
  // Raw row of output row r: ht - 1 - (fy + r).
  const auto at = [&](size_t r) { return (l.ht - 1 - (l.fy + first + r)) * pitch + l.fx; };
  out += first * fw;
  switch (l.mode) {
    case t22_mode::plain:
      copy_rows(
          out, fw, last - first, [&](size_t r) { return p + at(r); }, rows_from::up);
      break;
    case t22_mode::low_gain:
#if defined(__x86_64__)
      if (have_avx2() && low_gain_fits_32_bits(l.gain, l.offset)) {
        for (size_t k = last - first; k-- > 0;)  // from the last row: the reads go up
          low_gain_streamed_avx2(p + at(k), fw, l.gain, l.offset, out + k * fw);
        _mm_sfence();  // the streamed stores are seen before the band is reported done
        break;
      }
#endif
      in_blocks(
          last - first, fw,
          [&](size_t r, size_t c, size_t n) __attribute__((always_inline)) {
            low_gain(p + at(r) + c, n, l.gain, l.offset, out + r * fw + c);
          },
          rows_from::up);
      break;
    case t22_mode::combined:
#if defined(__x86_64__)
      if (have_avx2()) {
        // From the last row, four at a time: the reads go up.
        size_t k = last - first;
        for (; k >= 4; k -= 4) {
          const size_t a = at(k - 1), b = at(k - 2), c = at(k - 3), d = at(k - 4);
          uint16_t *o = out + (k - 4) * fw;
          combined_avx2<4>({p + a, p + b, p + c, p + d}, {q + a, q + b, q + c, q + d},
                           {o + 3 * fw, o + 2 * fw, o + fw, o}, fw, l.gain, l.offset);
        }
        for (; k > 0; --k)
          combined_avx2<1>({p + at(k - 1)}, {q + at(k - 1)}, {out + (k - 1) * fw}, fw, l.gain,
                           l.offset);
        break;
      }
#endif
      in_blocks(
          last - first, fw,
          [&](size_t r, size_t c, size_t n) __attribute__((always_inline)) {
            const size_t a = at(r) + c;
            combined(p + a, q + a, n, l.gain, l.offset, out + r * fw + c);
          },
          rows_from::up);
      break;
  }
}

void type22_binned_rows(const uint16_t *p, const uint16_t *q, const t22_layout &l, size_t first,
                        size_t last, uint16_t *__restrict out) {
  const size_t pitch = static_cast<size_t>(l.wt);
  for (size_t k = first; k < last; ++k) {
    const size_t r = last - 1 - (k - first);  // from the last: the reads go up
    uint16_t *__restrict dst = out + r * l.fw;
    const size_t row0 = static_cast<size_t>(l.ht) - (l.fy + r + 1) * l.by;
    for (int c = 0; c < l.fw; ++c) {
      const size_t col0 = static_cast<size_t>(l.fx + c) * l.bx;
      int64_t s = 0;
      uint16_t s16 = 0;
      for (int i = 0; i < l.by; ++i) {
        const size_t at = (row0 + i) * pitch + col0;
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

}  // namespace

void type22_to_u16(const uint16_t *p, const uint16_t *q, const t22_layout &l, uint16_t *out) {
  if (l.fw <= 0 || l.fh <= 0) return;
  const bool binning = l.bx > 1 || l.by > 1;
  const size_t read =
      2 * static_cast<size_t>(l.fw) * l.bx * l.by * (l.mode == t22_mode::combined ? 2 : 1);
  in_bands(static_cast<size_t>(l.fh), read, [&](size_t first, size_t last) {
    if (binning)
      type22_binned_rows(p, q, l, first, last, out);
    else
      type22_rows(p, q, l, first, last, out);
  });
}

void type22_combine_in_place(uint16_t *out, size_t fw, size_t rows, const uint16_t *q,
                             size_t q_pitch, int32_t gain, int32_t offset) {
  for (size_t r = 0; r < rows; ++r) {
    uint16_t *o = out + r * fw;
    const uint16_t *qq = q + (rows - 1 - r) * q_pitch;
    size_t c = 0;
#if defined(__x86_64__)
    // Each sixteen pixels are read before they are written: in place is safe.
    if (have_avx2()) {
      c = fw & ~size_t{15};
      combined_avx2<1>({o}, {qq}, {o}, c, gain, offset);
    }
#endif
    for (; c < fw; ++c)
      o[c] = static_cast<uint16_t>(std::min(hdr_value(o[c], qq[c], gain, offset), 65535));
  }
}

void set_stream_threshold(size_t bytes) {
  stream_bytes.store(bytes, std::memory_order_relaxed);
}

void flip_rows(uint16_t *px, size_t width, size_t rows) {
  if (px == nullptr || width == 0) return;
  // Bands of row pairs: pair i is row i and row rows - 1 - i.
  in_bands(rows / 2, 4 * width, [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      uint16_t *__restrict a = px + i * width;
      uint16_t *__restrict b = px + (rows - 1 - i) * width;
      for (size_t k = 0; k < width; ++k) {
        const uint16_t t = a[k];
        a[k] = b[k];
        b[k] = t;
      }
    }
  });
}

void copy_rows_reversed(const uint16_t *src, size_t width, size_t rows, uint16_t *dst) {
  if (width == 0) return;
  in_bands(rows, 2 * width, [&](size_t first, size_t last) {
    copy_rows(
        dst + first * width, width, last - first,
        [&](size_t r) { return src + (rows - 1 - first - r) * width; }, rows_from::up);
  });
}

}  // namespace conv
