// What the adapter sends back: the fuzzer plays the adapter. Its bytes are
// queued on one end of a socket pair, the library's operation reads them
// from the other end, then the peer closes. Every operation must end in 0
// or -1 without reading past its reply or the caller's buffer.
//
// Input: byte 0 picks the operation, bytes 1 and 2 the window of an image
// read, byte 3 the adapter firmware version; the rest is the stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"
#include "eth/eth_internal.h"
#include "zelcam.h"

namespace {

// Enough for a whole reply and a small image; keeps the write below the
// socket buffer so that queuing it never blocks.
constexpr size_t kMaxStream = 32768;

camera_handle *adapter_handle(int fd, int version) {
  camera_handle *h = new_handle(nullptr, &eth_transport);  // no connection attempt
  if (h == nullptr) abort();
  h->adapter_socket = fd;
  h->connected = true;
  h->adapter_firmware_version = version;
  h->config.receive_timeout = 50;
  h->config.send_timeout = 50;
  h->camera_info.product_id = 3216;
  h->camera_type = determine_camera_type(3216);
  h->camera_class = determine_camera_class(3216);
  return h;
}

void run(camera_handle *h, uint8_t op, int w, int hgt) {
  float f;
  bool b;
  int y, mo, d, hr, mi, sat;
  double s, lat, lon, alt;
  switch (op % 9) {
    case 0:
      zelcam_get_value(h, op / 9, &f);
      break;
    case 1:
      zelcam_image_ready(h, &b);
      break;
    case 2:
      zelcam_get_image_time_stamp(h, &y, &mo, &d, &hr, &mi, &s);
      break;
    case 3:
      zelcam_get_gps_data(h, &lat, &lon, &alt, &y, &mo, &d, &hr, &mi, &s, &sat, &b);
      break;
    case 4: {
      // The caller's buffer is exactly the frame: ASan sees any overrun.
      h->frame_w = w;
      h->frame_h = hgt;
      std::vector<uint16_t> image(static_cast<size_t>(w) * hgt);
      zelcam_read_image(h, image.data(), image.size() * 2);
      break;
    }
    case 5:
      zelcam_move_in_progress(h, &b);
      break;
    case 6: {
      // The camera list: a count, then that many records on the stream, read
      // as the listing does (a count above 16 is dropped).
      if (eth::command(h, eth::op_list_cameras) != 0) break;
      const uint32_t n = eth::reply_u32(h, 0);
      if (n == 0 || n > 16) break;
      std::vector<uint8_t> records(n * camera_info_wire_size);
      if (eth::recv_exact(h, records.data(), records.size()) != 0) break;
      for (uint32_t i = 0; i < n; ++i) {
        camera_info info;
        camera_info_parse(std::span<const uint8_t>(records).subspan(i * camera_info_wire_size,
                                                                   camera_info_wire_size),
                          &info);
      }
      break;
    }
    case 7: {
      if (eth::command(h, eth::op_open_camera, eth::payload{}.u32(1)) != 0) break;
      camera_info info;
      camera_info_parse(eth::reply_payload(h), &info);
      break;
    }
    default:
      if (eth::command(h, eth::op_adapter_version) == 0) eth::reply_u32(h, 0);
      break;
  }
  // Whatever happened, the error text stays a terminated text.
  if (strnlen(h->last_error, sizeof h->last_error) == sizeof h->last_error) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size - 4 > kMaxStream) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  int buffer = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  size_t off = 4;
  while (off < size) {
    ssize_t n = write(fds[1], data + off, size - off);
    if (n <= 0) abort();
    off += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  camera_handle *h = adapter_handle(fds[0], data[3] < 128 ? 54 : 59);
  run(h, data[0], 1 + data[1] % 16, 1 + data[2] % 16);
  zelcam_release(h);  // closes fds[0]
  close(fds[1]);
  return 0;
}
