// The connection to the Ethernet adapter and its request/reply framing: one
// socket per handle, one request in flight, replies of a length fixed by the
// opcode. Socket errors are turned into results here and nowhere else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/core.h"
#include "eth/eth.h"
#include "eth/eth_internal.h"

namespace eth {
namespace {

// The last six bytes of the reply magic are those of the request magic in reverse order, so a
// request echoed back fails the check in command().
constexpr uint8_t kRequestMagic[8] = {0x01, 0x00, 0xF5, 0xE4, 0xD3, 0xC2, 0xB1, 0xA0};
constexpr uint8_t kReplyMagic[8] = {0x01, 0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};

// Both lengths are exact. command() refuses a payload of any other size and waits for the full
// reply length, so an entry too large ends in a time-out, and one too small leaves bytes on the
// stream that the next reply would take for its header.
struct opcode_row {
  uint32_t op;
  int16_t request;  // payload bytes after the 16-byte header
  int16_t reply;    // payload bytes after the 20-byte reply header
};

// The answers that go on after a successful reply (camera list, image); the
// exchange ends only once the operation has read them (recv_exact).
bool data_follows(uint32_t op) {
  return op == op_list_cameras || op == op_read_image_old || op == op_read_image;
}

// The opcode table of the protocol. Bytes that follow a reply on the stream
// (camera list, image) are read separately by the operation.
constexpr opcode_row kOpcodes[] = {
    {op_list_cameras, 0, 4},
    {op_open_camera, 4, 66},
    {op_set_binning, 8, 0},
    {op_set_filter, 4, 0},
    {op_set_read_mode, 4, 0},
    {op_set_temperature, 4, 0},
    {op_set_temperature_ramp, 4, 0},
    {op_window_heating, 1, 0},
    {op_preflash, 12, 0},
    {op_get_value, 4, 4},
    {op_start_exposure, 25, 0},
    {op_abort_exposure, 1, 0},
    {op_image_ready, 0, 1},
    {op_read_image_old, 0, 0},
    {op_set_fan, 1, 0},
    {op_guide_pulse, 8, 0},
    {op_guide_in_progress, 0, 1},
    {op_clock_timing, 8, 0},
    {op_adapter_version, 0, 5},
    {op_set_gain, 4, 0},
    {op_reinit_filter_wheel, 0, 4},
    {op_tarn_overscan, 4, 0},
    {op_tarn_both_gains, 4, 0},
    {op_hw_binning, 1, 0},
    {op_image_time_stamp, 0, 28},
    {op_gps_data, 0, 57},
    {op_binning_sum, 2, 0},
    {op_start_exposure_trigger, 25, 0},
    {op_read_image, 1, 0},
    {op_open_shutter, 0, 0},
    {op_close_shutter, 0, 0},
};

// Returns nullptr for an opcode outside the table; command() then fails before anything is sent.
const opcode_row *find_opcode(uint32_t op) {
  for (const opcode_row &row : kOpcodes)
    if (row.op == op) return &row;
  return nullptr;
}

// Every frame must fit the handle's fixed buffers.
constexpr bool frames_fit() {
  // Runs at compile time for the assertion below. The longest rows decide: a request of 16 + 25 =
  // 41 bytes for the exposure starts and a reply of 20 + 66 = 86 bytes for op_open_camera.
  for (const opcode_row &row : kOpcodes) {
    if (kRequestHeader + row.request > sizeof(camera_handle{}.adapter_request)) return false;
    if (kReplyHeader + row.reply > sizeof(camera_handle{}.adapter_reply)) return false;
  }
  return true;
}
static_assert(frames_fit(), "an adapter frame does not fit the handle's buffers");

struct reply_text {
  uint32_t code;
  error_text failure;
};
constexpr reply_text kReplyTexts[] = {
    {1, {ZELCAM_ERROR_UNPLUGGED, "Camera was unplugged"}},
    {2, kInvalidIndex},
    {3, kInvalidParameter},
    {4, kUnknownInstruction},
    {5, {ZELCAM_ERROR_GPS_CORRUPTED, "GPS packet corrupted"}},
    {6, {ZELCAM_ERROR_GPS_NO_FIX, "Waiting for GPS fix"}},
};
constexpr error_text kUnknownReplyCode{ZELCAM_ERROR_REFUSED, "Unknown return code"};

// A negative time-out from the configuration would make poll wait forever;
// a night's imaging must not hang on a silent adapter, so it counts as 0.
int wait_ms(int32_t configured) {
  return configured < 0 ? 0 : configured;
}

using steady = std::chrono::steady_clock;

// The slowest link a whole answer is still waited for at: each time-out
// bounds one wait, and the deadline below bounds the whole answer, so that a
// peer that drips its bytes cannot hold the caller for longer than a full
// frame takes on such a link.
constexpr uint64_t kSlowestLinkBytesPerSecond = 256 * 1024;

// Deadline for `bytes` to go out or come in: the configured time-out once,
// plus their time on the slowest link.
steady::time_point deadline_for(int32_t timeout_ms, size_t bytes) {
  const uint64_t ms = static_cast<uint64_t>(wait_ms(timeout_ms)) +
                      static_cast<uint64_t>(bytes) * 1000 / kSlowestLinkBytesPerSecond;
  return steady::now() + std::chrono::milliseconds(ms);
}

// One wait of at most the time-out, and never past the deadline.
int wait_budget(int32_t timeout_ms, steady::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(wait_ms(timeout_ms), left));
}

// Waits until fd is ready for events; 1 ready, 0 timed out, -1 failed.
int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    // Ready also covers an error or hang-up on the socket, which poll reports without being asked;
    // the send or recv that follows then yields the actual error.
    return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
  }
}

