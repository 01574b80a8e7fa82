// Firmware upload into the EZ-USB controllers of the class 2 and 3 cameras,
// which start without their program and wait for the host to write it into
// their RAM (vendor request 0xA0; CPUCS at 0xE600 holds or releases the CPU).
#include <libusb-1.0/libusb.h>

#include <atomic>

#include "core/core.h"
#include "core/family.h"
#include "usb/usb.h"

namespace {

std::atomic<const firmware_image *> firmware_table{kFirmwareImages};

constexpr uint8_t kFirmwareLoadRequest = 0xA0;
constexpr uint16_t kCpucsAddress = 0xE600;
// Host to device, vendor request, recipient device.
constexpr uint8_t kVendorOut = 0x40;
static_assert(kVendorOut == (static_cast<int>(LIBUSB_ENDPOINT_OUT) |
                             static_cast<int>(LIBUSB_REQUEST_TYPE_VENDOR) |
                             static_cast<int>(LIBUSB_RECIPIENT_DEVICE)));

int write_ram(libusb_device_handle *dh, uint16_t address, const uint8_t *data, uint32_t length) {
  return libusb_control_transfer(dh, kVendorOut, kFirmwareLoadRequest, address, 0,
                                 const_cast<uint8_t *>(data), static_cast<uint16_t>(length),
                                 kControlTimeoutMs);
}

int set_cpu_reset(libusb_device_handle *dh, bool hold) {
  const uint8_t value = hold ? 0x01 : 0x00;
  return write_ram(dh, kCpucsAddress, &value, 1);
}

void load_firmware(libusb_device_handle *dh, uint16_t product_id) {
  const firmware_image *image = find_firmware(product_id);
  if (image == nullptr) {
    log_error("load_firmware(): Invalid firmware");
    return;
  }
  int rc = set_cpu_reset(dh, true);
  if (rc != 1) {
    log_error("load_firmware(): ioctl() failed: %s", libusb_error_name(rc));
    return;
  }
  for (const firmware_segment *s = image->segments; s->data != nullptr; ++s) {
    rc = write_ram(dh, s->address, s->data, s->length);
    if (rc != static_cast<int>(s->length)) {
      // The processor stays in reset: running half a program is worse.
      log_error("load_firmware(): fw upload failed: %s", libusb_error_name(rc));
      return;
    }
  }
  set_cpu_reset(dh, false);
}

}  // namespace

bool usb_waits_for_firmware(uint16_t vendor_id, uint16_t product_id, uint8_t manufacturer_index) {
  if (vendor_id != kZelVendorId) return false;
  const usb_family *family =
      usb_family_of(determine_camera_class(product_id), determine_camera_type(product_id));
  return family != nullptr && family->firmware_upload && manufacturer_index == 0;
}

const firmware_image *set_firmware_table(const firmware_image *table) {
  return firmware_table.exchange(table != nullptr ? table : kFirmwareImages);
}

const firmware_image *find_firmware(uint16_t product_id) {
  for (const firmware_image *e = firmware_table.load(); e->segments != nullptr; ++e) {
    if (e->product_id == product_id) return e;
  }
  return nullptr;
}

void firmware_pass() {
  libusb_device **list = nullptr;
  ssize_t count = usb_device_list(&list);
  if (count < 0) {
    log_error("probe_cameras(): Can't get device list");
    return;
  }
  bool met = false;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != 0 ||
        !usb_waits_for_firmware(desc.idVendor, desc.idProduct, desc.iManufacturer))
      continue;
    met = true;
    libusb_device_handle *dh = nullptr;
    if (usb_open_device(list[i], &dh) != 0) continue;
    load_firmware(dh, desc.idProduct);
    usb_close_device(dh);
  }
  libusb_free_device_list(list, 1);
  // The controllers leave the bus and come back running their program; give
  // them time before the caller lists the devices again.
  if (met) usb_sleep(2);
}
