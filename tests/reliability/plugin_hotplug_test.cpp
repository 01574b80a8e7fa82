// Hot-plug under the plug-ins, driven through the host harness as the host
// drives them: the USB camera pulled while idle, while it exposes and while
// it sends its frame; the adapter going away while idle, while it exposes and
// in the middle of an image. Every host call returns within a deadline with
// an error code (the temperature query excepted, which only reports on
// standard error), the host mutex is left free, a link while the camera is
// away is refused with 215, and once the camera is back the next link in the
// same host process works and delivers a pixel-exact frame. Each TEST prints
// "plug-in hot-plug <transport>: <survived>/<cells> cells survived".
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_emulator.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "cells.h"
#include "imaging.h"
#include "plugin_host.h"
#include "usb_bus.h"

namespace {

using namespace std::chrono_literals;
using reliability::bounded;
using reliability::Tally;
using reliability::TempConfig;

std::string checkMutex(const x2host::HostServices &s) {
  std::string why;
  if (s.mutex->held.load()) why += "host mutex left held; ";
  if (s.mutex->recursiveLocks.load() != 0) why += "host mutex locked twice; ";
  return why;
}

int frame(x2host::Driver &d, double seconds, x2host::Frame &f, std::string &error) {
  x2host::FrameRequest r;
  r.seconds = seconds;
  r.timeoutSeconds = 10;
  return x2host::takeFrame(d, r, f, error);
}

int queryTemperature(x2host::Driver &d) {
  double t = 0, power = 0, setpoint = 0;
  bool regulating = false;
  char text[64] = {};
  return d->CCQueryTemperature(t, power, text, sizeof text, regulating, setpoint);
}

// Host calls while the camera is away: each must end with an error code
// (the temperature query only reports), never hang.
std::string callsFail(x2host::Driver &d, const std::string &cell) {
  std::string why;
  x2host::Frame f;
  std::string error;
  if (bounded([&] { return frame(d, 0.01, f, error); }, cell + " frame") == 0)
    why += "a frame succeeded without the camera; ";
  if (error == "the exposure did not complete") why += "the exposure never failed; ";
  if (bounded([&] { return d.filterWheel()->startFilterWheelMoveTo(1); }, cell + " filter") == 0)
    why += "a filter move succeeded without the camera; ";
  if (bounded([&] { return d->CCActivateRelays(10, 0, 0, 5, true, false, false); },
              cell + " relays") == 0)
    why += "a guide pulse succeeded without the camera; ";
  bounded([&] { return queryTemperature(d); }, cell + " temperature");
  return why;
}

enum class When { kIdle, kExposing, kDownloading };
const char *whenName(When w) {
  switch (w) {
    case When::kIdle:
      return "idle";
    case When::kExposing:
      return "during the exposure";
    case When::kDownloading:
      return "during the download";
  }
  return "?";
}

// ---- USB --------------------------------------------------------------------

constexpr int kW = 320, kH = 48;  // the windowed family reads at least 260 columns

struct Plugged {
  explicit Plugged(uint32_t id) {
    zelsim::ModelSpec spec = zelsim::models::class6();  // cooler, filter wheel, guide port
    spec.camera_id = id;
    spec.chip_width = kW;
    spec.chip_height = kH;
    sim = std::make_shared<zelsim::SimCamera>(spec);
    frames = zelsim::add_frames(*sim);
    dev = std::make_unique<zelsim::ScopedUsbDevice>(sim);
  }
  std::shared_ptr<zelsim::SimCamera> sim;
  std::shared_ptr<zelsim::FrameSource> frames;
  std::unique_ptr<zelsim::ScopedUsbDevice> dev;
};

// The host's frame is the library's turned upside down.
std::string exactUsbFrame(x2host::Driver &d, const Plugged &p, double seconds) {
  x2host::Frame f;
  std::string error;
  const int rc = frame(d, seconds, f, error);
  if (rc != 0) return "frame: " + std::to_string(rc) + " " + error + "; ";
  if (f.width != kW || f.height != kH) return "frame geometry; ";
  int wrong = 0;
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c)
      wrong += f.pixels[static_cast<size_t>(r) * kW + c] != p.frames->pixel(c, kH - 1 - r);
  return wrong == 0 ? "" : std::to_string(wrong) + " pixels wrong; ";
}

