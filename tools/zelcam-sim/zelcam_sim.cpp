// zelcam-sim: runs a command with emulated Zel cameras, no hardware needed.
//
//   zelcam-sim run [--usb FAMILIES] [--eth] [--real-size] [--pattern sky|cheap]
//                  [--panel] [--] COMMAND [ARGS...]
//   zelcam-sim list-families
//
// The runner owns a umockdev testbed with the emulated USB cameras on it and,
// with --eth, the adapter emulator on a free loopback port. COMMAND and every
// process it starts run under umockdev's preload with the testbed's
// environment, so their libusb sees the cameras. The emulated devices answer
// from this process, so the bus works in copy mode (client buffers are moved
// through umockdev's copies, never touched through their addresses).
//
// Environment given to COMMAND:
//   ZELCAM_ETH=127.0.0.1:PORT      with --eth
//   ZELCAM_SIM_CAMERAS=FILE        JSON: every emulated camera, the frame log
//                                  the runner appends one line to per frame,
//                                  the request log (every request a camera
//                                  received) and the control file (lines
//                                  "unplug ID" / "plug ID" take a USB camera
//                                  off the bus and put it back, "unplug ID
//                                  after BYTES" pulls it in the middle of
//                                  its next frame, "adapter down" / "adapter
//                                  up" take the adapter away and bring it
//                                  back on the same port)
//
// Exit status: COMMAND's (128 + signal when it was killed by one); 125 when
// the runner itself fails (bad arguments, no umockdev, no adapter port).
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter/adapter_emulator.h"
#include "adapter/adapter_models.h"
#include "camera/accessories.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "usb/preload.h"
#include "usb/usb_bus.h"

