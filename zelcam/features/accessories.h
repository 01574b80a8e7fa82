// Filter wheel, fan, window heating, preflash and guide port of USB cameras:
// which command each camera class uses for each device.
#pragma once

#include <cstdint>

#include "core/handle.h"

namespace features {

// Command codes of a camera's family (core/family.h); 0: it has no such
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

inline constexpr error_text kNoFilters{ZELCAM_ERROR_NOT_IMPLEMENTED,
                                       "Camera does not have filters"};

// Number of filter positions (integer parameter 8), or -1 with "Camera does
// not have filters".
int filter_positions(camera_handle *h);

// Entries of the USB transport table.
int usb_set_filter(camera_handle *h, int position);
int usb_reinit_filter_wheel(camera_handle *h, int *positions);
int usb_set_fan(camera_handle *h, uint8_t speed);
int usb_set_window_heating(camera_handle *h, uint8_t level);
int usb_set_preflash(camera_handle *h, double seconds, unsigned clear_count);
int usb_move_telescope(camera_handle *h, int16_t ra_duration, int16_t dec_duration);
int usb_move_in_progress(camera_handle *h, bool *moving);
