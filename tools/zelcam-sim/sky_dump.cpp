// zelsim-sky: prints sensor pixels of the synthetic sky, for tests that check
// frames written by other processes pixel-exact (the runner's frame log gives
// the sky of each frame).
//
//   zelsim-sky SEED EXPOSURE_S TEMPERATURE_C LIGHT(0|1) MAX_VALUE X Y W H
//              [frame=N] [panel=0|1] [chip=WxH] [cheap=0|1]
//
// The optional words are the frame log's fields of the same names (the
// frame count, the flat panel, the chip size its vignetting is centred on,
// the cheap pattern).
//
// Writes W x H 16-bit little-endian values, rows of sensor pixels (X.., Y..)
// in order, to standard output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sky.h"

int main(int argc, char **argv) {
  if (argc < 10) {
    std::fprintf(stderr,
                 "usage: zelsim-sky SEED EXPOSURE_S TEMPERATURE_C LIGHT MAX_VALUE X Y W H "
                 "[frame=N] [panel=0|1] [chip=WxH] [cheap=0|1]\n");
    return 2;
  }
  zelsim::SkyParams p;
  p.seed = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  p.exposure_s = std::strtod(argv[2], nullptr);
  p.temperature_c = std::strtod(argv[3], nullptr);
  p.light = std::atoi(argv[4]) != 0;
  p.max_value = static_cast<uint16_t>(std::strtoul(argv[5], nullptr, 10));
  for (int i = 10; i < argc; ++i) {
    unsigned a = 0, b = 0;
    if (std::sscanf(argv[i], "frame=%u", &a) == 1) {
      p.frame = a;
    } else if (std::sscanf(argv[i], "panel=%u", &a) == 1) {
      p.panel = a != 0;
    } else if (std::sscanf(argv[i], "cheap=%u", &a) == 1) {
      p.cheap = a != 0;
    } else if (std::sscanf(argv[i], "chip=%ux%u", &a, &b) == 2 && a <= 65535 && b <= 65535) {
      p.chip_width = static_cast<uint16_t>(a);
      p.chip_height = static_cast<uint16_t>(b);
    } else {
      std::fprintf(stderr, "zelsim-sky: unknown word \"%s\"\n", argv[i]);
      return 2;
    }
  }
  const int x = std::atoi(argv[6]), y = std::atoi(argv[7]);
  const int w = std::atoi(argv[8]), h = std::atoi(argv[9]);
  if (w <= 0 || h <= 0 || w > 65536 || h > 65536) return 2;
  std::vector<uint8_t> row(static_cast<size_t>(w) * 2);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const uint16_t v = zelsim::sky_pixel(p, x + c, y + r);
      row[2 * static_cast<size_t>(c)] = static_cast<uint8_t>(v & 0xFF);
      row[2 * static_cast<size_t>(c) + 1] = static_cast<uint8_t>(v >> 8);
    }
    if (std::fwrite(row.data(), 1, row.size(), stdout) != row.size()) return 1;
  }
  return 0;
}