namespace {

constexpr int kRunnerFailure = 125;
constexpr uint16_t kChipWidth = 640;  // wide enough for the windowed transfer
constexpr uint16_t kChipHeight = 480;

struct RunOptions {
  bool eth = false;
  bool real_size = false;  // every camera its model's own sensor size
  bool cheap = false;      // the sky's cheap pattern instead of the drawn sky
  bool panel = false;      // a flat panel in front of every camera from the start
};

// ---- Families ------------------------------------------------------------------

struct Family {
  const char *name;
  zelsim::ModelSpec (*spec)(zelsim::models::Size);
};

// One camera of each family with its controller running (the vendor's
// firmware images are not part of the source tree): the demo's set.
const Family kFamilies[] = {
    {"family6", zelsim::models::class6},   {"family10", zelsim::models::class10},
    {"family2", zelsim::models::class2},   {"family3", zelsim::models::class3_1029},
    {"family4", zelsim::models::class4},   {"family5", zelsim::models::class5},
    {"family7", zelsim::models::class7},   {"family8", zelsim::models::class8},
    {"family9", zelsim::models::class9},   {"family11", zelsim::models::class11},
    {"family12", zelsim::models::class12},
};

// One line a family: its model, its real sensor and what it has.
void list_families() {
  for (const Family &f : kFamilies) {
    const zelsim::ModelSpec m = f.spec(zelsim::models::Size::kFull);
    const zelsim::ProductFamily pf = zelsim::product_family(m.product_id);
    std::string has;
    auto add = [&has](const std::string &what) { has += (has.empty() ? "" : ", ") + what; };
    if (zelsim::has_cooler(pf.klass)) add("cooler");
    if (m.filter_count > 0) add("filter wheel (" + std::to_string(m.filter_count) + ")");
    if (zelsim::camera_timed(pf.type)) add("GPS, camera-timed");
    if (has.empty()) add("no cooler");
    char chip[32], pixel[32];
    std::snprintf(chip, sizeof chip, "%u x %u", m.chip_width, m.chip_height);
    std::snprintf(pixel, sizeof pixel, "%.2f x %.2f \u00b5m", m.pixel_width / 1000.0,
                  m.pixel_height / 1000.0);
    std::printf("%-9s %-9s class %-2d type %-2d  %-13s  %-16s  %s\n", f.name, m.description.c_str(),
                pf.klass, pf.type, chip, pixel, has.c_str());
  }
}

const Family *find_family(std::string_view name) {
  for (const Family &f : kFamilies) {
    if (name == f.name) return &f;
    // "6" is short for "family6".
    if (name == std::string_view(f.name).substr(6)) return &f;
  }
  return nullptr;
}

void usage(FILE *out) {
  std::fprintf(
      out,
      "usage: zelcam-sim run [--usb FAMILIES] [--eth] [--real-size] [--pattern sky|cheap]\n"
      "                      [--panel] [--] COMMAND [ARGS...]\n"
      "       zelcam-sim list-families\n"
      "\n"
      "Runs COMMAND with emulated Zel cameras: USB cameras on an emulated bus\n"
      "(umockdev) that COMMAND and every process it starts see through libusb,\n"
      "and with --eth the Ethernet adapter emulator on a free loopback port.\n"
      "\n"
      "  --usb FAMILIES  comma-separated families (see list-families; \"6\" is\n"
      "                  short for \"family6\", a family named twice gives two\n"
      "                  cameras, \"none\" gives no USB camera); default: one\n"
      "                  camera of each family\n"
      "  --eth           also start the adapter emulator (a camera with a filter\n"
      "                  wheel, id 201, and one with a GPS receiver, id 202)\n"
      "  --real-size     give every camera its model's real sensor size (up to\n"
      "                  14208 x 10656; the default is 640 x 480)\n"
      "  --pattern P     what the cameras see: \"sky\" (default) a drawn sky with\n"
      "                  stars, or \"cheap\" a pattern that costs next to nothing\n"
      "                  to make (each column one value), for benchmarks and for\n"
      "                  trying large sensors (the drawn sky costs most of a large\n"
      "                  frame's time)\n"
      "  --panel         start with a flat panel in front of every camera: light\n"
      "                  frames are evenly lit fields with vignetting, no stars\n"
      "                  (the control file's \"panel on\" / \"panel off\" switch it)\n"
      "\n"
      "COMMAND's environment: ZELCAM_ETH=127.0.0.1:PORT (with --eth) and\n"
      "ZELCAM_SIM_CAMERAS, a JSON file describing every emulated camera.\n"
      "Exit status: COMMAND's (128 + N when signal N ended it), 125 when the\n"
      "runner could not set the cameras up.\n");
}

// ---- Signals -----------------------------------------------------------------------

std::atomic<pid_t> g_child{0};

// Signals from the terminal reach COMMAND by its process group already; a
// signal sent to the runner alone (kill, a supervisor) is passed on, so that
// COMMAND can end cleanly before the cameras go.
void forward(int sig, siginfo_t *info, void *) {
  const pid_t child = g_child.load();
  if (child <= 0) return;
  const bool from_terminal = info != nullptr && info->si_code == SI_KERNEL;
  if ((sig == SIGINT || sig == SIGQUIT) && from_terminal) return;
  kill(child, sig);
}

void install_forwarding() {
  struct sigaction sa {};
  sa.sa_sigaction = forward;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
}

// ---- The cameras -------------------------------------------------------------------

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct UsbCamera {
  std::string family;
  zelsim::ModelSpec spec;
  std::shared_ptr<zelsim::SimCamera> camera;
  zelsim::AccessorySet accessories;
  std::shared_ptr<zelsim::FrameSource> frames;
  std::unique_ptr<zelsim::ScopedUsbDevice> device;
  size_t logged = 0;           // frames written to the log
  size_t requests_logged = 0;  // requests of the current model written to the request log
};

struct EthCamera {
  std::string what;
  zelsim::AdapterCameraSpec spec;
  uint32_t logged = 0;
};

std::string camera_json(const std::string &transport, const std::string &family,
                        uint16_t product_id, uint32_t camera_id, const std::string &model,
                        uint16_t w, uint16_t h, uint16_t pw, uint16_t ph, uint8_t filters,
                        uint16_t max_value, uint32_t seed, bool gps) {
  const zelsim::ProductFamily f = zelsim::product_family(product_id);
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"transport\": \"%s\", \"family\": %s, \"class\": %d, \"type\": %d, "
                "\"product_id\": %u, \"camera_id\": %u, \"model\": %s, "
                "\"chip_width\": %u, \"chip_height\": %u, \"pixel_width_nm\": %u, "
                "\"pixel_height_nm\": %u, \"filters\": %u, \"gps\": %s, "
                "\"sky\": {\"seed\": %u, \"max_value\": %u}}",
                transport.c_str(), json_text(family).c_str(), f.klass, f.type, product_id,
                camera_id, json_text(model).c_str(), w, h, pw, ph, filters, gps ? "true" : "false",
                seed, max_value);
  return buf;
}

