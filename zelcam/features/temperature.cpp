// Temperature regulation: set-point words, the ramp and its 10-second tick.

#include "features/temperature.h"

#include <cmath>
#include <mutex>

#include "core/core.h"
#include "usb/usb.h"

namespace features {
namespace {

// Seconds between ramp ticks; the walk makes six steps a minute.
constexpr int kTickSeconds = 10;
constexpr int kStepsPerMinute = 60 / kTickSeconds;

// EEPROM cell of the set-point limit of types 4 to 6 (little-endian i16).
constexpr uint8_t kLimitAddress = 0x53;

bool has_regulation(const camera_handle *h) {
  return family_of(h).setpoint != usb_setpoint::none;
}

// The handle's ramp_lock guards the ramp fields: the caller's thread and the
// ramp timer's thread both walk them. It is held across the set-point command
// so a tick and a new set-point cannot interleave half-way; the command
// layer's own locks are only ever taken inside it (order: ramp_lock, then
// command_lock).

// Degrees to word, with the clamps shared by every family.
uint16_t clamp_word(double x) {
  if (x > 65535.0) return 65535;
  if (!(x >= 0.0)) return 0;  // also NaN
  return static_cast<uint16_t>(x);
}

// The EEPROM limit, as read_eeprom would give it (0 when the read fails),
// except that a read turned away by a frame transfer reports 1: a set-point
// sent without its limit could cool past what the camera allows.
int read_setpoint_limit(camera_handle *h, int16_t *limit) {
  const uint8_t request[3] = {code_of(usb_op::eeprom), kLimitAddress, 4};
  uint8_t reply[5] = {};
  size_t received = 0;
  const int rc = command_transfer(h, request, reply, &received);
  if (rc == 1) return 1;
  *limit =
      rc == 0 && received == sizeof reply ? static_cast<int16_t>(reply[1] | (reply[2] << 8)) : 0;
  return 0;
}

// The set-point command: 0, -1, or 1 when a frame transfer turned it away.
int setpoint_exchange(camera_handle *h, float t) {
  const setpoint_family f = setpoint_family_of(h);
  if (f == setpoint_family::none) {
    set_error(h, kNotImplemented);
    return -1;
  }
  int16_t limit = 0;
  if (f == setpoint_family::eeprom_limited && read_setpoint_limit(h, &limit) == 1) return 1;
  const uint16_t word = setpoint_word(f, t, limit);
  const uint8_t request[3] = {setpoint_code(f), static_cast<uint8_t>(word & 0xFF),
                              static_cast<uint8_t>(word >> 8)};
  uint8_t reply[1] = {};
  size_t received = 0;
  const int rc = command_transfer(h, request, reply, &received);
  if (rc != 0) return rc;
  return received == sizeof reply ? 0 : -1;
}

// Steps a walk in progress once; the handle's ramp_lock held.
void ramp_step_locked(camera_handle *h) ZELCAM_REQUIRES(h->ramp_lock) {
  if (h->ramp_steps_left <= 0) {
    stop_timer(h->ramp_timer);
    return;
  }
  float next = h->ramp_position - h->ramp_step;
  // Float steps drift by up to a set-point word over a long walk, so the
  // last step sends the target itself.
  if (h->ramp_steps_left == 1) next = h->ramp_target;
  const int rc = setpoint_exchange(h, next);
  // A frame transfer that turned the step away delays it to the next tick
  // instead of ending the walk half-way.
  if (rc == 1) return;
  h->ramp_position = next;
  h->ramp_steps_left -= 1;
  if (h->ramp_steps_left <= 0 || rc != 0) stop_timer(h->ramp_timer);
}

}  // namespace

setpoint_family setpoint_family_of(const camera_handle *h) {
  return family_of(h).setpoint;
}

uint8_t setpoint_code(setpoint_family f) {
  return code_of(f == setpoint_family::standard ? usb_op::setpoint : usb_op::setpoint_class3);
}

uint16_t setpoint_word(setpoint_family f, float t, int16_t eeprom_limit) {
  const double d = t;
  switch (f) {
    case setpoint_family::none:
      return 0;
    case setpoint_family::first_type1:
      return clamp_word(d * 12.09895385 + 1077.248 + 0.5);
    case setpoint_family::first_other:
      return clamp_word(d * 113.7762163 + 9761.707047 + 0.5);
    case setpoint_family::eeprom_limited: {
      int word = clamp_word(d * 455.1048652 + 39046.828188 + 0.5);
      if (eeprom_limit > 0 && word < eeprom_limit) word = eeprom_limit;
      if (eeprom_limit < 0 && word > 65535 + eeprom_limit) word = 65535 + eeprom_limit;
      return static_cast<uint16_t>(word);
    }
    case setpoint_family::standard:
      return clamp_word(d * 455.1048652 + 39046.828188 + 0.5);
  }
  return 0;
}

int send_setpoint(camera_handle *h, float t) {
  const int rc = setpoint_exchange(h, t);
  return rc == 1 ? -1 : rc;
}

ramp_plan plan_ramp(float position, float target, float rate) {
  ramp_plan p;
  const float d = position - target;
  const float q = d / rate;
  const double minutes = std::fabs(std::ceil(q));
  // A walk longer than an int of minutes is no walk anyone waits for; it
  // also keeps the conversion defined for absurd inputs.
  if (!(minutes < 1e8)) return p;
  p.minutes = static_cast<int>(minutes);
  p.steps = kStepsPerMinute * p.minutes;
  if (p.steps > 0) p.step = d / static_cast<float>(p.steps);
  return p;
}

}  // namespace features

