// The receiver's GGA body: any bytes, empty fields, missing commas, numbers
// of any size. Parsed coordinates must be finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/gps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  features::gps_position pos;
  if (!features::parse_gps_position(text, &pos)) return 0;
  if (!std::isfinite(pos.latitude) || !std::isfinite(pos.longitude) || !std::isfinite(pos.altitude))
    abort();
  return 0;
}
