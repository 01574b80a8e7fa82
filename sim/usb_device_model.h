// The contract between the USB emulation (sim/usb/, which plays the kernel's
// usbdevfs for the real libusb) and a device model (sim/camera/, one emulated
// camera). The emulation owns the bus, the descriptors and the URBs; the model
// owns what the device says.
//
// Threading: the emulation calls the model only from its single worker
// thread, and never expects it to block. Tests read model state (request log,
// counters) from their own thread, so models guard that state themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace zelsim {

// What the emulation needs to present the device on the bus.
struct UsbIdentity {
  uint16_t vendor_id = 0x1347;
  uint16_t product_id = 0;
  // Index of the manufacturer string in the device descriptor; 0 for a
  // controller that still waits for its firmware.
  uint8_t manufacturer_index = 1;
  std::string manufacturer = "Brelland Instruments";
};

// Outcome of one transfer on an endpoint.
enum class UrbOutcome {
  kDone,     // completed; `length` bytes moved
  kPending,  // nothing yet (the device is busy); the emulation asks again later
  kStall,    // completes with -EPIPE (LIBUSB_ERROR_PIPE)
  kIoError,  // completes with -EPROTO (LIBUSB_ERROR_IO)
  kGone,     // completes with -ENODEV and the device leaves the bus
  kNever,    // never completes: libusb's time-out fires and discards it
};

struct UrbResult {
  UrbOutcome outcome = UrbOutcome::kDone;
  size_t length = 0;  // bytes taken (OUT) or written into the buffer (IN)
};

class UsbDeviceModel {
 public:
  virtual ~UsbDeviceModel() = default;

  virtual UsbIdentity identity() const = 0;

  // Host-to-device vendor control transfer (firmware upload). `setup` is the
  // 8-byte setup packet, `data` what follows it.
  virtual UrbResult control_out(std::span<const uint8_t, 8> setup,
                                std::span<const uint8_t> data) = 0;

  // Bulk OUT on endpoint 0x01.
  virtual UrbResult bulk_out(uint8_t endpoint, std::span<const uint8_t> data) = 0;

  // Bulk IN on endpoint 0x81 (replies) or 0x82 (frames): write at most
  // buffer.size() bytes. A transfer returns what the device has queued,
  // like real hardware: a short packet ends it.
  virtual UrbResult bulk_in(uint8_t endpoint, std::span<uint8_t> buffer) = 0;

  // Called when the device must leave the bus and come back with a new
  // identity (after the firmware upload releases the processor). The
  // emulation installs this before the device is first attached.
  std::function<void()> request_reenumeration;
  // Called when the device drops off the bus for good ("device gone").
  std::function<void()> request_removal;
};

}  // namespace zelsim