using namespace features;

int usb_set_temperature(camera_handle *h, float temperature) {
  if (!has_regulation(h)) {
    set_error(h, kNotImplemented);
    return -1;
  }
  scoped_lock<annotated_mutex> g(h->ramp_lock);
  if (!(h->temperature_ramp > 0.0f)) {
    // A tick that expired before the walk was called off may still be on its
    // way; with no steps left it cannot overwrite this target.
    h->ramp_steps_left = 0;
    return send_setpoint(h, temperature);
  }

  float chip = 0.0f;
  if (usb_read_value(h, ZELCAM_VALUE_CHIP_TEMPERATURE, &chip) != 0) return -1;
  h->ramp_position = chip;
  stop_timer(h->ramp_timer);  // a walk in progress is abandoned

  const ramp_plan plan = plan_ramp(h->ramp_position, temperature, h->temperature_ramp);
  h->ramp_steps_left = plan.steps;
  if (plan.steps == 0) return send_setpoint(h, temperature);

  h->ramp_step = plan.step;
  h->ramp_target = temperature;
  h->ramp_position -= h->ramp_step;
  if (send_setpoint(h, h->ramp_position) < 0) {
    h->ramp_steps_left = 0;  // the walk did not start: nothing for a late tick
    return -1;
  }
  h->ramp_steps_left -= 1;
  return start_timer(h->ramp_timer, kTickSeconds, kTickSeconds);
}

int usb_set_temperature_ramp(camera_handle *h, float degrees_per_minute) {
  if (!has_regulation(h)) {
    set_error(h, kNotImplemented);
    return -1;
  }
  scoped_lock<annotated_mutex> g(h->ramp_lock);
  h->temperature_ramp = degrees_per_minute;
  if (!(degrees_per_minute > 0.0f)) {
    // The walk halts where it is, also against a tick already on its way.
    stop_timer(h->ramp_timer);
    h->ramp_steps_left = 0;
  }
  return 0;
}

// Ramp timer callback (timer thread, handle kept alive by the timer registry).
void ramp_timer_notify_function(camera_handle *h) {
  if (h == nullptr) {
    trace("temp_timer_notify_function(): bad argument!\n");
    return;
  }
  // Skipped, not lost: the step waits for the next tick. The guard is read,
  // not run, so a tick never empties an error text a caller is about to read.
  if (h->frame_read_running.load() || !h->connected.load()) return;
  scoped_lock<annotated_mutex> g(h->ramp_lock);
  if (h->frame_read_running.load()) return;
  ramp_step_locked(h);
}
