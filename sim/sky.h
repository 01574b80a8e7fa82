// The deterministic synthetic sky both emulators draw frames from. Every
// pixel is a pure function of its sensor coordinates and the exposure, so a
// test can compute exactly what any converted, binned, cropped and flipped
// output pixel must be.
#pragma once

#include <cstdint>

namespace zelsim {

struct SkyParams {
  uint32_t seed = 1;
  double exposure_s = 1.0;     // light gathered and dark current scale with it
  double temperature_c = 0.0;  // dark current doubles every 6 degrees
  bool light = true;           // false: shutter closed (bias + dark + noise only)
  uint16_t max_value = 65535;  // the sensor's full scale (4095, 16383, ...)
};

// Value of sensor pixel (x, y) in unbinned sensor coordinates, before any
// wire format: bias, a gradient, a few Gaussian stars, dark current and
// seeded noise, clipped to [0, max_value].
uint16_t sky_pixel(const SkyParams &p, int x, int y);

}  // namespace zelsim
