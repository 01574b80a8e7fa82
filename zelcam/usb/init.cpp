// Bringing a USB camera up (the whole initialization behind
// zelcam_initialize_usb), the sensor clock timing of type 6 cameras, the
// shutter timing, and closing.
#include <libusb-1.0/libusb.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "core/core.h"
#include "core/family.h"
#include "usb/usb.h"

namespace {

// Two-gain coefficients of the class 10 cameras: product id 3138 has its own
// defaults, and every camera of the class may carry calibrated ones in its
// memory.
constexpr uint16_t kPid3138 = 3138;
constexpr int32_t kHdrGain3138 = 24925;
constexpr int32_t kHdrOffset3138 = -3654;
constexpr uint32_t kCoefficientAddress = 0x3FF60;
constexpr uint8_t kCoefficientLength = 8;

void read_hdr_coefficients(camera_handle *h) {
  if (h->camera_info.product_id == kPid3138) {
    h->hdr_gain = kHdrGain3138;
    h->hdr_offset = kHdrOffset3138;
  }
  const uint8_t request[] = {code_of(usb_op::eeprom),
                             static_cast<uint8_t>(kCoefficientAddress & 0xFF),
                             static_cast<uint8_t>((kCoefficientAddress >> 8) & 0xFF),
                             static_cast<uint8_t>((kCoefficientAddress >> 16) & 0xFF),
                             static_cast<uint8_t>((kCoefficientAddress >> 24) & 0xFF),
                             kCoefficientLength};
  uint8_t reply[1 + kCoefficientLength] = {};
  size_t received = 0;
  if (command_transfer(h, request, reply, &received) != 0 || received != sizeof reply) return;
  const uint8_t *data = reply + 1;
  const auto a = static_cast<int16_t>(data[2] | (data[3] << 8));
  const auto b = static_cast<int16_t>(data[6] | (data[7] << 8));
  // Erased memory reads 0xFFFF, a camera never calibrated 0: keep defaults.
  if (a != 0 && a != -1 && b != 0 && b != -1) {
    h->hdr_gain = b;
    h->hdr_offset = a;
  }
}

uint32_t elapsed_ms(const timespec &from, const timespec &to) {
  long seconds = to.tv_sec - from.tv_sec;
  long nanos = to.tv_nsec - from.tv_nsec;
  // Borrows a second when the nanoseconds go negative: 1.9 s to 2.1 s gives 1 s and -800000000 ns,
  // then 0 s and 200000000 ns, hence 200 ms.
  if (nanos < 0) {
    --seconds;
    nanos += 1000000000L;
  }
  return static_cast<uint32_t>(seconds * 1000 + nanos / 1000000);
}

template <typename F>
uint32_t timed_ms(F &&step) {
  timespec start{}, end{};
  clock_gettime(CLOCK_REALTIME, &start);
  step();
  clock_gettime(CLOCK_REALTIME, &end);
  return elapsed_ms(start, end);
}

void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the unslept time back into left, so the loop sleeps only the
  // remainder.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Times the shutter commands twice, 200 ms apart; the results are ignored and
// the shutter is left closed.
void measure_shutter_times(camera_handle *h) {
  // For class 2 usb_shutter_command returns without a transfer, so all four times come out near
  // zero.
  const uint32_t a = timed_ms([h] { usb_shutter_command(h, true); });
  const uint32_t b = timed_ms([h] { usb_shutter_command(h, false); });
  sleep_ms(200);
  const uint32_t c = timed_ms([h] { usb_shutter_command(h, true); });
  const uint32_t d = timed_ms([h] { usb_shutter_command(h, false); });
  // Integer mean, rounded down: 12 and 15 ms give 13.
  h->shutter_open_ms = (a + c) / 2;
  h->shutter_close_ms = (b + d) / 2;
  trace("measure_shutter_times(): open: %d, close: %d\n", static_cast<int>(h->shutter_open_ms),
        static_cast<int>(h->shutter_close_ms));
}

constexpr error_text kCameraInUse{ZELCAM_ERROR_IN_USE, "Camera in use by another program"};
constexpr error_text kNoAccess{ZELCAM_ERROR_NO_ACCESS, "No permission to open the camera"};
constexpr error_text kCameraNotFound{ZELCAM_ERROR_NOT_FOUND, "Camera not found"};

// Walks the device list for the camera with this id (-1: the first that can be
// opened). On success the device is open and *info holds its identification.
// On failure *why says whether a camera that could not be opened (held by
// another program, or not this user's to open) may be the one asked for.
libusb_device_handle *find_camera(libusb_device **list, ssize_t count, int camera_id,
                                  camera_info *info, error_text *why) {
  bool busy = false, denied = false;
  // First the devices an earlier identification found this id on (a camera
  // found at once rather than after probing every camera before it), then
  // every device in order.
  for (const bool hinted : {true, false}) {
    if (hinted && camera_id == -1) continue;
    for (ssize_t i = 0; i < count; ++i) {
      if (hinted && usb_identified_id(list[i]) != camera_id) continue;
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
      if (desc.idVendor != kZelVendorId || determine_camera_type(desc.idProduct) == 0) continue;
      libusb_device_handle *dh = nullptr;
      const int rc = usb_open_device(list[i], &dh);
      if (rc != 0) {
        busy = busy || rc == LIBUSB_ERROR_BUSY;
        denied = denied || rc == LIBUSB_ERROR_ACCESS;
        continue;
      }
      usb_identify(dh, desc.idProduct, info);
      if (camera_id == -1 || static_cast<int>(info->camera_id) == camera_id) return dh;
      usb_close_device(dh);
    }
  }
  *why = busy ? kCameraInUse : denied ? kNoAccess : kCameraNotFound;
  return nullptr;
}

}  // namespace

