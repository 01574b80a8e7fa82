// The emulated USB bus: presents zelsim::UsbDeviceModel objects to the real
// libusb-1.0 of this process as USB devices, through umockdev (a faked /sys
// and /dev, and an ioctl handler that plays the kernel's usbdevfs).
//
// The process must run under umockdev's preload (umockdev-wrapper); test
// binaries linked with zelcam_usb_test_main re-exec themselves through it.
//
// Every device has the same shape: vendor and product id and the manufacturer
// string index from the model's identity(), one configuration, interface 0
// with the bulk endpoints 0x01 OUT, 0x81 IN and 0x82 IN (max packet 512).
// Standard GET_DESCRIPTOR requests (device, configuration, string) on
// endpoint 0 are answered by the bus; every other control transfer goes to
// the model (control_out for host-to-device requests; device-to-host vendor
// requests stall).
//
// Typical use in a test:
//
//   auto model = std::make_shared<MyModel>();
//   zelsim::ScopedUsbDevice dev(model);        // on the bus until scope exit
//   libusb_init(&ctx);                         // after the devices exist
//   ... libusb_get_device_list / open / claim / bulk transfers ...
//   EXPECT_TRUE(dev.was_opened());
//   libusb_exit(ctx);                          // before the devices go
//
// Order matters. The bus (the testbed) must exist before the process's first
// libusb_init, or libusb's hot-plug monitor never sees its uevents;
// zelcam_usb_test_main creates it before running the tests. Devices attached
// before a libusb context is made are found by its initial scan and listed by
// libusb_get_device_list in the order they were attached (while no device of
// the process has been detached: a freed sysfs slot may be reused). A device
// attached later, or coming back from a re-enumeration, reaches existing
// contexts through hot-plug ("add" uevent) within milliseconds, and libusb
// puts such an arrival at the head of its list (so devices hot-plugged one
// after another are listed newest first).
//
// Threading: every member function may be called from any thread except
// umockdev's worker thread. That single thread runs all models (one call at a
// time, never concurrently with itself); a model must not block in it, and
// must not call attach/detach from its callbacks: it calls
// request_reenumeration / request_removal instead (from any thread), which
// the bus carries out asynchronously on a thread of its own. A model answers
// kPending while busy; the bus asks again about every millisecond without
// blocking the worker. Counters are read without waiting for the worker.
//
// Debugging: ZELSIM_USB_TRACE=1 prints every emulated ioctl to stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "usb_device_model.h"

namespace zelsim {

// How a device behaves on the bus beyond what the model says.
struct UsbDeviceOptions {
  // A kernel driver is bound to interface 0: claims fail with EBUSY
  // (LIBUSB_ERROR_BUSY) until libusb_detach_kernel_driver (or auto-detach)
  // unbinds it; libusb_kernel_driver_active reports 1 meanwhile.
  bool kernel_driver_bound = false;
};

// What happened to one device, for assertions. Counts accumulate over the
// device's whole life, re-enumerations included.
struct UsbDeviceCounters {
  int opens = 0;            // file descriptors opened on the node (libusb_open)
  int claims = 0;           // successful claims of interface 0
  int claim_failures = 0;   // claims answered with an error (busy, injected)
  int releases = 0;         // releases of interface 0 (explicit or on close)
  int driver_detaches = 0;  // kernel driver detached (DISCONNECT, DISCONNECT_CLAIM)
  int control_urbs = 0;     // control URBs submitted (standard and vendor)
  int bulk_out_urbs = 0;    // bulk URBs submitted on endpoint 0x01
  int bulk_in_urbs = 0;     // bulk URBs submitted on 0x81 or 0x82
  int discarded_urbs = 0;   // URBs cancelled by the client (time-outs)
  int reenumerations = 0;   // times the device left and came back
};

class UsbBus {
 public:
  // The process-wide bus. Created on first use (the umockdev testbed with it);
  // lives until the process exits.
  static UsbBus &instance();

  UsbBus(const UsbBus &) = delete;
  UsbBus &operator=(const UsbBus &) = delete;

  // Puts a new device on the bus for `model` and returns its id (1, 2, ...,
  // never reused in the process). Installs the model's request_reenumeration
  // and request_removal hooks. Sends the "add" uevent, so an existing libusb
  // context learns of it through hot-plug. Returns -1 when the bus cannot be
  // set up (not under umockdev's preload); the reason goes to stderr.
  int attach(std::shared_ptr<UsbDeviceModel> model, UsbDeviceOptions options = {});

