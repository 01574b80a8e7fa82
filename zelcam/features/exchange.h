// Little-endian fields of the replies of this folder (the exchange itself is
// usb/'s exchange_exact).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "usb/usb.h"

namespace features {

inline uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace features