// One line per frame the cameras sent, with the sky it was drawn from
// (host-timed cameras expose for as long as the host let them); "frame" is
// the camera's count of it, which the noise of a frame without stars
// follows.
void log_frame(FILE *log, const char *transport, uint32_t camera_id, const zelsim::SkyParams &p) {
  std::fprintf(log,
               "{\"transport\": \"%s\", \"camera_id\": %u, \"frame\": %u, \"seed\": %u, "
               "\"exposure_s\": %.17g, \"temperature_c\": %.17g, \"light\": %s, "
               "\"max_value\": %u, \"panel\": %s, \"chip_width\": %u, \"chip_height\": %u, "
               "\"cheap\": %s}\n",
               transport, camera_id, p.frame, p.seed, p.exposure_s, p.temperature_c,
               p.light ? "true" : "false", p.max_value, p.panel ? "true" : "false", p.chip_width,
               p.chip_height, p.cheap ? "true" : "false");
  std::fflush(log);
}

// Every request a camera received, in order ("eth": the adapter's request
// frames, header included), as hex: tests that check what reached the camera
// (guide pulses, set-points) read it.
void log_request(FILE *log, const char *transport, uint32_t camera_id, uint8_t endpoint,
                 const std::vector<uint8_t> &bytes) {
  std::string hex;
  char b[3];
  for (const uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    hex += b;
  }
  std::fprintf(log,
               "{\"transport\": \"%s\", \"camera_id\": %u, \"endpoint\": %u, \"bytes\": \"%s\"}\n",
               transport, camera_id, endpoint, hex.c_str());
  std::fflush(log);
}

// The camera's model with its accessories, on the bus. A camera pulled in
// the middle of a frame left the bus for good: it comes back as a fresh
// device of the same model, as a real one does after its cable is pulled.
bool build_usb_camera(UsbCamera &c, const RunOptions &o) {
  c.camera = std::make_shared<zelsim::SimCamera>(c.spec);
  zelsim::ThermalConfig thermal;
  thermal.max_rate_per_minute = 12.0;
  // Accessories first: the GPS receiver latches its time stamp on the
  // exposure start before the frame model takes that command.
  c.accessories = zelsim::add_accessories(*c.camera, thermal);
  c.frames = zelsim::add_frames(*c.camera);
  c.frames->set_fast_pattern(o.cheap);
  c.frames->set_panel(o.panel);
  c.requests_logged = 0;
  if (c.accessories.gps) c.accessories.gps->run_live_now_at_sample_site();
  c.device = std::make_unique<zelsim::ScopedUsbDevice>(c.camera);
  return c.device->ok();
}

bool touch(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "w");
  return f != nullptr && std::fclose(f) == 0;
}

// The control file: COMMAND appends lines "unplug ID" and "plug ID" (USB
// camera ids) to take a camera off the bus and put it back, as a user pulls
// and plugs the cable; "unplug ID after BYTES" lets the camera's next frame
// send BYTES bytes, then the camera leaves the bus in the middle of the
// download. "adapter down" closes the adapter's connections and stops it
// listening (a connection is refused); "adapter up" brings it back on the
// same port. "panel on" puts a flat panel in front of every camera, "panel
// off" takes it away.
//
// Lines are read as they are appended, complete ones only (a line without
// its newline is still being written). A line longer than any command is
// skipped with a message, even while it is still being written, so that it
// cannot hide the lines after it.
class ControlFile {
 public:
  static constexpr size_t kMaxLine = 127;  // without the newline

