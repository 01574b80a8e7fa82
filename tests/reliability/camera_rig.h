// One emulated camera on the emulated bus, opened through the library's own
// initialization, with the frame source and every accessory of its family.
// Shared by the fault matrix and the race tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/api.h"
#include "camera/accessories.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "cells.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"
#include "usb_bus.h"
#include "usb_rig.h"
#include "zelcam.h"

namespace reliability {

inline std::string error_text(camera_handle *h) {
  char buf[512];
  zelcam_get_last_error(h, buf, sizeof buf);
  return buf;
}

// Small chips keep a cell fast; the shape is the model's own otherwise.
inline zelsim::ModelSpec small_model(zelsim::ModelSpec s, uint32_t camera_id) {
  s.camera_id = camera_id;
  s.chip_width = 40;
  s.chip_height = 30;
  return s;
}

class UsbRig {
 public:
  // Puts the camera on the bus and writes a configuration of its own.
  // `arm` runs after the camera exists and before the initialization, so a
  // fault can be aimed at an initialization command.
  UsbRig(zelsim::ModelSpec spec, const std::string &driver_lines = "ClearTime=0\n") {
    cam = std::make_shared<zelsim::SimCamera>(spec);
    // Accessories first: the GPS receiver must see the exposure start (0x24)
    // to latch its time stamp before the frame source takes the command.
    accessories = zelsim::add_accessories(*cam);
    frames = zelsim::add_frames(*cam);
    // A receiver with a fix, so that time and position queries answer.
    if (accessories.gps) accessories.gps->run_live(zelsim::GpsDate{2026, 12, 18, 21, 7, 13.0});
    dev = &usb.add(cam);
    char path[] = "/tmp/zelcam-rel-usb-XXXXXX";
    const int fd = mkstemp(path);
    const std::string text =
        "[driver]\n" + driver_lines + "\n[filters]\nFilter1 = L\nFilter2 = R\n";
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path[0] = 0;
      close(fd);
    }
    config_path = path;
    zelcam_configure(path);
    camera_id = static_cast<int>(spec.camera_id);
  }
  ~UsbRig() {
    if (h != nullptr) zelcam_release(h);
    h = nullptr;
    usb.teardown();
    dev = nullptr;
    zelcam_configure(nullptr);
    unlink(config_path.c_str());
  }
  UsbRig(const UsbRig &) = delete;
  UsbRig &operator=(const UsbRig &) = delete;

  bool on_bus() const { return dev && dev->ok(); }
  camera_handle *open() {
    h = zelcam_initialize_usb(camera_id);
    return h;
  }

  std::shared_ptr<zelsim::SimCamera> cam;
  std::shared_ptr<zelsim::FrameSource> frames;
  zelsim::AccessorySet accessories;
  zeltest::UsbRig usb;
  zelsim::ScopedUsbDevice *dev = nullptr;
  std::string config_path;
  int camera_id = 0;
  camera_handle *h = nullptr;
};

}  // namespace reliability
