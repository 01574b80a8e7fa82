// The USB command transfer: the one routine every camera command passes
// through, its wrappers, and the bulk read of a frame.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "core/core.h"
#include "core/family.h"
#include "usb/usb.h"

namespace {

// Failures of the status byte; other values fail without a text.
const error_text *status_text(uint8_t status) {
  switch (status) {
    case 0x81:
      return &kInvalidIndex;
    case 0x82:
      return &kInvalidParameter;
    case 0x83:
      return &kUnknownInstruction;
    case 0x84:
      return &kCommandFailed;
    default:
      return nullptr;
  }
}

constexpr uint8_t kStatusOk = 0x80;
std::atomic<size_t> bulk_chunk{kLargestBulkRead};

std::atomic<unsigned> command_timeout_ms{0};  // a test's shorter time-out; 0: none
std::atomic<unsigned> frame_timeout_base_ms{kFrameTimeoutMs};

}  // namespace

zelcam_error usb_failure_code(int libusb_result) {
  return libusb_result == LIBUSB_ERROR_TIMEOUT ? ZELCAM_ERROR_TIMEOUT : ZELCAM_ERROR_IO;
}

unsigned set_command_timeout_ms(unsigned ms) {
  return command_timeout_ms.exchange(ms);
}

unsigned command_timeout_ms_for(const camera_handle *h) {
  const int32_t configured = h->config.command_timeout;
  const unsigned test_limit = command_timeout_ms.load();
  const unsigned timeout = configured > 0 ? static_cast<unsigned>(configured) : kBulkTimeoutMs;
  return test_limit != 0 ? std::min(timeout, test_limit) : timeout;
}

int command_transfer(camera_handle *h, std::span<const uint8_t> request, std::span<uint8_t> reply,
                     size_t *received) {
  if (h == nullptr || request.empty()) return -1;
  // An adapter handle has no device: nothing to send it through.
  if (h->usb_handle == nullptr) {
    set_error(h, kNotImplemented);
    return -1;
  }
  const uint8_t code = request[0];
  const bool want_reply = reply.data() != nullptr && !reply.empty();

  int out_rc = 0, in_rc = 0;
  int out_transferred = 0, in_transferred = 0;
  bool request_failed = false, reply_failed = false;
  // The configured time-out, or a test's shorter one. No value means
  // "for ever": libusb would wait without end on a camera that went silent.
  const unsigned timeout = command_timeout_ms_for(h);
  {
    scoped_lock<annotated_mutex> command(h->command_lock);
    std::unique_lock<spin_lock> transfer(h->transfer_lock, std::try_to_lock);
    if (!transfer.owns_lock() && !is_readout_code(family_of(h), code)) {
      trace("command 0x%02x received when frame read is running -> command was ignored\n", code);
      return 1;
    }
    // libusb takes a non-const buffer for both directions; an OUT transfer
    // only reads it.
    out_rc = libusb_bulk_transfer(h->usb_handle, 0x01, const_cast<uint8_t *>(request.data()),
                                  static_cast<int>(request.size()), &out_transferred, timeout);
    request_failed = out_rc < 0 || out_transferred < static_cast<int>(request.size());
    if (!request_failed && want_reply) {
      in_rc = libusb_bulk_transfer(h->usb_handle, 0x81, reply.data(),
                                   static_cast<int>(reply.size()), &in_transferred, timeout);
      reply_failed = in_rc < 0;
    }
  }
  if (received != nullptr) *received = static_cast<size_t>(std::max(in_transferred, 0));

  if (request_failed || reply_failed) {
    const int rc = request_failed ? (out_rc < 0 ? out_rc : 0) : in_rc;
    log_error(
        "libusb_bulk_transfer failed(): cmd: 0x%02x, write_res: %s, read_res: %d, %s, "
        "in_transferred: %d, out_transferred: %d, in_len: %d, out_len: %d",
        code, request_failed ? "true" : "false", rc, libusb_error_name(rc), out_transferred,
        in_transferred, static_cast<int>(request.size()), static_cast<int>(reply.size()));
    // A failed transfer is final: the camera is gone or out of step, and
    // nothing reconnects a handle.
    h->connected = false;
    set_error(h, {usb_failure_code(rc), kNotConnected.text});
    return -1;
  }
  if (in_transferred <= 0 || reply[0] == kStatusOk) return 0;
  trace("0x%02x: invalid return code: 0x%02x, expected 0x80\n", code, reply[0]);
  if (const error_text *failure = status_text(reply[0])) {
    set_error(h, *failure);
  } else {
    set_error_code(h, ZELCAM_ERROR_REFUSED);  // a status without a text keeps the old one
  }
  return -1;
}

int exchange_exact(camera_handle *h, std::span<const uint8_t> request, std::span<uint8_t> reply) {
  size_t received = 0;
  const int rc = command_transfer(h, request, reply, &received);
  return received == reply.size() ? rc : -1;
}

namespace {

int exchange_status_only(camera_handle *h, std::span<const uint8_t> request) {
  uint8_t status = 0;
  return exchange_exact(h, request, std::span<uint8_t>(&status, 1));
}

}  // namespace

