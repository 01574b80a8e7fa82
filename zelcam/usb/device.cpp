// libusb access: the process-wide context and its exit handler, opening and
// closing camera devices, the identification exchange and the enumeration.
#include <libusb-1.0/libusb.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/core.h"
#include "core/family.h"
#include "usb/usb.h"

libusb_context *g_usb_context = nullptr;

extern "C" int __cxa_atexit(void (*fn)(void *), void *arg, void *dso);
extern "C" void *__dso_handle;

namespace {

bool usb_initialized = false;
bool exit_handler_registered = false;
std::atomic<unsigned> teardowns{0};
// Device handles opened through usb_open_device and not closed yet. Shutting
// libusb down under them would leave them (and a timer thread still using
// one) pointing into a freed context, so the exit handler then leaves the
// context to the end of the process.
std::atomic<int> open_handles{0};
// The devices those handles are on. A device this process holds already is
// busy without asking the kernel: opening cameras side by side, each probe
// would otherwise claim the others' devices and wait for their refusal.
std::mutex held_lock;
std::vector<libusb_device *> held_devices;  // guarded by held_lock
// Camera ids by bus and address, as identified last (guarded by held_lock).
struct identified {
  uint16_t bus_address;
  int camera_id;
};
std::vector<identified> identified_ids;

uint16_t bus_address(libusb_device *dev) {
  return static_cast<uint16_t>(libusb_get_bus_number(dev) << 8 | libusb_get_device_address(dev));
}

void default_sleep(unsigned seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::atomic<usb_sleep_fn> sleep_hook{default_sleep};

void exit_trampoline(void *) {
  usb_exit_handler();
}

}  // namespace

usb_sleep_fn set_usb_sleep(usb_sleep_fn fn) {
  return sleep_hook.exchange(fn != nullptr ? fn : default_sleep);
}

void usb_sleep(unsigned seconds) {
  sleep_hook.load()(seconds);
}

// Registered from inside the library with the library's object handle (as atexit
// in a shared object does): glibc ties such a handler to
// the shared object that registered it, so it runs at dlclose of a plug-in as
// well as at process exit, whichever comes first, and only once. It is safe
// from any thread, a timer thread included, because it never touches handles.
void usb_exit_handler() {
  if (!usb_initialized) return;
  usb_initialized = false;
  teardowns.fetch_add(1);
  trace("usb_exit_handler(): shutting down the USB context (%d device(s) open)\n",
        open_handles.load());
  if (g_usb_context != nullptr && open_handles.load() == 0) {
    libusb_exit(g_usb_context);
    g_usb_context = nullptr;
  }
}

unsigned usb_teardown_count() {
  return teardowns.load();
}

ssize_t usb_device_list(libusb_device ***list) {
  *list = nullptr;
  // Without a context libusb would fall back to its never-initialized
  // default context and crash; a failed set-up simply finds no list.
  if (g_usb_context == nullptr) return LIBUSB_ERROR_NOT_SUPPORTED;
  ssize_t n = libusb_get_device_list(g_usb_context, list);
  if (n < 0 || *list == nullptr) {
    *list = nullptr;
    return n < 0 ? n : static_cast<ssize_t>(LIBUSB_ERROR_OTHER);
  }
  return n;
}

void usb_setup() {
  if (usb_initialized) return;
  usb_initialized = true;
  if (!exit_handler_registered) {
    exit_handler_registered = true;
    // What atexit does inside a shared object, spelled out: ThreadSanitizer's
    // atexit drops the object handle, and the handler then outlives a
    // dlclose of the plug-in and is called into unmapped code at exit.
    __cxa_atexit(exit_trampoline, nullptr, &__dso_handle);
  }
  if (g_usb_context == nullptr) {
    int rc = libusb_init(&g_usb_context);
    if (rc != 0) {
      g_usb_context = nullptr;
      log_error("libusb_init() error: %s", libusb_error_name(rc));
    }
  }
}

int usb_open_device(libusb_device *dev, libusb_device_handle **out) {
  if (out == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  *out = nullptr;
  {
    std::lock_guard<std::mutex> held(held_lock);
    if (std::find(held_devices.begin(), held_devices.end(), dev) != held_devices.end())
      return LIBUSB_ERROR_BUSY;
  }
  libusb_device_handle *dh = nullptr;
  int rc = libusb_open(dev, &dh);
  if (rc != 0) {
    log_error("my_libusb_open(): libusb_open failed: %d, %s\n", rc, libusb_error_name(rc));
    return rc;
  }
  if (libusb_kernel_driver_active(dh, 0) == 1) libusb_detach_kernel_driver(dh, 0);
  // A busy interface belongs to another program: waiting will not help. Other
  // failures are often transient right after the device appeared.
  constexpr int kClaimAttempts = 5;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    rc = libusb_claim_interface(dh, 0);
    if (rc == 0) {
      open_handles.fetch_add(1);
      std::lock_guard<std::mutex> held(held_lock);
      held_devices.push_back(dev);
      *out = dh;
      return 0;
    }
    if (rc == LIBUSB_ERROR_BUSY) break;
    usb_sleep(1);
  }
  libusb_close(dh);
  return rc;
}

void usb_close_device(libusb_device_handle *dh) {
  if (dh == nullptr) return;
  {
    std::lock_guard<std::mutex> held(held_lock);
    auto at = std::find(held_devices.begin(), held_devices.end(), libusb_get_device(dh));
    if (at != held_devices.end()) held_devices.erase(at);
  }
  libusb_release_interface(dh, 0);
  libusb_close(dh);
  open_handles.fetch_sub(1);
}

namespace {

// Little-endian reader over the identification reply; every read is bounds
// checked against the reply actually received.
class le_reader {
 public:
  le_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t u8(size_t at) const { return at < size_ ? data_[at] : 0; }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(u8(at) | (u8(at + 1) << 8)); }
  uint32_t u32(size_t at) const {
    return static_cast<uint32_t>(u16(at)) | (static_cast<uint32_t>(u16(at + 2)) << 16);
  }
  void text(size_t at, char (&dst)[15]) const {
    for (size_t i = 0; i < sizeof dst; ++i) dst[i] = static_cast<char>(u8(at + i));
    dst[sizeof dst - 1] = '\0';
  }

