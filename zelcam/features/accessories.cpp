// Filter wheel, fan, window heating, preflash and guiding.

#include "features/accessories.h"

#include <algorithm>
#include <cmath>

#include "core/core.h"
#include "core/family.h"
#include "features/exchange.h"

namespace features {
namespace {

// Keeps the clear count within the single byte the preflash request has for it.
constexpr unsigned kMaxPreflashClears = 16;

// Callers return this result directly, before any command has gone out to the camera.
int not_implemented(camera_handle *h) {
  set_error(h, kNotImplemented);
  return -1;
}

}  // namespace

// The values fill the struct by position and share one type, so a swapped pair would still
// compile; keep them in the order of the declaration.
accessory_codes accessory_codes_of(const camera_handle *h) {
  const usb_accessories &a = family_of(h).accessories;
  return {code_of(a.set_filter),
          code_of(a.reinit_filter_wheel),
          code_of(a.fan),
          code_of(a.window_heating),
          code_of(a.preflash),
          code_of(a.guide_move),
          code_of(a.guide_in_progress)};
}

// For example, 0.0126 s is 12.6 ms and gives 13, while 0.0004 s is 0.4 ms and gives 0.
uint16_t preflash_time_word(double seconds) {
  const double ms = seconds * 1000.0;
  // Infinity ends here too. NaN fails this comparison and falls through to the next test.
  if (ms > 65535.0) return 0xFFFF;
  // A negative (or NaN) time would wrap to a long flash; it means none.
  if (!(ms > 0.0)) return 0;
  // At most 65535.5 is left here, which truncates to 65535 and still fits the word.
  return static_cast<uint16_t>(static_cast<int>(ms + 0.5));
}

}  // namespace features

using namespace features;

// ---- Entries of the USB transport table ---------------------------------------

int usb_set_filter(camera_handle *h, int position) {
  const uint8_t code = accessory_codes_of(h).set_filter;
  if (code == 0) return not_implemented(h);
  return send_command2(h, code, static_cast<uint8_t>(position));
}

int usb_reinit_filter_wheel(camera_handle *h, int *positions) {
  const uint8_t code = accessory_codes_of(h).reinit_filter_wheel;
  if (code == 0) return not_implemented(h);
  const uint8_t request[1] = {code};
  uint8_t reply[2] = {};
  if (exchange_exact(h, request, reply) != 0) return -1;
  // Stored only after a successful exchange, so a failed one keeps the former count.
  h->camera_info.filter_count = reply[1];
  // A caller that only wants the wheel reinitialized may pass null.
  if (positions != nullptr) *positions = reply[1];
  // The wheel may have been exchanged: its names come from the file again.
  // The list is not fitted to the new count (and the camera defaults of the
  // configuration are not applied again).
  init_and_load_config(&h->config, static_cast<int>(h->camera_info.camera_id));
  return 0;
}

int usb_set_fan(camera_handle *h, uint8_t speed) {
  const uint8_t code = accessory_codes_of(h).fan;
  if (code == 0) return not_implemented(h);
  return send_command2(h, code, speed);
}

int usb_set_window_heating(camera_handle *h, uint8_t level) {
  // Class 3 type 1 takes the command although boolean parameter 8 says no
  // heating: the class decides, not the parameter.
  const uint8_t code = accessory_codes_of(h).window_heating;
  if (code == 0) return not_implemented(h);
  return send_command2(h, code, level);
}

int usb_set_preflash(camera_handle *h, double seconds, unsigned clear_count) {
  const uint8_t code = accessory_codes_of(h).preflash;
  if (code == 0) return not_implemented(h);
  const uint16_t time = preflash_time_word(seconds);
  const auto lo = static_cast<uint8_t>(time & 0xFF), hi = static_cast<uint8_t>(time >> 8);
  // The limit comes before the cast: a count of 256 cast first would become 0, not 16.
  const auto clears = static_cast<uint8_t>(std::min(clear_count, kMaxPreflashClears));
  uint8_t request[4];
  // The family only decides where the clear count goes; the time is low byte first either way. For
  // 0.5 s (500, 0x01F4) and 3 clears the bytes after the code are 03 F4 01 here and F4 01 03
  // below.
  if (family_of(h).preflash_clears_first) {
    request[0] = code, request[1] = clears, request[2] = lo, request[3] = hi;
  } else {
    request[0] = code, request[1] = lo, request[2] = hi, request[3] = clears;
  }
  uint8_t reply[1];
  return exchange_exact(h, request, reply);
}

int usb_move_telescope(camera_handle *h, int16_t ra_duration, int16_t dec_duration) {
  const uint8_t code = accessory_codes_of(h).guide_move;
  if (code == 0) return not_implemented(h);
  // Negative durations travel as two's complement: -500 becomes 0xFE0C and is sent as 0C FE.
  const auto ra = static_cast<uint16_t>(ra_duration), dec = static_cast<uint16_t>(dec_duration);
  const uint8_t words[4] = {static_cast<uint8_t>(ra & 0xFF), static_cast<uint8_t>(ra >> 8),
                            static_cast<uint8_t>(dec & 0xFF), static_cast<uint8_t>(dec >> 8)};
  uint8_t reply[1];
  // The short form leaves out the zero byte after the code. The same flag selects the reply layout
  // in usb_move_in_progress.
  if (family_of(h).short_guide) {
    const uint8_t request[5] = {code, words[0], words[1], words[2], words[3]};
    return exchange_exact(h, request, reply);
  }
  const uint8_t request[6] = {code, 0x00, words[0], words[1], words[2], words[3]};
  return exchange_exact(h, request, reply);
}

int usb_move_in_progress(camera_handle *h, bool *moving) {
  const uint8_t code = accessory_codes_of(h).guide_in_progress;
  if (code == 0) {
    *moving = false;
    return not_implemented(h);
  }
  const uint8_t request[1] = {code};
  if (family_of(h).short_guide) {
    uint8_t reply[2] = {};
    const int rc = exchange_exact(h, request, reply);
    // When the exchange fails, the caller's value stays as it was.
    if (rc == 0) *moving = reply[1] != 0;
    return rc;
  }
  uint8_t reply[6] = {};
  const int rc = exchange_exact(h, request, reply);
  // The long reply holds two little-endian words, and either one being non-zero means moving.
  if (rc == 0) *moving = le16(reply, 2) != 0 || le16(reply, 4) != 0;
  return rc;
}

int filter_positions(camera_handle *h) {
  int n = 0;
  // A failed query and a count of zero or less end in the same error, so a result other than -1 is
  // at least 1.
  if (integer_parameter(h, ZELCAM_INT_FILTER_COUNT, &n) != 0 || n <= 0) {
    set_error(h, kNoFilters);
    return -1;
  }
  return n;
}
