// Temperature regulation of USB cameras: the set-point word of each camera
// family and the ramp that walks the set-point towards a target.
#pragma once

#include <cstdint>

#include "core/family.h"
#include "core/handle.h"

namespace features {

// How a family turns degrees into its set-point word (a column of the
// family table).
using setpoint_family = usb_setpoint;

setpoint_family setpoint_family_of(const camera_handle *h);
uint8_t setpoint_code(setpoint_family f);

// The word sent for t degrees. eeprom_limit applies to eeprom_limited only
// (> 0: lowest word; < 0: highest word is 65535 + limit; 0: none).
uint16_t setpoint_word(setpoint_family f, float t, int16_t eeprom_limit);

// The set-point command: 0, or -1 (also when no one-byte reply came).
int send_setpoint(camera_handle *h, float t);

// Shape of a walk from `position` to `target` at `rate` degrees per minute:
// whole minutes (ceiling taken before the absolute value, so a cooling walk
// rounds up and a warming walk towards zero), six steps a minute.
struct ramp_plan {
  int minutes = 0;
  int steps = 0;      // 6 x minutes
  float step = 0.0f;  // subtracted from the position at each step
};
ramp_plan plan_ramp(float position, float target, float rate);

}  // namespace features

// Entries of the USB transport table.
int usb_set_temperature(camera_handle *h, float temperature);
int usb_set_temperature_ramp(camera_handle *h, float degrees_per_minute);
// One step of a walk in progress (ramp timer thread).
void ramp_timer_notify_function(camera_handle *h);
