// Listing the cameras behind the adapter and opening one of them.
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/core.h"
#include "core/family.h"
#include "eth/eth.h"
#include "eth/eth_internal.h"

namespace {

// The adapter owns at most this many cameras; a larger count is not a list.
constexpr uint32_t kMaxCameras = 16;

struct handle_release {
  void operator()(camera_handle *h) const { destroy_handle(h); }
};

using handle_ptr = std::unique_ptr<camera_handle, handle_release>;

// Sends a configuration flag the adapter applies to the camera.
int send_flag(camera_handle *h, uint32_t op, bool value, bool in_4) {
  eth::payload args;
  if (in_4)
    args.u8_in_4(value ? 1 : 0);
  else
    args.u8(value ? 1 : 0);
  return eth::command(h, op, args);
}

}  // namespace

camera_handle *eth_connected_handle(const camera_config *cfg, open_failure *why) {
  camera_handle *h = new_handle(cfg, &eth_transport);
  if (h == nullptr) {
    set_open_failure(why, kOutOfMemory);
    return nullptr;
  }
  if (eth_connect(h) != 0) {
    set_open_failure(why, h, {ZELCAM_ERROR_UNREACHABLE, "Connection failed"});
    if (why != nullptr && why->code == ZELCAM_ERROR_TIMEOUT)
      bounded_copy(why->text, sizeof why->text, "Connection timeout");
    destroy_handle(h);
    return nullptr;
  }
  h->connected = true;
  return h;
}

void eth_enumerate(void (*callback)(int camera_id)) {
  handle_ptr h;
  {
    std::lock_guard<std::mutex> opening(open_lock());
    camera_config cfg;
    init_and_load_config(&cfg, 0);  // also takes up "IP" and "Port"
    h.reset(eth_connected_handle(&cfg));
  }
  if (!h) return;
  if (eth::command(h.get(), eth::op_list_cameras) != 0) {
    log_error("zelcam_enumerate_eth(): Send failed");
    return;
  }
  const uint32_t count = eth::reply_u32(h.get(), 0);
  if (count == 0 || count > kMaxCameras) return;
  const size_t bytes = count * camera_info_wire_size;
  std::unique_ptr<uint8_t[]> records(new (std::nothrow) uint8_t[bytes]);
  if (!records) {
    log_error("zelcam_enumerate_eth(): %s", kOutOfMemory.text);
    return;
  }
  if (eth::recv_exact(h.get(), records.get(), bytes) != 0) {
    log_error("zelcam_enumerate_eth(): Receive failed");
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    camera_info info;
    camera_info_parse(
        std::span<const uint8_t>(records.get() + i * camera_info_wire_size, camera_info_wire_size),
        &info);
    callback(static_cast<int>(info.camera_id));
  }
}

camera_handle *eth_open_camera(int camera_id, open_failure *why) {
  handle_ptr h;
  {
    std::lock_guard<std::mutex> opening(open_lock());
    camera_config cfg;
    init_and_load_config(&cfg, camera_id);
    h.reset(eth_connected_handle(&cfg, why));
  }
  if (!h) return nullptr;
  // Any later step that fails: the handle's own failure, or for a request
  // the adapter's connection broke under (no text), that loss.
  const auto failed = [&] {
    set_open_failure(why, h.get(), {ZELCAM_ERROR_IO, "Connection to the adapter lost"});
    return nullptr;
  };

  // An adapter that does not know the version request is simply old.
  if (eth::command(h.get(), eth::op_adapter_version) == 0) {
    const uint32_t version = eth::reply_u32(h.get(), 0);
    h->adapter_firmware_version = version > INT32_MAX ? INT32_MAX : static_cast<int32_t>(version);
  } else {
    h->adapter_firmware_version = 0;
    clear_error(h.get());
  }

  if (eth::command(h.get(), eth::op_open_camera,
                   eth::payload().u32(static_cast<uint32_t>(camera_id))) != 0) {
    // The adapter answers an id it does not have with "Invalid index".
    if (h->last_error_code.load() == ZELCAM_ERROR_INVALID_INDEX) {
      set_open_failure(why, {ZELCAM_ERROR_NOT_FOUND, "Camera not found"});
      return nullptr;
    }
    return failed();
  }
  camera_info_parse(eth::reply_payload(h.get()).first(camera_info_wire_size), &h->camera_info);
  identify_model(h.get(), eth_get_value, true);
  const usb_family &family = family_of(h.get());

  int positions = 0;
  if (integer_parameter(h.get(), ZELCAM_INT_FILTER_COUNT, &positions) != 0) positions = 0;
  if (check_filters(&h->config, positions) != 0) {
    set_open_failure(why, kOutOfMemory);
    return nullptr;
  }

  if (family.clock_timing && clock_timing_configured(h->config) && check_connected(h.get()) == 0)
    eth_sensor_clock_timing(h.get());  // result ignored

  if (family.two_gain_sensor) {
    if (send_flag(h.get(), eth::op_tarn_overscan, h->config.tarn_overscan, true) != 0 ||
        send_flag(h.get(), eth::op_tarn_both_gains, h->config.tarn_both_gains, true) != 0)
      return failed();
  }

  if (camera_timed(h.get())) {
    if (send_flag(h.get(), eth::op_hw_binning, h->config.hw_binning, false) != 0) return failed();
    eth::payload sums;
    sums.u8(h->config.binning_sum ? 1 : 0).u8(h->config.binning_saturate ? 1 : 0);
    if (eth::command(h.get(), eth::op_binning_sum, sums) != 0) return failed();
  }
  return h.release();
}
