// Capability parameters (answered from the handle) and measured values (read
// through the transport).
#include "api/api.h"
#include "core/core.h"

// Like the integer and string queries below, this adds no check of its own: handle, index and
// output go on unchanged, and the shared function's result is returned.
extern "C" ZELCAM_API int zelcam_get_boolean_parameter(camera_handle *h, int index, bool *value) {
  return boolean_parameter(h, index, value);
}

extern "C" ZELCAM_API int zelcam_get_integer_parameter(camera_handle *h, int index, int *value) {
  return integer_parameter(h, index, value);
}

extern "C" ZELCAM_API int zelcam_get_string_parameter(camera_handle *h, int index, char *buf,
                                                      size_t size) {
  return string_parameter(h, index, buf, size);
}

extern "C" ZELCAM_API int zelcam_get_value(camera_handle *h, int index, float *value) {
  // A null handle still sets the output to 0; on a handle that is not connected the output stays
  // untouched.
  if (h == nullptr) {
    if (value != nullptr) *value = 0.0f;
    return -1;
  }
  if (check_connected(h) != 0) return -1;
  if (value == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  return h->transport->get_value(h, index, value);
}
