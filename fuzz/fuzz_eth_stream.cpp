// The adapter stream with its request context: a loopback adapter answers
// every request correctly except where the input makes it misbehave (late,
// cut, closed, dripped, with bytes beyond the answer, a bad magic or reply
// code). The library runs a sequence of operations over one handle, through
// its reconnects. Every answer carries the number of the request it answers,
// so a call that succeeds must hand back the answer to its own request: a
// value, readiness flag or image of an earlier request is a finding.
//
// Input: steps of three bytes: the operation, the misbehaviour of the
// answer to the request with the same number, and its parameter.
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

constexpr int kWidth = 8, kHeight = 4;
constexpr int kReceiveTimeoutMs = 5;
constexpr size_t kMaxSteps = 24;

enum fault : uint8_t {
  kNone,
  kLate,
  kCut,
  kCutAndClose,
  kDrip,
  kSurplus,
  kSurplusReply,
  kBadMagic,
  kReplyCode,
  kFaults
};

// The correct answer to request `seq` (camera 1, product id 3216).
std::vector<uint8_t> correct(uint32_t op, int seq) {
  std::vector<uint8_t> payload;
  switch (op) {
    case 2:
      payload = fuzzpeer::camera_record(1, 3216, kWidth, kHeight);
      break;
    case 10: {
      const float v = static_cast<float>(seq);
      payload.resize(4);
      memcpy(payload.data(), &v, 4);
      break;
    }
    case 13:
      payload = {static_cast<uint8_t>(seq & 1)};
      break;
    default:
      payload.resize(static_cast<size_t>(fuzzpeer::reply_payload_size(op)), 0);
      break;
  }
  std::vector<uint8_t> r = fuzzpeer::reply(0, payload);
  if (op == 31 || op == 14) {
    for (int k = 0; k < kWidth * kHeight; ++k) {
      const uint16_t px = static_cast<uint16_t>(seq * 64 + k);
      r.push_back(static_cast<uint8_t>(px));
      r.push_back(static_cast<uint8_t>(px >> 8));
    }
  }
  return r;
}

fuzzpeer::Answer answer(uint32_t op, int seq, uint8_t kind, uint8_t param) {
  fuzzpeer::Answer a;
  a.bytes = correct(op, seq);
  switch (kind % kFaults) {
    case kLate:
      a.delay = std::chrono::milliseconds(kReceiveTimeoutMs + 3 + param % 4);
      break;
    case kCut:
      a.bytes.resize(std::min<size_t>(a.bytes.size() - 1, param));
      break;
    case kCutAndClose:
      a.bytes.resize(std::min<size_t>(a.bytes.size() - 1, param));
      a.close_after = true;
      break;
    case kDrip:
      a.piece = 1 + param % 8;
      a.gap = std::chrono::milliseconds(param / 64);  // 0 to 3 ms: some in time, some not
      break;
    case kSurplus:
      a.bytes.insert(a.bytes.end(), 1 + param % 32, param);
      break;
    case kSurplusReply: {
      // A well-formed reply no request asked for, right behind the answer.
      const std::vector<uint8_t> stray = correct(op, 1000 + param);
      a.bytes.insert(a.bytes.end(), stray.begin(), stray.end());
      break;
    }
    case kBadMagic:
      a.bytes[param % 8] ^= 0x5A;
      break;
    case kReplyCode:
      a.bytes[16] = static_cast<uint8_t>(1 + param % 9);
      break;
    default:
      break;
  }
  return a;
}

struct peer_log {
  std::atomic<int> last_value{-1}, last_ready{-1}, last_image{-1};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t steps = std::min(size / 3, kMaxSteps);
  if (steps == 0) return 0;
  peer_log log;
  fuzzpeer::Peer peer([&](uint32_t op, const std::vector<uint8_t> &, int seq) {
    if (op == 10) log.last_value = seq;
    if (op == 13) log.last_ready = seq;
    if (op == 31) log.last_image = seq;
    // Request numbers beyond the steps are answered correctly.
    const size_t i = static_cast<size_t>(seq);
    if (i >= steps) return answer(op, seq, kNone, 0);
    return answer(op, seq, data[3 * i + 1], data[3 * i + 2]);
  });

  camera_config cfg;
  cfg.receive_timeout = kReceiveTimeoutMs;
  cfg.send_timeout = 50;
  cfg.connect_timeout = 500;
  camera_handle *h = create_handle(&cfg, false);
  if (h == nullptr) abort();
  h->adapter_firmware_version = 59;
  h->camera_info.camera_id = 1;
  h->camera_info.product_id = 3216;
  h->camera_info.chip_width = kWidth;
  h->camera_info.chip_height = kHeight;
  h->camera_type = determine_camera_type(3216);
  h->camera_class = determine_camera_class(3216);
  h->adapter_camera_open = true;  // as after the opening: a reconnect opens it again

  std::vector<uint16_t> image(kWidth * kHeight);
  for (size_t s = 0; s < steps; ++s) {
    float v = -1;
    bool ready = false;
    switch (data[3 * s] % 5) {
      case 0:
        if (zelcam_get_value(h, 1, &v) == 0 && v != static_cast<float>(log.last_value.load()))
          abort();  // the value of another request
        break;
      case 1:
        if (zelcam_image_ready(h, &ready) == 0 && ready != ((log.last_ready.load() & 1) != 0))
          abort();
        break;
      case 2:
        h->frame_w = kWidth;
        h->frame_h = kHeight;
        if (zelcam_read_image(h, image.data(), image.size() * 2) == 0 &&
            image[0] != static_cast<uint16_t>(log.last_image.load() * 64))
          abort();
        break;
      case 3:
        zelcam_set_temperature(h, -10.0f);
        break;
      default:
        zelcam_set_fan(h, 1);
        break;
    }
    if (strnlen(h->last_error, sizeof h->last_error) == sizeof h->last_error) abort();
  }
  zelcam_release(h);
  return 0;
}
