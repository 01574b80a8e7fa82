// The deterministic synthetic sky both emulators draw frames from. Every
// pixel is a pure function of its sensor coordinates and the frame's
// parameters, so a test can compute exactly what any converted, binned,
// cropped and flipped output pixel must be.
#pragma once

#include <cstdint>

namespace zelsim {

struct SkyParams {
  uint32_t seed = 1;
  double exposure_s = 1.0;     // light gathered and dark current scale with it
  double temperature_c = 0.0;  // dark current doubles every 6 degrees
  bool light = true;           // false: shutter closed (bias + dark + noise only)
  uint16_t max_value = 65535;  // the sensor's full scale (4095, 16383, ...)
  // The camera's count of this frame, from 1. A frame without stars (dark,
  // bias, flat) draws its noise afresh from it, so two darks in a row
  // differ; a light frame's noise is fixed by the seed. 0: as frame 1 of
  // old, the seed's own noise.
  uint32_t frame = 0;
  // An evenly lit flat panel in front of the camera instead of the sky: no
  // stars, a level of 40 % of full scale per second, vignetting towards the
  // corners of the chip (chip_width x chip_height; none when 0) and shot
  // noise.
  bool panel = false;
  uint16_t chip_width = 0, chip_height = 0;
  // Benchmarks: a pattern that costs next to nothing, column x reading
  // cheap_pixel(x) in every row; nothing else of the above applies.
  bool cheap = false;
};

// Value of sensor pixel (x, y) in unbinned sensor coordinates, before any
// wire format: bias, a gradient, a few Gaussian stars (or the panel), dark
// current and seeded noise, clipped to [0, max_value].
uint16_t sky_pixel(const SkyParams &p, int x, int y);

// The cheap pattern's value of column x: (7 x + 1000) mod 4096.
constexpr uint16_t cheap_pixel(int x) {
  return static_cast<uint16_t>((static_cast<unsigned>(x) * 7u + 1000u) & 0x0FFFu);
}

}  // namespace zelsim
