// Shared pieces of the USB transport tests: emulated cameras on the bus,
// counted waits, a synthetic firmware table, a small foreign device model,
// and handles built straight on an opened device.
#pragma once

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "camera/sim_camera.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"
#include "usb_bus.h"
#include "usb_rig.h"

// Generated from tests/usb/firmware/*.hex by the same converter as the
// library's own table.
extern const firmware_image kTestFirmwareImages[];

namespace usbtest {

// The waits of the transport, recorded instead of slept. Each wait also lets
// the bus finish re-enumerations, as the real pause lets real cameras do.
inline std::mutex sleeps_lock;
inline std::vector<unsigned> sleeps;

inline void counted_sleep(unsigned seconds) {
  {
    std::lock_guard<std::mutex> g(sleeps_lock);
    sleeps.push_back(seconds);
  }
  zelsim::UsbBus::instance().settle();
}

inline std::vector<unsigned> recorded_sleeps() {
  std::lock_guard<std::mutex> g(sleeps_lock);
  return sleeps;
}

inline zelsim::ModelSpec spec_for(uint16_t product_id, uint32_t camera_id) {
  zelsim::ModelSpec s;
  s.product_id = product_id;
  s.camera_id = camera_id;
  s.chip_width = 64;
  s.chip_height = 48;
  s.description = "cam " + std::to_string(camera_id);
  s.version_words = {0x0107, 0x0203, 0x0004, 0x0005};
  s.value_words[0] = 0x0100;
  return s;
}

// A device of any identity that answers nothing (foreign vendors, ids the
// cameras do not use) and counts what reaches it.
class FakeDevice : public zelsim::UsbDeviceModel {
 public:
  FakeDevice(uint16_t vendor, uint16_t product, uint8_t manufacturer_index = 1) {
    id_.vendor_id = vendor;
    id_.product_id = product;
    id_.manufacturer_index = manufacturer_index;
  }
  zelsim::UsbIdentity identity() const override { return id_; }
  zelsim::UrbResult control_out(std::span<const uint8_t, 8>, std::span<const uint8_t> d) override {
    ++controls;
    return {zelsim::UrbOutcome::kDone, d.size()};
  }
  zelsim::UrbResult bulk_out(uint8_t, std::span<const uint8_t> d) override {
    ++bulk;
    return {zelsim::UrbOutcome::kDone, d.size()};
  }
  zelsim::UrbResult bulk_in(uint8_t, std::span<uint8_t>) override {
    ++bulk;
    return {zelsim::UrbOutcome::kStall, 0};
  }
  std::atomic<int> controls{0};
  std::atomic<int> bulk{0};

 private:
  zelsim::UsbIdentity id_;
};

class UsbTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_firmware_table(kTestFirmwareImages);
    set_usb_sleep(counted_sleep);
  }
  void TearDown() override {
    for (libusb_device *d : refs_) libusb_unref_device(d);
    refs_.clear();
    rig_.teardown();
    set_usb_sleep(nullptr);
    set_firmware_table(nullptr);
  }

  zelsim::SimCamera &add_camera(zelsim::ModelSpec spec, zelsim::UsbDeviceOptions options = {}) {
    return *rig_.add_camera(std::move(spec), options);
  }
  FakeDevice &add_fake(std::shared_ptr<FakeDevice> dev) {
    rig_.add(dev);
    return *dev;
  }
  zelsim::ScopedUsbDevice &device(size_t i) { return rig_.device(i); }

  // The libusb device (of the library's context) of device i of this
  // fixture, referenced until the fixture ends.
  libusb_device *find_device(size_t i) {
    usb_setup();
    libusb_device **list = nullptr;
    ssize_t n = usb_device_list(&list);
    libusb_device *found = nullptr;
    for (ssize_t k = 0; k < n; ++k) {
      if (libusb_get_device_address(list[k]) == device(i).devnum()) {
        found = libusb_ref_device(list[k]);
        break;
      }
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (found != nullptr) refs_.push_back(found);
    return found;
  }

  // A handle on an opened device, set up as the initialization would leave
  // it, without the initialization's commands: the command transfer and the
  // callbacks are tested on their own.
  camera_handle *open_handle(size_t i) {
    libusb_device *dev = find_device(i);
    if (dev == nullptr) return nullptr;
    const uint16_t product_id = device(i).model().identity().product_id;
    camera_handle *h = create_handle(nullptr, true);
    if (h == nullptr) return nullptr;
    if (usb_open_device(dev, &h->usb_handle) != 0) {
      zelcam_release(h);
      return nullptr;
    }
    h->connected = true;
    h->camera_info.product_id = product_id;
    h->camera_info.vendor_id = kZelVendorId;
    h->camera_type = determine_camera_type(product_id);
    h->camera_class = determine_camera_class(product_id);
    return h;
  }

 private:
  zeltest::UsbRig rig_;
  std::vector<libusb_device *> refs_;
};

inline std::vector<uint8_t> codes_of(const std::vector<zelsim::LoggedRequest> &log) {
  std::vector<uint8_t> out;
  for (const auto &r : log) {
    if (!r.bytes.empty()) out.push_back(r.bytes[0]);
  }
  return out;
}

}  // namespace usbtest
