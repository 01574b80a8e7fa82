#include "sky.h"

#include <algorithm>
#include <cmath>

namespace zelsim {
namespace {

uint32_t mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}

struct Star {
  double x, y, peak, sigma;
};

// Stars are scattered tile by tile, a few in every 128 x 128 tile, so any
// chip, small or large, shows a field of them. A star reaches at most 8 sigma
// (under 30 pixels) from its centre, so only the pixel's own tile and its
// neighbours can touch it.
constexpr int kTile = 128;
constexpr int kStarsPerTile = 2;

Star star(uint32_t seed, int tx, int ty, int i) {
  uint32_t a = mix(seed * 977U + static_cast<uint32_t>(tx) * 7919U +
                   static_cast<uint32_t>(ty) * 104729U + static_cast<uint32_t>(i) * 15485863U + 1U);
  uint32_t b = mix(a + 0x9e3779b9U);
  uint32_t c = mix(b + 0x85ebca6bU);
  return Star{static_cast<double>(tx) * kTile + static_cast<double>(a % kTile),
              static_cast<double>(ty) * kTile + static_cast<double>(b % kTile),
              200.0 + static_cast<double>(c % 20000U), 1.2 + static_cast<double>(c % 7U) * 0.4};
}

int floor_div(int v, int d) {
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}

// The panel's light falls off towards the corners, to 75 % there.
double vignetting(const SkyParams &p, int x, int y) {
  if (p.chip_width == 0 || p.chip_height == 0) return 1.0;
  const double cx = (p.chip_width - 1) / 2.0, cy = (p.chip_height - 1) / 2.0;
  const double dx = x - cx, dy = y - cy;
  return 1.0 - 0.25 * (dx * dx + dy * dy) / (cx * cx + cy * cy + 1.0);
}

uint32_t hash(uint32_t seed, int x, int y) {
  return mix(seed ^
             mix(static_cast<uint32_t>(x) * 73856093U ^ static_cast<uint32_t>(y) * 19349663U));
}

}  // namespace

uint16_t sky_pixel(const SkyParams &p, int x, int y) {
  if (p.cheap) return cheap_pixel(x);
  double v = 1000.0;           // bias
  v += 0.002 * x + 0.003 * y;  // gradient
  double dark = 2.0 * std::pow(2.0, (p.temperature_c + 10.0) / 6.0);
  v += dark * p.exposure_s;
  const bool stars = p.light && !p.panel;
  // Frames without stars draw their noise afresh for every frame.
  const uint32_t noise_seed =
      stars || p.frame == 0 ? p.seed : mix(p.seed ^ mix(p.frame * 0x9E3779B9U + 0x632BE5ABU));
  if (p.light && p.panel) {
    const double level = 0.4 * p.max_value * p.exposure_s * vignetting(p, x, y);
    // Shot noise: uniform over +-sqrt(level).
    const uint32_t n = hash(mix(noise_seed + 0x2545F491U), x, y);
    v += level + std::sqrt(level) * (static_cast<double>(n % 2048U) / 1024.0 - 1.0);
  } else if (p.light) {
    v += 30.0 * p.exposure_s;  // sky background
    const int tx0 = floor_div(x, kTile), ty0 = floor_div(y, kTile);
    for (int ty = ty0 - 1; ty <= ty0 + 1; ++ty) {
      for (int tx = tx0 - 1; tx <= tx0 + 1; ++tx) {
        for (int i = 0; i < kStarsPerTile; ++i) {
          Star s = star(p.seed, tx, ty, i);
          double dx = x - s.x, dy = y - s.y;
          if (std::fabs(dx) > 8 * s.sigma || std::fabs(dy) > 8 * s.sigma) continue;
          v += s.peak * std::min(p.exposure_s, 10.0) *
               std::exp(-(dx * dx + dy * dy) / (2 * s.sigma * s.sigma));
        }
      }
    }
  }
  v += static_cast<double>(hash(noise_seed, x, y) % 64U) - 32.0;  // read noise
  v = std::clamp(v, 0.0, static_cast<double>(p.max_value));
  return static_cast<uint16_t>(v);
}

}  // namespace zelsim
