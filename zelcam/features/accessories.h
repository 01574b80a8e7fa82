// Filter wheel, fan, window heating, preflash and guide port of USB cameras:
// which command each camera class uses for each device.
#pragma once

#include <cstdint>

#include "core/handle.h"

namespace features {

// Command codes of a camera's family (usb/family.h); 0: it has no such
// command.
struct accessory_codes {
  uint8_t set_filter;
  uint8_t reinit_filter_wheel;
  uint8_t fan;
  uint8_t window_heating;
  uint8_t preflash;
  uint8_t guide_move;
  uint8_t guide_in_progress;
};

// The codes of the handle's family (all 0 for a camera without one).
accessory_codes accessory_codes_of(const camera_handle *h);

// Preflash time word: milliseconds, rounded, 0xFFFF above 65535 ms.
uint16_t preflash_time_word(double seconds);

}  // namespace features
