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

// Display names per family; the first row that applies wins.
struct name_row {
  bool (*applies)(const camera_handle *h);
  const char *names[4];
};

const name_row kNames[] = {
    {[](const camera_handle *h) { return h->camera_class == 2; }, {"Fast Read", "Slow Read"}},
    {[](const camera_handle *h) { return h->camera_class == 3 && h->camera_type == 6; },
     {"Ultra Low Noise", "Low Noise", "Preview"}},
    {[](const camera_handle *h) { return h->camera_class == 3; }, {"Low Noise", "Preview"}},
    {[](const camera_handle *h) {
       return class_4_to_7(h) && h->firmware_minor > 1 && h->firmware_build > 1;
     },
     {"8-bit Slow", "12-bit Slow", "8-bit Fast", "12-bit Fast"}},
    {class_4_to_7, {"8-bit", "12-bit"}},
    {[](const camera_handle *h) { return h->camera_class == 10 && h->config.tarn_both_gains; },
     {"12-bit hi+lo"}},
    {[](const camera_handle *h) { return h->camera_class == 10; },
     {"16-bit HDR", "12-bit hi-gain", "12-bit lo-gain", "\"16-bit\" lo-gain"}},
};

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
  if (h->no_read_modes) return -1;
  for (const name_row &row : kNames) {
    if (!row.applies(h)) continue;
    if (index < 0 || index >= 4 || row.names[index] == nullptr) {
      set_error(h, kInvalidIndex);
      return -1;
    }
    if (h->transport != nullptr && !h->transport->read_mode_available(h, index)) {
      set_error(h, kInvalidIndex);
      return -1;
    }
    bounded_copy(buf, size, row.names[index]);
    return 0;
  }
  return -1;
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
