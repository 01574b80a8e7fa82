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
std::mutex held_lock;
// Camera ids by bus and address, as identified last (guarded by held_lock).
struct identified {
  uint16_t bus_address;
  int camera_id;
};
std::vector<identified> identified_ids;

uint16_t bus_address(libusb_device *dev) {
  return static_cast<uint16_t>(libusb_get_bus_number(dev) << 8 | libusb_get_device_address(dev));
}

// The devices this process has open through usb_open_device, where they sit
// on the bus and what they identified as, so that a listing names them
// instead of claiming them again (a second claim from another descriptor of
// the same process would be refused as busy, and a camera in use must not
// see another exchange).
struct registered_device {
  libusb_device_handle *dh;
  uint8_t bus, address;
  bool identified;
  camera_info info;
};
std::mutex registry_mu;
std::vector<registered_device> registry;  // guarded by registry_mu

void register_open(libusb_device_handle *dh) {
  libusb_device *dev = libusb_get_device(dh);
  std::lock_guard<std::mutex> lock(registry_mu);
  registry.push_back({dh, libusb_get_bus_number(dev), libusb_get_device_address(dev), false, {}});
}

// A device this process holds already is busy without asking the kernel:
// opening cameras side by side, each probe would otherwise claim the others'
// devices and wait for their refusal.
bool held_here(libusb_device *dev) {
  const uint8_t bus = libusb_get_bus_number(dev), address = libusb_get_device_address(dev);
  std::lock_guard<std::mutex> lock(registry_mu);
  return std::any_of(registry.begin(), registry.end(), [&](const registered_device &d) {
    return d.bus == bus && d.address == address;
  });
}

void unregister_open(libusb_device_handle *dh) {
  std::lock_guard<std::mutex> lock(registry_mu);
  std::erase_if(registry, [dh](const registered_device &d) { return d.dh == dh; });
}

