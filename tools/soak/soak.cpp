// zelcam-soak: a night of imaging, compressed. Thousands of exposures on
// emulated cameras of several families (USB cameras on the emulated bus and
// one camera behind the adapter emulator), with temperature polling, set-point
// changes and filter moves in between. It reports the frames taken and lost,
// the resident memory at the start and end, and the open file descriptors,
// and fails when a frame was lost, descriptors grew or memory did not stay
// flat.
//
//   zelcam-soak                 2000 exposures per camera (by hand)
//   zelcam-soak --frames 40     a short run (what CI runs)
//
// The emulated bus needs umockdev's preload: the program re-executes itself
// through umockdev-wrapper when started without it.
#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_emulator.h"
#include "camera/accessories.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "usb_bus.h"
#include "zelcam.h"

namespace {

using namespace std::chrono_literals;

// Under a sanitizer freed memory sits in quarantine and shadow memory grows
// with it, so resident memory says nothing about leaks there (LeakSanitizer
// does); it is reported but not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

bool under_preload() {
  const char *p = getenv("LD_PRELOAD");
  return p != nullptr && strstr(p, "libumockdev-preload") != nullptr;
}

[[noreturn]] void reexec_under_wrapper(char **argv) {
  if (getenv("ZELCAM_SOAK_REEXEC") != nullptr) {
    fprintf(stderr, "zelcam-soak: umockdev's preload did not load\n");
    exit(2);
  }
  setenv("ZELCAM_SOAK_REEXEC", "1", 1);
  std::string asan = "verify_asan_link_order=0";
  if (const char *old = getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) exit(2);
  self[n] = '\0';
  std::vector<char *> args = {const_cast<char *>("umockdev-wrapper"), self};
  for (char **a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  execvp(args[0], args.data());
  fprintf(stderr, "zelcam-soak: cannot run umockdev-wrapper: %s\n", strerror(errno));
  exit(2);
}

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

std::string last_error(camera_handle *h) {
  char buf[512];
  zelcam_get_last_error(h, buf, sizeof buf);
  return buf;
}

struct Camera {
  std::string name;
  bool usb = true;
  bool camera_timed = false;  // types 20 to 22: start, poll, read
  std::shared_ptr<zelsim::SimCamera> sim;
  std::shared_ptr<zelsim::FrameSource> frames;
  zelsim::AccessorySet accessories;
  std::unique_ptr<zelsim::ScopedUsbDevice> dev;
  int id = 0;
  camera_handle *h = nullptr;
  int width = 0, height = 0;
  long taken = 0, lost = 0, moves = 0, polls = 0, failures = 0;
  std::vector<uint16_t> image;
};

// One exposure: short ones are one combined command in this thread, longer
// ones end on the exposure timer's thread, camera-timed ones are polled.
bool expose(Camera &c, long i) {
  const bool host_timed = !c.camera_timed && c.usb && i % 25 == 24;
  const double seconds = host_timed ? 0.3 : 0.01;
  const bool light = i % 7 != 3;
  if (zelcam_start_exposure(c.h, seconds, light, 0, 0, c.width, c.height) != 0) {
    fprintf(stderr, "%s: start %ld: %s\n", c.name.c_str(), i, last_error(c.h).c_str());
    return false;
  }
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    if (zelcam_image_ready(c.h, &ready) != 0) {
      fprintf(stderr, "%s: ready %ld: %s\n", c.name.c_str(), i, last_error(c.h).c_str());
      return false;
    }
    if (!ready) {
      // Poll the temperature while the frame is on its way, as the host does.
      float t;
      if (zelcam_get_value(c.h, 0, &t) == 0) ++c.polls;
      std::this_thread::sleep_for(2ms);
    }
  }
  if (!ready) {
    fprintf(stderr, "%s: exposure %ld never became ready\n", c.name.c_str(), i);
    return false;
  }
  if (zelcam_read_image(c.h, c.image.data(), c.image.size() * 2) != 0) {
    fprintf(stderr, "%s: read %ld: %s\n", c.name.c_str(), i, last_error(c.h).c_str());
    return false;
  }
  return true;
}

void between_frames(Camera &c, long i) {
  float v;
  for (int index : {0, 1, 2}) c.polls += zelcam_get_value(c.h, index, &v) == 0;
  if (i % 10 == 5) {
    int positions = 0;
    if (zelcam_get_integer_parameter(c.h, 8, &positions) == 0 && positions > 0) {
      if (zelcam_set_filter(c.h, static_cast<int>((i / 10) % positions)) == 0) {
        ++c.moves;
      } else {
        fprintf(stderr, "%s: filter %ld: %s\n", c.name.c_str(), i, last_error(c.h).c_str());
        ++c.failures;
      }
    }
  }
  if (i % 50 == 0 && zelcam_set_temperature(c.h, i % 100 == 0 ? -10.0f : -15.0f) != 0) {
    // A camera without a regulated cooler says so; anything else counts.
    if (last_error(c.h) != "Not implemented for this camera") {
      fprintf(stderr, "%s: set-point %ld: %s\n", c.name.c_str(), i, last_error(c.h).c_str());
      ++c.failures;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (!under_preload()) reexec_under_wrapper(argv);
  prctl(PR_SET_TIMERSLACK, 1);
  long frames = 2000;
  long rss_limit_kib = 4096;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = strtol(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--rss-limit-kib") == 0 && i + 1 < argc) {
      rss_limit_kib = strtol(argv[++i], nullptr, 10);
    } else {
      fprintf(stderr, "usage: %s [--frames N] [--rss-limit-kib K]\n", argv[0]);
      return 2;
    }
  }
  if (frames < 2 || frames > 10000000) {
    fprintf(stderr, "zelcam-soak: --frames must be 2 or more\n");
    return 2;
  }

  // A configuration of our own: no clearing between frames (the periodic
  // clear is the race tests' business), filters on every wheel.
  char config[] = "/tmp/zelcam-soak-XXXXXX";
  const int fd = mkstemp(config);
  if (fd < 0) return 2;
  const char text[] = "[driver]\nClearTime=0\nReceiveTimeout=10000\n[filters]\nFilter1 = L\n"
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
  std::vector<std::unique_ptr<Camera>> cams;
  uint32_t next_id = 501;
  for (const Pick &p : picks) {
    auto c = std::make_unique<Camera>();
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
  // Every device exists before the library's first USB set-up sees the bus.
  for (auto &c : cams) {
    c->h = zelcam_initialize_usb(c->id);
    if (c->h == nullptr) {
      fprintf(stderr, "zelcam-soak: %s did not initialize\n", c->name.c_str());
      return 1;
    }
  }
  zelsim::AdapterEmulator adapter({zelsim::adapter_camera(3216, 900, 320, 240)});
  std::string error;
  if (!adapter.start(&error)) {
    fprintf(stderr, "zelcam-soak: adapter emulator: %s\n", error.c_str());
    return 2;
  }
  zelcam_configure_eth("127.0.0.1", adapter.port());
  {
    auto c = std::make_unique<Camera>();
    c->name = "adapter (3216)";
    c->usb = false;
    c->id = 900;
    c->h = zelcam_initialize_eth(900);
    if (c->h == nullptr) {
      fprintf(stderr, "zelcam-soak: the adapter camera did not initialize\n");
      return 1;
    }
    cams.push_back(std::move(c));
  }
  for (auto &c : cams) {
    int w = 0, h = 0;
    zelcam_get_integer_parameter(c->h, 1, &w);
    zelcam_get_integer_parameter(c->h, 2, &h);
    c->width = w > 0 && w <= 320 ? w : 320;
    c->height = h > 0 && h <= 240 ? h : 240;
    c->image.assign(static_cast<size_t>(c->width) * c->height, 0);
  }

  // The first frames warm up every buffer and cache; memory is measured from
  // there.
  const long warmup = frames < 20 ? 1 : 10;
  long rss_start = 0;
  int fds_start = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < frames; ++i) {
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
    adapter.clear_requests();
    if (i > 0 && i % 500 == 0) {
      printf("  %ld exposures per camera, resident %ld KiB, %d descriptors\n", i, resident_kib(),
             open_fds());
      fflush(stdout);
    }
  }
  const long rss_end = resident_kib();
  const int fds_end = open_fds();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  long taken = 0, lost = 0;
  printf("%-16s %8s %6s %8s %8s %8s\n", "camera", "frames", "lost", "polls", "moves", "failures");
  for (auto &c : cams) {
    printf("%-16s %8ld %6ld %8ld %8ld %8ld\n", c->name.c_str(), c->taken, c->lost, c->polls,
           c->moves, c->failures);
    taken += c->taken;
    lost += c->lost;
  }
  printf("frames taken: %ld\nframes lost: %ld\n", taken, lost);
  printf("resident memory: %ld KiB at start, %ld KiB at end (%+ld KiB)\n", rss_start, rss_end,
         rss_end - rss_start);
  printf("file descriptors: %d at start, %d at end\n", fds_start, fds_end);
  printf("time: %.1f s\n", seconds);

  for (auto &c : cams) zelcam_release(c->h);
  adapter.stop();
  zelcam_configure(nullptr);
  unlink(config);
  long failures = 0;
  for (auto &c : cams) failures += c->failures;

  bool ok = true;
  if (lost != 0) ok = false, printf("FAILED: frames were lost\n");
  if (failures != 0) ok = false, printf("FAILED: %ld operations between frames failed\n", failures);
  if (fds_end > fds_start) ok = false, printf("FAILED: file descriptors grew\n");
  if (kJudgeMemory && rss_end - rss_start > rss_limit_kib)
    ok = false, printf("FAILED: resident memory grew by more than %ld KiB\n", rss_limit_kib);
  return ok ? 0 : 1;
}
