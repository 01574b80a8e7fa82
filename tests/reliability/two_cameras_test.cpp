// Two cameras at once, the imaging and guiding set-up: two driver objects in
// one host process, each with its own host mutex, exposing, cooling and
// guiding at the same time from threads of their own. USB + USB shares one
// plug-in (its camera list, settings map, libusb context and timer registry);
// USB + adapter loads both plug-ins. Every frame must be pixel-exact for its
// own camera, and the calls of one driver must never land on the other's
// camera. Runs under ThreadSanitizer in CI (label concurrency).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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
using reliability::TempConfig;

// One driver object and what its threads counted.
struct Rig {
  std::string name;
  std::unique_ptr<x2host::Driver> driver;
  x2host::HostServices services;
  int width = 0, height = 0;
  // The frame the host must see for the camera's last exposure.
  std::function<std::vector<uint16_t>()> expected;
  bool guides = false;
  std::atomic<int> frames{0}, wrong{0}, failures{0}, polls{0}, pulses{0}, refused{0};
  std::vector<std::string> notes;
};

void configure(const x2host::Plugin &p, const std::string &config) {
  reinterpret_cast<void (*)(const char *)>(p.symbol("zelcam_configure"))(config.c_str());
}

// The imaging thread of one driver, and its cooling and guiding threads
// running until the frames are done.
void runNight(Rig &a, Rig &b, int frames) {
  std::atomic<int> imaging{2};
  std::vector<std::thread> threads;
  for (Rig *r : {&a, &b}) {
    Rig &rig = *r;
    threads.emplace_back([&rig, &imaging, frames] {
      for (int i = 0; i < frames; ++i) {
        x2host::FrameRequest q;
        q.seconds = i % 2 == 0 ? 0.05 : 0.3;
        q.type = i % 3 == 2 ? PT_DARK : PT_LIGHT;
        q.timeoutSeconds = 60;
        x2host::Frame f;
        std::string error;
        if (x2host::takeFrame(*rig.driver, q, f, error) != 0) {
          ++rig.failures;
          rig.notes.push_back("frame " + std::to_string(i) + ": " + error);
          continue;
        }
        ++rig.frames;
        const std::vector<uint16_t> want = rig.expected();
        if (f.width != rig.width || f.height != rig.height || f.pixels != want) {
          ++rig.wrong;
          size_t differ = 0;
          for (size_t k = 0; k < std::min(want.size(), f.pixels.size()); ++k)
            differ += want[k] != f.pixels[k];
          rig.notes.push_back("frame " + std::to_string(i) +
                              " is not its camera's: " + std::to_string(differ) + " of " +
                              std::to_string(want.size()) + " pixels differ");
        }
      }
      --imaging;
    });
    threads.emplace_back([&rig, &imaging] {
      double setpoint = -5.0;
      while (imaging.load() > 0) {
        double t = 0, power = 0, sp = 0;
        bool regulating = false;
        char text[64] = {};
        if (rig.driver->camera()->CCQueryTemperature(t, power, text, sizeof text, regulating, sp) ==
            0)
          ++rig.polls;
        else
          ++rig.failures, rig.notes.push_back("temperature query failed");
        setpoint = setpoint < -10 ? -5.0 : setpoint - 1.0;
        if (rig.driver->camera()->CCRegulateTemp(true, setpoint) != 0)
          ++rig.failures, rig.notes.push_back("regulation failed");
        std::this_thread::sleep_for(20ms);
      }
    });
    threads.emplace_back([&rig, &imaging] {
      while (imaging.load() > 0) {
        if (rig.guides) {
          // The camera turns every command away while its own frame is
          // being read (the transfer owns the bus): the host sends the
          // correction again a moment later. It must get through soon.
          bool sent = false;
          for (int attempt = 0; attempt < 40 && !sent; ++attempt) {
            sent = rig.driver->camera()->CCActivateRelays(20, 0, 0, 10, true, false, false) == 0;
            if (!sent) {
              ++rig.refused;
              std::this_thread::sleep_for(10ms);
            }
          }
          if (sent)
            ++rig.pulses;
          else
            ++rig.failures, rig.notes.push_back("a guide pulse never got through");
        }
        std::this_thread::sleep_for(15ms);
      }
    });
  }
  for (auto &t : threads) t.join();
}

