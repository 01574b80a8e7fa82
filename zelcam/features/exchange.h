// One request and a reply of an exact length, the shape every accessory and
// temperature command of this folder has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/internal.h"

namespace features {

// -1 unless exactly reply.size() bytes arrived (a command refused during a
// frame transfer brings none), otherwise the command transfer's result.
inline int exchange_exact(camera_handle *h, std::span<const uint8_t> request,
                          std::span<uint8_t> reply) {
  size_t received = 0;
  const int rc = command_transfer(h, request, reply, &received);
  if (rc < 0) return rc;
  if (rc != 0 || received != reply.size()) return -1;
  return 0;
}

inline uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace features