 private:
  const uint8_t *data_;
  size_t size_;
};

constexpr size_t kStandardLayout = 61;
constexpr size_t kShortLayout = 59;

uint8_t short_layout_filter_count(int camera_type, uint16_t flags) {
  if (camera_type == 1) {  // product id 1026
    if (flags & 0x2) return 0;
    return (flags & 0x4) ? 6 : 5;
  }
  if ((flags & 0x3) == 0x3) return static_cast<uint8_t>((flags >> 8) & 0xF);
  if (flags & 0x1) return 5;
  if (flags & 0x2) return 6;
  return 0;
}

}  // namespace

void usb_identify(libusb_device_handle *dh, uint16_t product_id, camera_info *out) {
  if (out == nullptr) return;
  // The record's creation defaults (chip 768 x 512 ...) belong to a new
  // handle; a failed identification yields an all-zero record.
  memset(static_cast<void *>(out), 0, sizeof *out);
  if (dh == nullptr) return;
  const int camera_class = determine_camera_class(product_id);
  const int camera_type = determine_camera_type(product_id);
  const usb_family *family = usb_family_of(camera_class, camera_type);
  const bool short_layout = family != nullptr && family->short_identification;
  const size_t length = short_layout ? kShortLayout : kStandardLayout;

  uint8_t request = code_of(usb_op::identify);
  int transferred = 0;
  int rc = libusb_bulk_transfer(dh, 0x01, &request, 1, &transferred, kBulkTimeoutMs);
  if (rc != 0 || transferred != 1) {
    trace("camera_info_lu(): libusb_bulk_transfer OUT: %d, %s, tr: %d\n", rc, libusb_error_name(rc),
          transferred);
    return;
  }
  uint8_t reply[kStandardLayout + 1] = {};
  transferred = 0;
  rc = libusb_bulk_transfer(dh, 0x81, reply, static_cast<int>(length + 1), &transferred,
                            kBulkTimeoutMs);
  if (rc != 0 || transferred != static_cast<int>(length + 1)) {
    trace("camera_info_lu(): libusb_bulk_transfer IN: %d, %s, tr: %d\n", rc, libusb_error_name(rc),
          transferred);
    return;
  }

  const le_reader r(reply + 1, length);
  camera_info info{};
  info.camera_id = r.u32(0);
  if (short_layout) {
    const uint16_t flags = r.u16(4);
    info.info_flags = flags & 0xFF;
    info.info_extra = static_cast<uint16_t>(flags >> 12);
    info.filter_count = short_layout_filter_count(camera_type, flags);
    info.chip_width = r.u16(6);
    info.chip_height = r.u16(8);
    info.pixel_width = r.u16(10);
    info.pixel_height = r.u16(12);
    r.text(14, info.description);
    r.text(29, info.info_text2);
    r.text(44, info.info_text3);
  } else {
    info.info_flags = r.u8(4);
    info.filter_count = r.u8(5);
    info.info_extra = r.u16(6);
    info.chip_width = r.u16(8);
    info.chip_height = r.u16(10);
    info.pixel_width = r.u16(12);
    info.pixel_height = r.u16(14);
    r.text(16, info.description);
    r.text(31, info.info_text2);
    r.text(46, info.info_text3);
  }
  info.vendor_id = kZelVendorId;
  info.product_id = product_id;
  *out = info;
  const uint16_t where = bus_address(libusb_get_device(dh));
  std::lock_guard<std::mutex> held(held_lock);
  auto at = std::find_if(identified_ids.begin(), identified_ids.end(),
                         [where](const identified &e) { return e.bus_address == where; });
  if (at == identified_ids.end())
    identified_ids.push_back({where, static_cast<int>(info.camera_id)});
  else
    at->camera_id = static_cast<int>(info.camera_id);
}

int usb_identified_id(libusb_device *dev) {
  const uint16_t where = bus_address(dev);
  std::lock_guard<std::mutex> held(held_lock);
  for (const identified &e : identified_ids)
    if (e.bus_address == where) return e.camera_id;
  return -1;
}

void usb_enumerate(void (*callback)(int camera_id)) {
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> probing(open_lock());
    usb_setup();
    firmware_pass();
    libusb_device **list = nullptr;
    ssize_t count = usb_device_list(&list);
    if (count < 0) {
      log_error("zelcam_enumerate_usb(): Can't get device list");
      return;
    }
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
      if (desc.idVendor != kZelVendorId || determine_camera_type(desc.idProduct) == 0) continue;
      libusb_device_handle *dh = nullptr;
      if (usb_open_device(list[i], &dh) != 0) continue;
      camera_info info{};
      usb_identify(dh, desc.idProduct, &info);
      usb_close_device(dh);
      ids.push_back(static_cast<int>(info.camera_id));
    }
    libusb_free_device_list(list, 1);
  }
  // Outside the lock: a callback may open the camera it is told of.
  for (int id : ids) callback(id);
}