void report(const char *setup, Rig &a, Rig &b, int frames) {
  for (Rig *r : {&a, &b}) {
    std::printf(
        "two cameras %s, %s: %d/%d frames pixel-exact, %d temperature polls, %d guide "
        "pulses (%d sent again after a refusal during the camera's own download), %d failures\n",
        setup, r->name.c_str(), r->frames.load() - r->wrong.load(), frames, r->polls.load(),
        r->pulses.load(), r->refused.load(), r->failures.load());
    for (const auto &n : r->notes) std::printf("  %s\n", n.c_str());
    EXPECT_EQ(r->frames.load(), frames) << r->name;
    EXPECT_EQ(r->wrong.load(), 0) << r->name;
    EXPECT_EQ(r->failures.load(), 0) << r->name;
    EXPECT_GT(r->polls.load(), 0) << r->name;
    if (r->guides) {
      EXPECT_GT(r->pulses.load(), 0) << r->name;
    }
    EXPECT_EQ(r->services.mutex->recursiveLocks.load(), 0) << r->name;
    EXPECT_EQ(r->services.mutex->foreignUnlocks.load(), 0) << r->name;
  }
  std::fflush(stdout);
}

// A USB camera on the bus, and how the host must see its last frame: the
// plug-in turns the library's rows over.
struct UsbCamera {
  UsbCamera(zelsim::ModelSpec spec, uint32_t id, int w, int h) : width(w), height(h) {
    spec.camera_id = id;
    spec.chip_width = static_cast<uint16_t>(w);
    spec.chip_height = static_cast<uint16_t>(h);
    sim = std::make_shared<zelsim::SimCamera>(spec);
    frames = zelsim::add_frames(*sim);
    dev = std::make_unique<zelsim::ScopedUsbDevice>(sim);
  }
  std::vector<uint16_t> expected() const {
    std::vector<uint16_t> out(static_cast<size_t>(width) * height);
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c)
        out[static_cast<size_t>(r) * width + c] = frames->pixel(c, height - 1 - r);
    return out;
  }
  int width, height;
  std::shared_ptr<zelsim::SimCamera> sim;
  std::shared_ptr<zelsim::FrameSource> frames;
  std::unique_ptr<zelsim::ScopedUsbDevice> dev;
};

bool guides(x2host::Driver &d) {
  return d->CCActivateRelays(10, 0, 0, 0, true, false, false) == 0;
}

constexpr int kFrames = 8;

TEST(TwoCameras, UsbAndUsbInOnePlugin) {
  const TempConfig config("[driver]\nClearTime=1\n");
  // The imaging camera times itself; the guider is host-timed and has the
  // guide port and the filter wheel.
  UsbCamera imager(zelsim::models::type20(), 781, 64, 48);
  UsbCamera guider(zelsim::models::class6(), 782, 320, 48);
  ASSERT_TRUE(imager.dev->ok() && guider.dev->ok());
  std::string error;
  auto plugin = x2host::Plugin::open(X2_USB_PLUGIN, error);
  ASSERT_TRUE(plugin) << error;
  configure(*plugin, config.path());

  Rig a, b;
  a.name = "imager 3113";
  b.name = "guider 3216";
  // One settings store, as in the host: both objects read the same
  // "last_id"; the second finds that camera taken and links the other.
  b.services.settings = a.services.settings;
  a.services.settings->set("zelusb", "last_id", "781");
  a.services.settings->set("zelusb|782", "read_mode", "1");  // full-depth samples
  a.driver = std::make_unique<x2host::Driver>(*plugin, a.services, 0);
  b.driver = std::make_unique<x2host::Driver>(*plugin, b.services, 1);
  ASSERT_EQ(a.driver->link(), 0);
  ASSERT_EQ(b.driver->link(), 0);
  // Each object drives its own camera.
  a.width = 64, a.height = 48, b.width = 320, b.height = 48;
  a.expected = [&] { return imager.expected(); };
  b.expected = [&] { return guider.expected(); };
  for (Rig *r : {&a, &b}) {
    int w = 0, h = 0, readout = 0;
    ASSERT_EQ(r->driver->camera()->CCGetChipSize(CI_PLUGIN, CCD_IMAGER, 1, 1, false, w, h, readout),
              0);
    ASSERT_EQ(w, r->width) << r->name << " drives the other camera";
  }
  a.guides = guides(*a.driver);
  b.guides = guides(*b.driver);
  ASSERT_TRUE(b.guides);

  runNight(a, b, kFrames);
  report("USB+USB", a, b, kFrames);

  // The guider is unlinked and linked again while the imager goes on: the
  // re-link walks the bus past the imager's camera, which stays untouched.
  std::atomic<bool> relinking{true};
  std::atomic<int> imaged{0}, spoiled{0};
  std::thread imaging([&] {
    while (relinking.load()) {
      x2host::FrameRequest q;
      q.seconds = 0.05;
      x2host::Frame f;
      std::string e;
      if (x2host::takeFrame(*a.driver, q, f, e) != 0 || f.pixels != imager.expected())
        ++spoiled;
      else
        ++imaged;
    }
  });
  int relinks = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.driver->disconnect(), 0);
    relinks += b.driver->link() == 0;
    int w = 0, h = 0, readout = 0;
    b.driver->camera()->CCGetChipSize(CI_PLUGIN, CCD_IMAGER, 1, 1, false, w, h, readout);
    EXPECT_EQ(w, 320) << "the guider re-linked the imager's camera";
  }
  relinking = false;
  imaging.join();
  std::printf(
      "two cameras USB+USB: guider re-linked %d/3 times while the imager took %d frames "
      "(%d spoiled)\n",
      relinks, imaged.load(), spoiled.load());
  EXPECT_EQ(relinks, 3);
  EXPECT_EQ(spoiled.load(), 0);
  // Guide pulses reached the guider only.
  EXPECT_GT(guider.sim->count_with_code(0x18), 0u);
  if (!a.guides) {
    EXPECT_EQ(imager.sim->count_with_code(0x18), 0u);
  }
  EXPECT_EQ(a.driver->disconnect(), 0);
  EXPECT_EQ(b.driver->disconnect(), 0);
}

