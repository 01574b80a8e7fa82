// Binning, exposures, readiness, reading the frame and the shutter.
#include "exposure/exposure.h"

#include <algorithm>
#include <cstdint>

#include "api/api.h"
#include "core/core.h"

namespace {

// Shared path of the plain and the trigger start, which differ only in the flag handed on at the
// end. The steps run in a fixed order: checks, window, taking the frame, storing the values,
// start. A refusal at any step before the storing leaves the handle's shutter, time and window as
// they were.
int start_common(camera_handle *h, double exp_time, bool use_shutter, int x, int y, int w, int hgt,
                 bool trigger) {
  if (check_connected(h) != 0) return -1;
  // Only a size of exactly 0 is refused here; a negative one goes on to clamp_window.
  if (w == 0 || hgt == 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  // The clamped window stays in a local until the frame is taken, so a failed take_frame leaves
  // the stored one alone.
  const frame_window win = clamp_window(h, x, y, w, hgt);
  // Nothing of the running exposure's values may change before the start
  // owns the frame: the exposure timer's transfer reads them.
  if (h->transport->take_frame != nullptr && h->transport->take_frame(h, true) != 0) return -1;
  h->use_shutter = use_shutter;
  h->exposure_time = exp_time;
  store_window(h, win);
  return h->transport->start_exposure(h, trigger);
}

// Common to both whole-frame reads; expose_again is true only for zelcam_read_image_exposure. The
// size is in bytes, and a buffer larger than the frame is accepted.
int read_image(camera_handle *h, void *buffer, size_t size, bool expose_again) {
  if (check_connected(h) != 0) return -1;
  if (buffer == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  if (size < frame_bytes(h)) {
    set_error(h, kBufferTooShort);
    return -1;
  }
  return h->transport->read_image(h, buffer, size, expose_again);
}

}  // namespace

// Reads the frame into rows that lie row_bytes apart, so the caller may have padding after each
// row. All layout checks come before the transport writes anything.
extern "C" ZELCAM_API int zelcam_read_image_rows(camera_handle *h, void *buffer, size_t size,
                                                 size_t row_bytes, bool reversed) {
  if (check_connected(h) != 0) return -1;
  // A negative stored size counts as 0; cast straight to size_t it would become a huge number and
  // upset the arithmetic below.
  const size_t width = h->frame_w > 0 ? static_cast<size_t>(h->frame_w) : 0;
  const size_t rows = h->frame_h > 0 ? static_cast<size_t>(h->frame_h) : 0;
  // Each pixel takes 2 bytes, so a width of 100 needs row_bytes of at least 200; 201 is refused as
  // odd, 202 leaves 2 bytes of padding.
  if (buffer == nullptr || row_bytes == 0 || row_bytes < 2 * width || row_bytes % 2 != 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  // The check below divides instead of multiplying, so bytes_for runs only when (rows - 1) *
  // row_bytes + 2 * width fits in size_t. For width 100, 3 rows and 256 bytes per row that sum is
  // 712.
  const image_rows dst{static_cast<uint8_t *>(buffer), size, row_bytes, reversed};
  // Rows past the buffer's end would be written, not just a short tail.
  if (rows > 0 &&
      (rows - 1 > (SIZE_MAX - 2 * width) / row_bytes || size < dst.bytes_for(width, rows))) {
    set_error(h, kBufferTooShort);
    return -1;
  }
  return h->transport->read_image_rows(h, dst, false);
}

extern "C" ZELCAM_API int zelcam_get_frame_size(camera_handle *h, int *width, int *height) {
  if (check_connected(h) != 0) return -1;
  if (width == nullptr || height == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *width = std::max(h->frame_w, 0);
  *height = std::max(h->frame_h, 0);
  return 0;
}

extern "C" ZELCAM_API int zelcam_set_binning(camera_handle *h, int x, int y) {
  if (check_connected(h) != 0) return -1;
  int max_x = 0, max_y = 0;
  if (integer_parameter(h, ZELCAM_INT_MAX_BIN_X, &max_x) != 0 ||
      integer_parameter(h, ZELCAM_INT_MAX_BIN_Y, &max_y) != 0)
    return -1;
  // Out-of-range factors are adjusted, not refused: with a limit of 4, -2 becomes 1, 3 stays and 9
  // becomes 4. Each axis has its own limit.
  x = x <= 0 ? 1 : std::min(x, max_x);
  y = y <= 0 ? 1 : std::min(y, max_y);
  return h->transport->set_binning(h, x, y);
}

extern "C" ZELCAM_API int zelcam_start_exposure(camera_handle *h, double exp_time, bool use_shutter,
                                                int x, int y, int w, int hgt) {
  return start_common(h, exp_time, use_shutter, x, y, w, hgt, false);
}

extern "C" ZELCAM_API int zelcam_start_exposure_trigger(camera_handle *h, double exp_time,
                                                        bool use_shutter, int x, int y, int w,
                                                        int hgt) {
  return start_common(h, exp_time, use_shutter, x, y, w, hgt, true);
}

extern "C" ZELCAM_API int zelcam_abort_exposure(camera_handle *h, bool download) {
  if (check_connected(h) != 0) return -1;
  return h->transport->abort_exposure(h, download);
}

// Once the checks pass, the flag is cleared before the transport is asked; when the camera is not
// connected it is left untouched.
extern "C" ZELCAM_API int zelcam_image_ready(camera_handle *h, bool *ready) {
  if (check_connected(h) != 0) return -1;
  if (ready == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *ready = false;
  return h->transport->image_ready(h, ready);
}

extern "C" ZELCAM_API int zelcam_read_image(camera_handle *h, void *buffer, size_t size) {
  return read_image(h, buffer, size, false);
}

extern "C" ZELCAM_API int zelcam_read_image_exposure(camera_handle *h, void *buffer, size_t size) {
  return read_image(h, buffer, size, true);
}

// The shutter calls have no connected guard.
extern "C" ZELCAM_API int zelcam_open_shutter(camera_handle *h) {
  // With no check_connected in front, the handle and its table must be tested here before the call
  // through them.
  if (h == nullptr || h->transport == nullptr) return -1;
  return h->transport->open_shutter(h);
}

extern "C" ZELCAM_API int zelcam_close_shutter(camera_handle *h) {
  if (h == nullptr || h->transport == nullptr) return -1;
  return h->transport->close_shutter(h);
}
