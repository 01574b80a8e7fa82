// The exposure layer: the exposure engine and frame readout of USB cameras
// (on usb/'s command transfer and bulk read), their entries of the USB
// transport table, and what the legacy calls share with them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/handle.h"
#include "core/transport.h"
#include "usb/usb.h"

// Little-endian request fields.
inline void put16(uint8_t *at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Window alignment: v rounded down / up to a multiple of n (n > 0; down_to
// also for negative v).
inline int64_t down_to(int64_t v, int64_t n) {
  return v - (v % n + n) % n;
}
inline int64_t up_to(int64_t v, int64_t n) {
  return (v + n - 1) / n * n;
}

inline constexpr error_text kBufferTooShort{ZELCAM_ERROR_BUFFER_TOO_SHORT,
                                            "Image buffer too short"};
inline constexpr error_text kFirmwareTooOld{ZELCAM_ERROR_FIRMWARE_TOO_OLD,
                                            "Feature not supported by camera firmware"};
inline constexpr error_text kExposureInProgress{ZELCAM_ERROR_BUSY, "Exposure in progress"};
inline constexpr error_text kNoImage{ZELCAM_ERROR_NO_IMAGE, "No image available"};

// The frame reads' time-outs (frame_wait_ms, set_frame_timeout_ms) are the
// bulk read's, in usb/usb.h.

// Grows `pixels` to at least `bytes`. On failure: "Out of memory", -1, and
// the old buffer and capacity stay as they were (still consistent).
int grow_pixels(camera_handle *h, size_t bytes);

// A frame window in binned pixels.
struct frame_window {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

// The window (x, y, w, h) clamped to the binned chip, worked out in 64 bits
// so that no caller's value can overflow it; negative values pass. (The
// exported start's shared argument handling.)
frame_window clamp_window(const camera_handle *h, int x, int y, int w, int hgt);
// Makes `win` the handle's frame window. Only while the caller owns the
// frame (take_frame): a running transfer sizes its buffers from it.
void store_window(camera_handle *h, const frame_window &win);

// Takes the frame of a USB camera for a caller about to change its window
// or exposure values. Refused ("Exposure in progress", -1) while the
// exposure timer's thread is ending an exposure or moving its frame, and,
// unless `replace` is set, while an exposure runs at all. With `replace` a
// host-timed exposure that has not ended yet is taken over: its timer is
// disarmed and the caller starts the next one in its place. (The take-frame
// entry of the USB table.)
int take_frame(camera_handle *h, bool replace);

// The USB binning set and the apply step run before exposures and legacy
// reads.
int usb_set_binning(camera_handle *h, int x, int y);
int apply_binning(camera_handle *h);

// The frame transfers of families B and C into `pixels`: 0, or the failing
// command's result, a negative libusb code, or -1. They set image_ready.
int transfer_class2(camera_handle *h);
int transfer_plain(camera_handle *h);
int transfer_windowed(camera_handle *h);
// The one a finished exposure uses: class 2, windowed (product id 3072 or
// above), else plain.
int transfer_after_exposure(camera_handle *h);
// Family A: reads into `pixels` and converts into the caller's rows, the
// first rows while later ones are still on the wire.
int transfer_family_a(camera_handle *h, const image_rows &dst, bool expose_again);

// The family A start command (opcode 36): window rules, ticks, command.
int family_a_start(camera_handle *h, bool trigger);
// Begin and end steps of host-timed exposures.
int begin_step(camera_handle *h);
int end_step(camera_handle *h, bool abort);

// Shutter commands as sent by the exposure steps and the shutter calls
// (class 2 has no shutter command and succeeds).
int usb_open_shutter(camera_handle *h);
int usb_close_shutter(camera_handle *h);

// ---- Entries of the USB transport table (see core/transport.h) ----------------

int usb_start_exposure(camera_handle *h, bool trigger);
int usb_abort_exposure(camera_handle *h, bool download);
int usb_image_ready(camera_handle *h, bool *ready);
int usb_read_image(camera_handle *h, void *buffer, size_t size, bool expose_again);
int usb_read_image_rows(camera_handle *h, const image_rows &dst, bool expose_again);
// Ends a host-timed exposure and reads its frame (exposure timer thread).
void exp_timer_notify_function(camera_handle *h);

// Restarts the clear timer after an exposure when ClearTime > 0; 0 otherwise.
int restart_clear_timer(camera_handle *h);
