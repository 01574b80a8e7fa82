// The legacy low-level calls: single sensor commands and a frame read of the
// sensor as it is, for callers that do their own timing, and the EEPROM
// read. USB cameras only.
#include <algorithm>
#include <cstring>

#include "api/api.h"
#include "core/convert.h"
#include "core/core.h"
#include "core/family.h"
#include "exposure/exposure.h"
#include "features/readmode_gain.h"
#include "usb/usb.h"

namespace {

// These calls reach the camera's command protocol directly; a camera behind
// the adapter has no device to send them through.
bool usb_camera(camera_handle *h) {
  if (h == nullptr) return false;
  if (h->transport == nullptr || !h->transport->device_commands) {
    set_error(h, kNotImplemented);
    return false;
  }
  return true;
}

bool class3_only(camera_handle *h) {
  if (!usb_camera(h)) return false;
  if (!family_of(h).legacy_steps) {
    set_error(h, kUnknownInstruction);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

ZELCAM_API int zelusb_clear(camera_handle *h) {
  if (!usb_camera(h)) return -1;
  return usb_clear_sensor(h);
}

ZELCAM_API int zelusb_hclear(camera_handle *h) {
  return class3_only(h) ? send_command(h, code_of(usb_op::hclear)) : -1;
}

ZELCAM_API int zelusb_vshift_to0(camera_handle *h) {
  return class3_only(h) ? send_command(h, code_of(usb_op::vshift_to0)) : -1;
}

ZELCAM_API int zelusb_vshift(camera_handle *h) {
  return class3_only(h) ? send_command(h, code_of(usb_op::vshift)) : -1;
}

ZELCAM_API int zelusb_vshift_clear(camera_handle *h, int count) {
  return class3_only(h) ? send_command16(h, code_of(usb_op::vshift_clear),
                                         static_cast<uint16_t>(count & 0xFFFF))
                        : -1;
}

ZELCAM_API int zelusb_hshift_clear(camera_handle *h, int count) {
  return class3_only(h) ? send_command16(h, code_of(usb_op::hshift_clear),
                                         static_cast<uint16_t>(count & 0xFFFF))
                        : -1;
}

ZELCAM_API int zelusb_open_shutter(camera_handle *h) {
  return usb_camera(h) ? usb_open_shutter(h) : -1;
}

ZELCAM_API int zelusb_close_shutter(camera_handle *h) {
  return usb_camera(h) ? usb_close_shutter(h) : -1;
}

ZELCAM_API int zelusb_read_frame(camera_handle *h, int x, int y, int w, int hgt, uint16_t *buffer,
                                 size_t size) {
  if (check_connected(h) != 0) return -1;
  if (buffer == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  if (!usb_camera(h)) return -1;
  const frame_window win = clamp_window(h, x, y, w, hgt);
  if (win.w < 0 || win.h < 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  const size_t bytes = 2 * static_cast<size_t>(win.w) * static_cast<size_t>(win.h);
  if (size < bytes) {
    set_error(h, kBufferTooShort);
    return -1;
  }
  // The read reuses the exposure's window and buffer: not while the
  // exposure timer may still read a frame with them.
  if (take_frame(h, false) != 0) return -1;
  h->use_shutter = false;
  store_window(h, win);
  h->exposure_time = -1.0;  // read without exposing
  if (apply_binning(h) != 0) return -1;
  if (!h->no_read_modes && send_read_mode(h, h->current_read_mode) != 0) return -1;
  h->image_ready = false;
  if (grow_pixels(h, bytes) != 0) return -1;

  h->exposure_running = true;  // keeps the clear timer idle meanwhile
  trace("read_frame wo/ timer: xywh: %i %i %i %i\n", win.x, win.y, win.w, win.h);
  int rc = -1;
  switch (family_of(h).transfer) {
    case usb_transfer::class2:
      rc = transfer_class2(h);
      break;
    case usb_transfer::plain:
    case usb_transfer::plain_be:
      rc = transfer_plain(h);
      break;
    default:
      break;  // the second generation has no such read
  }
  h->exposure_running = false;
  if (rc != 0) return rc;
  conv::copy_rows_reversed(h->pixels, static_cast<size_t>(win.w), static_cast<size_t>(win.h),
                           buffer);
  return 0;
}

// Callers pass a connected USB camera and a buffer of at least `length`
// bytes; a failed exchange (or an adapter handle, which has no EEPROM path)
// leaves the buffer zeroed.
ZELCAM_API void read_eeprom(camera_handle *h, uint8_t address, uint8_t length, void *buffer) {
  if (buffer == nullptr) return;
  memset(buffer, 0, length);
  if (h == nullptr) return;
  if (h->transport == nullptr || !h->transport->device_commands) {
    set_error(h, kNotImplemented);
    return;
  }
  const uint8_t request[] = {code_of(usb_op::eeprom), address, length};
  uint8_t reply[1 + 255];
  size_t received = 0;
  const size_t expected = static_cast<size_t>(length) + 1;
  if (command_transfer(h, request, std::span<uint8_t>(reply, expected), &received) == 0 &&
      received == expected) {
    memcpy(buffer, reply + 1, length);
  }
}

}  // extern "C"
