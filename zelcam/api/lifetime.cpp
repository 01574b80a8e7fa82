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
  // There is no handle yet that could hold an error, so a missing callback is only logged.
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

// Passing null for the failure record means the caller learns only that the open failed;
// zelcam_open_usb also gives the reason. The USB table is handed in as an argument because it is
// put together in this layer, above usb/.
extern "C" ZELCAM_API camera_handle *zelcam_initialize_usb(int camera_id) {
  return usb_open_camera(camera_id, &usb_transport, nullptr);
}

extern "C" ZELCAM_API camera_handle *zelcam_initialize_eth(int camera_id) {
  return eth_open_camera(camera_id, nullptr);
}

namespace {

// Turns the result of an open into code and text. The handle alone decides: when it is not null,
// why is ignored and the caller gets ZELCAM_OK and an empty text. The handle is passed through, so
// the entry points can return this call directly.
camera_handle *reported(camera_handle *h, const open_failure &why, zelcam_error *code, char *text,
                        size_t size) {
  if (code != nullptr) *code = h != nullptr ? ZELCAM_OK : why.code;
  bounded_copy(text, size, h != nullptr ? "" : why.text);
  return h;
}

}  // namespace

extern "C" ZELCAM_API camera_handle *zelcam_open_usb(int camera_id, zelcam_error *code, char *text,
                                                     size_t size) {
  open_failure why;
  // why is taken by reference, so reported reads what the open stored in it, although both stand
  // in the same argument list.
  return reported(usb_open_camera(camera_id, &usb_transport, &why), why, code, text, size);
}

extern "C" ZELCAM_API camera_handle *zelcam_open_eth(int camera_id, zelcam_error *code, char *text,
                                                     size_t size) {
  open_failure why;
  return reported(eth_open_camera(camera_id, &why), why, code, text, size);
}

namespace {

// Counterpart of reported for the listing calls. Here the sign decides, so a count of 0 is a
// success with an empty list, and only a negative count brings out the code and text in why.
int listed(int count, const open_failure &why, zelcam_error *code, char *text, size_t size) {
  if (code != nullptr) *code = count >= 0 ? ZELCAM_OK : why.code;
  bounded_copy(text, size, count >= 0 ? "" : why.text);
  return count;
}

}  // namespace

extern "C" ZELCAM_API int zelcam_list_usb(unsigned flags, zelcam_camera_entry *entries,
                                          size_t capacity, zelcam_error *code, char *text,
                                          size_t size) {
  open_failure why;
  return listed(usb_list(flags, entries, capacity, &why), why, code, text, size);
}

extern "C" ZELCAM_API int zelcam_list_eth(zelcam_camera_entry *entries, size_t capacity,
                                          zelcam_error *code, char *text, size_t size) {
  open_failure why;
  return listed(eth_list(entries, capacity, &why), why, code, text, size);
}

extern "C" ZELCAM_API void zelcam_release(camera_handle *h) {
  destroy_handle(h);
}

extern "C" ZELCAM_API void zelcam_get_last_error(camera_handle *h, char *buf, size_t size) {
  if (buf == nullptr) return;
  // Without a handle there is no stored text, so the caller gets the fixed one for an invalid
  // parameter; zelcam_get_last_error_code answers the same case with the matching code.
  if (h == nullptr) {
    bounded_copy(buf, size, kInvalidParameter.text);
    return;
  }
  // Held for the whole copy, so that a failure recorded meanwhile under this lock cannot mix two
  // texts.
  scoped_lock<spin_lock> guard(h->error_lock);
  bounded_copy(buf, size, h->last_error);
}

extern "C" ZELCAM_API zelcam_error zelcam_get_last_error_code(camera_handle *h) {
  if (h == nullptr) return kInvalidParameter.code;
  // Read atomically but without error_lock. If another thread fails between the two calls, this
  // code and the text from zelcam_get_last_error may belong to different failures.
  return static_cast<zelcam_error>(h->last_error_code.load(std::memory_order_relaxed));
}

extern "C" ZELCAM_API int zelcam_check_config(int camera_id, char *path, size_t size,
                                              zelcam_config_callback callback, void *user) {
  return check_config(camera_id, path, size, callback, user);
}
