// A gtest fixture for suites that put emulated USB devices on the bus.
//
// The library sets libusb up once per process (its first enumeration or
// initialization), and a libusb context sees devices that exist when it is
// made; later ones arrive through hot-plug. ctest runs every TEST in its own
// process, so attach the devices a test needs at its start, before its
// first call into the library, and they are found by the initial scan.
//
//   class MyTest : public zelsim::testing::UsbBusTest {};
//   TEST_F(MyTest, Finds) {
//     auto cam = std::make_shared<MyModel>();
//     int id = attach(cam);           // fails the test when no bus
//     ... zelcam_enumerate_usb(...) ...
//     EXPECT_TRUE(bus().was_opened(id));
//   }
//
// tiny_usb_model.h has a small non-camera device (echo, byte stream, fault
// injection, firmware-style re-enumeration) for tests that need one.
//
// TearDown waits for re-enumerations and removals that the models asked for,
// then takes the fixture's devices off the bus. Release library handles
// before the test ends.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>
#include <vector>

#include "usb_bus.h"

namespace zelsim::testing {

class UsbBusTest : public ::testing::Test {
 protected:
  UsbBus &bus() { return UsbBus::instance(); }

  void SetUp() override { bus(); }

  // Puts a device on the bus and returns its id (-1 and a test failure when
  // the bus cannot be set up).
  int attach(std::shared_ptr<UsbDeviceModel> model, UsbDeviceOptions options = {}) {
    const int id = bus().attach(std::move(model), options);
    EXPECT_GT(id, 0) << "the emulated USB bus is not available";
    if (id > 0) ids_.push_back(id);
    return id;
  }

  void TearDown() override {
    bus().settle();
    for (auto it = ids_.rbegin(); it != ids_.rend(); ++it) bus().detach(*it);
    ids_.clear();
  }

 private:
  std::vector<int> ids_;
};

// A libusb context of the test's own (for raw libusb checks beside the
// library's context). Create it after the devices it must find.
class LibusbContext {
 public:
  LibusbContext() { ok_ = libusb_init(&ctx_) == 0; }
  ~LibusbContext() {
    if (ok_) libusb_exit(ctx_);
  }
  LibusbContext(const LibusbContext &) = delete;
  LibusbContext &operator=(const LibusbContext &) = delete;
  bool ok() const { return ok_; }
  libusb_context *get() const { return ctx_; }

 private:
  libusb_context *ctx_ = nullptr;
  bool ok_ = false;
};

}  // namespace zelsim::testing
