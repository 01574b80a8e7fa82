// Read-mode names, selection and command; gain setting and its conversion.
#include "features/readmode_gain.h"

#include <cstring>

#include "core/core.h"
#include "core/family.h"
#include "core/gain_conversion.h"
#include "core/transport.h"
#include "usb/usb.h"

namespace {

// The names that apply to the camera as it is: its firmware and whether it
// reads both gains at once choose among the family's lists.
const read_mode_names &names_of(const camera_handle *h) {
  const usb_family &f = family_of(h);
  if (f.mode_names_both_gains[0] != nullptr && h->config.tarn_both_gains)
    return f.mode_names_both_gains;
  if (f.mode_names_later_firmware[0] != nullptr && h->firmware_minor > 1 && h->firmware_build > 1)
    return f.mode_names_later_firmware;
  return f.mode_names;
}

// What each read mode of the families' lists digitizes: its bits and how
// quiet it is (0 fast, 1 slow / low noise, 2 the quietest of a family that
// has two), so that a program can choose the best full-depth mode from the
// data. Keyed by the names of the family rows (a name missing here reads as
// 0 bits, which the client tests catch for every family they open).
struct mode_depth {
  const char *name;
  uint8_t bits;
  uint8_t noise_rank;
};

constexpr mode_depth kDepths[] = {
    {"Fast Read", 16, 0},
    {"Slow Read", 16, 1},
    {"Ultra Low Noise", 16, 2},
    {"Low Noise", 16, 1},
    {"Preview", 16, 0},
    {"8-bit Slow", 8, 1},
    {"12-bit Slow", 12, 1},
    {"8-bit Fast", 8, 0},
    {"12-bit Fast", 12, 0},
    {"8-bit", 8, 0},
    {"12-bit", 12, 0},
    {"12-bit hi+lo", 12, 1},
    {"16-bit HDR", 16, 1},
    {"12-bit hi-gain", 12, 1},
    {"12-bit lo-gain", 12, 1},
    // The low-gain channel scaled up: 16 bits wide, not as quiet as the two
    // channels combined.
    {"\"16-bit\" lo-gain", 16, 0},
};

// The name of mode `index`, or null: without read modes, or (with
// "Invalid index") past the family's modes.
const char *find_mode(camera_handle *h, int index) {
  if (h->no_read_modes) return nullptr;
  // A camera whose read mode cannot be set lists none: the camera-timed
  // types 20 and 21 behind the adapter (no_read_modes is taken only when a
  // USB camera is opened) would otherwise show the names of their class.
  int count = 0;
  if (camera_timed(h) && integer_parameter(h, ZELCAM_INT_READ_MODE_COUNT, &count) == 0 &&
      count == 0)
    return nullptr;
  const read_mode_names &names = names_of(h);
  if (names[0] == nullptr) return nullptr;  // the family lists no modes
  if (index < 0 || index >= 4 || names[static_cast<size_t>(index)] == nullptr) {
    set_error(h, kInvalidIndex);
    return nullptr;
  }
  if (h->transport != nullptr && !h->transport->read_mode_available(h, index)) {
    set_error(h, kInvalidIndex);
    return nullptr;
  }
  return names[static_cast<size_t>(index)];
}

}  // namespace

int send_read_mode(camera_handle *h, int mode) {
  if (h == nullptr) return -1;
  const usb_family &f = family_of(h);
  if (f.read_mode_count == 0) {
    trace("set_readmode: invalid camera class 0x%x\n", static_cast<unsigned>(h->camera_class));
    h->current_read_mode = 0;
    return -1;
  }
  if (mode < 0 || mode >= f.read_mode_count) {
    h->current_read_mode = 0;
    return -1;
  }
  const uint8_t request[] = {code_of(f.read_mode), f.read_mode_args[static_cast<size_t>(mode)]};
  uint8_t status = 0;
  size_t received = 0;
  const int rc = command_transfer(h, request, std::span<uint8_t>(&status, 1), &received);
  return received == 1 ? rc : -1;
}

int read_mode_name(camera_handle *h, int index, char *buf, size_t size) {
  buf[0] = '\0';
  const char *name = find_mode(h, index);
  if (name == nullptr) return -1;
  bounded_copy(buf, size, name);
  return 0;
}

int read_mode_info(camera_handle *h, int index, int *bits, int *noise_rank) {
  const char *name = find_mode(h, index);
  if (name == nullptr) return -1;
  for (const mode_depth &d : kDepths) {
    if (strcmp(d.name, name) != 0) continue;
    *bits = d.bits;
    *noise_rank = d.noise_rank;
    return 0;
  }
  *bits = 0;  // a name the table does not know yet
  *noise_rank = 0;
  return 0;
}

int usb_set_read_mode(camera_handle *h, int mode) {
  h->current_read_mode = mode;
  if (h->no_read_modes) return 0;
  return send_read_mode(h, mode);
}

bool usb_read_mode_available(const camera_handle *, int) {
  return true;
}

int usb_set_gain(camera_handle *h, uint16_t gain) {
  const usb_family &f = family_of(h);
  if (f.gain == usb_op::none) {
    set_error(h, kNotImplemented);
    return -1;
  }
  if (gain > f.gain_limit) gain = f.gain_limit;
  h->gain_setting = gain;
  return send_command3(h, code_of(f.gain), 0x00, static_cast<uint8_t>(gain & 0xFF),
                       static_cast<uint8_t>(gain >> 8));
}

int convert_gain(camera_handle *h, uint16_t gain, double *db, double *factor) {
  if (family_of(h).gain_curve == usb_gain_curve::none) {
    set_error(h, kNotImplemented);
    return -1;
  }
  if (db == nullptr || factor == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  if (gain_to_db_and_factor(h, gain, db, factor) != 0) {
    set_error(h, kNotImplemented);
    return -1;
  }
  return 0;
}