int send_all(camera_handle *h, const uint8_t *data, size_t n) {
  const steady::time_point deadline = deadline_for(h->config.send_timeout, n);
  size_t sent = 0;
  while (sent < n) {
    ssize_t rc = send(h->adapter_socket, data + sent, n - sent, MSG_NOSIGNAL);
    if (rc > 0) {
      sent += static_cast<size_t>(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int budget = wait_budget(h->config.send_timeout, deadline);
      int w = budget > 0 ? wait_for(h->adapter_socket, POLLOUT, budget) : 0;
      if (w <= 0) {
        trace("sendall(): select failed: %d, %s\n", w < 0 ? errno : ETIMEDOUT,
              strerror(w < 0 ? errno : ETIMEDOUT));
        set_error_code(h, w < 0 ? ZELCAM_ERROR_IO : ZELCAM_ERROR_TIMEOUT);
        return -1;
      }
      continue;
    }
    trace("sendall(): send failed: %d, %s\n", errno, strerror(errno));
    set_error_code(h, ZELCAM_ERROR_IO);
    return -1;
  }
  return 0;
}

// Reads exactly n bytes before the exchange's deadline.
int recv_until(camera_handle *h, uint8_t *out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t rc = recv(h->adapter_socket, out + got, n - got, 0);
    if (rc > 0) {
      got += static_cast<size_t>(rc);
      continue;
    }
    if (rc == 0) {
      // The adapter closed the connection: nothing more will come.
      trace("sendall(): recv failed: %d, %s\n", 0, "connection closed by the adapter");
      set_error_code(h, ZELCAM_ERROR_IO);
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const int budget = wait_budget(h->config.receive_timeout, h->adapter_deadline);
      int w = budget > 0 ? wait_for(h->adapter_socket, POLLIN, budget) : 0;
      if (w <= 0) {
        trace("sendall(): select failed: %d, %s\n", w < 0 ? errno : ETIMEDOUT,
              strerror(w < 0 ? errno : ETIMEDOUT));
        set_error_code(h, w < 0 ? ZELCAM_ERROR_IO : ZELCAM_ERROR_TIMEOUT);
        return -1;
      }
      continue;
    }
    trace("sendall(): recv failed: %d, %s\n", errno, strerror(errno));
    set_error_code(h, ZELCAM_ERROR_IO);
    return -1;
  }
  return 0;
}

