// zeladapter-sim: runs the adapter emulator by hand (or for the demo) until
// interrupted. Listens on loopback unless --bind says otherwise.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "adapter_emulator.h"
#include "adapter_models.h"
#include "camera/models.h"

namespace {

// Turns the command line into adapter options and a list of cameras, runs one emulator on them and
// idles until SIGINT or SIGTERM. The signal handler only raises g_stop, which main() polls, so
// stopping and the closing count happen outside signal context. The exit code is 0 after a normal
// run or a request for help, 1 when listening fails and 2 for a bad command line.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

void usage() {
  fprintf(stderr,
          "usage: zeladapter-sim [--port N] [--bind ADDRESS] [--version N|none]\n"
          "                      [--camera PRODUCT_ID:CAMERA_ID[:WIDTHxHEIGHT[:FILTERS]]]...\n"
          "  defaults: port 48899, bind 127.0.0.1, version 59,\n"
          "            cameras 3216:1:1024x768:5 and 1026:2:768x512\n");
}

// Succeeds only when the whole text is consumed and the value is at most max; "80x" and an empty
// text fail and leave *out untouched. errno is cleared first because strtoul reports overflow
// through it and does not reset it on success.
bool parse_number(const char *text, unsigned long max, unsigned long *out) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// A camera of the model catalogue the USB emulation uses (its sensor's pixel
// size, its full scale, its texts), with the chip size asked for.
zelsim::AdapterCameraSpec model_camera(uint16_t product_id, uint32_t id, uint16_t w, uint16_t h) {
  zelsim::ModelSpec m = zelsim::models::for_product(product_id);
  m.camera_id = id;
  m.chip_width = w;
  m.chip_height = h;
  return zelsim::adapter_camera_from(m);
}

bool parse_camera(const std::string &text, zelsim::AdapterCameraSpec *out) {
  unsigned pid = 0, id = 0, w = 1024, h = 768, filters = 0;
  // Fields left out at the end keep their defaults: "3216:1" gives n = 2, a 1024x768 chip and no
  // filters.
  int n = sscanf(text.c_str(), "%u:%u:%ux%u:%u", &pid, &id, &w, &h, &filters);
  if (n < 2 || pid > 65535 || w == 0 || h == 0 || w > 65535 || h > 65535 || filters > 255)
    return false;
  *out = model_camera(static_cast<uint16_t>(pid), id, static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h));
  // Replaces the catalogue's filter count even when the field was left out, which then means 0.
  out->filter_count = static_cast<uint8_t>(filters);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  zelsim::AdapterEmulator::Options options;
  options.port = 48899;
  std::vector<zelsim::AdapterCameraSpec> cameras;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long v = 0;
    // A missing value or a port above 65535 fails this test and ends in the usage branch at the
    // bottom.
    if (arg == "--port" && next && parse_number(next, 65535, &v)) {
      options.port = static_cast<uint16_t>(v);
      ++i;
    } else if (arg == "--bind" && next) {
      options.bind_address = next;
      ++i;
    } else if (arg == "--version" && next) {
      if (strcmp(next, "none") == 0) {
        options.firmware_version.reset();
      } else if (parse_number(next, 0xFFFFFFFFul, &v)) {
        options.firmware_version = static_cast<uint32_t>(v);
      } else {
        usage();
        return 2;
      }
      ++i;
    } else if (arg == "--camera" && next) {
      zelsim::AdapterCameraSpec spec;
      if (!parse_camera(next, &spec)) {
        usage();
        return 2;
      }
      cameras.push_back(spec);
      ++i;
    } else {
      usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (cameras.empty()) {
    cameras.push_back(model_camera(3216, 1, 1024, 768));
    cameras.back().filter_count = 5;
    cameras.push_back(model_camera(1026, 2, 768, 512));
  }

  zelsim::AdapterEmulator emulator(cameras, options);
  // The receivers show the host's clock: a frame's time stamp is when it was
  // taken, as on a real adapter.
  zelsim::AdapterClock clock;
  clock.follows_host = true;
  emulator.set_clock(clock);
  std::string error;
  if (!emulator.start(&error)) {
    fprintf(stderr, "zeladapter-sim: %s\n", error.c_str());
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // Prints port() and not options.port, since with --port 0 the system picks the port.
  printf("zeladapter-sim: listening on %s:%u with %zu camera(s)\n", options.bind_address.c_str(),
         emulator.port(), cameras.size());
  // Output to a pipe is block-buffered, so a waiting script would not see the line without this.
  fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Joins the threads first, so the count printed next is final.
  emulator.stop();
  printf("zeladapter-sim: %zu request(s) served\n", emulator.requests().size());
  return 0;
}
