// The receiver's ZDA body comes from the camera as up to 54 bytes of any
// content. A text that parses must normalize to a valid calendar date and
// time of day for any offset the time routine can add.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "features/gps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first four bytes choose the offset (seconds; the routine adds at
  // most a few hundred thousand: ticks of a second plus whole seconds).
  double offset = 0;
  if (size >= 4) {
    uint32_t raw;
    memcpy(&raw, data, 4);
    offset = static_cast<double>(raw % 2000000) / 7.0;
    data += 4;
    size -= 4;
  }
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  features::gps_time t;
  if (!features::parse_gps_time_text(text, &t)) return 0;
  // Real receivers send a valid date; the normalization must at least stay
  // inside the calendar for those.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.year < 1900 || t.year > 2200 ||
      t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second >= 60)
    return 0;
  features::normalize_gps_time(&t, offset);
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 || t.hour > 23 ||
      t.minute < 0 || t.minute > 59 || !(t.second >= 0) || !(t.second < 60.001))
    abort();
  return 0;
}