int usb_sensor_clock_timing(camera_handle *h) {
  const int16_t overlap = h->config.clock_overlap_delay;
  const int16_t delay = h->config.clock_delay;
  if (!family_of(h).clock_timing) {
    set_error(h, kNotImplemented);
    return -1;
  }
  const uint8_t request[] = {code_of(usb_op::clock_timing), static_cast<uint8_t>(overlap),
                             static_cast<uint8_t>(delay)};
  uint8_t status = 0;
  return exchange_exact(h, request, std::span<uint8_t>(&status, 1));
}

void usb_close(camera_handle *h) {
  // Timers go first: a callback still running must not meet a closed device,
  // so delete_timers also waits for running callbacks.
  delete_timers(h);
  if (h->usb_handle != nullptr) {
    usb_close_device(h->usb_handle);
    h->usb_handle = nullptr;
  }
}

camera_handle *usb_open_camera(int camera_id, const transport_ops *transport, open_failure *why) {
  camera_handle *h = nullptr;
  camera_info info{};
  libusb_device_handle *dh = nullptr;
  {
    std::lock_guard<std::mutex> opening(open_lock());
    usb_setup();
    firmware_pass();

    camera_config cfg;
    init_and_load_config(&cfg, camera_id);
    h = new_handle(&cfg, transport);
    if (h == nullptr) {
      set_open_failure(why, kOutOfMemory);
      return nullptr;
    }

    libusb_device **list = nullptr;
    const ssize_t count = usb_device_list(&list);
    if (count < 0) {
      log_error("zelcam_initialize_usb(): Can't get device list");
      set_open_failure(why, {ZELCAM_ERROR_IO, "Can't get device list"});
      destroy_handle(h);
      return nullptr;
    }
    error_text not_found = kCameraNotFound;
    dh = find_camera(list, count, camera_id, &info, &not_found);
    libusb_free_device_list(list, 1);
    if (dh == nullptr) {
      set_open_failure(why, not_found);
      destroy_handle(h);
      return nullptr;
    }
  }

  h->connected = true;
  h->usb_handle = dh;
  h->camera_info = info;
  // Class 2 cameras have no third version word nor a build number.
  const usb_family *row = usb_family_of(determine_camera_class(info.product_id),
                                        determine_camera_type(info.product_id));
  identify_model(h, usb_read_value, row == nullptr || row->transfer != usb_transfer::class2);
  const usb_family &family = family_of(h);
  h->signed_temperature =
      family.values.signed_temperature_scale > 0.0 && (h->camera_info.info_flags & 0x2) != 0;
  h->no_read_modes = compute_no_read_modes(h);

  if (family.two_gain_sensor) read_hdr_coefficients(h);

  if (camera_timed(h)) {
    send_command3(h, code_of(usb_op::binning), 1, 1, 0);  // on-sensor 1 x 1; result ignored
    h->tick_period = family_of(h).tick_period;
  }

  int positions = 0;
  if (integer_parameter(h, ZELCAM_INT_FILTER_COUNT, &positions) != 0) positions = 0;
  if (check_filters(&h->config, positions) != 0) {
    log_error("zelcam_initialize_usb(): checking filter configuration failed");
    set_open_failure(why, kOutOfMemory);
    destroy_handle(h);
    return nullptr;
  }

  if (family.clock_timing && clock_timing_configured(h->config) && check_connected(h) == 0)
    usb_sensor_clock_timing(h);
  measure_shutter_times(h);

  if (create_timers(h) != 0) {
    set_open_failure(why, {ZELCAM_ERROR_SYSTEM, "Could not create timers"});
    destroy_handle(h);
    return nullptr;
  }
  usb_clear_sensor(h);  // result ignored
  if (h->config.clear_time > 0)
    start_timer(h->clear_timer, h->config.clear_time, h->config.clear_time);
  if (family.power_timer) start_timer(h->power_timer, 10, 10);
  return h;
}
