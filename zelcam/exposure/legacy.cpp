// The legacy low-level calls: single sensor commands and a frame read of the
// sensor as it is, for callers that do their own timing. USB cameras only.
#include <algorithm>
#include <cstring>

#include "core/internal.h"
#include "usb/usb_internal.h"
#include "exposure/convert.h"
#include "exposure/exposure.h"
#include "features/readmode_gain.h"

namespace {

// These calls reach the USB command layer directly; a camera behind the
// adapter has no USB device to send them through.
bool usb_camera(camera_handle *h) {
  // A null handle fails without an error text, since there is no handle to store one in.
  if (h == nullptr) return false;
  if (!h->usb_attached) {
    set_error(h, kNotImplemented);
    return false;
  }
  return true;
}

// Runs usb_camera first, so the class is read only from a non-null handle and an adapter camera
// gets that check's error text.
bool class3_only(camera_handle *h) {
  if (!usb_camera(h)) return false;
  if (h->camera_class != 3) {
    set_error(h, "Unknown instruction");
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
  return class3_only(h) ? send_command(h, 5) : -1;
}

ZELCAM_API int zelusb_vshift_to0(camera_handle *h) {
  return class3_only(h) ? send_command(h, 6) : -1;
}

ZELCAM_API int zelusb_vshift(camera_handle *h) {
  return class3_only(h) ? send_command(h, 7) : -1;
}

ZELCAM_API int zelusb_vshift_clear(camera_handle *h, int count) {
  // Only the low 16 bits of the count are sent: 65537 goes out as 1, and -1 as 65535.
  return class3_only(h) ? send_command16(h, 8, static_cast<uint16_t>(count & 0xFFFF)) : -1;
}

ZELCAM_API int zelusb_hshift_clear(camera_handle *h, int count) {
  return class3_only(h) ? send_command16(h, 9, static_cast<uint16_t>(count & 0xFFFF)) : -1;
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
  if (h->camera_class == 2) {
    rc = transfer_class2(h);
  } else if (h->camera_class == 3) {
    rc = transfer_plain(h);
  }
  h->exposure_running = false;
  if (rc != 0) return rc;
  conv::copy_rows_reversed(h->pixels, static_cast<size_t>(win.w), static_cast<size_t>(win.h),
                           buffer);
  return 0;
}

}  // extern "C"
