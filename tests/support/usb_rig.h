// The emulated USB rig: devices on the bus under the library's libusb, torn
// down in the one order that works.
//
// libusb must go before the devices do: a context that outlives its devices
// waits on nodes that are gone. So the rig releases the handles it opened,
// shuts the library's USB context down (usb_exit_handler), and only then
// takes its devices off the bus. The library sets libusb up once per
// process and sees the devices present at that moment: add every device a
// test needs before its first call into the library.
//
//   zeltest::UsbRig rig;
//   auto &cam = rig.add_camera(spec);       // fails the test when no bus
//   camera_handle *h = rig.open(spec.camera_id);
//   ...                                      // ~UsbRig cleans up
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "api/api.h"
#include "camera/sim_camera.h"
#include "usb/usb.h"
#include "usb_bus.h"
#include "zelcam.h"

namespace zeltest {

class UsbRig {
 public:
  UsbRig() = default;
  ~UsbRig() { teardown(); }
  UsbRig(const UsbRig &) = delete;
  UsbRig &operator=(const UsbRig &) = delete;

  // Puts a device on the bus; a test failure when the bus is unavailable.
  zelsim::ScopedUsbDevice &add(std::shared_ptr<zelsim::UsbDeviceModel> model,
                               zelsim::UsbDeviceOptions options = {}) {
    devices_.push_back(std::make_unique<zelsim::ScopedUsbDevice>(std::move(model), options));
    EXPECT_TRUE(devices_.back()->ok()) << "emulated USB bus unavailable";
    return *devices_.back();
  }

  // Puts an emulated camera of this model on the bus.
  std::shared_ptr<zelsim::SimCamera> add_camera(zelsim::ModelSpec spec,
                                                zelsim::UsbDeviceOptions options = {}) {
    auto cam = std::make_shared<zelsim::SimCamera>(std::move(spec));
    add(cam, options);
    return cam;
  }

  // Opens a camera through the library's initialization; the rig releases
  // the handle at teardown unless the test releases it first via release().
  camera_handle *open(int camera_id) {
    camera_handle *h = zelcam_initialize_usb(camera_id);
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  void release(camera_handle *h) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it)
      if (*it == h) {
        handles_.erase(it);
        break;
      }
    zelcam_release(h);
  }

  bool ok() const {
    for (const auto &d : devices_)
      if (!d->ok()) return false;
    return true;
  }
  size_t size() const { return devices_.size(); }
  zelsim::ScopedUsbDevice &device(size_t i) { return *devices_.at(i); }
  zelsim::ScopedUsbDevice &last() { return *devices_.back(); }

  // Handles, then libusb, then the devices. Safe to call more than once.
  void teardown() {
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) zelcam_release(*it);
    handles_.clear();
    usb_exit_handler();
    devices_.clear();
  }

 private:
  std::vector<std::unique_ptr<zelsim::ScopedUsbDevice>> devices_;
  std::vector<camera_handle *> handles_;
};

}  // namespace zeltest
