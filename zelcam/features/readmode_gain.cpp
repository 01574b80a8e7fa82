// Read-mode names, selection and command; gain setting and its conversion.
#include "features/readmode_gain.h"

#include <cstring>

#include "core/core.h"
#include "core/family.h"
#include "core/gain_conversion.h"
#include "core/transport.h"
#include "usb/usb.h"

namespace {

bool class_4_to_7(const camera_handle *h) {
  return h->camera_class >= 4 && h->camera_class <= 7;
}

// One read mode: its display name, the bits it digitizes and how quiet it
// is (0 fast, 1 slow / low noise, 2 the quietest of a family that has two),
// so that a program can choose the best full-depth mode from the data.
struct mode {
  const char *name;
  uint8_t bits;
  uint8_t noise_rank;
};

// The modes per family; the first row that applies wins.
struct name_row {
  bool (*applies)(const camera_handle *h);
  mode modes[4];
};

const name_row kNames[] = {
    {[](const camera_handle *h) { return h->camera_class == 2; },
     {{"Fast Read", 16, 0}, {"Slow Read", 16, 1}}},
    {[](const camera_handle *h) { return h->camera_class == 3 && h->camera_type == 6; },
     {{"Ultra Low Noise", 16, 2}, {"Low Noise", 16, 1}, {"Preview", 16, 0}}},
    {[](const camera_handle *h) { return h->camera_class == 3; },
     {{"Low Noise", 16, 1}, {"Preview", 16, 0}}},
    {[](const camera_handle *h) {
       return class_4_to_7(h) && h->firmware_minor > 1 && h->firmware_build > 1;
     },
     {{"8-bit Slow", 8, 1}, {"12-bit Slow", 12, 1}, {"8-bit Fast", 8, 0}, {"12-bit Fast", 12, 0}}},
    {class_4_to_7, {{"8-bit", 8, 0}, {"12-bit", 12, 0}}},
    {[](const camera_handle *h) { return h->camera_class == 10 && h->config.tarn_both_gains; },
     {{"12-bit hi+lo", 12, 1}}},
    // "16-bit" lo-gain is the low-gain channel scaled up: 16 bits wide, not
    // as quiet as the two channels combined.
    {[](const camera_handle *h) { return h->camera_class == 10; },
     {{"16-bit HDR", 16, 1},
      {"12-bit hi-gain", 12, 1},
      {"12-bit lo-gain", 12, 1},
      {"\"16-bit\" lo-gain", 16, 0}}},
};

// The mode `index` of the camera, or null: without read modes, or (with
// "Invalid index") past the family's modes.
const mode *find_mode(camera_handle *h, int index) {
  if (h->no_read_modes) return nullptr;
  // A camera whose read mode cannot be set lists none: the camera-timed
  // types 20 and 21 behind the adapter (no_read_modes is taken only when a
  // USB camera is opened) would otherwise show the names of their class.
  int count = 0;
  if (camera_timed(h) && integer_parameter(h, ZELCAM_INT_READ_MODE_COUNT, &count) == 0 &&
      count == 0)
    return nullptr;
  for (const name_row &row : kNames) {
    if (!row.applies(h)) continue;
    if (index < 0 || index >= 4 || row.modes[index].name == nullptr) {
      set_error(h, kInvalidIndex);
      return nullptr;
    }
    if (h->transport != nullptr && !h->transport->read_mode_available(h, index)) {
      set_error(h, kInvalidIndex);
      return nullptr;
    }
    return &row.modes[index];
  }
  return nullptr;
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
  const mode *m = find_mode(h, index);
  if (m == nullptr) return -1;
  bounded_copy(buf, size, m->name);
  return 0;
}

int read_mode_info(camera_handle *h, int index, int *bits, int *noise_rank) {
  const mode *m = find_mode(h, index);
  if (m == nullptr) return -1;
  *bits = m->bits;
  *noise_rank = m->noise_rank;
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
  if (h->camera_type == 20 && gain > 4030) gain = 4030;
  if (h->camera_type == 21 && gain > 1957) gain = 1957;
  h->gain_setting = gain;
  return send_command3(h, code_of(f.gain), 0x00, static_cast<uint8_t>(gain & 0xFF),
                       static_cast<uint8_t>(gain >> 8));
}

int convert_gain(camera_handle *h, uint16_t gain, double *db, double *factor) {
  if (!second_generation(h) || h->camera_type == 22) {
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
