// Hot-plug through the library: a USB camera pulled while idle, while it
// exposes and while it sends its frame, then plugged in again; the adapter's
// connection dropped (the adapter going away) and restored on the same port.
// In every cell each call returns within a deadline with the error the
// library specifies, the handle is released cleanly, and once the camera is
// back the next initialization in the same process links and delivers a
// pixel-exact frame. Each TEST prints "hot-plug <what>: <survived>/<cells>
// cells survived".
#include <dirent.h>
#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "adapter_emulator.h"
#include "camera_rig.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using zelsim::UrbOutcome;

constexpr auto kCallLimit = 20s;  // a call that takes longer is a hang

// A camera on the bus, rebuilt from the same model each time it is plugged
// in, as the same camera coming back.
struct Plugged {
  explicit Plugged(const zelsim::ModelSpec &spec) {
    sim = std::make_shared<zelsim::SimCamera>(spec);
    frames = zelsim::add_frames(*sim);
    dev = std::make_unique<zelsim::ScopedUsbDevice>(sim);
  }
  std::shared_ptr<zelsim::SimCamera> sim;
  std::shared_ptr<zelsim::FrameSource> frames;
  std::unique_ptr<zelsim::ScopedUsbDevice> dev;
};

// Whether the library's own USB context lists the device now (hot-plug
// reaches it asynchronously, a few milliseconds after the uevent).
bool listed(const zelsim::ScopedUsbDevice &dev) {
  libusb_device **list = nullptr;
  const ssize_t n = usb_device_list(&list);
  bool found = false;
  for (ssize_t i = 0; i < n; ++i)
    if (libusb_get_bus_number(list[i]) == zelsim::UsbBus::instance().busnum(dev.id()) &&
        libusb_get_device_address(list[i]) == dev.devnum())
      found = true;
  if (list != nullptr) libusb_free_device_list(list, 1);
  return found;
}

bool wait_listed(const zelsim::ScopedUsbDevice &dev, bool want) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (listed(dev) == want) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string expect_error(int rc, camera_handle *h, const char *want, const char *what) {
  if (rc == 0) return std::string(what) + " succeeded; ";
  const std::string text = error_text(h);
  if (text != want) return std::string(what) + " said \"" + text + "\"; ";
  return "";
}

// One frame, full chip, waited for; "" when it arrived pixel-exact.
std::string take_exact_frame(camera_handle *h, const Plugged &p, double seconds) {
  const int w = p.sim->spec().chip_width, hgt = p.sim->spec().chip_height;
  if (zelcam_start_exposure(h, seconds, true, 0, 0, w, hgt) != 0)
    return "start: " + error_text(h) + "; ";
  bool ready = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!ready && std::chrono::steady_clock::now() < until) {
    if (zelcam_image_ready(h, &ready) != 0) return "ready: " + error_text(h) + "; ";
    if (!ready) std::this_thread::sleep_for(2ms);
  }
  if (!ready) return "the frame never became ready; ";
  std::vector<uint16_t> img(static_cast<size_t>(w) * hgt);
  if (zelcam_read_image(h, img.data(), img.size() * 2) != 0) return "read: " + error_text(h) + "; ";
  int wrong = 0;
  for (int r = 0; r < hgt; ++r)
    for (int c = 0; c < w; ++c)
      wrong += img[static_cast<size_t>(r) * w + c] != p.frames->pixel(c, r);
  return wrong == 0 ? "" : std::to_string(wrong) + " pixels wrong; ";
}

int open_fds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

enum class When { kIdle, kExposing, kDownloading, kDownloadingShort };
const char *when_name(When w) {
  switch (w) {
    case When::kIdle:
      return "idle";
    case When::kExposing:
      return "during the exposure";
    case When::kDownloading:
      return "during the download";
    case When::kDownloadingShort:
      return "during a short exposure's download";
  }
  return "?";
}

class HotPlug : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/zelcam-hotplug-XXXXXX";
    const int fd = mkstemp(path);
    // A periodic clear runs as well, as in a user's night: its timer must
    // stay quiet once the camera is gone.
    const std::string text = "[driver]\nClearTime=1\nReceiveTimeout=3000\n";
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    config_ = path;
    zelcam_configure(path);
  }
  void TearDown() override {
    zelcam_configure(nullptr);
    unlink(config_.c_str());
  }
  std::string config_;
};

