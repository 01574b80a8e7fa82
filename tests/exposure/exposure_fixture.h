// Exposure tests against an emulated camera on the emulated USB bus, opened
// through the library's own initialization.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "core/core.h"
#include "eth/eth.h"
#include "library_helpers.h"
#include "usb/usb.h"
#include "usb_bus.h"
#include "usb_rig.h"
#include "zelcam.h"

namespace exptest {

using zeltest::last_error;

// Spec with versions and a chip size of the test's choice.
inline zelsim::ModelSpec model(uint16_t product_id, int width, int height, uint16_t fw_minor = 7,
                               uint16_t build = 14) {
  zelsim::ModelSpec s = zelsim::models::for_product(product_id);
  s.chip_width = static_cast<uint16_t>(width);
  s.chip_height = static_cast<uint16_t>(height);
  s.version_words[0] = static_cast<uint16_t>(0x0100 | fw_minor);
  s.version_words[3] = build;
  return s;
}

class ExposureTest : public ::testing::Test {
 protected:
  void TearDown() override {
    rig_.teardown();
    h_ = nullptr;
    config_.reset();
  }

  // Puts the camera on the bus and opens it; `driver` holds lines of the
  // configuration's "driver" section ("ClearTime=0\n"). The log starts empty.
  camera_handle *open(const zelsim::ModelSpec &spec, const std::string &driver = "ClearTime=0\n") {
    cam_ = std::make_shared<zelsim::SimCamera>(spec);
    frames_ = zelsim::add_frames(*cam_);
    rig_.add(cam_);
    config_ = std::make_unique<zeltest::config_file>(zeltest::config_file::driver(driver));
    h_ = rig_.open(static_cast<int>(spec.camera_id));
    EXPECT_NE(h_, nullptr);
    cam_->clear_log();
    return h_;
  }

  // Bytes of the requests with this code since the last clear.
  std::vector<std::vector<uint8_t>> sent(uint8_t code) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto &r : cam_->requests_with_code(code)) out.push_back(r.bytes);
    return out;
  }
  std::vector<uint8_t> codes() const {
    std::vector<uint8_t> out;
    for (const auto &r : cam_->requests()) out.push_back(r.bytes.at(0));
    return out;
  }

  std::vector<uint16_t> read(size_t pixels) {
    std::vector<uint16_t> img(pixels);
    EXPECT_EQ(zelcam_read_image(h_, img.data(), img.size() * 2), 0) << last_error(h_);
    return img;
  }

  camera_handle *h_ = nullptr;
  std::shared_ptr<zelsim::SimCamera> cam_;
  std::shared_ptr<zelsim::FrameSource> frames_;
  zeltest::UsbRig rig_;
  std::unique_ptr<zeltest::config_file> config_;
};

// Frame bulk reads of at most `bytes` while in scope (0: the library's
// 2 MiB), so that small frames take many reads and their rows are converted
// while later reads are in flight.
class chunk_scope {
 public:
  explicit chunk_scope(size_t bytes) : previous_(set_frame_chunk_bytes(bytes)) {}
  ~chunk_scope() { set_frame_chunk_bytes(previous_); }
  chunk_scope(const chunk_scope &) = delete;
  chunk_scope &operator=(const chunk_scope &) = delete;

 private:
  size_t previous_;
};

// The bulk read sizes every frame test runs with: whole frames in one read,
// and 1.5 KiB reads whose ends fall anywhere in a row.
inline constexpr size_t kChunkSizes[] = {0, 1536};

// Little-endian request bytes.
inline void le16(std::vector<uint8_t> &v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void le32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace exptest
