// A throw-away USB device for tests of the emulated bus and of code that
// only needs "some device" on it (a foreign product id, a device that
// stalls, one that waits for firmware). It is not a camera.
//
// Bulk OUT on 0x01 is echoed back reversed on 0x81; 0x82 streams pattern(i)
// for the i-th byte read; host-to-device control requests are recorded, and
// an EZ-USB style "release the processor" (request 0xA0, value 0xE600, data
// 0x00) on a device with manufacturer index 0 re-enumerates it with index 1.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "usb_device_model.h"

namespace zelsim::testing {

inline constexpr uint16_t kVendor = 0x1347;
// Byte i of the frame stream on endpoint 0x82.
inline uint8_t pattern(uint64_t i) {
  return static_cast<uint8_t>((i * 2654435761u) >> 13);
}

class TinyModel : public zelsim::UsbDeviceModel {
 public:
  explicit TinyModel(uint16_t product_id, uint8_t manufacturer_index = 1)
      : product_id_(product_id), manufacturer_index_(manufacturer_index) {}

  UsbIdentity identity() const override {
    UsbIdentity id;
    id.vendor_id = kVendor;
    id.product_id = product_id_;
    id.manufacturer_index = manufacturer_index_.load();
    id.manufacturer = "Tiny Devices";
    return id;
  }

  UrbResult control_out(std::span<const uint8_t, 8> setup, std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    controls_.push_back({std::vector<uint8_t>(setup.begin(), setup.end()),
                         std::vector<uint8_t>(data.begin(), data.end())});
    // EZ-USB style: releasing the processor (0xA0 at 0xE600, byte 0) boots
    // the firmware, which comes back with a manufacturer string.
    if (setup[1] == 0xA0 && setup[2] == 0x00 && setup[3] == 0xE6 && data.size() == 1 &&
        data[0] == 0 && manufacturer_index_ == 0) {
      manufacturer_index_ = 1;
      if (request_reenumeration) request_reenumeration();
    }
    return {UrbOutcome::kDone, data.size()};
  }

  UrbResult bulk_out(uint8_t endpoint, std::span<const uint8_t> data) override {
    if (auto r = injected(endpoint)) return *r;
    std::lock_guard lock(mu_);
    reply_.assign(data.rbegin(), data.rend());
    return {UrbOutcome::kDone, data.size()};
  }

  UrbResult bulk_in(uint8_t endpoint, std::span<uint8_t> buffer) override {
    if (auto r = injected(endpoint)) return *r;
    if (endpoint == 0x82) {
      for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = pattern(stream_pos_ + i);
      stream_pos_ += buffer.size();
      return {UrbOutcome::kDone, buffer.size()};
    }
    std::lock_guard lock(mu_);
    if (std::chrono::steady_clock::now() < busy_until_) return {UrbOutcome::kPending, 0};
    const size_t n = std::min(buffer.size(), reply_.size());
    std::memcpy(buffer.data(), reply_.data(), n);
    reply_.clear();
    return {UrbOutcome::kDone, n};
  }

  // The next transfer on `endpoint` ends with `outcome`.
  void inject(uint8_t endpoint, UrbOutcome outcome) {
    std::lock_guard lock(mu_);
    injections_.push_back({endpoint, outcome});
  }
  // Replies on 0x81 are held back (kPending) for `d`.
  void busy_for(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    busy_until_ = std::chrono::steady_clock::now() + d;
  }
  struct Control {
    std::vector<uint8_t> setup, data;
  };
  std::vector<Control> controls() const {
    std::lock_guard lock(mu_);
    return controls_;
  }

 private:
  std::optional<UrbResult> injected(uint8_t endpoint) {
    std::lock_guard lock(mu_);
    for (auto it = injections_.begin(); it != injections_.end(); ++it) {
      if (it->first != endpoint) continue;
      UrbResult r{it->second, 0};
      injections_.erase(it);
      return r;
    }
    return std::nullopt;
  }

  const uint16_t product_id_;
  std::atomic<uint8_t> manufacturer_index_;
  uint64_t stream_pos_ = 0;  // worker thread only
  mutable std::mutex mu_;
  std::vector<uint8_t> reply_;
  std::vector<std::pair<uint8_t, UrbOutcome>> injections_;
  std::vector<Control> controls_;
  std::chrono::steady_clock::time_point busy_until_{};
};

}  // namespace zelsim::testing
