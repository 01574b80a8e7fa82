// The USB value reader: the command table of the measured values, their
// cache for answers during a frame transfer, and the conversion of the
// camera's words.
#include <cstdint>
#include <ctime>

#include "core/core.h"
#include "core/family.h"
#include "core/gain_conversion.h"
#include "usb/usb.h"

namespace {

// ---- Values ----------------------------------------------------------------------------

// What a value index asks of a USB camera.
enum class value_source {
  invalid,
  word,      // 2-byte request (code, sub-index), reply status + u16
  power,     // 0x11 alone, reply status + two u16
  computed,  // gain of types 20 to 22, no command
};

struct value_command {
  value_source source;
  uint8_t code;
  uint8_t sub_index;
};

// The command table of the measured values: what the family answers for
// each value index.
value_command value_command_for(const camera_handle *h, int index) {
  constexpr value_command kInvalid{value_source::invalid, 0, 0};
  const usb_family &f = family_of(h);
  const usb_values &v = f.values;
  const uint8_t code = code_of(f.value);
  switch (index) {
    case 0:
      return {value_source::word, code, 0};
    case 1:
    case 2:
    case 3:
      if (!v.sensor_temperatures) return kInvalid;
      return {value_source::word, code, 1};
    case 10:
      if (!v.supply_voltage) return kInvalid;
      return {value_source::word, code, 2};
    case 11:
      if (!v.cooler_power) return kInvalid;
      return {value_source::power, code_of(usb_op::cooler_power), 0};
    case 20:
      switch (v.gain) {
        case usb_gain_value::none:
          return kInvalid;
        case usb_gain_value::computed:
          return {value_source::computed, 0, 0};
        case usb_gain_value::word:
          break;
      }
      return {value_source::word, code, 3};
    case 128:
    case 129:
    case 130:
    case 131:
      return {value_source::word, code, static_cast<uint8_t>(index)};
    case 255:
      if (!v.pattern_probe) return kInvalid;
      return {value_source::word, code, 255};
    default:
      return kInvalid;
  }
}

// Cache slot of a value index; indices without a slot share slot 0.
int cache_slot(int index) {
  switch (index) {
    case 0:
      return 0;
    case 1:
    case 2:
    case 3:
      return 1;
    case 10:
      return 2;
    case 11:
      return 3;
    case 20:
      return 4;
    case 128:
    case 129:
    case 130:
    case 131:
      return 5 + (index - 128);
    default:
      trace("index_to_value_index(): Unknown index: %i\n", index);
      return 0;
  }
}

// Only the measurements are kept for answers during a frame transfer; the
// version words, the sub-frame probe and the computed gains are not.
bool cached_after_read(int index) {
  return index == 0 || (index >= 1 && index <= 3) || index == 10 || index == 11 || index == 20;
}

double temperature_from_word(const camera_handle *h, uint16_t w) {
  const usb_values &v = family_of(h).values;
  if (v.signed_temperature_scale > 0.0 && h->signed_temperature)
    return static_cast<int16_t>(w) * v.signed_temperature_scale;
  return v.temperature(w);
}

double voltage_from_word(const camera_handle *h, uint16_t w) {
  return family_of(h).values.voltage(w);
}

double value_from_word(const camera_handle *h, int index, uint16_t w) {
  if (index >= 0 && index <= 3) return temperature_from_word(h, w);
  if (index == 10) return voltage_from_word(h, w);
  if (index == 20) return w / 1000.0;
  if (index == 255) return w == 0x8080 ? 1.0 : 0.0;
  return w;  // version words
}

// Electrons per ADU of the camera-timed cameras, from the gain last sent.
float computed_gain(const camera_handle *h) {
  const usb_family &f = family_of(h);
  const int mode = h->current_read_mode;
  if (mode >= 0 && mode < 4 && f.electrons_per_mode[static_cast<size_t>(mode)] > 0.0f)
    return f.electrons_per_mode[static_cast<size_t>(mode)];
  double factor = 1.0;
  gain_to_db_and_factor(h, static_cast<uint16_t>(h->gain_setting), nullptr, &factor);
  double value = factor > 0.0 ? f.electrons_factor / factor : 0.0;
  if (h->config.binning_sum) value *= static_cast<double>(summing_product(h));
  return static_cast<float>(value);
}

uint16_t word_at(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

int usb_read_value(camera_handle *h, int index, float *out) {
  if (h == nullptr || out == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *out = 0.0f;

  // A frame transfer owns the camera: give the last known value.
  if (h->frame_read_running.load()) {
    *out = h->value_cache[cache_slot(index)];
    trace("get_value(): read_running -> index %d = %f\n", index, static_cast<double>(*out));
    return 0;
  }

  if (index == 0) {
    // Chip temperature at most once per 10 s. A clock set back (negative
    // difference) ends the hold, so the reading cannot freeze until the
    // clock catches up.
    const time_t now = time(nullptr);
    const time_t since = now - h->chip_temperature_time;
    if (since >= 0 && since < 10) {
      *out = h->value_cache[0];
      return 0;
    }
    h->chip_temperature_time = now;
  }

  if (index == 11 && family_of(h).power_timer) {
    *out = h->power_ratio;  // kept by the power timer
    return 0;
  }

  const value_command cmd = value_command_for(h, index);
  if (cmd.source == value_source::invalid) {
    set_error(h, kInvalidIndex);
    return -1;
  }
  if (cmd.source == value_source::computed) {
    *out = computed_gain(h);
    return 0;
  }

  uint8_t request[2] = {cmd.code, cmd.sub_index};
  const size_t request_length = cmd.source == value_source::power ? 1 : 2;
  uint8_t reply[5] = {};
  const size_t reply_length = cmd.source == value_source::power ? 5 : 3;
  size_t received = 0;
  int rc = command_transfer(h, std::span<const uint8_t>(request, request_length),
                            std::span<uint8_t>(reply, reply_length), &received);
  if (rc == 1) {
    *out = h->value_cache[cache_slot(index)];
    trace("get_value(): read_running after command -> index %d = %g\n", index,
          static_cast<double>(*out));
    return 0;
  }
  if (rc != 0 || received != reply_length) return -1;

  float result;
  if (cmd.source == value_source::power) {
    const uint16_t first = word_at(reply + 1), second = word_at(reply + 3);
    result = second == 0 ? -1.0f : static_cast<float>(static_cast<double>(first) / second);
  } else {
    result = static_cast<float>(value_from_word(h, index, word_at(reply + 1)));
  }
  if (cached_after_read(index)) h->value_cache[cache_slot(index)] = result;
  *out = result;
  return 0;
}
