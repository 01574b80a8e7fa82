// A loadable library with the conversions and their pool, as a plug-in
// carries them: converts one frame of several bands on `threads` threads and
// returns 0 when it matches the frame converted on one.
#include <vector>

#include "core/convert.h"
#include "core/workers.h"

extern "C" __attribute__((visibility("default"))) int convert_module_frame(int threads) {
  const int w = 2053, h = 1031;
  std::vector<uint16_t> raw(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
  std::vector<uint16_t> one(raw.size()), several(raw.size());
  workers::set_thread_limit(1);
  conv::copy_rows_reversed(raw.data(), w, h, one.data());
  workers::set_thread_limit(threads);
  conv::copy_rows_reversed(raw.data(), w, h, several.data());
  return one == several ? 0 : 1;
}