void note_identified(libusb_device_handle *dh, const camera_info &info) {
  std::lock_guard<std::mutex> lock(registry_mu);
  for (registered_device &d : registry) {
    if (d.dh != dh) continue;
    d.identified = true;
    d.info = info;
  }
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

namespace {

// claim_attempts: 5 for opening (other failures than busy are often
// transient right after the device appeared), 1 for a listing, which must
// stay quick and reports the failure instead.
int open_device(libusb_device *dev, libusb_device_handle **out, int claim_attempts, bool log) {
  if (out == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  *out = nullptr;
  if (held_here(dev)) return LIBUSB_ERROR_BUSY;
  libusb_device_handle *dh = nullptr;
  int rc = libusb_open(dev, &dh);
  if (rc != 0) {
    if (log) log_error("my_libusb_open(): libusb_open failed: %d, %s\n", rc, libusb_error_name(rc));
    return rc;
  }
  if (libusb_kernel_driver_active(dh, 0) == 1) libusb_detach_kernel_driver(dh, 0);
  // A busy interface belongs to another program: waiting will not help.
  for (int attempt = 0; attempt < claim_attempts; ++attempt) {
    rc = libusb_claim_interface(dh, 0);
    if (rc == 0) {
      open_handles.fetch_add(1);
      register_open(dh);
      *out = dh;
      return 0;
    }
    if (rc == LIBUSB_ERROR_BUSY) break;
    if (claim_attempts > 1) usb_sleep(1);  // the last failure waits too
  }
  libusb_close(dh);
  return rc;
}

}  // namespace

int usb_open_device(libusb_device *dev, libusb_device_handle **out) {
  return open_device(dev, out, 5, true);
}

void usb_close_device(libusb_device_handle *dh) {
  if (dh == nullptr) return;
  unregister_open(dh);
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

int usb_identify(libusb_device_handle *dh, uint16_t product_id, camera_info *out,
                 unsigned timeout_ms) {
  if (out == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  // The record's creation defaults (chip 768 x 512 ...) belong to a new
  // handle; a failed identification yields an all-zero record.
  memset(static_cast<void *>(out), 0, sizeof *out);
  if (dh == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  const int camera_class = determine_camera_class(product_id);
  const int camera_type = determine_camera_type(product_id);
  const usb_family *family = usb_family_of(camera_class, camera_type);
  const bool short_layout = family != nullptr && family->short_identification;
  const size_t length = short_layout ? kShortLayout : kStandardLayout;

  uint8_t request = code_of(usb_op::identify);
  int transferred = 0;
  int rc = libusb_bulk_transfer(dh, 0x01, &request, 1, &transferred, timeout_ms);
  if (rc != 0 || transferred != 1) {
    trace("camera_info_lu(): libusb_bulk_transfer OUT: %d, %s, tr: %d\n", rc, libusb_error_name(rc),
          transferred);
    return rc != 0 ? rc : LIBUSB_ERROR_IO;
  }
  uint8_t reply[kStandardLayout + 1] = {};
  transferred = 0;
  rc =
      libusb_bulk_transfer(dh, 0x81, reply, static_cast<int>(length + 1), &transferred, timeout_ms);
  if (rc != 0 || transferred != static_cast<int>(length + 1)) {
    trace("camera_info_lu(): libusb_bulk_transfer IN: %d, %s, tr: %d\n", rc, libusb_error_name(rc),
          transferred);
    return rc != 0 ? rc : LIBUSB_ERROR_IO;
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
  note_identified(dh, info);
  const uint16_t where = bus_address(libusb_get_device(dh));
  std::lock_guard<std::mutex> held(held_lock);
  auto at = std::find_if(identified_ids.begin(), identified_ids.end(),
                         [where](const identified &e) { return e.bus_address == where; });
  if (at == identified_ids.end())
    identified_ids.push_back({where, static_cast<int>(info.camera_id)});
  else
    at->camera_id = static_cast<int>(info.camera_id);
  return 0;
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

namespace {

// A listing waits this long for a camera's identification: an answering
// camera needs milliseconds, and a listing must not hang on a silent one.
constexpr unsigned kListIdentifyTimeoutMs = 2000;

void fill_identified(zelcam_camera_entry *e, const camera_info &info) {
  e->camera_id = static_cast<int>(info.camera_id);
  e->chip_width = info.chip_width;
  e->chip_height = info.chip_height;
  bounded_copy(e->description, sizeof e->description, info.description);
}

// What this process knows of the device at bus/address: open here, and what
// it identified as (if it has yet).
bool open_here(uint8_t bus, uint8_t address, bool *identified, camera_info *info) {
  std::lock_guard<std::mutex> lock(registry_mu);
  for (const registered_device &d : registry) {
    if (d.bus != bus || d.address != address) continue;
    *identified = d.identified;
    *info = d.info;
    return true;
  }
  return false;
}

zelcam_camera_entry list_one(libusb_device *dev, const libusb_device_descriptor &desc) {
  zelcam_camera_entry e{};
  e.transport = ZELCAM_TRANSPORT_USB;
  e.camera_id = -1;
  e.vendor_id = desc.idVendor;
  e.product_id = desc.idProduct;
  e.camera_type = determine_camera_type(desc.idProduct);
  e.camera_class = determine_camera_class(desc.idProduct);
  const uint8_t bus = libusb_get_bus_number(dev);
  const uint8_t address = libusb_get_device_address(dev);
  e.bus = bus;
  e.address = address;
  if (usb_waits_for_firmware(desc.idVendor, desc.idProduct, desc.iManufacturer)) {
    e.state = ZELCAM_CAMERA_NEEDS_FIRMWARE;
    return e;
  }
  bool identified = false;
  camera_info info{};
  if (open_here(bus, address, &identified, &info)) {
    e.state = ZELCAM_CAMERA_OPEN_HERE;
    if (identified) fill_identified(&e, info);
    return e;
  }
  libusb_device_handle *dh = nullptr;
  int rc = open_device(dev, &dh, 1, false);
  if (rc != 0) {
    e.state = rc == LIBUSB_ERROR_BUSY     ? ZELCAM_CAMERA_IN_USE
              : rc == LIBUSB_ERROR_ACCESS ? ZELCAM_CAMERA_NO_ACCESS
                                          : ZELCAM_CAMERA_FAILED;
    e.error = rc == LIBUSB_ERROR_BUSY     ? ZELCAM_ERROR_IN_USE
              : rc == LIBUSB_ERROR_ACCESS ? ZELCAM_ERROR_NO_ACCESS
                                          : usb_failure_code(rc);
    return e;
  }
  rc = usb_identify(dh, desc.idProduct, &info, kListIdentifyTimeoutMs);
  usb_close_device(dh);
  if (rc != 0) {
    e.state = ZELCAM_CAMERA_FAILED;
    e.error = usb_failure_code(rc);
    return e;
  }
  e.state = ZELCAM_CAMERA_FREE;
  fill_identified(&e, info);
  return e;
}

}  // namespace

int usb_list(unsigned flags, zelcam_camera_entry *entries, size_t capacity, open_failure *why) {
  std::vector<zelcam_camera_entry> found;
  {
    // Probing claims each free camera for a moment: never beside an opening
    // or another listing probing the same devices.
    std::lock_guard<std::mutex> probing(open_lock());
    usb_setup();
    if ((flags & ZELCAM_LIST_UPLOAD_FIRMWARE) != 0) firmware_pass();
    libusb_device **list = nullptr;
    const ssize_t count = usb_device_list(&list);
    if (count < 0) {
      set_open_failure(why, {ZELCAM_ERROR_IO, "Can't get device list"});
      return -1;
    }
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
      if (desc.idVendor != kZelVendorId || determine_camera_type(desc.idProduct) == 0) continue;
      found.push_back(list_one(list[i], desc));
    }
    libusb_free_device_list(list, 1);
  }
  sort_listing(found);
  return copy_listing(found, entries, capacity);
}