// Pulls the camera in the given phase; returns what went wrong.
std::string unplug_cell(const zelsim::ModelSpec &spec, When when, bool camera_timed,
                        int read_mode) {
  std::string why;
  auto p = std::make_unique<Plugged>(spec);
  if (!p->dev->ok()) return "no emulated bus";
  const int id = static_cast<int>(spec.camera_id);
  camera_handle *h = bounded([&] { return zelcam_initialize_usb(id); }, kCallLimit, "initialize");
  if (h == nullptr) return "the first link failed";
  if (read_mode >= 0) zelcam_set_read_mode(h, read_mode);
  why += take_exact_frame(h, *p, 0.01);

  const int w = spec.chip_width, hgt = spec.chip_height;
  switch (when) {
    case When::kIdle: {
      p->dev->detach();
      // Idle calls that need the camera, then those that do not.
      float v = 0;
      why += expect_error(bounded([&] { return zelcam_get_value(h, 0, &v); }, kCallLimit, "value"),
                          h, "Camera is not connected", "value after unplug");
      why += expect_error(bounded([&] { return zelcam_start_exposure(h, 0.5, true, 0, 0, w, hgt); },
                                  kCallLimit, "start"),
                          h, "Camera is not connected", "start after unplug");
      why += expect_error(bounded([&] { return zelcam_set_filter(h, 1); }, kCallLimit, "filter"), h,
                          "Camera is not connected", "filter after unplug");
      why += expect_error(
          bounded([&] { return zelcam_move_telescope(h, 100, 0); }, kCallLimit, "guide"), h,
          "Camera is not connected", "guide after unplug");
      int width = 0;
      if (zelcam_get_integer_parameter(h, 1, &width) != 0 || width != w)
        why += "a parameter held in the handle was lost; ";
      break;
    }
    case When::kExposing: {
      if (zelcam_start_exposure(h, 1.0, true, 0, 0, w, hgt) != 0)
        return why + "start: " + error_text(h);
      std::this_thread::sleep_for(300ms);
      p->dev->detach();
      // The host keeps polling: the poll must fail, not wait for a frame
      // that cannot come.
      bool ready = false;
      int rc = 0;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until) {
        rc = bounded([&] { return zelcam_image_ready(h, &ready); }, kCallLimit, "ready");
        if (rc != 0 || ready) break;
        std::this_thread::sleep_for(10ms);
      }
      if (ready)
        why += "a frame was reported ready from a camera that is gone; ";
      else
        why += expect_error(rc, h, "Camera is not connected", "readiness poll");
      break;
    }
    case When::kDownloading: {
      // Half the frame arrives, then the camera leaves the bus.
      p->frames->fail_after(static_cast<size_t>(w) * hgt, UrbOutcome::kGone);
      if (camera_timed) {
        if (zelcam_start_exposure(h, 0.05, true, 0, 0, w, hgt) != 0)
          return why + "start: " + error_text(h);
        bool ready = false;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!ready && std::chrono::steady_clock::now() < until &&
               zelcam_image_ready(h, &ready) == 0)
          std::this_thread::sleep_for(2ms);
        std::vector<uint16_t> img(static_cast<size_t>(w) * hgt);
        why +=
            expect_error(bounded([&] { return zelcam_read_image(h, img.data(), img.size() * 2); },
                                 kCallLimit, "read"),
                         h, "Camera is not connected", "read of a frame cut off");
      } else {
        // Host-timed: the transfer runs on the exposure timer's thread.
        if (zelcam_start_exposure(h, 0.3, true, 0, 0, w, hgt) != 0)
          return why + "start: " + error_text(h);
        bool ready = false;
        int rc = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
          rc = bounded([&] { return zelcam_image_ready(h, &ready); }, kCallLimit, "ready");
          if (rc != 0 || ready) break;
          std::this_thread::sleep_for(5ms);
        }
        if (ready)
          why += "a frame cut off was reported ready; ";
        else
          why += expect_error(rc, h, "Camera is not connected", "readiness poll");
      }
      zelsim::UsbBus::instance().settle();
      if (p->dev->present()) why += "the camera did not leave the bus; ";
      break;
    }
    case When::kDownloadingShort: {
      // One combined expose-and-read command: the start call itself reads
      // the frame, in the caller's thread, and must fail.
      p->frames->fail_after(static_cast<size_t>(w) * hgt, UrbOutcome::kGone);
      why +=
          expect_error(bounded([&] { return zelcam_start_exposure(h, 0.05, true, 0, 0, w, hgt); },
                               kCallLimit, "short exposure"),
                       h, "Camera is not connected", "short exposure cut off");
      bool ready = true;
      if (zelcam_image_ready(h, &ready) == 0 && ready)
        why += "a frame cut off was reported ready; ";
      zelsim::UsbBus::instance().settle();
      if (p->dev->present()) why += "the camera did not leave the bus; ";
      break;
    }
  }
  // What needs the camera now fails at once. An abort with no exposure
  // left to end needs no camera and may succeed.
  float v = 0;
  why += expect_error(bounded([&] { return zelcam_get_value(h, 0, &v); }, kCallLimit, "value"), h,
                      "Camera is not connected", "value after unplug");
  if (bounded([&] { return zelcam_abort_exposure(h, false); }, kCallLimit, "abort") != 0 &&
      error_text(h) != "Camera is not connected")
    why += "abort said \"" + error_text(h) + "\"; ";
  bounded(
      [&] {
        zelcam_release(h);
        return 0;
      },
      kCallLimit, "release");
  p->dev->detach();

  // The same camera comes back: the next link in this process works.
  auto back = std::make_unique<Plugged>(spec);
  if (!back->dev->ok()) return why + "no bus for the return; ";
  if (!wait_listed(*back->dev, true)) return why + "the returning camera never reached libusb; ";
  camera_handle *again =
      bounded([&] { return zelcam_initialize_usb(id); }, kCallLimit, "initialize again");
  if (again == nullptr) return why + "the link after the return failed; ";
  if (read_mode >= 0) zelcam_set_read_mode(again, read_mode);
  why += take_exact_frame(again, *back, 0.01);
  why += take_exact_frame(again, *back, 0.3);  // host-timed where the family has it
  zelcam_release(again);
  // Both cameras are closed again: no descriptor of ours stays on either.
  for (const Plugged *cam : {p.get(), back.get()}) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (zelsim::UsbBus::instance().open_handles(cam->dev->id()) > 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    if (zelsim::UsbBus::instance().open_handles(cam->dev->id()) > 0)
      why += "a device descriptor stayed open after the release; ";
  }
  return why;
}

