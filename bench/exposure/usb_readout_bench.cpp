// The USB download against the raw bulk reads it is made of, on the emulated
// bus in direct mode, for 64 MiB (8192 x 4096) and 61 MP (9576 x 6388,
// 122 MB) frames:
//   - raw: the readout command and the frame's bytes in 2 MiB libusb bulk
//     reads into one buffer, and the status byte; nothing else;
//   - library: from the end of the exposure to the converted frame, the
//     conversion overlapping the reads (families B and C: the transfer into
//     the handle's buffer; family A: zelcam_read_image, whose transfer
//     converts into the caller's buffer, types 20 and 21 through a window
//     of a few bulk reads, so that their peak is about the output alone);
//   - plug-in: CCReadoutImage of libx2zelusb driven as the host drives it
//     (family A camera: the read, the row order and the host's buffer).
// Each as a ratio to raw with its goal, best of several rounds (the machine
// may be shared). Peak memory: /proc/self/clear_refs ("5") resets the
// process's high-water mark before a transfer, and VmHWM after it less
// VmRSS before it is what the transfer made resident at its peak, compared
// with raw + output (the handle's buffers are new to the transfer).
//   exposure_usb_readout_bench [--short]   (--short: a small frame, one round)
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/family.h"
#include "cpu_model.h"
#include "exposure/exposure.h"
#include "exposure_fixture.h"
#ifdef X2_USB_PLUGIN
#include "plugin_host.h"
#endif

using namespace exptest;

namespace {

bool quick() {
  for (const std::string &a : ::testing::internal::GetArgvs())
    if (a == "--short") return true;
  return false;
}

struct Size {
  int w, h;
  const char *name;
};

std::vector<Size> sizes() {
  if (quick()) return {{2048, 1024, "4 MiB"}};
  return {{8192, 4096, "64 MiB"}, {9576, 6388, "61 MP (122 MB)"}};
}

int rounds() {
  return quick() ? 1 : 7;
}

int g_missed = 0;  // figures above their goal

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long status_kib(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

// Resets the high-water mark to the current resident size.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

void print_header() {
  static bool done = false;
  if (done) return;
  done = true;
  printf("CPU: %s, %u cores; emulated USB bus in direct mode, best of %d rounds\n",
         zelbench::cpu_model().c_str(), std::thread::hardware_concurrency(), rounds());
  printf("%-30s %-15s %9s %9s %7s %6s %12s\n", "path", "frame", "raw ms", "ms", "ratio", "goal",
         "peak/(raw+out)");
}

struct Path {
  const char *name;
  uint16_t pid;
  int extra_columns;  // leading columns of the chip the frame does not show
  int mode;
  const char *driver;
  bool camera_timed;
  bool status;  // a status byte follows the frame
  // Sets the window of a transfer; the window 0, 0, w, h when null.
  std::function<void(camera_handle *, int w, int h)> window;
};

}  // namespace

class UsbReadoutBench : public ExposureTest {
 protected:
  // Sends the command the library sent last and reads what the camera
  // streams for it in 2 MiB bulk reads, then its status byte.
  double raw_read(const std::vector<uint8_t> &cmd, bool status, std::vector<uint8_t> &into,
                  size_t *bytes) {
    const auto t0 = std::chrono::steady_clock::now();
    int n = 0;
    EXPECT_EQ(libusb_bulk_transfer(h_->usb_handle, 0x01, const_cast<uint8_t *>(cmd.data()),
                                   static_cast<int>(cmd.size()), &n, 10000),
              0);
    const size_t total = cam_->queued_bytes(0x82);
    *bytes = total;
    if (into.size() < total) into.resize(total);
    for (size_t got = 0; got < total;) {
      const int ask = static_cast<int>(std::min<size_t>(total - got, 2u << 20));
      if (libusb_bulk_transfer(h_->usb_handle, 0x82, into.data() + got, ask, &n, 10000) != 0) {
        ADD_FAILURE() << "raw bulk read failed";
        return 1e30;
      }
      got += static_cast<size_t>(n);
    }
    if (status) {
      uint8_t code = 0;
      EXPECT_EQ(libusb_bulk_transfer(h_->usb_handle, 0x81, &code, 1, &n, 10000), 0);
    }
    return seconds_since(t0);
  }

