// The floor of the end-to-end benchmark: what any program on the library
// must at least spend per frame of a sequence. It runs under zelcam-sim and
// takes COUNT exposures back to back on one USB camera, each read into one
// buffer (allocated and touched once, before the first exposure) and written
// as those bytes to a new file with fsync, as `dd conv=fsync` would. It
// prints one JSON line per frame with the time of the write's end and the
// readout (from the end of the exposure to the frame in the buffer), and a
// last line with the process's peak memory and the frame's size (the camera
// may make it smaller than the window).
//
//   e2e_floor --camera ID --window X,Y,W,H [--read-mode N] [--exposure S]
//             [--count N] --dir DIR
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zelcam.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

long vm_hwm_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::string last_error(camera_handle *h) {
  char buf[512] = {};
  zelcam_get_last_error(h, buf, sizeof buf);
  return buf;
}

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: e2e_floor --camera ID --window X,Y,W,H [--read-mode N] [--exposure S]\n"
               "                 [--count N] --dir DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int id = -1, x = 0, y = 0, w = 0, h = 0, mode = -1, count = 3;
  double exposure = 0.1;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return usage();
    ++i;
    if (a == "--camera")
      id = std::atoi(v);
    else if (a == "--window") {
      if (std::sscanf(v, "%d,%d,%d,%d", &x, &y, &w, &h) != 4) return usage();
    } else if (a == "--read-mode")
      mode = std::atoi(v);
    else if (a == "--exposure")
      exposure = std::strtod(v, nullptr);
    else if (a == "--count")
      count = std::atoi(v);
    else if (a == "--dir")
      dir = v;
    else
      return usage();
  }
  if (id < 0 || w <= 0 || h <= 0 || count < 1 || dir.empty()) return usage();

  camera_handle *cam = zelcam_initialize_usb(id);
  if (cam == nullptr) {
    std::fprintf(stderr, "e2e_floor: camera %d did not open\n", id);
    return 1;
  }
  int status = 0;
  if (mode >= 0 && zelcam_set_read_mode(cam, mode) != 0) {
    std::fprintf(stderr, "e2e_floor: read mode %d: %s\n", mode, last_error(cam).c_str());
    zelcam_release(cam);
    return 1;
  }
  const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 2;
  // One buffer for the whole sequence, touched now so that no frame pays
  // for its page faults.
  std::vector<uint8_t> frame(bytes, 0);
  std::vector<std::string> written_files;
  int fw = w, fh = h;
  const auto t0 = Clock::now();
  for (int n = 1; n <= count && status == 0; ++n) {
    const auto start = Clock::now();
    if (zelcam_start_exposure(cam, exposure, true, x, y, w, h) != 0) {
      std::fprintf(stderr, "e2e_floor: start: %s\n", last_error(cam).c_str());
      status = 1;
      break;
    }
    bool ready = false;
    while (zelcam_image_ready(cam, &ready) == 0 && !ready)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (zelcam_read_image(cam, frame.data(), frame.size()) != 0) {
      std::fprintf(stderr, "e2e_floor: read: %s\n", last_error(cam).c_str());
      status = 1;
      break;
    }
    const auto read = Clock::now();
    // The frame as the camera made it: a family may cut the window.
    if (zelcam_get_frame_size(cam, &fw, &fh) != 0 || fw <= 0 || fh <= 0 ||
        static_cast<size_t>(fw) * static_cast<size_t>(fh) * 2 > frame.size()) {
      std::fprintf(stderr, "e2e_floor: frame size: %s\n", last_error(cam).c_str());
      status = 1;
      break;
    }
    const size_t n_bytes = static_cast<size_t>(fw) * static_cast<size_t>(fh) * 2;
    const std::string path = dir + "/floor-" + std::to_string(n) + ".raw";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !write_all(fd, frame.data(), n_bytes) || fsync(fd) != 0) {
      std::fprintf(stderr, "e2e_floor: write %s: %s\n", path.c_str(), std::strerror(errno));
      status = 1;
    }
    if (fd >= 0) close(fd);
    const auto written = Clock::now();
    // The readout: the library's part after the exposure's end.
    const double readout = since(start, read) - exposure;
    std::printf("{\"frame\": %d, \"done\": %.6f, \"readout\": %.6f, \"write\": %.6f}\n", n,
                since(t0, written), readout, since(read, written));
    std::fflush(stdout);
    written_files.push_back(path);
  }
  zelcam_release(cam);
  // Removed at the end, as the command's files stay: no frame pays for
  // another's removal.
  for (const std::string &f : written_files) unlink(f.c_str());
  std::printf("{\"peak_kb\": %ld, \"width\": %d, \"height\": %d}\n", vm_hwm_kb(), fw, fh);
  return status;
}
