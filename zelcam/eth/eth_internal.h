// The adapter request path shared by the adapter's operations: framing, the
// send and receive loops, reply codes and the version check. Everything that
// touches the adapter socket goes through these few routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/handle.h"

namespace eth {

// Opcodes of the adapter protocol.
enum opcode : uint32_t {
  op_list_cameras = 1,
  op_open_camera = 2,
  op_set_binning = 3,
  op_set_filter = 4,
  op_set_read_mode = 5,
  op_set_temperature = 6,
  op_set_temperature_ramp = 7,
  op_window_heating = 8,
  op_preflash = 9,
  op_get_value = 10,
  op_start_exposure = 11,
  op_abort_exposure = 12,
  op_image_ready = 13,
  op_read_image_old = 14,
  op_set_fan = 17,
  op_guide_pulse = 18,
  op_guide_in_progress = 19,
  op_clock_timing = 20,
  op_adapter_version = 21,
  op_set_gain = 22,
  op_reinit_filter_wheel = 23,
  op_tarn_overscan = 24,
  op_tarn_both_gains = 25,
  op_hw_binning = 26,
  op_image_time_stamp = 27,
  op_gps_data = 28,
  op_binning_sum = 29,
  op_start_exposure_trigger = 30,
  op_read_image = 31,
  op_open_shutter = 32,
  op_close_shutter = 33,
};

inline constexpr size_t kRequestHeader = 16;
inline constexpr size_t kReplyHeader = 20;

// Little-endian payload of one request; the sizes are checked against the
// opcode table when the request is framed.
class payload {
 public:
  payload &u8(uint8_t v) { return put(&v, 1); }
  payload &u8_in_4(uint8_t v) { return u32(v); }
  payload &u32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return put(b, 4);
  }
  payload &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  payload &f32(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return u32(bits);
  }
  payload &f64(double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    u32(static_cast<uint32_t>(bits));
    return u32(static_cast<uint32_t>(bits >> 32));
  }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  bool overflowed() const { return overflow_; }

 private:
  payload &put(const uint8_t *p, size_t n) {
    if (size_ + n > sizeof data_) {
      overflow_ = true;
      return *this;
    }
    memcpy(data_ + size_, p, n);
    size_ += n;
    return *this;
  }
  uint8_t data_[32] = {};
  size_t size_ = 0;
  bool overflow_ = false;
};

// Sends one request and reads its reply of the length fixed by the opcode into
// adapter_reply. 0 when the adapter answered with code 0; -1 otherwise (a
// reply code's text in last_error; transport failures and a bad magic leave
// last_error as it was). A stream that fell out of step (an answer not read
// to its end, or bytes no request asked for) is replaced by a new connection
// first, so a reply always belongs to its own request. Each wait is bounded
// by its time-out and the whole answer by a deadline that grows with its
// size.
int command(camera_handle *h, uint32_t op, const payload &args = payload{});
// Reads exactly n bytes into buffer: the rest of the answer to the last
// command (camera list, image). -1 for n == 0, a time-out, an error, the
// deadline passing or a connection closed by the adapter.
int recv_exact(camera_handle *h, void *buffer, size_t n);

// -1 with the version text when the adapter is older than needed; nothing is
// sent then.
int require_version(camera_handle *h, int needed);

// Reply payload fields, read from adapter_reply at the payload offset.
uint32_t reply_u32(const camera_handle *h, size_t offset);
int32_t reply_i32(const camera_handle *h, size_t offset);
uint8_t reply_u8(const camera_handle *h, size_t offset);
float reply_f32(const camera_handle *h, size_t offset);
double reply_f64(const camera_handle *h, size_t offset);
std::span<const uint8_t> reply_payload(const camera_handle *h);

}  // namespace eth