// Whether the stream holds anything before a request goes out: bytes of no
// request of ours (a late or surplus answer), or the adapter's close.
bool stream_dirty(const camera_handle *h) {
  uint8_t byte;
  for (;;) {
    const ssize_t rc = recv(h->adapter_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (rc < 0 && errno == EINTR) continue;
    return !(rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

// An answer read to its end leaves the stream in step, unless more bytes
// stand behind it already: they belong to no request.
void end_of_answer(camera_handle *h) {
  h->adapter_out_of_step = stream_dirty(h);
  if (h->adapter_out_of_step) trace("recv_response(): bytes beyond the answer\n");
}

int exchange(camera_handle *h, uint32_t op, const payload &args);

// A stream out of step cannot be brought back: whatever is still on its way
// belongs to an earlier request. A fresh connection carries none of it; the
// camera is opened on it again, as the adapter binds it to the connection.
int reconnect(camera_handle *h) {
  trace("adapter stream out of step: reconnecting\n");
  if (h->adapter_socket >= 0) close(h->adapter_socket);
  h->adapter_socket = -1;
  if (eth_connect(h) != 0) return -1;
  h->adapter_out_of_step = false;
  if (!h->adapter_camera_open) return 0;
  const uint32_t id = h->camera_info.camera_id;
  // The reopening's answer must leave the stream in step too, or the request
  // behind it would read what follows that answer.
  if (exchange(h, op_open_camera, payload().u32(id)) != 0 || h->adapter_out_of_step) {
    h->adapter_out_of_step = true;
    return -1;
  }
  camera_info reopened;
  camera_info_parse(reply_payload(h).first(camera_info_wire_size), &reopened);
  if (reopened.camera_id != id || reopened.product_id != h->camera_info.product_id) {
    trace("reconnect: the adapter opened camera %u, not %u\n", reopened.camera_id, id);
    set_error_code(h, ZELCAM_ERROR_IO);
    h->adapter_out_of_step = true;
    return -1;
  }
  return 0;
}

// One request and its reply on a stream in step.
int exchange(camera_handle *h, uint32_t op, const payload &args) {
  const opcode_row *row = find_opcode(op);
  std::span<const uint8_t> body = args.bytes();
  if (row == nullptr || args.overflowed() || body.size() != static_cast<size_t>(row->request)) {
    trace("send_command() error: bad request for opcode %u\n", op);
    return -1;
  }
  uint8_t *frame = h->adapter_request;
  const uint32_t length = static_cast<uint32_t>(kRequestHeader + body.size());
  memcpy(frame, kRequestMagic, 8);
  for (int i = 0; i < 4; ++i) {
    frame[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    frame[12 + i] = static_cast<uint8_t>(op >> (8 * i));
  }
  if (!body.empty()) memcpy(frame + kRequestHeader, body.data(), body.size());
  h->adapter_out_of_step = true;
  if (send_all(h, frame, length) != 0) {
    trace("send_command() error: Error sending command\n");
    return -1;
  }
  const size_t expected = kReplyHeader + static_cast<size_t>(row->reply);
  h->adapter_deadline = deadline_for(h->config.receive_timeout, expected);
  if (recv_until(h, h->adapter_reply, expected) != 0) {
    trace("recv_response() error: Error receiving response\n");
    return -1;
  }
  const uint8_t *c = h->adapter_reply + 16;
  const uint32_t code = static_cast<uint32_t>(c[0]) | (static_cast<uint32_t>(c[1]) << 8) |
                        (static_cast<uint32_t>(c[2]) << 16) | (static_cast<uint32_t>(c[3]) << 24);
  if (memcmp(h->adapter_reply, kReplyMagic, 8) != 0) {
    // Not a reply where one must start: the stream is out of step.
    trace("recv_response() error: Bad magic\n");
    set_error_code(h, ZELCAM_ERROR_IO);
    return -1;
  }
  // The reply was read to its fixed length: in step again, unless more of
  // this answer is still to come.
  if (!(code == 0 && data_follows(op))) end_of_answer(h);
  if (code == 0) return 0;
  error_text failure = kUnknownReplyCode;
  for (const reply_text &r : kReplyTexts)
    if (r.code == code) failure = r.failure;
  set_error(h, failure);
  return -1;
}

}  // namespace

int recv_exact(camera_handle *h, void *buffer, size_t n) {
  if (h == nullptr || buffer == nullptr || n == 0) return -1;
  // The rest of the answer whose reply came last; it has a deadline of its
  // own, by its size.
  h->adapter_deadline = deadline_for(h->config.receive_timeout, n);
  if (recv_until(h, static_cast<uint8_t *>(buffer), n) != 0) return -1;
  end_of_answer(h);
  return 0;
}

int command(camera_handle *h, uint32_t op, const payload &args) {
  if (h == nullptr) return -1;
  if (h->adapter_socket < 0 || h->adapter_out_of_step || stream_dirty(h)) {
    if (reconnect(h) != 0) return -1;
  }
  const int rc = exchange(h, op, args);
  if (rc == 0 && op == op_open_camera) h->adapter_camera_open = true;
  return rc;
}

int require_version(camera_handle *h, int needed) {
  if (h->adapter_firmware_version >= needed) return 0;
  set_error_fmt(
      h, ZELCAM_ERROR_FIRMWARE_TOO_OLD,
      "Feature supported from adapter firmware version %d onwards, adapter has version %d", needed,
      h->adapter_firmware_version);
  return -1;
}

// Offsets are relative to the reply payload (byte 20); fields beyond the
// buffer read as 0.
static const uint8_t *reply_at(const camera_handle *h, size_t offset, size_t width) {
  const size_t at = kReplyHeader + offset;
  // The field must fit as a whole; one that starts inside the buffer but runs past its end is
  // refused too.
  if (at + width > sizeof h->adapter_reply) return nullptr;
  return h->adapter_reply + at;
}

uint32_t reply_u32(const camera_handle *h, size_t offset) {
  const uint8_t *p = reply_at(h, offset, 4);
  if (p == nullptr) return 0;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int32_t reply_i32(const camera_handle *h, size_t offset) {
  return static_cast<int32_t>(reply_u32(h, offset));
}

uint8_t reply_u8(const camera_handle *h, size_t offset) {
  const uint8_t *p = reply_at(h, offset, 1);
  return p == nullptr ? 0 : *p;
}

float reply_f32(const camera_handle *h, size_t offset) {
  uint32_t bits = reply_u32(h, offset);
  float v;
  memcpy(&v, &bits, 4);
  return v;
}

// Joins two little-endian halves, the low one first. Each half is range-checked on its own.
double reply_f64(const camera_handle *h, size_t offset) {
  uint64_t bits = static_cast<uint64_t>(reply_u32(h, offset)) |
                  (static_cast<uint64_t>(reply_u32(h, offset + 4)) << 32);
  double v;
  memcpy(&v, &bits, 8);
  return v;
}

// Spans the whole buffer, not just the last reply: command() does not clear it, so bytes past the
// opcode's reply length can stem from an earlier reply.
std::span<const uint8_t> reply_payload(const camera_handle *h) {
  return {h->adapter_reply + kReplyHeader, sizeof h->adapter_reply - kReplyHeader};
}

}  // namespace eth

int eth_connect(camera_handle *h) {
  if (h == nullptr) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("initialize(): Could not create socket");
    set_error_code(h, ZELCAM_ERROR_SYSTEM);
    return -1;
  }
  auto fail = [&](const char *message, zelcam_error code = ZELCAM_ERROR_UNREACHABLE) {
    log_error("%s", message);
    set_error_code(h, code);
    close(fd);
    h->adapter_socket = -1;
    return -1;
  };
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return fail("initialize(): Could not set flags", ZELCAM_ERROR_SYSTEM);
  h->adapter_socket = fd;

  char address[sizeof g_adapter_address];
  bounded_copy(address, sizeof address, g_adapter_address);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(g_adapter_port);
  if (inet_pton(AF_INET, address, &peer.sin_addr) != 1)
    return fail("initialize(): Invalid IP address");

  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno != EINPROGRESS) return fail("initialize(): connect() failed");
  if (rc < 0) {
    pollfd p{fd, POLLOUT, 0};
    int w;
    do {
      w = poll(&p, 1, eth::wait_ms(h->config.connect_timeout));
    } while (w < 0 && errno == EINTR);
    if (w <= 0) return fail("initialize(): Connection timeout", ZELCAM_ERROR_TIMEOUT);
  }
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0)
    return fail("initialize(): Connection failed");
  h->connected = true;
  return 0;
}

void set_adapter_address(const char *address, uint16_t port) {
  if (address != nullptr && address[0] != '\0')
    bounded_copy(g_adapter_address, sizeof g_adapter_address, address);
  if (port != 0) g_adapter_port = port;
}