  // Takes the device off the bus for good: URBs still in flight complete with
  // -ENODEV, the "remove" uevent goes out, then the sysfs entry and node go.
  // Blocks until done; the model is no longer called afterwards. Unknown or
  // already removed ids are ignored.
  void detach(int id);

  // Detaches every device (in reverse order of attachment).
  void detach_all();

  // Keeps a libusb context of this process open until quiesce(), so that
  // libusb's hot-plug listener stays open while the bus sends uevents.
  // umockdev aborts the process when a listener closes between its connect
  // and its send, and libusb closes its listener with the process's last
  // context: call this where libusb contexts of the process come and go
  // while devices come and go (the test binaries). Call it after instance().
  void hold_listener();

  // Ends the bus's own work (removals and re-enumerations still queued) and
  // sends no more uevents. Call when the tests are over, before the process
  // exits and libusb's hot-plug monitor goes away.
  void quiesce();

  // True while the device is on the bus (false during a re-enumeration and
  // after removal).
  bool present(int id) const;

  // Waits until the re-enumerations and removals requested so far by the
  // models have been carried out. False on time-out.
  bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Counters of one device (all zero for an unknown id).
  UsbDeviceCounters counters(int id) const;
  bool was_opened(int id) const { return counters(id).opens > 0; }
  int open_count(int id) const { return counters(id).opens; }
  int claim_count(int id) const { return counters(id).claims; }
  // True while a client that is still connected holds interface 0.
  bool interface_claimed(int id) const;
  // File descriptors open on the device now. A close shows here (and in the
  // `releases` counter) a few milliseconds after libusb_close returns, as
  // umockdev notices it; poll with a deadline when a test needs it.
  int open_handles(int id) const;

  // Where the device is now: bus and device number (the device number
  // changes at every re-enumeration, like a real one's). 0 / "" for an
  // unknown id or a device off the bus.
  uint8_t busnum(int id) const;
  uint8_t devnum(int id) const;
  std::string devnode(int id) const;  // "/dev/bus/usb/001/NNN"
  std::string syspath(int id) const;  // the device's sysfs path in the testbed

  // Fault injection for the claim: the next `count` claims of interface 0
  // fail with errno `error` (EBUSY gives LIBUSB_ERROR_BUSY, EINVAL
  // LIBUSB_ERROR_INVALID_PARAM, ENOENT LIBUSB_ERROR_NOT_FOUND, ...).
  void fail_next_claims(int id, int count, int error);

  // Direct mode (the default): the handler reads and writes the client's
  // buffers through their addresses (client and bus share the process),
  // about four times faster. Copy mode moves every buffer through umockdev's
  // own copies, as a client in another process would need. Applies to URBs
  // submitted after the call. ThreadSanitizer builds default to copy mode:
  // TSan cannot see the hand-over of client memory through umockdev's
  // socket and would report every direct write as a race.
  void set_direct_mode(bool direct);
  bool direct_mode() const;

  // The testbed's root directory (the faked / for /sys and /dev).
  std::string root_dir() const;

  struct Impl;  // the implementation's own

 private:
  UsbBus();
  ~UsbBus();
  std::unique_ptr<Impl> impl_;
};

// A device on the bus for the lifetime of the object (RAII over attach and
// detach).
class ScopedUsbDevice {
 public:
  explicit ScopedUsbDevice(std::shared_ptr<UsbDeviceModel> model, UsbDeviceOptions options = {})
      : model_(std::move(model)), id_(UsbBus::instance().attach(model_, options)) {}
  ~ScopedUsbDevice() {
    if (id_ > 0) UsbBus::instance().detach(id_);
  }
  ScopedUsbDevice(const ScopedUsbDevice &) = delete;
  ScopedUsbDevice &operator=(const ScopedUsbDevice &) = delete;

  int id() const { return id_; }
  bool ok() const { return id_ > 0; }
  UsbDeviceModel &model() const { return *model_; }
  UsbDeviceCounters counters() const { return UsbBus::instance().counters(id_); }
  bool was_opened() const { return UsbBus::instance().was_opened(id_); }
  bool present() const { return UsbBus::instance().present(id_); }
  uint8_t devnum() const { return UsbBus::instance().devnum(id_); }
  void detach() {
    if (id_ > 0) UsbBus::instance().detach(id_);
  }

 private:
  std::shared_ptr<UsbDeviceModel> model_;
  int id_;
};

}  // namespace zelsim