  explicit ControlFile(std::string path) : path_(std::move(path)) {}

  // Hands every complete line appended since the last call to act.
  template <typename Act>
  void follow(Act &&act) {
    FILE *f = std::fopen(path_.c_str(), "r");
    if (f == nullptr) return;
    if (std::fseek(f, offset_, SEEK_SET) != 0) {
      std::fclose(f);
      return;
    }
    std::string pending;  // read but not yet taken
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      pending.append(chunk, n);
      size_t at = 0;
      for (size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = pending.substr(at, nl - at);
        offset_ += static_cast<long>(line.size() + 1);
        if (skipping_) {
          skipping_ = false;  // the end of an over-long line
        } else if (line.size() > kMaxLine) {
          too_long();
        } else {
          act(line);
        }
      }
      pending.erase(0, at);
      if (skipping_ || pending.size() > kMaxLine) {
        // An over-long line still being written: drop what came of it.
        if (!skipping_) too_long();
        skipping_ = true;
        offset_ += static_cast<long>(pending.size());
        pending.clear();
      }
    }
    std::fclose(f);
  }

 private:
  void too_long() const {
    std::fprintf(stderr,
                 "zelcam-sim: %s: skipped a line longer than %zu characters (no command is "
                 "that long)\n",
                 path_.c_str(), kMaxLine);
  }

  std::string path_;
  long offset_ = 0;
  bool skipping_ = false;  // inside an over-long line
};

// Acts on one line of the control file. `flush` logs what a camera's model
// did before it is replaced.
void control(const std::string &line, std::vector<UsbCamera> &usb, zelsim::AdapterEmulator *adapter,
             RunOptions &o, const std::function<void(UsbCamera &)> &flush) {
  char verb[16] = {}, word[16] = {};
  if (std::sscanf(line.c_str(), "adapter %15s", word) == 1) {
    if (adapter == nullptr) return;
    if (std::strcmp(word, "down") == 0) {
      adapter->stop();
    } else if (std::strcmp(word, "up") == 0) {
      std::string error;
      if (!adapter->start(&error))
        std::fprintf(stderr, "zelcam-sim: the adapter did not come back: %s\n", error.c_str());
    }
    return;
  }
  if (std::sscanf(line.c_str(), "panel %15s", word) == 1) {
    o.panel = std::strcmp(word, "on") == 0;
    for (UsbCamera &c : usb) c.frames->set_panel(o.panel);
    if (adapter != nullptr) adapter->set_panel(o.panel);
    return;
  }
  unsigned id = 0;
  unsigned long bytes = 0;
  const int fields = std::sscanf(line.c_str(), "%15s %u %15s %lu", verb, &id, word, &bytes);
  if (fields < 2) return;
  const bool cut = fields == 4 && std::strcmp(word, "after") == 0;
  for (UsbCamera &c : usb) {
    if (c.spec.camera_id != id) continue;
    if (std::strcmp(verb, "unplug") == 0 && cut) {
      if (c.device) c.frames->fail_after(bytes, zelsim::UrbOutcome::kGone);
    } else if (std::strcmp(verb, "unplug") == 0 && c.device) {
      c.device.reset();
    } else if (std::strcmp(verb, "plug") == 0 && c.camera->gone()) {
      flush(c);
      const size_t sent = c.frames->frames_sent();
      c.device.reset();
      build_usb_camera(c, o);
      c.frames->set_frame_count(sent);
    } else if (std::strcmp(verb, "plug") == 0 && !c.device) {
      c.device = std::make_unique<zelsim::ScopedUsbDevice>(c.camera);
    }
  }
}