  // Starts a camera-timed exposure of 0 s and waits until it is ready.
  void expose_timed(int w, int hgt) {
    ASSERT_EQ(zelcam_start_exposure(h_, 0.0, true, 0, 0, w, hgt), 0) << last_error(h_);
    bool ready = false;
    for (int i = 0; i < 5000 && !ready; ++i) {
      ASSERT_EQ(zelcam_image_ready(h_, &ready), 0);
      if (!ready) usleep(200);
    }
    ASSERT_TRUE(ready);
  }
};

TEST_F(UsbReadoutBench, LibraryTransferAgainstRawBulkReads) {
  zelsim::UsbBus::instance().set_direct_mode(true);
  print_header();
  const auto whole = [](camera_handle *h, int w, int hgt) {
    h->frame_x = h->frame_y = 0;
    h->frame_w = w;
    h->frame_h = hgt;
  };
  const Path paths[] = {
      {"windowed 16-bit, no conversion", 3216, 0, 1, "ClearTime=0\n", false, true, whole},
      {"windowed 16-bit crop", 3216, 0, 1, "ClearTime=0\n", false, true,
       [](camera_handle *h, int w, int hgt) {
         h->frame_x = h->frame_y = 1;  // off the 4-pixel grid: a crop
         h->frame_w = w - 8;
         h->frame_h = hgt - 8;
       }},
      {"class 2 slow read (pair mean)", 1042, 0, 1, "ClearTime=0\n", false, false, whole},
      {"plain two samples (1027)", 1027, 0, 0, "ClearTime=0\n", false, false, whole},
      {"type 20 turned, 24 leading", 3120, 24, -1, "ClearTime=0\n", true, true, nullptr},
      {"type 20, host's row order", 3120, 24, -1, "ClearTime=0\n", true, true, nullptr},
      {"type 22 combined two-gain", 3137, 0, 0, "ClearTime=0\nTarnOverscan=1\n", true, true,
       nullptr},
  };
  std::vector<uint8_t> raw;
  for (const Size &s : sizes()) {
    for (const Path &p : paths) {
      SCOPED_TRACE(p.name);
      TearDown();
      ASSERT_NE(open(model(p.pid, s.w + p.extra_columns, s.h, 8), p.driver), nullptr);
      frames_->set_fast_pattern(true);
      if (p.mode >= 0) {
        ASSERT_EQ(zelcam_set_read_mode(h_, p.mode), 0);
      }
      const size_t out_bytes = size_t{2} * s.w * s.h;
      // Not touched before the transfer, so that the peak counts it.
      std::unique_ptr<uint16_t[]> out(new uint16_t[out_bytes / 2]);
      auto library = [&]() -> double {
        if (p.camera_timed) {
          expose_timed(s.w, s.h);
          const bool host_order = std::string(p.name).find("host") != std::string::npos;
          const auto t0 = std::chrono::steady_clock::now();
          if (host_order) {
            EXPECT_EQ(zelcam_read_image_rows(h_, out.get(), out_bytes, 2 * s.w, true), 0)
                << last_error(h_);
          } else {
            EXPECT_EQ(zelcam_read_image(h_, out.get(), out_bytes), 0) << last_error(h_);
          }
          return seconds_since(t0);
        }
        p.window(h_, s.w, s.h);
        h_->exposure_time = -1.0;  // the end step has run: read only
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(transfer_after_exposure(h_), 0) << last_error(h_);
        return seconds_since(t0);
      };
      cam_->clear_log();
      const bool peak_known = reset_peak();
      const long rss0 = status_kib("VmRSS:");
      library();
      const long peak = status_kib("VmHWM:") - rss0;
      const auto sent = cam_->requests();
      ASSERT_FALSE(sent.empty());
      const std::vector<uint8_t> command = sent.back().bytes;
      double lib = 1e30, base = 1e30;
      size_t raw_bytes = 0;
      for (int r = 0; r < rounds(); ++r) {
        cam_->clear_log();
        lib = std::min(lib, library());
        if (p.camera_timed) expose_timed(s.w, s.h);
        base = std::min(base, raw_read(command, p.status, raw, &raw_bytes));
      }
      char ratio[16] = "n/a";
      if (peak_known && peak > 0)
        snprintf(ratio, sizeof ratio, "%.2f",
                 peak * 1024.0 / static_cast<double>(raw_bytes + out_bytes));
      if (lib / base > 1.05) ++g_missed;
      printf("%-30s %-15s %9.1f %9.1f %7.3f %6.2f %12s%s\n", p.name, s.name, base * 1e3, lib * 1e3,
             lib / base, 1.05, ratio, lib / base > 1.05 ? "  above goal" : "");
      fflush(stdout);
    }
  }
}

#ifdef X2_USB_PLUGIN
// The plug-in's download on a family A camera: CCReadoutImage reads the
// frame from the camera, orders the rows as the host wants them and lays
// them into the host's buffer. The raw reads of the same camera are
// measured first, through the bench's own library (the plug-in, which has
// its own, then takes the camera over).
TEST_F(UsbReadoutBench, PluginCCReadoutImageAgainstRawBulkReads) {
  zelsim::UsbBus::instance().set_direct_mode(true);
  print_header();
  char config[] = "/tmp/zelcam-bench-config-XXXXXX";
  const int fd = mkstemp(config);
  ASSERT_GE(fd, 0);
  const std::string text = "[driver]\nClearTime=0\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::vector<uint8_t> raw;
  for (const Size &s : sizes()) {
    SCOPED_TRACE(s.name);
    TearDown();
    const zelsim::ModelSpec spec = model(3120, s.w + 24, s.h, 8);  // type 20, 24 leading columns
    ASSERT_NE(open(spec), nullptr);
    frames_->set_fast_pattern(true);
    double base = 1e30;
    size_t raw_bytes = 0;
    for (int r = 0; r < rounds(); ++r) {
      expose_timed(s.w, s.h);
      const std::vector<uint8_t> read_frame = {code_of(usb_op::read_frame)};
      base = std::min(base, raw_read(read_frame, true, raw, &raw_bytes));
    }
    rig_.release(h_);
    h_ = nullptr;

    std::string error;
    auto plugin = x2host::Plugin::open(X2_USB_PLUGIN, error);
    ASSERT_TRUE(plugin) << error;
    reinterpret_cast<void (*)(const char *)>(plugin->symbol("zelcam_configure"))(config);
    x2host::HostServices services;
    services.settings->set("zelusb", "last_id", std::to_string(spec.camera_id));
    auto driver = std::make_unique<x2host::Driver>(*plugin, services, 0);
    ASSERT_EQ(driver->link(), 0);
    CameraDriverInterface &c = *driver->camera();
    int width = 0, height = 0, readout = 0;
    ASSERT_EQ(c.CCGetChipSize(CI_PLUGIN, CCD_IMAGER, 1, 1, false, width, height, readout), 0);
    ASSERT_EQ(width, s.w);
    ASSERT_EQ(height, s.h);
    c.CCSetBinnedSubFrame(CI_PLUGIN, CCD_IMAGER, 0, 0, width - 1, height - 1);
    const size_t bytes = size_t{2} * width * height;
    std::unique_ptr<unsigned char[]> host(new unsigned char[bytes]);  // the host's buffer
    double best = 1e30;
    for (int r = 0; r < rounds(); ++r) {
      ASSERT_EQ(c.CCStartExposure(CI_PLUGIN, CCD_IMAGER, 0.0, PT_LIGHT, 0, false), 0);
      bool complete = false;
      for (int i = 0; i < 5000 && !complete; ++i) {
        ASSERT_EQ(c.CCIsExposureComplete(CI_PLUGIN, CCD_IMAGER, &complete, nullptr), 0);
        if (!complete) usleep(200);
      }
      ASSERT_TRUE(complete);
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_EQ(c.CCReadoutImage(CI_PLUGIN, CCD_IMAGER, width, height, 2 * width, host.get()), 0);
      best = std::min(best, seconds_since(t0));
    }
    driver.reset();
    plugin.reset();  // its libusb goes before the device
    if (best / base > 1.10) ++g_missed;
    printf("%-30s %-15s %9.1f %9.1f %7.3f %6.2f%s\n", "plug-in CCReadoutImage, type 20", s.name,
           base * 1e3, best * 1e3, best / base, 1.10, best / base > 1.10 ? "  above goal" : "");
    fflush(stdout);
  }
  unlink(config);
  printf("%d figure(s) above goal\n", g_missed);
}
#endif  // X2_USB_PLUGIN
