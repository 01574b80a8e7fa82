// zelcam-soak: a night of imaging, compressed. Thousands of exposures on
// emulated cameras of several families (USB cameras on the emulated bus and
// one camera behind the adapter emulator) through the library, and one more
// USB camera through the USB plug-in loaded as the host loads it, with
// temperature polling, set-point changes, filter moves and guide pulses in
// between. It reports the frames taken and lost, the resident memory at the
// start and end, and the open file descriptors, and fails when a frame was
// lost, descriptors grew or memory did not stay flat.
//
//   zelcam-soak                   10000 exposures in all (by hand)
//   zelcam-soak --frames 70       a short run (what CI runs)
//   zelcam-soak --frames 0 --long 600
//                                 one 10-minute exposure on each transport
//                                 at once (USB host-timed, USB camera-timed,
//                                 the adapter, the plug-in)
//
// The emulated bus needs umockdev's preload: the program re-executes itself
// through umockdev-wrapper when started without it.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter_emulator.h"
#include "camera/accessories.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#ifdef ZELCAM_SOAK_USB_PLUGIN
#include "imaging.h"
#include "plugin_host.h"
#endif
#include "preload.h"
#include "usb_bus.h"
#include "zelcam.h"
#include "zelcam_client.h"

namespace {

using namespace std::chrono_literals;
namespace client = zelcam::client;

// Under a sanitizer freed memory sits in quarantine and shadow memory grows
// with it, so resident memory says nothing about leaks there (LeakSanitizer
// does); it is reported but not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

long resident_kib() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = 0;
  const int got = fscanf(f, "%ld %ld", &size, &resident);
  fclose(f);
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

int open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// One camera driven through the library, and what the soak counted on it.
struct SoakCamera {
  std::string name;
  bool usb = true;
  bool camera_timed = false;  // types 20 to 22: start, poll, read
  std::shared_ptr<zelsim::SimCamera> sim;
  std::shared_ptr<zelsim::FrameSource> frames;
  zelsim::AccessorySet accessories;
  std::unique_ptr<zelsim::ScopedUsbDevice> dev;
  int id = 0;
  std::optional<client::Camera> cam;
  int width = 0, height = 0;
  long taken = 0, lost = 0, moves = 0, polls = 0, pulses = 0, failures = 0;
  client::Frame image;
  // The frame the caller must receive for the last exposure, where the
  // family's layout is simple enough to state here; null: not checked.
  std::function<std::vector<uint16_t>()> expected;
};

// The sensor pixels of the whole chip in the given row order.
std::vector<uint16_t> sensor_frame(const zelsim::FrameSource &f, int w, int h, bool upside_down) {
  std::vector<uint16_t> out(static_cast<size_t>(w) * h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      out[static_cast<size_t>(r) * w + c] = f.pixel(c, upside_down ? h - 1 - r : r);
  return out;
}

// One exposure: short ones are one combined command in this thread, longer
// ones end on the exposure timer's thread, camera-timed ones are polled.
bool expose(SoakCamera &c, long i) {
  client::Exposure e;
  e.seconds = !c.camera_timed && c.usb && i % 25 == 24 ? 0.3 : 0.01;
  e.light = i % 7 != 3;
  e.w = c.width;
  e.h = c.height;
  camera_handle *h = c.cam->handle();
  // Poll the temperature while the frame is on its way, as the host does.
  const client::Progress poll = [&](double, double) {
    float t;
    if (zelcam_get_value(h, ZELCAM_VALUE_CHIP_TEMPERATURE, &t) == 0) ++c.polls;
    return true;
  };
  client::Error why;
  if (!c.cam->take_frame(e, &c.image, poll, &why)) {
    fprintf(stderr, "%s: frame %ld: %s\n", c.name.c_str(), i, why.message().c_str());
    return false;
  }
  if (c.image.width != c.width || c.image.height != c.height) {
    fprintf(stderr, "%s: frame %ld is %dx%d, not %dx%d\n", c.name.c_str(), i, c.image.width,
            c.image.height, c.width, c.height);
    return false;
  }
  // A frame that arrived with the wrong pixels is lost as well.
  if (c.expected && c.image.pixels != c.expected()) {
    fprintf(stderr, "%s: frame %ld is not pixel-exact\n", c.name.c_str(), i);
    return false;
  }
  return true;
}

// A failure the camera is allowed: it has no such feature.
bool not_implemented(const client::Camera &cam) {
  return cam.last_error().code == ZELCAM_ERROR_NOT_IMPLEMENTED;
}

void between_frames(SoakCamera &c, long i) {
  camera_handle *h = c.cam->handle();
  float v;
  for (zelcam_value index : {ZELCAM_VALUE_CHIP_TEMPERATURE, ZELCAM_VALUE_SECOND_TEMPERATURE,
                             ZELCAM_VALUE_SECOND_TEMPERATURE_2})
    c.polls += zelcam_get_value(h, index, &v) == 0;
  const int positions = static_cast<int>(c.cam->caps().filters.size());
  if (i % 10 == 5 && positions > 0) {
    if (zelcam_set_filter(h, static_cast<int>((i / 10) % positions)) == 0) {
      ++c.moves;
    } else {
      fprintf(stderr, "%s: filter %ld: %s\n", c.name.c_str(), i,
              c.cam->last_error().message().c_str());
      ++c.failures;
    }
  }
  if (i % 10 == 7) {
    // A guide correction, then the host waits for the pulse to end.
    if (zelcam_move_telescope(h, 15, -10) == 0) {
      ++c.pulses;
      bool moving = true;
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (moving && std::chrono::steady_clock::now() < until &&
             zelcam_move_in_progress(h, &moving) == 0)
        if (moving) std::this_thread::sleep_for(2ms);
      if (moving) {
        fprintf(stderr, "%s: guide pulse %ld never ended\n", c.name.c_str(), i);
        ++c.failures;
      }
    } else if (!not_implemented(*c.cam)) {
      fprintf(stderr, "%s: guide %ld: %s\n", c.name.c_str(), i,
              c.cam->last_error().message().c_str());
      ++c.failures;
    }
  }
  if (i % 50 == 0 && zelcam_set_temperature(h, i % 100 == 0 ? -10.0f : -15.0f) != 0) {
    // A camera without a regulated cooler says so; anything else counts.
    if (!not_implemented(*c.cam)) {
      fprintf(stderr, "%s: set-point %ld: %s\n", c.name.c_str(), i,
              c.cam->last_error().message().c_str());
      ++c.failures;
    }
  }
}

#ifdef ZELCAM_SOAK_USB_PLUGIN
// The camera driven through the USB plug-in, exactly as the host drives it:
// its own copy of the library, its own libusb context.
struct HostCamera {
  std::string name = "plug-in (3216)";
  std::shared_ptr<zelsim::SimCamera> sim;
  std::shared_ptr<zelsim::FrameSource> frames;
  std::unique_ptr<zelsim::ScopedUsbDevice> dev;
  std::unique_ptr<x2host::Plugin> plugin;
  x2host::HostServices services;
  std::unique_ptr<x2host::Driver> driver;
  int width = 0, height = 0;
  long taken = 0, lost = 0, moves = 0, polls = 0, pulses = 0, failures = 0;
};

bool host_expose(HostCamera &c, long i, double seconds = 0.0) {
  x2host::FrameRequest r;
  r.seconds = seconds > 0 ? seconds : (i % 25 == 24 ? 0.3 : 0.01);
  r.type = i % 7 == 3 ? PT_DARK : PT_LIGHT;
  r.timeoutSeconds = r.seconds + 60;
  x2host::Frame f;
  std::string error;
  const int rc = x2host::takeFrame(*c.driver, r, f, error);
  if (rc != 0 || f.pixels.size() != static_cast<size_t>(c.width) * c.height) {
    fprintf(stderr, "%s: frame %ld: %d %s\n", c.name.c_str(), i, rc, error.c_str());
    return false;
  }
  // The plug-in hands the host the library's rows turned over.
  if (f.pixels != sensor_frame(*c.frames, c.width, c.height, true)) {
    fprintf(stderr, "%s: frame %ld is not pixel-exact\n", c.name.c_str(), i);
    return false;
  }
  return true;
}

void host_between(HostCamera &c, long i) {
  CameraDriverInterface &cam = *c.driver->camera();
  double t = 0, power = 0, setpoint = 0;
  bool regulating = false;
  char text[64] = {};
  if (cam.CCQueryTemperature(t, power, text, sizeof text, regulating, setpoint) == 0)
    ++c.polls;
  else
    ++c.failures;
  if (i % 10 == 5) {
    if (c.driver->filterWheel()->startFilterWheelMoveTo(static_cast<int>((i / 10) % 4)) == 0) {
      ++c.moves;
    } else {
      fprintf(stderr, "%s: filter %ld failed\n", c.name.c_str(), i);
      ++c.failures;
    }
  }
  if (i % 10 == 7) {
    if (cam.CCActivateRelays(15, 0, 0, 10, true, false, false) == 0) {
      ++c.pulses;
    } else {
      fprintf(stderr, "%s: guide %ld failed\n", c.name.c_str(), i);
      ++c.failures;
    }
  }
  if (i % 50 == 0 && cam.CCRegulateTemp(true, i % 100 == 0 ? -10.0 : -15.0) != 0) ++c.failures;
}
#endif

// One exposure of `seconds` on each transport at the same time: the USB
// host-timed camera polled as the host polls, the camera-timed one read
// without polling (the read itself waits for the exposure), the adapter
// camera, and the plug-in's camera through the host's calls.
struct LongResult {
  std::string name;
  bool ok = false;
  double elapsed = 0, exposed = 0;
};

LongResult long_library(SoakCamera &c, double seconds, bool poll) {
  LongResult r;
  r.name = c.name;
  const auto t0 = std::chrono::steady_clock::now();
  client::Error why;
  if (poll) {
    client::Exposure e;
    e.seconds = seconds;
    e.w = c.width;
    e.h = c.height;
    r.ok = c.cam->take_frame(e, &c.image, {}, &why);
  } else {
    // Straight from the start to the read: the read itself must wait for the
    // exposure (a host that never polls), which the client layer's polling
    // would hide.
    camera_handle *h = c.cam->handle();
    r.ok = zelcam_start_exposure(h, seconds, true, 0, 0, c.width, c.height) == 0 &&
           zelcam_read_image(h, c.image.pixels.data(), c.image.pixels.size() * 2) == 0;
    if (!r.ok) why = c.cam->last_error();
  }
  if (!r.ok) fprintf(stderr, "%s: long exposure: %s\n", c.name.c_str(), why.message().c_str());
  r.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (c.frames)
    r.exposed = c.camera_timed ? c.frames->timed_exposure() : c.frames->last_params().exposure_s;
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  if (!zelsim::run_under_umockdev(argv, "zelcam-soak")) return 2;
  long frames = 10000;
  long rss_limit_kib = 4096;
  double long_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = strtol(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--rss-limit-kib") == 0 && i + 1 < argc) {
      rss_limit_kib = strtol(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--long") == 0 && i + 1 < argc) {
      long_seconds = strtod(argv[++i], nullptr);
    } else {
      fprintf(stderr, "usage: %s [--frames N] [--rss-limit-kib K] [--long SECONDS]\n", argv[0]);
      return 2;
    }
  }
  if ((frames < 2 && !(frames == 0 && long_seconds > 0)) || frames > 100000000 ||
      !(long_seconds >= 0 && long_seconds <= 86400)) {
    fprintf(stderr, "zelcam-soak: --frames must be 2 or more (0 with --long), --long 0 to 86400\n");
    return 2;
  }

  // A configuration of our own: no clearing between frames (the periodic
  // clear is the race tests' business), filters on every wheel.
  char config[] = "/tmp/zelcam-soak-XXXXXX";
  const int fd = mkstemp(config);
  if (fd < 0) return 2;
  const char text[] =
      "[driver]\nClearTime=0\nReceiveTimeout=10000\n[filters]\nFilter1 = L\n"
      "Filter2 = R\nFilter3 = G\nFilter4 = B\n";
  if (write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) return 2;
  close(fd);
  zelcam_configure(config);

  struct Pick {
    const char *name;
    zelsim::ModelSpec spec;
    bool camera_timed;
  };
  const Pick picks[] = {
      {"class 6 (3216)", zelsim::models::class6(), false},
      {"class 3 (1029)", zelsim::models::class3_1029(), false},
      {"class 2 (1042)", zelsim::models::class2(), false},
      {"type 20 (3232)", zelsim::models::class8(), true},
      {"type 22 (3137)", zelsim::models::type22(), true},
  };
  std::vector<std::unique_ptr<SoakCamera>> cams;
  uint32_t next_id = 501;
  for (const Pick &p : picks) {
    auto c = std::make_unique<SoakCamera>();
    c->name = p.name;
    c->camera_timed = p.camera_timed;
    zelsim::ModelSpec spec = p.spec;
    spec.camera_id = next_id++;
    spec.chip_width = 320;
    spec.chip_height = 240;
    c->sim = std::make_shared<zelsim::SimCamera>(spec);
    c->accessories = zelsim::add_accessories(*c->sim);  // before the frames: see usb_rig.h
    c->frames = zelsim::add_frames(*c->sim);
    c->dev = std::make_unique<zelsim::ScopedUsbDevice>(c->sim);
    if (!c->dev->ok()) {
      fprintf(stderr, "zelcam-soak: the emulated USB bus is not available\n");
      return 2;
    }
    c->id = static_cast<int>(spec.camera_id);
    cams.push_back(std::move(c));
  }
#ifdef ZELCAM_SOAK_USB_PLUGIN
  // The plug-in's camera is on the bus before anything sets libusb up, like
  // the others; whoever holds a camera makes the other side skip it.
  auto host = std::make_unique<HostCamera>();
  {
    zelsim::ModelSpec spec = zelsim::models::class6();
    spec.camera_id = 599;
    spec.chip_width = 320;
    spec.chip_height = 240;
    host->sim = std::make_shared<zelsim::SimCamera>(spec);
    zelsim::add_accessories(*host->sim);
    host->frames = zelsim::add_frames(*host->sim);
    host->dev = std::make_unique<zelsim::ScopedUsbDevice>(host->sim);
    host->width = spec.chip_width;
    host->height = spec.chip_height;
  }
#endif
  // Every device exists before the library's first USB set-up sees the bus.
  for (auto &c : cams) {
    client::Error why;
    c->cam = client::Camera::open({client::Transport::usb, c->id, true}, false, &why);
    if (!c->cam) {
      fprintf(stderr, "zelcam-soak: %s did not open: %s\n", c->name.c_str(), why.message().c_str());
      return 1;
    }
  }
#ifdef ZELCAM_SOAK_USB_PLUGIN
  {
    std::string error;
    host->plugin = x2host::Plugin::open(ZELCAM_SOAK_USB_PLUGIN, error);
    if (!host->plugin) {
      fprintf(stderr, "zelcam-soak: %s\n", error.c_str());
      return 2;
    }
    reinterpret_cast<void (*)(const char *)>(host->plugin->symbol("zelcam_configure"))(config);
    host->services.settings->set("zelusb", "last_id", "599");
    host->services.settings->set("zelusb|599", "read_mode", "1");  // full-depth samples
    host->driver = std::make_unique<x2host::Driver>(*host->plugin, host->services);
    if (!host->driver->valid() || host->driver->link() != 0) {
      fprintf(stderr, "zelcam-soak: the plug-in did not link its camera\n");
      return 1;
    }
  }
#endif
  zelsim::AdapterEmulator adapter({zelsim::adapter_camera(3216, 900, 320, 240)});
  std::string error;
  if (!adapter.start(&error)) {
    fprintf(stderr, "zelcam-soak: adapter emulator: %s\n", error.c_str());
    return 2;
  }
  client::use_adapter({"127.0.0.1", adapter.port()});
  {
    auto c = std::make_unique<SoakCamera>();
    c->name = "adapter (3216)";
    c->usb = false;
    c->id = 900;
    client::Error why;
    c->cam = client::Camera::open({client::Transport::eth, c->id, true}, false, &why);
    if (!c->cam) {
      fprintf(stderr, "zelcam-soak: the adapter camera did not open: %s\n", why.message().c_str());
      return 1;
    }
    cams.push_back(std::move(c));
  }
  for (auto &c : cams) {
    const int w = c->cam->caps().chip_width, h = c->cam->caps().chip_height;
    c->width = w > 0 && w <= 320 ? w : 320;
    c->height = h > 0 && h <= 240 ? h : 240;
    // Sized once, so the long read without polling has its buffer.
    c->image.pixels.assign(static_cast<size_t>(c->width) * c->height, 0);
  }
  // Frames checked pixel by pixel: the windowed camera in its 16-bit mode,
  // the first cameras (rows sent bottom-up), the camera-timed 3232 and the
  // adapter's, all upright.
  {
    SoakCamera &windowed = *cams[0], &plain = *cams[1], &class2 = *cams[2], &timed = *cams[3];
    SoakCamera &eth = *cams.back();
    zelcam_set_read_mode(windowed.cam->handle(), 1);
    for (SoakCamera *c : {&windowed, &plain, &class2, &timed})
      c->expected = [c] { return sensor_frame(*c->frames, c->width, c->height, false); };
    eth.expected = [&adapter] { return adapter.expected_frame(900); };
  }

  size_t drivers = cams.size();
#ifdef ZELCAM_SOAK_USB_PLUGIN
  ++drivers;
#endif
  // Frames are taken round by round, one per camera; `frames` counts them all.
  const long rounds = (frames + static_cast<long>(drivers) - 1) / static_cast<long>(drivers);
  // The first rounds warm up every buffer and cache; memory is measured from
  // there.
  const long warmup = rounds < 20 ? 1 : 10;
  long rss_start = resident_kib();
  int fds_start = open_fds();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) {
    if (i == warmup) {
      rss_start = resident_kib();
      fds_start = open_fds();
    }
    for (auto &c : cams) {
      if (expose(*c, i)) {
        ++c->taken;
      } else {
        ++c->lost;
      }
      between_frames(*c, i);
      // The emulators record every request; drop the records so that only
      // the library's own memory is measured.
      if (c->sim) c->sim->clear_log();
    }
#ifdef ZELCAM_SOAK_USB_PLUGIN
    if (host_expose(*host, i)) {
      ++host->taken;
    } else {
      ++host->lost;
    }
    host_between(*host, i);
    host->sim->clear_log();
#endif
    adapter.clear_requests();
    if (i > 0 && i % 200 == 0) {
      printf("  %ld exposures, resident %ld KiB, %d descriptors\n", i * static_cast<long>(drivers),
             resident_kib(), open_fds());
      fflush(stdout);
    }
  }
  const long rss_end = resident_kib();
  const int fds_end = open_fds();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  long taken = 0, lost = 0, failures = 0;
  printf("%-16s %8s %6s %8s %8s %8s %8s\n", "camera", "frames", "lost", "polls", "moves", "pulses",
         "failures");
  auto row = [&](const std::string &name, long t, long l, long p, long m, long g, long f) {
    printf("%-16s %8ld %6ld %8ld %8ld %8ld %8ld\n", name.c_str(), t, l, p, m, g, f);
    taken += t;
    lost += l;
    failures += f;
  };
  for (auto &c : cams) row(c->name, c->taken, c->lost, c->polls, c->moves, c->pulses, c->failures);
#ifdef ZELCAM_SOAK_USB_PLUGIN
  row(host->name, host->taken, host->lost, host->polls, host->moves, host->pulses, host->failures);
#endif
  printf("frames taken: %ld\nframes lost: %ld\n", taken, lost);
  printf("resident memory: %ld KiB at start, %ld KiB at end (%+ld KiB)\n", rss_start, rss_end,
         rss_end - rss_start);
  printf("file descriptors: %d at start, %d at end\n", fds_start, fds_end);
  printf("time: %.1f s\n", seconds);
  fflush(stdout);

  bool ok = true;
  if (long_seconds > 0) {
    printf("long exposure of %.0f s on each transport at once:\n", long_seconds);
    fflush(stdout);
    std::vector<LongResult> results(4);
    std::vector<std::thread> threads;
    SoakCamera *usb_host_timed = cams[0].get(), *usb_timed = cams[3].get(),
               *eth = cams.back().get();
    threads.emplace_back([&] { results[0] = long_library(*usb_host_timed, long_seconds, true); });
    threads.emplace_back([&] { results[1] = long_library(*usb_timed, long_seconds, false); });
    threads.emplace_back([&] {
      results[2] = long_library(*eth, long_seconds, true);
      results[2].exposed = adapter.state(900).exposure_s;
    });
#ifdef ZELCAM_SOAK_USB_PLUGIN
    threads.emplace_back([&] {
      const auto t1 = std::chrono::steady_clock::now();
      results[3].name = host->name;
      results[3].ok = host_expose(*host, 0, long_seconds);
      results[3].elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
      results[3].exposed = host->frames->last_params().exposure_s;
    });
#else
    results.pop_back();
#endif
    for (auto &t : threads) t.join();
    for (const LongResult &r : results) {
      printf("  %-16s %s after %.1f s, exposed %.1f s\n", r.name.c_str(),
             r.ok ? "delivered" : "FAILED", r.elapsed, r.exposed);
      if (!r.ok || r.exposed < long_seconds - 1) ok = false;
    }
    if (!ok) printf("FAILED: a long exposure was cut or lost\n");
  }

#ifdef ZELCAM_SOAK_USB_PLUGIN
  host->driver->disconnect();
  host->driver.reset();
#endif
  cams.clear();  // closes every camera
  adapter.stop();
  zelcam_configure(nullptr);
  unlink(config);

  if (lost != 0) ok = false, printf("FAILED: frames were lost\n");
  if (failures != 0) ok = false, printf("FAILED: %ld operations between frames failed\n", failures);
  if (fds_end > fds_start) ok = false, printf("FAILED: file descriptors grew\n");
  if (kJudgeMemory && rss_end - rss_start > rss_limit_kib)
    ok = false, printf("FAILED: resident memory grew by more than %ld KiB\n", rss_limit_kib);
  return ok ? 0 : 1;
}