TEST(PluginHotPlug, UsbCameraPulledAndPluggedIn) {
  const TempConfig config("[driver]\nClearTime=1\n");
  std::string error;
  auto plugin = x2host::Plugin::open(X2_USB_PLUGIN, error);
  ASSERT_TRUE(plugin) << error;
  reinterpret_cast<void (*)(const char *)>(plugin->symbol("zelcam_configure"))(
      config.path().c_str());
  Tally tally;
  uint32_t id = 760;
  // One host process, one loaded plug-in, one driver object all night: the
  // camera comes and goes underneath.
  x2host::HostServices services;
  auto p = std::make_unique<Plugged>(++id);
  ASSERT_TRUE(p->dev->ok());
  services.settings->set("zelusb", "last_id", std::to_string(id));
  // Read mode 1: full-depth samples (mode 0 of this family sends 8 bits).
  services.settings->set("zelusb|" + std::to_string(id), "read_mode", "1");
  x2host::Driver driver(*plugin, services);
  ASSERT_TRUE(driver.valid());
  for (When when : {When::kIdle, When::kExposing, When::kDownloading}) {
    const std::string cell = std::string("unplugged ") + whenName(when);
    std::string why;
    if (bounded([&] { return driver.link(); }, cell + " link") != 0) {
      tally.add(cell, "the link before the unplug failed");
      break;
    }
    why += exactUsbFrame(driver, *p, 0.01);
    switch (when) {
      case When::kIdle:
        p->dev->detach();
        why += callsFail(driver, cell);
        break;
      case When::kExposing: {
        auto pulled = std::async(std::launch::async, [&] {
          std::this_thread::sleep_for(300ms);
          p->dev->detach();
        });
        x2host::Frame f;
        std::string e;
        if (bounded([&] { return frame(driver, 1.0, f, e); }, cell + " frame") == 0)
          why += "the frame of a camera pulled while exposing succeeded; ";
        if (e == "the exposure did not complete") why += "the exposure never failed; ";
        pulled.get();
        why += callsFail(driver, cell);
        break;
      }
      case When::kDownloading: {
        p->frames->fail_after(static_cast<size_t>(kW) * kH / 2, zelsim::UrbOutcome::kGone);
        x2host::Frame f;
        std::string e;
        if (bounded([&] { return frame(driver, 0.3, f, e); }, cell + " frame") == 0)
          why += "a frame cut off succeeded; ";
        if (e == "the exposure did not complete") why += "the exposure never failed; ";
        zelsim::UsbBus::instance().settle();
        why += callsFail(driver, cell);
        break;
      }
    }
    if (bounded([&] { return driver.disconnect(); }, cell + " disconnect") != 0)
      why += "disconnect failed; ";
    const int away = bounded([&] { return driver.link(); }, cell + " link while away");
    if (away != 215) why += "a link while the camera is away gave " + std::to_string(away) + "; ";
    p->dev->detach();

    // The camera returns: the next link of the same driver object works.
    // libusb learns of the arrival asynchronously; the host retries a
    // refused link, so up to a few attempts are allowed, a hang is not.
    p = std::make_unique<Plugged>(id);
    int link = -1, attempts = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (link != 0 && std::chrono::steady_clock::now() < until) {
      ++attempts;
      link = bounded([&] { return driver.link(); }, cell + " link after return");
      if (link != 0) std::this_thread::sleep_for(50ms);
    }
    if (link != 0) {
      tally.add(cell, why + "no link after the camera returned");
      break;
    }
    if (attempts > 1)
      std::printf("  %s: linked at attempt %d after the return\n", cell.c_str(), attempts);
    why += exactUsbFrame(driver, *p, 0.01);
    why += exactUsbFrame(driver, *p, 0.3);
    if (bounded([&] { return driver.disconnect(); }, cell + " disconnect") != 0)
      why += "disconnect failed; ";
    why += checkMutex(services);
    tally.add(cell, why);
  }
  tally.print("plug-in hot-plug USB");
}

// ---- The adapter ----------------------------------------------------------------

std::vector<uint16_t> flipped(const std::vector<uint16_t> &rows, int w, int h) {
  std::vector<uint16_t> out(rows.size());
  for (int r = 0; r < h; ++r)
    std::copy_n(rows.begin() + static_cast<long>(r) * w, w,
                out.begin() + static_cast<long>(h - 1 - r) * w);
  return out;
}

