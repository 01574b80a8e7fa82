// Configuration, discovery, opening and closing, and the last error.
#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"

extern "C" ZELCAM_API void zelcam_configure(const char *path) {
  set_config_path(path);
}

extern "C" ZELCAM_API void zelcam_configure_eth(const char *address, uint16_t port) {
  set_adapter_address(address, port);
}

extern "C" ZELCAM_API void zelcam_enumerate_usb(zelcam_enumerate_callback callback) {
  if (callback == nullptr) {
    log_error("zelcam_enumerate_usb(): No callback function");
    return;
  }
  usb_enumerate(callback);
}

extern "C" ZELCAM_API void zelcam_enumerate_eth(zelcam_enumerate_callback callback) {
  if (callback == nullptr) {
    log_error("zelcam_enumerate_eth(): No callback function");
    return;
  }
  eth_enumerate(callback);
}

extern "C" ZELCAM_API camera_handle *zelcam_initialize_usb(int camera_id) {
  return usb_open_camera(camera_id, &usb_transport);
}

extern "C" ZELCAM_API camera_handle *zelcam_initialize_eth(int camera_id) {
  return eth_open_camera(camera_id);
}

extern "C" ZELCAM_API void zelcam_release(camera_handle *h) {
  destroy_handle(h);
}

extern "C" ZELCAM_API void zelcam_get_last_error(camera_handle *h, char *buf, size_t size) {
  if (buf == nullptr) return;
  bounded_copy(buf, size, h == nullptr ? kInvalidParameter : h->last_error);
}

extern "C" ZELCAM_API int zelcam_check_config(int camera_id, char *path, size_t size,
                                              zelcam_config_callback callback, void *user) {
  return check_config(camera_id, path, size, callback, user);
}