TEST_F(HotPlug, UsbCameraPulledAndPluggedIn) {
  struct Family {
    const char *name;
    zelsim::ModelSpec spec;
    bool camera_timed;
    int width;      // the windowed family reads at least 260 columns
    int read_mode;  // -1: the camera's default
  };
  const Family families[] = {
      {"windowed 3216", zelsim::models::class6(), false, 320, 1},
      {"plain 1029", zelsim::models::class3_1029(), false, 64, -1},
      {"camera-timed 3113", zelsim::models::type20(), true, 64, -1},
  };
  Tally tally;
  int fds_after_first = -1, devices_since_first = 0;
  uint32_t next_id = 700;
  for (const Family &f : families) {
    for (When when : {When::kIdle, When::kExposing, When::kDownloading, When::kDownloadingShort}) {
      // Camera-timed families have no combined command.
      if (f.camera_timed && when == When::kDownloadingShort) continue;
      zelsim::ModelSpec spec = f.spec;
      spec.camera_id = ++next_id;
      spec.chip_width = static_cast<uint16_t>(f.width);
      spec.chip_height = 48;
      const std::string cell = std::string(f.name) + " unplugged " + when_name(when);
      tally.add(cell, unplug_cell(spec, when, f.camera_timed, f.read_mode));
      // The first cell set libusb up; from then on every unplug and return
      // must give back its descriptors.
      if (fds_after_first < 0)
        fds_after_first = open_fds();
      else
        devices_since_first += 2;
    }
  }
  tally.print("hot-plug USB");
  // The emulated bus keeps two descriptors of its own for every device it
  // ever attached (the node's FIFO and its ioctl socket) until the process
  // ends; anything beyond those leaked.
  EXPECT_EQ(open_fds(), fds_after_first + 2 * devices_since_first)
      << "descriptors leaked across the hot-plug cells";
}

// ---- The adapter ----------------------------------------------------------------

std::string adapter_frame(camera_handle *h, zelsim::AdapterEmulator &a, uint32_t id, int w, int hgt,
                          double seconds) {
  if (zelcam_start_exposure(h, seconds, true, 0, 0, w, hgt) != 0)
    return "start: " + error_text(h) + "; ";
  bool ready = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!ready && std::chrono::steady_clock::now() < until) {
    if (zelcam_image_ready(h, &ready) != 0) return "ready: " + error_text(h) + "; ";
    if (!ready) std::this_thread::sleep_for(2ms);
  }
  if (!ready) return "the frame never became ready; ";
  std::vector<uint16_t> img(static_cast<size_t>(w) * hgt);
  if (zelcam_read_image(h, img.data(), img.size() * 2) != 0) return "read: " + error_text(h) + "; ";
  return img == a.expected_frame(id) ? "" : "the frame is not the adapter's; ";
}

