// Values and version data of a camera behind the adapter, against the adapter
// emulator over a real socket; the adapter's address comes from the
// configuration file's "IP" and "Port".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "adapter_emulator.h"
#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"

namespace {

struct handle_deleter {
  void operator()(camera_handle *h) const { zelcam_release(h); }
};
using handle_ptr = std::unique_ptr<camera_handle, handle_deleter>;

constexpr uint32_t kValueOpcode = 10;

class AdapterValues : public testing::Test {
 protected:
  void start(std::vector<zelsim::AdapterCameraSpec> cameras) {
    emu_ = std::make_unique<zelsim::AdapterEmulator>(std::move(cameras));
    std::string error;
    ASSERT_TRUE(emu_->start(&error)) << error;
    char name[] = "/tmp/zelcam-adapter-values-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    std::ofstream(path_) << "[driver]\nIP = 127.0.0.1 ; loopback\nPort = " << emu_->port()
                         << "\nReceiveTimeout=5000\n";
    zelcam_configure(path_.c_str());
  }
  void TearDown() override {
    if (emu_) emu_->stop();
    zelcam_configure(nullptr);
    if (!path_.empty()) unlink(path_.c_str());
  }
  size_t value_requests() const {
    size_t n = 0;
    for (const auto &r : emu_->requests()) n += r.opcode == kValueOpcode;
    return n;
  }

  std::unique_ptr<zelsim::AdapterEmulator> emu_;
  std::string path_;
};

// Floats from the adapter are truncated to integers; values no integer can
// hold read as a failed read (zeros). Class 2 behind the adapter still has
// the third word and the build.
TEST_F(AdapterValues, ModelDataFromTheAdapter) {
  auto newer = zelsim::adapter_camera(3216, 5);
  newer.values = {
      {128, 263.9f}, {129, std::numeric_limits<float>::quiet_NaN()}, {130, 1e12f}, {131, -1.0f}};
  auto old = zelsim::adapter_camera(1042, 6);
  old.values = {{128, 0x0305}, {129, 0x0A0B}, {130, 7}, {131, 8}};
  start({newer, old});

  handle_ptr h(zelcam_initialize_eth(5));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->firmware_major, 1);
  EXPECT_EQ(h->firmware_minor, 7);
  EXPECT_EQ(h->version2_high, 0);
  EXPECT_EQ(h->version2_low, 0);
  EXPECT_EQ(h->version3, 0);
  EXPECT_EQ(h->firmware_build, 0xFFFF);

  handle_ptr h2(zelcam_initialize_eth(6));
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(h2->camera_class, 2);
  EXPECT_EQ(h2->firmware_major, 3);
  EXPECT_EQ(h2->firmware_minor, 5);
  EXPECT_EQ(h2->version2_high, 0x0A);
  EXPECT_EQ(h2->version2_low, 0x0B);
  EXPECT_EQ(h2->version3, 7);
  EXPECT_EQ(h2->firmware_build, 8);
}

// The adapter converts; the library neither caches nor holds the chip
// temperature for it.
TEST_F(AdapterValues, NoCacheAndNoHold) {
  auto cam = zelsim::adapter_camera(3216, 9);
  cam.values[0] = -10.5f;
  cam.values[10] = 12.25f;
  start({cam});
  handle_ptr h(zelcam_initialize_eth(9));
  ASSERT_NE(h, nullptr);
  emu_->clear_requests();

  float v = 0;
  ASSERT_EQ(zelcam_get_value(h.get(), 0, &v), 0);
  EXPECT_EQ(v, -10.5f);
  emu_->set_value(9, 0, -11.0f);
  ASSERT_EQ(zelcam_get_value(h.get(), 0, &v), 0);
  EXPECT_EQ(v, -11.0f);
  ASSERT_EQ(zelcam_get_value(h.get(), 10, &v), 0);
  EXPECT_EQ(v, 12.25f);
  EXPECT_EQ(value_requests(), 3u);
  for (float slot : h->value_cache) EXPECT_EQ(slot, 0.0f);
  EXPECT_EQ(h->chip_temperature_time, 0);

  // A frame transfer flag means nothing for the adapter: it is still asked.
  h->frame_read_running = true;
  ASSERT_EQ(zelcam_get_value(h.get(), 10, &v), 0);
  EXPECT_EQ(value_requests(), 4u);
}

}  // namespace

namespace {

// A connection that got descriptor 0 (a daemon started with stdin closed) is
// closed with its handle like any other.
TEST_F(AdapterValues, ASocketOnDescriptorZeroIsClosed) {
  start({zelsim::adapter_camera(3216, 5)});
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  close(0);
  camera_handle *h = zelcam_initialize_eth(5);
  const int socket_fd = h != nullptr ? h->adapter_socket : -1;
  zelcam_release(h);
  const bool still_open = fcntl(0, F_GETFD) != -1;
  dup2(saved_stdin, 0);
  close(saved_stdin);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(socket_fd, 0);
  EXPECT_FALSE(still_open);
}

}  // namespace
