// Listing the cameras behind the adapter and opening one of them.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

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
  // The payload size is checked against the opcode table, so in_4 has to match the opcode: true
  // goes out as 01 00 00 00 with in_4 and as the single byte 01 without.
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

namespace {

enum class list_failure { none, send, memory, receive, not_a_list };

// The adapter's camera list on h's connection: one request, then count
// identification records.
list_failure read_camera_list(camera_handle *h, std::vector<camera_info> *out) {
  if (eth::command(h, eth::op_list_cameras) != 0) return list_failure::send;
  const uint32_t count = eth::reply_u32(h, 0);
  if (count > kMaxCameras) return list_failure::not_a_list;
  if (count == 0) return list_failure::none;
  const size_t bytes = count * camera_info_wire_size;
  std::unique_ptr<uint8_t[]> records(new (std::nothrow) uint8_t[bytes]);
  if (!records) return list_failure::memory;
  if (eth::recv_exact(h, records.get(), bytes) != 0) return list_failure::receive;
  for (uint32_t i = 0; i < count; ++i) {
    camera_info info;
    camera_info_parse(
        std::span<const uint8_t>(records.get() + i * camera_info_wire_size, camera_info_wire_size),
        &info);
    out->push_back(info);
  }
  return list_failure::none;
}

handle_ptr listing_connection(open_failure *why) {
  std::lock_guard<std::mutex> opening(open_lock());
  camera_config cfg;
  init_and_load_config(&cfg, 0);  // also takes up "IP" and "Port"
  return handle_ptr(eth_connected_handle(&cfg, why));
}

// The adapter cameras this process has open, and on which adapter, so that
// a listing can tell them apart.
struct open_camera {
  const camera_handle *h;
  char address[sizeof g_adapter_address];
  uint16_t port;
  uint32_t camera_id;
};
std::mutex registry_mu;
std::vector<open_camera> registry;  // guarded by registry_mu

bool open_here(const char *address, uint16_t port, uint32_t camera_id) {
  std::lock_guard<std::mutex> lock(registry_mu);
  for (const open_camera &c : registry)
    if (c.port == port && c.camera_id == camera_id && strcmp(c.address, address) == 0) return true;
  return false;
}

}  // namespace

void eth_enumerate(void (*callback)(int camera_id)) {
  handle_ptr h = listing_connection(nullptr);
  if (!h) return;
  std::vector<camera_info> cameras;
  switch (read_camera_list(h.get(), &cameras)) {
    case list_failure::send:
      log_error("zelcam_enumerate_eth(): Send failed");
      return;
    case list_failure::memory:
      log_error("zelcam_enumerate_eth(): %s", kOutOfMemory.text);
      return;
    case list_failure::receive:
      log_error("zelcam_enumerate_eth(): Receive failed");
      return;
    case list_failure::not_a_list:
    case list_failure::none:
      break;
  }
  for (const camera_info &info : cameras) callback(static_cast<int>(info.camera_id));
}

int eth_list(zelcam_camera_entry *entries, size_t capacity, open_failure *why) {
  handle_ptr h = listing_connection(why);
  if (!h) return -1;
  std::vector<camera_info> cameras;
  const list_failure failure = read_camera_list(h.get(), &cameras);
  if (failure == list_failure::memory) {
    set_open_failure(why, kOutOfMemory);
    return -1;
  }
  if (failure == list_failure::not_a_list) {
    set_open_failure(why, {ZELCAM_ERROR_IO, "The adapter sent no camera list"});
    return -1;
  }
  if (failure != list_failure::none) {
    set_open_failure(why, h.get(), {ZELCAM_ERROR_IO, "Connection to the adapter lost"});
    return -1;
  }
  // The adapter this connection reached (set before cameras are opened).
  char address[sizeof g_adapter_address];
  bounded_copy(address, sizeof address, g_adapter_address);
  const uint16_t port = g_adapter_port;
  std::vector<zelcam_camera_entry> found;
  for (const camera_info &info : cameras) {
    zelcam_camera_entry e{};
    e.transport = ZELCAM_TRANSPORT_ETH;
    e.state =
        open_here(address, port, info.camera_id) ? ZELCAM_CAMERA_OPEN_HERE : ZELCAM_CAMERA_FREE;
    e.camera_id = info.camera_id > INT32_MAX ? -1 : static_cast<int>(info.camera_id);
    e.vendor_id = info.vendor_id;
    e.product_id = info.product_id;
    e.camera_type = determine_camera_type(info.product_id);
    e.camera_class = determine_camera_class(info.product_id);
    e.chip_width = info.chip_width;
    e.chip_height = info.chip_height;
    bounded_copy(e.description, sizeof e.description, info.description);
    found.push_back(e);
  }
  sort_listing(found);
  return copy_listing(found, entries, capacity);
}

namespace {

void remember_open(const camera_handle *h) {
  open_camera c{h, {}, g_adapter_port, h->camera_info.camera_id};
  bounded_copy(c.address, sizeof c.address, g_adapter_address);
  std::lock_guard<std::mutex> lock(registry_mu);
  registry.push_back(c);
}

}  // namespace

void eth_forget_open(const camera_handle *h) {
  std::lock_guard<std::mutex> lock(registry_mu);
  std::erase_if(registry, [h](const open_camera &c) { return c.h == h; });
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
  remember_open(h.get());
  return h.release();
}
