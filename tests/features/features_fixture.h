// Emulated cameras with their accessories on the USB bus, opened through
// zelcam_initialize_usb as a host would, for the temperature, accessory and
// GPS suites.
//
// Attach every camera a test needs before the first open: the library sets
// libusb up once per process and sees the devices present at that moment.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "camera/accessories.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "core/core.h"
#include "eth/eth.h"
#include "library_helpers.h"
#include "usb/usb.h"
#include "usb_bus.h"
#include "usb_rig.h"

namespace featurestest {

// Five named filters; no periodic clearing, so the request logs hold only
// what a test sends.
inline constexpr const char *kConfig =
    "[driver]\nClearTime=0\n"
    "[filters]\nLuminance\nRed, lred, 120\nGreen\nBlue, 255, -40\nHa, 16711680\n";

struct Camera {
  std::shared_ptr<zelsim::SimCamera> sim;
  zelsim::AccessorySet acc;
  camera_handle *h = nullptr;
};

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_usb_sleep(+[](unsigned) {});
    config_ = std::make_unique<zeltest::config_file>(kConfig);
  }

  void TearDown() override {
    for (auto &c : cameras_) c.h = nullptr;
    rig_.teardown();
    cameras_.clear();
    set_usb_sleep(nullptr);
    config_.reset();
  }

  void write_config(const std::string &text) { config_->write(text); }

  // Puts a camera (with every accessory of its family) on the bus.
  Camera &attach(zelsim::ModelSpec spec, zelsim::ThermalConfig thermal = {}) {
    spec.camera_id = static_cast<uint32_t>(100 + cameras_.size());
    Camera &c = cameras_.emplace_back();
    c.sim = std::make_shared<zelsim::SimCamera>(std::move(spec));
    c.acc = zelsim::add_accessories(*c.sim, thermal);
    rig_.add(c.sim);
    return c;
  }

  // Initializes the camera through the library and forgets the start-up
  // requests.
  camera_handle *open(Camera &c) {
    c.h = rig_.open(static_cast<int>(c.sim->spec().camera_id));
    EXPECT_NE(c.h, nullptr) << "initialization failed for " << c.sim->spec().product_id;
    c.sim->clear_log();
    return c.h;
  }

  Camera &open_new(zelsim::ModelSpec spec, zelsim::ThermalConfig thermal = {}) {
    Camera &c = attach(std::move(spec), thermal);
    open(c);
    return c;
  }

  // Attaches one camera per product id, then opens them all.
  std::vector<Camera *> open_all(const std::vector<uint16_t> &product_ids) {
    std::vector<Camera *> out;
    for (uint16_t pid : product_ids) {
      zelsim::ModelSpec spec = zelsim::models::for_product(pid);
      spec.filter_count = 5;
      out.push_back(&attach(spec));
    }
    for (Camera *c : out) open(*c);
    return out;
  }

  static std::string last_error(camera_handle *h) { return zeltest::last_error(h); }

  // Bytes of every request since the last clear_log().
  static std::vector<std::vector<uint8_t>> sent(const Camera &c) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto &r : c.sim->requests()) out.push_back(r.bytes);
    return out;
  }

  zeltest::UsbRig rig_;
  std::deque<Camera> cameras_;

 private:
  std::unique_ptr<zeltest::config_file> config_;
};

using Bytes = std::vector<uint8_t>;

}  // namespace featurestest
