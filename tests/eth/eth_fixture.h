// Fixture of the adapter tests: an adapter emulator on a free loopback port,
// the library pointed at it, and a configuration file of our own so that no
// file of the user's configuration directory takes part.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter_emulator.h"
#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "library_helpers.h"
#include "usb/usb.h"
#include "zelcam.h"

namespace eth_test {

using zelsim::AdapterCameraSpec;
using zelsim::AdapterEmulator;
using zelsim::AdapterFault;
using zelsim::AdapterFaultSpec;

struct handle_release {
  void operator()(camera_handle *h) const { zelcam_release(h); }
};
using handle_ptr = std::unique_ptr<camera_handle, handle_release>;

using zeltest::last_error;

// Little-endian byte strings for the expected frames.
struct bytes {
  std::vector<uint8_t> v;
  bytes &u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  bytes &u32(uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  bytes &f32(float x) {
    uint32_t b;
    memcpy(&b, &x, 4);
    return u32(b);
  }
  bytes &f64(double x) {
    uint64_t b;
    memcpy(&b, &x, 8);
    return u32(static_cast<uint32_t>(b)).u32(static_cast<uint32_t>(b >> 32));
  }
};

// The whole request frame for an opcode and payload, written independently of
// the library's encoder.
inline std::vector<uint8_t> request_frame(uint32_t opcode, const std::vector<uint8_t> &payload) {
  bytes b;
  for (uint8_t m : {0x01, 0x00, 0xF5, 0xE4, 0xD3, 0xC2, 0xB1, 0xA0}) b.u8(m);
  b.u32(static_cast<uint32_t>(16 + payload.size())).u32(opcode);
  b.v.insert(b.v.end(), payload.begin(), payload.end());
  return b.v;
}

class EthTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (emu) emu->stop();
    zelcam_configure(nullptr);
    if (!config_path.empty()) unlink(config_path.c_str());
  }

  // Starts the emulator and writes the configuration ([driver] lines).
  void start(std::vector<AdapterCameraSpec> cameras, AdapterEmulator::Options options = {},
             const std::string &driver_lines = "") {
    emu = std::make_unique<AdapterEmulator>(std::move(cameras), options);
    std::string error;
    ASSERT_TRUE(emu->start(&error)) << error;
    configure(driver_lines);
    zelcam_configure_eth("127.0.0.1", emu->port());
  }

  // Short receive time-out by default: a test that waits for a silent
  // adapter must end quickly.
  void configure(const std::string &driver_lines) {
    if (config_path.empty()) {
      char name[] = "/tmp/zelcam-eth-test-XXXXXX";
      int fd = mkstemp(name);
      ASSERT_GE(fd, 0);
      close(fd);
      config_path = name;
    }
    FILE *f = fopen(config_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[driver]\nReceiveTimeout = 3000\nSendTimeout = 3000\n%s\n", driver_lines.c_str());
    fclose(f);
    zelcam_configure(config_path.c_str());
  }

  handle_ptr open(int camera_id) { return handle_ptr(zelcam_initialize_eth(camera_id)); }

  // Requests recorded since the last clear, as (opcode, payload) pairs.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sent() const {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    for (const auto &r : emu->requests()) out.emplace_back(r.opcode, r.payload());
    return out;
  }

  std::unique_ptr<AdapterEmulator> emu;
  std::string config_path;
};

}  // namespace eth_test
