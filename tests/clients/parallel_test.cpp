// Cameras opened from several threads at once, through the client layer
// over the emulated USB bus.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "camera/models.h"
#include "camera/sim_camera.h"
#include "library_helpers.h"
#include "usb/usb.h"
#include "usb_rig.h"
#include "zelcam_client.h"

namespace {

using namespace zelcam::client;

class ClientParallel : public testing::Test {
 protected:
  void SetUp() override {
    set_usb_sleep(+[](unsigned) {});
  }
  void TearDown() override {
    rig_.teardown();
    set_usb_sleep(nullptr);
  }
  void add(zelsim::ModelSpec spec, uint32_t id) {
    spec.camera_id = id;
    rig_.add_camera(spec);
  }
  zeltest::UsbRig rig_;
  zeltest::config_file config_{zeltest::config_file::driver("ClearTime=0")};
};

// Handles are independent: cameras open in parallel from threads, each
// finding its own camera although the probing claims every camera in turn.
TEST_F(ClientParallel, CamerasOpenFromThreads) {
  constexpr int kCameras = 4;
  for (int i = 0; i < kCameras; ++i) add(zelsim::models::class6(), static_cast<uint32_t>(400 + i));
  std::vector<std::optional<Camera>> opened(kCameras);
  std::vector<Error> errors(kCameras);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCameras; ++i)
    threads.emplace_back([&, i] {
      opened[static_cast<size_t>(i)] =
          Camera::open({Transport::usb, 400 + i, true}, false, &errors[static_cast<size_t>(i)]);
    });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kCameras; ++i) {
    const auto at = static_cast<size_t>(i);
    ASSERT_TRUE(opened[at]) << 400 + i << ": " << errors[at].message();
    EXPECT_EQ(opened[at]->id(), 400 + i);
  }
}

}  // namespace
