// The Alpaca tests' world: the runner's emulated cameras (ZELCAM_SIM_CAMERAS),
// a zelcam-alpaca process on 127.0.0.1 (each test runs in a private network
// namespace, so the standard ports are free), and a plain HTTP client.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sky.h"

namespace zelalpaca_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kPort = 11111;
constexpr int kDiscoveryPort = 32227;

struct SimCamera {
  std::string transport, family;
  int camera_id = 0, chip_width = 0, chip_height = 0, filters = 0;
  bool gps = false;
};

struct World {
  std::string frame_log, request_log, control, adapter;
  std::vector<SimCamera> cameras;
  bool load();  // false outside the runner
  const SimCamera &find(const std::string &transport, const std::string &family) const;
  // The sky of the frame logged last for the camera; *frames: how many so far.
  std::optional<zelsim::SkyParams> last_sky(const std::string &transport, int camera_id,
                                            size_t *frames = nullptr) const;
  // Requests the camera received, as hex strings of their bytes, in order.
  std::vector<std::string> requests(const std::string &transport, int camera_id) const;
  void control_line(const std::string &line) const;  // "unplug 101", "plug 101"
};

// zelcam-alpaca in its own process group, killed with the test.
class ServerProcess {
 public:
  // ini: the library's configuration file (filters) for the server.
  bool start(const std::string &ini, std::string *why, const std::vector<std::string> &extra = {});
  void stop();
  ~ServerProcess() { stop(); }
  std::string log() const;
  const std::string &home() const { return home_; }
  bool running() const;

 private:
  pid_t pid_ = -1;
  std::string home_, log_;
};

struct Reply {
  int status = 0;  // 0: no answer at all
  std::string content_type, body;
  json j;  // parsed when the body is JSON
  const json &value() const { return j["Value"]; }
  int error() const { return j.value("ErrorNumber", -1); }
};

class Http {
 public:
  Http();
  Reply get(const std::string &path, const httplib::Headers &h = {});
  Reply put(const std::string &path, const std::string &form);

 private:
  httplib::Client c_;
};

// Every pixel of a frame (pixel(x, y), x across, y down) against the sky:
// the frame's origin is (x0, y0) in binned pixels; binned pixels are the
// sum of their block, or its mean (the adapter), clipped at full_scale.
template <class Pixel>
int wrong_pixels(const Pixel &pixel, int w, int h, const zelsim::SkyParams &sky, int x0, int y0,
                 int bin, bool mean, uint32_t full_scale, std::string *first) {
  int wrong = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t sum = 0;
      for (int i = 0; i < bin; ++i)
        for (int k = 0; k < bin; ++k)
          sum += zelsim::sky_pixel(sky, (x0 + x) * bin + k, (y0 + y) * bin + i);
      const uint32_t want =
          std::min<uint32_t>(mean ? sum / static_cast<uint32_t>(bin * bin) : sum, full_scale);
      const uint32_t got = pixel(x, y);
      if (got != want && wrong++ == 0)
        *first = "pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                 "): " + std::to_string(got) + " != " + std::to_string(want);
    }
  return wrong;
}

// The filters every test's configuration names.
constexpr const char *kZelcamIni =
    "[filters]\n"
    "Red, 0xFF0000, 10\n"
    "Green, 0x00FF00, 20\n"
    "Blue, 0x0000FF, -30\n"
    "Luminance\n"
    "H-alpha\n";

class AlpacaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The device number of a camera (and of its wheel) in configureddevices.
  int device_number(const char *type, const std::string &transport, int camera_id);
  int camera_number(const std::string &transport, int camera_id) {
    return device_number("Camera", transport, camera_id);
  }
  int wheel_number(const std::string &transport, int camera_id) {
    return device_number("FilterWheel", transport, camera_id);
  }
  // GET/PUT that must succeed; the Value.
  json value(const std::string &path);
  void ok(const std::string &path, const std::string &form);
  void connect(const std::string &device);  // "camera/0"
  // Waits (bounded) until GET path has the value.
  bool wait_value(const std::string &path, const json &want, std::chrono::milliseconds t = 20s);
  // Starts an exposure and waits for its image; false on a time-out.
  bool expose(const std::string &device, double seconds, bool light,
              std::chrono::milliseconds t = 30s);

  World world;
  ServerProcess server;
  Http http;
};

}  // namespace zelalpaca_test