// The catalogue's model at the run's size: its real sensor, or a small chip
// that keeps frames quick.
zelsim::ModelSpec sized(zelsim::ModelSpec spec, const RunOptions &o) {
  if (!o.real_size) {
    spec.chip_width = kChipWidth;
    spec.chip_height = kChipHeight;
  }
  return spec;
}

zelsim::models::Size model_size(const RunOptions &o) {
  return o.real_size ? zelsim::models::Size::kFull : zelsim::models::Size::kSmall;
}

int run(const std::vector<std::string> &families, RunOptions o, char **command) {
  std::vector<UsbCamera> usb;
  uint32_t next_id = 101;
  for (const std::string &name : families) {
    const Family *f = find_family(name);
    UsbCamera c;
    c.family = f->name;
    c.spec = sized(f->spec(model_size(o)), o);
    c.spec.camera_id = next_id++;
    usb.push_back(std::move(c));
  }

  const char *tmp = std::getenv("TMPDIR");
  std::string dir_pattern =
      (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : "/tmp") + "/zelcam-sim.XXXXXX";
  std::vector<char> pattern(dir_pattern.begin(), dir_pattern.end());
  pattern.push_back('\0');
  const char *dir = mkdtemp(pattern.data());
  if (dir == nullptr) {
    std::fprintf(stderr, "zelcam-sim: cannot make a scratch folder: %s\n", std::strerror(errno));
    return kRunnerFailure;
  }
  const std::string scratch = dir;
  struct RemoveScratch {
    std::string path;
    ~RemoveScratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_scratch{scratch};

  const std::string frame_log_path = scratch + "/frames.jsonl";
  const std::string request_log_path = scratch + "/requests.jsonl";
  const std::string control_path = scratch + "/control";
  std::unique_ptr<FILE, int (*)(FILE *)> frame_log(std::fopen(frame_log_path.c_str(), "w"),
                                                   std::fclose);
  if (!frame_log) {
    std::fprintf(stderr, "zelcam-sim: cannot write %s: %s\n", frame_log_path.c_str(),
                 std::strerror(errno));
    return kRunnerFailure;
  }

  std::unique_ptr<FILE, int (*)(FILE *)> request_log(std::fopen(request_log_path.c_str(), "w"),
                                                     std::fclose);
  if (!request_log || !touch(control_path)) {
    std::fprintf(stderr, "zelcam-sim: cannot write in %s: %s\n", scratch.c_str(),
                 std::strerror(errno));
    return kRunnerFailure;
  }

  // The bus first: its testbed must exist before any libusb starts.
  if (!usb.empty()) {
    zelsim::UsbBus &bus = zelsim::UsbBus::instance();
    bus.set_direct_mode(false);
    for (UsbCamera &c : usb) {
      if (!build_usb_camera(c, o)) {
        std::fprintf(stderr, "zelcam-sim: the emulated USB bus is not available\n");
        return kRunnerFailure;
      }
    }
  }

  std::vector<EthCamera> eth_cameras;
  std::unique_ptr<zelsim::AdapterEmulator> adapter;
  size_t adapter_requests_logged = 0;
  if (o.eth) {
    // The same catalogue as the USB cameras: a model shows the same sensor
    // by USB and behind the adapter.
    auto behind_adapter = [&](zelsim::ModelSpec m, uint32_t id) {
      m.camera_id = id;
      zelsim::AdapterCameraSpec s = zelsim::adapter_camera_from(sized(std::move(m), o));
      s.cheap_pattern = o.cheap;
      return s;
    };
    EthCamera wheel{"family6", behind_adapter(zelsim::models::class6(model_size(o)), 201)};
    wheel.spec.filter_count = 5;
    EthCamera gps{"type20", behind_adapter(zelsim::models::for_product(3113, model_size(o)), 202)};
    eth_cameras = {wheel, gps};
    std::vector<zelsim::AdapterCameraSpec> specs;
    for (const EthCamera &c : eth_cameras) specs.push_back(c.spec);
    zelsim::AdapterEmulator::Options options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    adapter = std::make_unique<zelsim::AdapterEmulator>(specs, options);
    adapter->set_panel(o.panel);
    // Its receiver shows the host's clock: a frame's time stamp is when it
    // was taken.
    zelsim::AdapterClock clock;
    clock.follows_host = true;
    adapter->set_clock(clock);
    std::string error;
    if (!adapter->start(&error)) {
      std::fprintf(stderr, "zelcam-sim: the adapter emulator did not start: %s\n", error.c_str());
      return kRunnerFailure;
    }
    setenv("ZELCAM_ETH", ("127.0.0.1:" + std::to_string(adapter->port())).c_str(), 1);
  } else {
    unsetenv("ZELCAM_ETH");
  }

  const std::string cameras_path = scratch + "/cameras.json";
  {
    std::string json = "{\n  \"frame_log\": " + json_text(frame_log_path) + ",\n";
    json += "  \"request_log\": " + json_text(request_log_path) + ",\n";
    json += "  \"control\": " + json_text(control_path) + ",\n";
    json += "  \"adapter\": ";
    json += adapter ? json_text("127.0.0.1:" + std::to_string(adapter->port())) : "null";
    json += ",\n  \"cameras\": [";
    bool first = true;
    for (const UsbCamera &c : usb) {
      json += first ? "\n    " : ",\n    ";
      first = false;
      json += camera_json("usb", c.family, c.spec.product_id, c.spec.camera_id, c.spec.description,
                          c.spec.chip_width, c.spec.chip_height, c.spec.pixel_width,
                          c.spec.pixel_height, c.spec.filter_count, c.spec.max_value,
                          c.spec.sky_seed, c.accessories.gps != nullptr);
    }
    for (const EthCamera &c : eth_cameras) {
      json += first ? "\n    " : ",\n    ";
      first = false;
      // The adapter answers time stamps and positions for every camera.
      json += camera_json("eth", c.what, c.spec.product_id, c.spec.camera_id, c.spec.description,
                          c.spec.chip_width, c.spec.chip_height, c.spec.pixel_width,
                          c.spec.pixel_height, c.spec.filter_count, c.spec.max_value, c.spec.seed,
                          true);
    }
    json += "\n  ]\n}\n";
    FILE *f = std::fopen(cameras_path.c_str(), "w");
    const bool ok = f != nullptr && std::fwrite(json.data(), 1, json.size(), f) == json.size();
    if (f == nullptr || std::fclose(f) != 0 || !ok) {
      std::fprintf(stderr, "zelcam-sim: cannot write %s\n", cameras_path.c_str());
      return kRunnerFailure;
    }
  }
  setenv("ZELCAM_SIM_CAMERAS", cameras_path.c_str(), 1);

  // The frame log: the cameras count their frames; a frame is sent at most
  // every few milliseconds, far slower than this watches.
  std::atomic<bool> watching{true};
  ControlFile control_file(control_path);
  std::thread watcher([&] {
    auto log_usb_requests = [&](UsbCamera &c) {
      const auto requests = c.camera->requests();
      for (size_t k = c.requests_logged; k < requests.size(); ++k)
        log_request(request_log.get(), "usb", c.spec.camera_id, requests[k].endpoint,
                    requests[k].bytes);
      c.requests_logged = std::max(c.requests_logged, requests.size());
    };
    auto log_usb_frames = [&](UsbCamera &c) {
      const size_t sent = c.frames->frames_sent();
      if (sent == c.logged) return;
      const zelsim::SkyParams p = c.frames->last_params();
      c.logged = sent;
      log_frame(frame_log.get(), "usb", c.spec.camera_id, p);
    };
    auto scan = [&] {
      control_file.follow([&](const std::string &line) {
        control(line, usb, adapter.get(), o, [&](UsbCamera &c) {
          log_usb_requests(c);
          log_usb_frames(c);
        });
      });
      for (UsbCamera &c : usb) log_usb_requests(c);
      if (adapter) {
        const auto requests = adapter->requests();
        for (size_t k = adapter_requests_logged; k < requests.size(); ++k)
          log_request(request_log.get(), "eth", 0, 0, requests[k].frame);
        adapter_requests_logged = std::max(adapter_requests_logged, requests.size());
      }
      for (UsbCamera &c : usb) log_usb_frames(c);
      for (EthCamera &c : eth_cameras) {
        const zelsim::AdapterCameraState st = adapter->state(c.spec.camera_id);
        if (st.frames_sent == c.logged) continue;
        c.logged = st.frames_sent;
        log_frame(frame_log.get(), "eth", c.spec.camera_id, st.last_sky);
      }
    };
    while (watching.load()) {
      scan();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    scan();
  });

  install_forwarding();
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "zelcam-sim: fork: %s\n", std::strerror(errno));
    watching = false;
    watcher.join();
    return kRunnerFailure;
  }
  if (child == 0) {
    // COMMAND must not outlive the bus it runs on.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(kRunnerFailure);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
      sigaction(sig, &sa, nullptr);
    execvp(command[0], command);
    std::fprintf(stderr, "zelcam-sim: cannot run %s: %s\n", command[0], std::strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
  }
  g_child = child;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  watching = false;
  watcher.join();
  if (adapter) adapter->stop();
  for (UsbCamera &c : usb) c.device.reset();
  if (!usb.empty()) zelsim::UsbBus::instance().quiesce();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kRunnerFailure;
}

}  // namespace

