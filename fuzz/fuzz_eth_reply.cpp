// What the adapter sends back: the fuzzer plays the adapter. Its bytes are
// the answer a loopback peer sends to the operation's request, then the peer
// closes. Every operation must end in 0 or -1 without reading past its reply
// or the caller's buffer.
//
// Input: byte 0 picks the operation, bytes 1 and 2 the window of an image
// read, byte 3 the adapter firmware version; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adapter_peer.h"
#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "eth/eth_internal.h"
#include "zelcam.h"

namespace {

// Enough for a whole reply and a small image.
constexpr size_t kMaxStream = 32768;

camera_handle *adapter_handle(int version) {
  camera_config cfg;
  cfg.receive_timeout = 50;
  cfg.send_timeout = 50;
  cfg.connect_timeout = 500;
  camera_handle *h = create_handle(&cfg, false);  // connects to the peer
  if (h == nullptr) abort();
  h->adapter_firmware_version = version;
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
  fuzzpeer::Peer peer([&](uint32_t, const std::vector<uint8_t> &, int seq) {
    fuzzpeer::Answer a;
    if (seq == 0) a.bytes.assign(data + 4, data + size);
    a.close_after = true;
    return a;
  });
  camera_handle *h = adapter_handle(data[3] < 128 ? 54 : 59);
  run(h, data[0], 1 + data[1] % 16, 1 + data[2] % 16);
  zelcam_release(h);
  return 0;
}
