// The configuration parser takes a whole file of any bytes: lines of any
// length, no terminator, NULs, stray sections, numbers out of range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  camera_config cfg;
  if (!parse_config_text(&cfg, reinterpret_cast<const char *>(data), size)) abort();
  // Every stored name must stay a terminated text of the record's size.
  for (const filter_definition &f : cfg.filter_definitions)
    if (strnlen(f.name, sizeof f.name) == sizeof f.name) abort();
  // Fitting the list to any wheel size keeps the names that fit.
  const int positions = size > 0 ? data[0] % 24 : 0;
  if (check_filters(&cfg, positions) != 0) abort();
  if (cfg.filter_definitions.size() != static_cast<size_t>(positions)) abort();
  return 0;
}