// Every call on a handle whose adapter went away fails, and soon.
std::string calls_fail(camera_handle *h, int w, int hgt) {
  std::string why;
  float v = 0;
  bool ready = false;
  std::vector<uint16_t> img(static_cast<size_t>(w) * hgt);
  const std::pair<const char *, std::function<int()>> calls[] = {
      {"value", [&] { return zelcam_get_value(h, 0, &v); }},
      {"start", [&] { return zelcam_start_exposure(h, 0.1, true, 0, 0, w, hgt); }},
      {"ready", [&] { return zelcam_image_ready(h, &ready); }},
      {"read", [&] { return zelcam_read_image(h, img.data(), img.size() * 2); }},
      {"filter", [&] { return zelcam_set_filter(h, 1); }},
      {"guide", [&] { return zelcam_move_telescope(h, 100, 0); }},
      {"set-point", [&] { return zelcam_set_temperature(h, -10.0f); }},
  };
  for (const auto &[name, call] : calls) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = bounded(call, kCallLimit, name);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc == 0) why += std::string(name) + " succeeded without the adapter; ";
    // The receive time-out (3 s here) bounds a wait; a closed peer ends it
    // at once.
    if (s > 4.0) why += std::string(name) + " took " + std::to_string(s) + " s; ";
  }
  return why;
}

TEST_F(HotPlug, AdapterConnectionDroppedAndRestored) {
  constexpr uint32_t kId = 41;
  constexpr int W = 64, H = 48;
  auto spec = zelsim::adapter_camera(3216, kId, W, H);
  spec.filter_count = 5;
  Tally tally;
  enum class Drop { kIdle, kExposing, kMidImage };
  const std::pair<Drop, const char *> drops[] = {{Drop::kIdle, "idle"},
                                                 {Drop::kExposing, "during the exposure"},
                                                 {Drop::kMidImage, "in the middle of the image"}};
  uint16_t port = 0;
  for (const auto &[drop, name] : drops) {
    std::string why;
    zelsim::AdapterEmulator::Options o;
    o.port = port;  // the same port every time, as the adapter comes back
    auto adapter =
        std::make_unique<zelsim::AdapterEmulator>(std::vector<zelsim::AdapterCameraSpec>{spec}, o);
    std::string error;
    if (!adapter->start(&error)) {
      tally.add(name, "emulator: " + error);
      continue;
    }
    port = adapter->port();
    zelcam_configure_eth("127.0.0.1", port);
    camera_handle *h = bounded([&] { return zelcam_initialize_eth(kId); }, kCallLimit, "link");
    if (h == nullptr) {
      tally.add(name, "the first link failed");
      continue;
    }
    why += adapter_frame(h, *adapter, kId, W, H, 0.01);
    switch (drop) {
      case Drop::kIdle:
        adapter->stop();
        break;
      case Drop::kExposing:
        if (zelcam_start_exposure(h, 1.0, true, 0, 0, W, H) != 0) why += "start failed; ";
        std::this_thread::sleep_for(200ms);
        adapter->stop();
        break;
      case Drop::kMidImage: {
        adapter->add_fault({zelsim::AdapterFault::CloseMidImage, 0, 1000, -1});
        if (zelcam_start_exposure(h, 0.01, true, 0, 0, W, H) != 0) why += "start failed; ";
        bool ready = false;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!ready && std::chrono::steady_clock::now() < until &&
               zelcam_image_ready(h, &ready) == 0)
          std::this_thread::sleep_for(2ms);
        std::vector<uint16_t> img(W * H);
        if (bounded([&] { return zelcam_read_image(h, img.data(), img.size() * 2); }, kCallLimit,
                    "read") == 0)
          why += "an image cut off was read as whole; ";
        adapter->stop();
        break;
      }
    }
    why += calls_fail(h, W, H);
    // While the adapter is away a new link is refused at once.
    camera_handle *none = bounded([&] { return zelcam_initialize_eth(kId); }, kCallLimit, "link");
    if (none != nullptr) {
      why += "a link without the adapter succeeded; ";
      zelcam_release(none);
    }
    bounded(
        [&] {
          zelcam_release(h);
          return 0;
        },
        kCallLimit, "release");
    adapter.reset();

    // The adapter returns on the same port: the next link works.
    o.port = port;
    auto back =
        std::make_unique<zelsim::AdapterEmulator>(std::vector<zelsim::AdapterCameraSpec>{spec}, o);
    if (!back->start(&error)) {
      tally.add(name, why + "emulator restart: " + error);
      continue;
    }
    camera_handle *again =
        bounded([&] { return zelcam_initialize_eth(kId); }, kCallLimit, "link again");
    if (again == nullptr) {
      tally.add(name, why + "the link after the return failed");
      continue;
    }
    why += adapter_frame(again, *back, kId, W, H, 0.01);
    zelcam_release(again);
    // The release closed the socket: the adapter sees no connection left.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (back->connections_open() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    if (back->connections_open() > 0) why += "the released handle's connection stayed open; ";
    back->stop();
    tally.add(std::string("adapter dropped ") + name, why);
  }
  tally.print("hot-plug adapter");
}

}  // namespace
}  // namespace reliability