TEST(PluginHotPlug, AdapterDroppedAndRestored) {
  constexpr uint32_t kId = 42;
  constexpr int W = 64, H = 48;
  const TempConfig config("[driver]\nReceiveTimeout=3000\n");
  std::string error;
  auto plugin = x2host::Plugin::open(X2_ETH_PLUGIN, error);
  ASSERT_TRUE(plugin) << error;
  reinterpret_cast<void (*)(const char *)>(plugin->symbol("zelcam_configure"))(
      config.path().c_str());
  auto spec = zelsim::adapter_camera(3216, kId, W, H);
  spec.filter_count = 5;
  zelsim::AdapterEmulator::Options o;
  auto adapter =
      std::make_unique<zelsim::AdapterEmulator>(std::vector<zelsim::AdapterCameraSpec>{spec}, o);
  ASSERT_TRUE(adapter->start(&error)) << error;
  o.port = adapter->port();  // the adapter always comes back on its port
  reinterpret_cast<void (*)(const char *, uint16_t)>(plugin->symbol("zelcam_configure_eth"))(
      "127.0.0.1", o.port);
  x2host::HostServices services;
  services.settings->set("zeleth", "last_ip", "127.0.0.1");
  services.settings->set("zeleth", "last_id", std::to_string(kId));
  x2host::Driver driver(*plugin, services);
  ASSERT_TRUE(driver.valid());
  auto exact = [&](zelsim::AdapterEmulator &a) -> std::string {
    x2host::Frame f;
    std::string e;
    const int rc = frame(driver, 0.01, f, e);
    if (rc != 0) return "frame: " + std::to_string(rc) + " " + e + "; ";
    return flipped(a.expected_frame(kId), W, H) == f.pixels ? ""
                                                            : "the frame is not the adapter's; ";
  };
  Tally tally;
  for (When when : {When::kIdle, When::kExposing, When::kDownloading}) {
    const std::string cell = std::string("adapter dropped ") + whenName(when);
    std::string why;
    if (bounded([&] { return driver.link(); }, cell + " link") != 0) {
      tally.add(cell, "the link before the drop failed");
      break;
    }
    why += exact(*adapter);
    switch (when) {
      case When::kIdle:
        adapter->stop();
        break;
      case When::kExposing: {
        auto dropped = std::async(std::launch::async, [&] {
          std::this_thread::sleep_for(300ms);
          adapter->stop();
        });
        x2host::Frame f;
        std::string e;
        if (bounded([&] { return frame(driver, 1.0, f, e); }, cell + " frame") == 0)
          why += "a frame without the adapter succeeded; ";
        dropped.get();
        break;
      }
      case When::kDownloading: {
        adapter->add_fault({zelsim::AdapterFault::CloseMidImage, 0, 1000, -1});
        x2host::Frame f;
        std::string e;
        // The fault hits the first request of the frame; the image itself
        // is what the next requests ask for, each one closed in its middle.
        if (bounded([&] { return frame(driver, 0.01, f, e); }, cell + " frame") == 0)
          why += "a frame cut off succeeded; ";
        adapter->stop();
        break;
      }
    }
    why += callsFail(driver, cell);
    if (bounded([&] { return driver.disconnect(); }, cell + " disconnect") != 0)
      why += "disconnect failed; ";
    const int away = bounded([&] { return driver.link(); }, cell + " link while away");
    if (away != 215) why += "a link while the adapter is away gave " + std::to_string(away) + "; ";
    adapter =
        std::make_unique<zelsim::AdapterEmulator>(std::vector<zelsim::AdapterCameraSpec>{spec}, o);
    if (!adapter->start(&error)) {
      tally.add(cell, why + "emulator restart: " + error);
      break;
    }
    if (bounded([&] { return driver.link(); }, cell + " link after return") != 0) {
      tally.add(cell, why + "no link after the adapter returned");
      break;
    }
    why += exact(*adapter);
    if (bounded([&] { return driver.disconnect(); }, cell + " disconnect") != 0)
      why += "disconnect failed; ";
    why += checkMutex(services);
    tally.add(cell, why);
  }
  tally.print("plug-in hot-plug Ethernet");
}

}  // namespace
