// A loopback adapter for the fuzz targets: one listening socket on
// 127.0.0.1 for the whole run, and per input one peer thread that accepts the
// library's connections (a new one after each reconnect) and answers every
// request frame with what the target's script returns for it.
//
// Threading: the script runs on the peer thread, one request at a time; the
// target reads the peer's counters after the library's call returned.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "zelcam.h"

namespace fuzzpeer {

struct Answer {
  std::vector<uint8_t> bytes;
  int delay_ms = 0;  // before the first byte
  size_t piece = 0;  // > 0: sent in pieces of this size ...
  int gap_ms = 0;    // ... this far apart
  bool close_after = false;
};

// Reply payload sizes of the adapter's opcodes (0 for those without one).
inline int reply_payload_size(uint32_t op) {
  switch (op) {
    case 1:
    case 10:
    case 23:
      return 4;
    case 2:
      return 66;
    case 13:
    case 19:
      return 1;
    case 21:
      return 5;
    case 27:
      return 28;
    case 28:
      return 57;
    default:
      return 0;
  }
}

inline void put_u32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

inline std::vector<uint8_t> reply(uint32_t code, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> r = {0x01, 0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
  r.insert(r.end(), 8, 0);
  put_u32(r, code);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// The identification record of a camera: id, a small chip, vendor and
// product id.
inline std::vector<uint8_t> camera_record(uint32_t id, uint16_t product_id, uint16_t w,
                                          uint16_t h) {
  std::vector<uint8_t> info(66, 0);
  for (int i = 0; i < 4; ++i) info[i] = static_cast<uint8_t>(id >> (8 * i));
  info[9] = static_cast<uint8_t>(w), info[10] = static_cast<uint8_t>(w >> 8);
  info[11] = static_cast<uint8_t>(h), info[12] = static_cast<uint8_t>(h >> 8);
  info[62] = 0x47, info[63] = 0x13;
  info[64] = static_cast<uint8_t>(product_id), info[65] = static_cast<uint8_t>(product_id >> 8);
  return info;
}

class Peer {
 public:
  // Called with the opcode, the whole request frame and the number of the
  // request (counted over every connection of this input).
  using Script = std::function<Answer(uint32_t op, const std::vector<uint8_t> &frame, int seq)>;

  // The listening socket, made once; points the library at it.
  static int listener() {
    static int fd = [] {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0)
        abort();
      socklen_t len = sizeof a;
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
      zelcam_configure_eth("127.0.0.1", ntohs(a.sin_port));
      return s;
    }();
    return fd;
  }

  explicit Peer(Script script) : script_(std::move(script)) {
    listener();
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) close(conn_);
    // Connections the library made but never used: drop them.
    for (;;) {
      pollfd p{listener(), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      int fd = accept(listener(), nullptr, nullptr);
      if (fd < 0) break;
      close(fd);
    }
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  int requests() const { return seq_.load(); }

 private:
  void pause(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  void send_all(const uint8_t *p, size_t n) {
    size_t at = 0;
    while (at < n && !stop_) {
      ssize_t w = send(conn_, p + at, n - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        at += static_cast<size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd po{conn_, POLLOUT, 0};
        poll(&po, 1, 1);
      } else {
        return;
      }
    }
  }

  // Reads exactly n bytes of the current connection; false when it ends.
  bool read_exact(uint8_t *p, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (stop_) return false;
      pollfd pf{conn_, POLLIN, 0};
      if (poll(&pf, 1, 1) <= 0) continue;
      ssize_t r = recv(conn_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  void serve() {
    while (!stop_) {
      if (conn_ < 0) {
        pollfd p{listener(), POLLIN, 0};
        if (poll(&p, 1, 1) <= 0) continue;
        conn_ = accept(listener(), nullptr, nullptr);
        continue;
      }
      uint8_t header[16];
      bool ok = read_exact(header, sizeof header);
      uint32_t length = 0, op = 0;
      if (ok) {
        memcpy(&length, header + 8, 4);
        memcpy(&op, header + 12, 4);
        ok = length >= 16 && length <= 4096;
      }
      std::vector<uint8_t> frame(header, header + 16);
      if (ok) {
        frame.resize(length);
        ok = length == 16 || read_exact(frame.data() + 16, length - 16);
      }
      if (!ok) {
        close(conn_);
        conn_ = -1;
        continue;
      }
      Answer a = script_(op, frame, seq_++);
      pause(a.delay_ms);
      const size_t piece = a.piece > 0 ? a.piece : a.bytes.size();
      for (size_t at = 0; at < a.bytes.size() && !stop_; at += piece) {
        if (at > 0) pause(a.gap_ms);
        send_all(a.bytes.data() + at, std::min(piece, a.bytes.size() - at));
      }
      if (a.close_after) {
        close(conn_);
        conn_ = -1;
      }
    }
  }

  Script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> seq_{0};
  int conn_ = -1;
};

}  // namespace fuzzpeer