// Whether arg is the option `name`, given as "NAME VALUE" or "NAME=VALUE";
// the value goes to *value (empty when none follows, which the option's own
// check refuses).
bool option_value(const std::string &arg, const std::string &name, int &i, int argc, char **argv,
                  std::string *value) {
  if (arg == name) {
    *value = i + 1 < argc ? argv[++i] : "";
    return true;
  }
  if (arg.rfind(name + "=", 0) != 0) return false;
  *value = arg.substr(name.size() + 1);
  return true;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return kRunnerFailure;
  }
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    usage(stdout);
    return 0;
  }
  if (verb == "list-families") {
    list_families();
    return 0;
  }
  if (verb != "run") {
    std::fprintf(stderr, "zelcam-sim: unknown command \"%s\" (try zelcam-sim --help)\n",
                 verb.c_str());
    return kRunnerFailure;
  }

  std::vector<std::string> families;
  bool usb_given = false;
  RunOptions o;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--eth") {
      o.eth = true;
    } else if (arg == "--real-size") {
      o.real_size = true;
    } else if (arg == "--panel") {
      o.panel = true;
    } else if (std::string pattern; option_value(arg, "--pattern", i, argc, argv, &pattern)) {
      if (pattern != "sky" && pattern != "cheap") {
        std::fprintf(stderr, "zelcam-sim: unknown pattern \"%s\" (sky or cheap)\n",
                     pattern.c_str());
        return kRunnerFailure;
      }
      o.cheap = pattern == "cheap";
    } else if (std::string list; option_value(arg, "--usb", i, argc, argv, &list)) {
      if (list.empty()) {
        std::fprintf(stderr, "zelcam-sim: --usb needs a list of families (or \"none\")\n");
        return kRunnerFailure;
      }
      usb_given = true;
      size_t start = 0;
      while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, comma - start);
        start = comma + 1;
        if (name.empty()) continue;
        if (name == "none") continue;
        if (find_family(name) == nullptr) {
          std::fprintf(stderr,
                       "zelcam-sim: unknown family \"%s\" (zelcam-sim list-families names "
                       "them)\n",
                       name.c_str());
          return kRunnerFailure;
        }
        families.push_back(name);
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "zelcam-sim: unknown option %s (try zelcam-sim --help)\n", arg.c_str());
      return kRunnerFailure;
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "zelcam-sim: name the command to run (zelcam-sim run -- COMMAND)\n");
    return kRunnerFailure;
  }
  if (!usb_given)
    for (const Family &f : kFamilies) families.push_back(f.name);

  if (!families.empty() && !zelsim::run_under_umockdev(argv, "zelcam-sim")) return kRunnerFailure;
  return run(families, o, argv + i);
}
