// Reading one large frame from the adapter emulator through the library,
// against a plain recv loop of the same request and the same bytes from the
// same emulator in the same run. Prints the throughputs and their ratio
// (target: the library at least 0.9 of the raw loop).
//
//   eth_read_bench [--short]     (--short: a 16 MiB frame and few rounds, for CI)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "adapter_emulator.h"
#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"
#include "zelcam.h"

namespace {

using Clock = std::chrono::steady_clock;

// The raw side speaks the protocol by hand on a blocking socket.
struct raw_link {
  int fd = -1;

  bool open(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~raw_link() {
    if (fd >= 0) close(fd);
  }
  bool request(uint32_t op, const std::vector<uint8_t> &payload, size_t reply_bytes) {
    std::vector<uint8_t> f = {0x01, 0x00, 0xF5, 0xE4, 0xD3, 0xC2, 0xB1, 0xA0};
    const uint32_t len = static_cast<uint32_t>(16 + payload.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(len >> (8 * i)));
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(op >> (8 * i)));
    f.insert(f.end(), payload.begin(), payload.end());
    if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return false;
    std::vector<uint8_t> reply(reply_bytes);
    return recv_all(reply.data(), reply.size()) && reply[16] == 0;
  }
  bool recv_all(uint8_t *out, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t rc = recv(fd, out + got, n - got, 0);
      if (rc <= 0) return false;
      got += static_cast<size_t>(rc);
    }
    return true;
  }
};

std::vector<uint8_t> start_payload(int w, int h) {
  std::vector<uint8_t> p(8, 0);  // 0.0 s
  for (int v : {0, 0, w, h})
    for (int i = 0; i < 4; ++i)
      p.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  p.push_back(1);
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const bool short_run = argc > 1 && strcmp(argv[1], "--short") == 0;
  const uint16_t width = 8192, height = short_run ? 1024 : 4096;
  const int rounds = short_run ? 3 : 9;
  const size_t bytes = size_t{2} * width * height;

  // Product id at or above 3072: no row turning, so both sides move the same
  // bytes and nothing else.
  zelsim::AdapterEmulator emu({zelsim::adapter_camera(3216, 1, width, height)});
  if (!emu.start()) {
    fprintf(stderr, "eth_read_bench: emulator did not start\n");
    return 1;
  }
  zelcam_configure_eth("127.0.0.1", emu.port());
  camera_handle *h = zelcam_initialize_eth(1);
  raw_link raw;
  if (h == nullptr || !raw.open(emu.port()) || !raw.request(2, {1, 0, 0, 0}, 20 + 66)) {
    fprintf(stderr, "eth_read_bench: could not open the camera\n");
    zelcam_release(h);
    return 1;
  }
  std::vector<uint8_t> buffer(bytes);
  h->exposure_time = 0.0;
  h->use_shutter = true;
  h->frame_x = h->frame_y = 0;
  h->frame_w = width;
  h->frame_h = height;

  auto library_read = [&]() -> double {
    if (eth_start_exposure(h, false) != 0) return -1;
    const auto t0 = Clock::now();
    if (eth_read_image(h, buffer.data(), buffer.size(), false) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto raw_read = [&]() -> double {
    if (!raw.request(11, start_payload(width, height), 20)) return -1;
    const auto t0 = Clock::now();
    if (!raw.request(31, {0}, 20) || !raw.recv_all(buffer.data(), buffer.size())) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };

  // The first read renders the sky once; both sides then get the cached frame.
  if (library_read() < 0 || raw_read() < 0) {
    fprintf(stderr, "eth_read_bench: warm-up read failed\n");
    zelcam_release(h);
    return 1;
  }
  std::vector<double> lib_s, raw_s;
  for (int i = 0; i < rounds; ++i) {
    const double a = library_read(), b = raw_read();
    if (a < 0 || b < 0) {
      fprintf(stderr, "eth_read_bench: read failed\n");
      zelcam_release(h);
      return 1;
    }
    lib_s.push_back(a);
    raw_s.push_back(b);
  }
  zelcam_release(h);
  emu.stop();

  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double lib_rate = mib / median(lib_s), raw_rate = mib / median(raw_s);
  printf(
      "adapter read of %.0f MiB (median of %d): library %.0f MiB/s, raw recv %.0f MiB/s, "
      "ratio %.2f (target >= 0.90)\n",
      mib, rounds, lib_rate, raw_rate, lib_rate / raw_rate);
  return 0;
}