int send_command(camera_handle *h, uint8_t code) {
  const uint8_t request[] = {code};
  return exchange_status_only(h, request);
}

int send_command2(camera_handle *h, uint8_t code, uint8_t arg) {
  const uint8_t request[] = {code, arg};
  return exchange_status_only(h, request);
}

int send_command3(camera_handle *h, uint8_t code, uint8_t a, uint8_t b, uint8_t c) {
  const uint8_t request[] = {code, a, b, c};
  return exchange_status_only(h, request);
}

int send_command16(camera_handle *h, uint8_t code, uint16_t value) {
  const uint8_t request[] = {code, static_cast<uint8_t>(value & 0xFF),
                             static_cast<uint8_t>(value >> 8)};
  return exchange_status_only(h, request);
}

int usb_clear_sensor(camera_handle *h) {
  return send_command(h, code_of(family_of(h).clear));
}

int usb_shutter_command(camera_handle *h, bool open) {
  if (h == nullptr) return -1;
  const usb_family &f = family_of(h);
  if (!f.shutter_command) return 0;
  return send_command(h, code_of(open ? f.open_shutter : f.close_shutter));
}

// The bulk read of a frame (see usb.h), its chunk size and its waits.
size_t frame_chunk_bytes() {
  return bulk_chunk.load();
}

size_t set_frame_chunk_bytes(size_t bytes) {
  // Never above what one libusb call can carry.
  return bulk_chunk.exchange(bytes != 0 ? std::min(bytes, kLargestBulkRead) : kLargestBulkRead);
}

unsigned set_frame_timeout_ms(unsigned ms) {
  return frame_timeout_base_ms.exchange(ms != 0 ? ms : kFrameTimeoutMs);
}

unsigned frame_wait_ms(size_t bytes, double exposing_s) {
  // The camera may expose before its first byte (combined expose-and-read,
  // a camera-timed frame read before it is ready), and a slow link or a slow
  // sensor readout streams a big chunk at no more than kSlowestFrameRate.
  double ms =
      frame_timeout_base_ms.load() + static_cast<double>(bytes) * 1000.0 / kSlowestFrameRate;
  if (exposing_s > 0 && std::isfinite(exposing_s)) ms += std::ceil(exposing_s * 1000.0);
  // libusb takes an unsigned int, and 0 would mean "wait for ever".
  constexpr double kMax = 4000000000.0;  // about 46 days
  return static_cast<unsigned>(std::min(std::max(ms, 1.0), kMax));
}

int usb_read_frame_bytes(camera_handle *h, std::span<const uint8_t> command, uint8_t *dst,
                         size_t bytes, bool status, double exposing_s, frame_progress *progress) {
  int rc = 0;
  const size_t most = bulk_chunk.load();
  size_t received = 0;
  const int sent = command_transfer(h, command, {}, &received);
  if (sent != 0) {
    rc = sent;
  } else if (received != 0) {
    rc = -1;
  }
  size_t total = 0;
  while (rc == 0 && total < bytes) {
    const int chunk = static_cast<int>(std::min(bytes - total, most));
    int transferred = 0;
    errno = 0;
    const unsigned wait = frame_wait_ms(static_cast<size_t>(chunk), total == 0 ? exposing_s : 0.0);
    uint8_t *to =
        progress != nullptr ? progress->place(total, static_cast<size_t>(chunk)) : nullptr;
    if (to == nullptr) {
      if (dst == nullptr) {  // a reader that places its reads found no room
        rc = -1;
        break;
      }
      to = dst + total;
    }
    const int r = libusb_bulk_transfer(h->usb_handle, 0x82, to, chunk, &transferred, wait);
    if (r < 0) {
      log_error(
          "libusb_bulk_transfer() failed with res = %d, %s | transferred: %d | "
          "bytes_transferred: %d | errno: %d",
          r, libusb_error_name(r), transferred, static_cast<int>(total), errno);
      rc = r;
      break;
    }
    if (transferred <= 0) {
      // A camera that answers with empty packets would keep this loop going
      // for ever.
      log_error("libusb_bulk_transfer() delivered no data | bytes_transferred: %d",
                static_cast<int>(total));
      rc = -1;
      break;
    }
    total += static_cast<size_t>(std::min(transferred, chunk));
    if (progress != nullptr) progress->arrived(total);
  }
  if (rc == 0 && status) {
    uint8_t code = 0;
    int transferred = 0;
    const int r =
        libusb_bulk_transfer(h->usb_handle, 0x81, &code, 1, &transferred, frame_wait_ms(1, 0.0));
    if (r != 0 || transferred != 1 || code != kStatusOk) {
      trace("transfer READ ERROR!\n");
      if (r != 0) trace("lusb: %s\n", libusb_error_name(r));
      if (transferred != 1)
        trace("transferred != out_len\n");
      else
        trace("i.code == %.2x\n", code);
      rc = -1;
    }
  }
  // The text goes first so that a thread that sees frame_read_running drop
  // also sees it.
  if (rc != 0) set_error(h, {usb_failure_code(rc), kNotConnected.text});
  return rc;
}