std::vector<uint16_t> flipped(const std::vector<uint16_t> &rows, int w, int h) {
  std::vector<uint16_t> out(rows.size());
  for (int r = 0; r < h && static_cast<size_t>((r + 1) * w) <= rows.size(); ++r)
    std::copy_n(rows.begin() + static_cast<long>(r) * w, w,
                out.begin() + static_cast<long>(h - 1 - r) * w);
  return out;
}

TEST(TwoCameras, UsbAndAdapterInTwoPlugins) {
  const TempConfig config("[driver]\nClearTime=1\n");
  UsbCamera guider(zelsim::models::class6(), 791, 320, 48);
  ASSERT_TRUE(guider.dev->ok());
  auto spec = zelsim::adapter_camera(3216, 792, 64, 48);
  spec.filter_count = 5;
  zelsim::AdapterEmulator adapter({spec});
  std::string error;
  ASSERT_TRUE(adapter.start(&error)) << error;
  auto usb = x2host::Plugin::open(X2_USB_PLUGIN, error);
  ASSERT_TRUE(usb) << error;
  auto eth = x2host::Plugin::open(X2_ETH_PLUGIN, error);
  ASSERT_TRUE(eth) << error;
  configure(*usb, config.path());
  configure(*eth, config.path());
  reinterpret_cast<void (*)(const char *, uint16_t)>(eth->symbol("zelcam_configure_eth"))(
      "127.0.0.1", adapter.port());

  Rig a, b;
  a.name = "adapter imager 3216";
  b.name = "USB guider 3216";
  b.services.settings = a.services.settings;
  a.services.settings->set("zeleth", "last_ip", "127.0.0.1");
  a.services.settings->set("zeleth", "last_id", "792");
  a.services.settings->set("zelusb", "last_id", "791");
  a.services.settings->set("zelusb|791", "read_mode", "1");
  a.driver = std::make_unique<x2host::Driver>(*eth, a.services, 0);
  b.driver = std::make_unique<x2host::Driver>(*usb, b.services, 0);
  ASSERT_EQ(a.driver->link(), 0);
  ASSERT_EQ(b.driver->link(), 0);
  a.width = 64, a.height = 48, b.width = 320, b.height = 48;
  a.expected = [&] { return flipped(adapter.expected_frame(792), 64, 48); };
  b.expected = [&] { return guider.expected(); };
  a.guides = guides(*a.driver);
  b.guides = guides(*b.driver);
  ASSERT_TRUE(b.guides);

  runNight(a, b, kFrames);
  report("USB+adapter", a, b, kFrames);
  EXPECT_EQ(a.driver->disconnect(), 0);
  EXPECT_EQ(b.driver->disconnect(), 0);
  adapter.stop();
}

}  // namespace
