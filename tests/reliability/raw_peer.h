// A hostile adapter of our own on a loopback socket: it reads whole request
// frames and answers each with whatever bytes the test scripts, or nothing.
// Unlike the adapter emulator it knows no protocol beyond the request header,
// so it can send what no adapter would (records of a list that never end, a
// reply that never comes, a connection never read). The reliability tests
// and the fuzz targets (fuzz/adapter_peer.h) both use it.
//
// Threading: one accepting thread and one thread per connection, as an
// adapter keeps serving a new connection while an old one lingers; the
// script runs on the connection threads (one at a time per connection) and
// must be safe to call from several. Everything is bounded by the deadline
// given to the constructor, so a test can never leave it running.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace reliability {

struct PeerAction {
  std::vector<uint8_t> bytes;          // sent in one piece
  bool close_after = false;            // close the connection after sending
  bool stop_reading = false;           // never read again (nor answer)
  std::chrono::milliseconds delay{0};  // wait before sending
  size_t piece = 0;                    // > 0: send in pieces of this many bytes
  std::chrono::milliseconds gap{0};    // between the pieces
};

class RawPeer {
 public:
  // Called once per request frame with its opcode and whole frame.
  using Script = std::function<PeerAction(uint32_t opcode, const std::vector<uint8_t> &frame)>;
  // The same, with the number of the request (from 0, counted over every
  // connection).
  using CountingScript =
      std::function<PeerAction(uint32_t opcode, const std::vector<uint8_t> &frame, int seq)>;

  struct Options {
    bool accept_connections = true;
    std::chrono::milliseconds lifetime = std::chrono::seconds(30);
    // A listening socket to serve instead of one of its own (kept open; the
    // connections waiting on it are dropped when the peer goes, so that the
    // next peer on it starts clean).
    int listen_fd = -1;
    // How long a wait may go without looking at the stop flag and the
    // deadline: the peer's destructor waits up to this long.
    std::chrono::milliseconds poll_interval{20};
    // One connection at a time, served on the accepting thread: the next is
    // accepted when the last one ended (a thread less per connection, which
    // the fuzz targets' many short runs feel under the sanitizers).
    bool one_at_a_time = false;
  };

  explicit RawPeer(Script script, bool accept_connections = true,
                   std::chrono::milliseconds lifetime = std::chrono::seconds(30))
      : RawPeer([script = std::move(script)](uint32_t op, const std::vector<uint8_t> &frame,
                                             int) { return script(op, frame); },
                Options{accept_connections, lifetime, -1, std::chrono::milliseconds(20), false}) {}

  RawPeer(CountingScript script, Options options)
      : script_(std::move(script)),
        accept_(options.accept_connections),
        deadline_(std::chrono::steady_clock::now() + options.lifetime),
        poll_ms_(std::max(1, static_cast<int>(options.poll_interval.count()))),
        one_at_a_time_(options.one_at_a_time) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    if (options.listen_fd >= 0) {
      listen_fd_ = options.listen_fd;
      own_listener_ = false;
      thread_ = std::thread([this] { serve(); });
      return;
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 8) != 0) {
      close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    // Wakes every wait at once (the byte is never read).
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
    if (thread_.joinable()) thread_.join();
    for (std::thread &t : connection_threads_) t.join();
    for (int fd : wake_)
      if (fd >= 0) close(fd);
    if (listen_fd_ < 0) return;
    if (own_listener_) {
      close(listen_fd_);
      return;
    }
    // Connections made to the shared listener but never accepted: drop them.
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) break;
      close(fd);
    }
  }
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

 private:
  bool expired() const { return stop_ || std::chrono::steady_clock::now() > deadline_; }

  // Waits (one poll interval at the most) until fd has one of events; false
  // on time-out or when the peer is going.
  bool wait_for(int fd, short events) const {
    pollfd p[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
    return poll(p, wake_[0] >= 0 ? 2 : 1, poll_ms_) > 0 && p[0].revents != 0;
  }

  // Reads exactly n bytes; false on close, error, stop or deadline.
  bool read_exact(int fd, uint8_t *p, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (expired()) return false;
      if (!wait_for(fd, POLLIN)) continue;
      ssize_t r = recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  void serve() {
    while (!expired()) {
      if (!accept_) {
        wait_for(-1, 0);
        continue;
      }
      if (!wait_for(listen_fd_, POLLIN)) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      if (one_at_a_time_)
        serve_connection(fd);
      else
        connection_threads_.emplace_back([this, fd] { serve_connection(fd); });
    }
  }

  bool send_bytes(int fd, const uint8_t *p, size_t n) {
    size_t sent = 0;
    while (sent < n && !expired()) {
      ssize_t w = send(fd, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_for(fd, POLLOUT);
      } else {
        return false;
      }
    }
    return sent == n;
  }

  // Sleeps, but not past the deadline (finely: scripts time their answers
  // against the library's time-outs to the millisecond).
  void pause(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!expired() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  void serve_connection(int fd) {
    bool reading = true;
    while (!expired()) {
      if (!reading) {
        wait_for(-1, 0);
        // Silent peer: keep the connection until the client gives up.
        pollfd pc{fd, POLLRDHUP, 0};
        if (poll(&pc, 1, 0) > 0 && (pc.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        continue;
      }
      uint8_t header[16];
      if (!read_exact(fd, header, sizeof header)) break;
      uint32_t length, opcode;
      memcpy(&length, header + 8, 4);
      memcpy(&opcode, header + 12, 4);
      if (length < 16 || length > 4096) break;
      std::vector<uint8_t> frame(header, header + 16);
      frame.resize(length);
      if (length > 16 && !read_exact(fd, frame.data() + 16, length - 16)) break;
      PeerAction act = script_(opcode, frame, requests_++);
      pause(act.delay);
      const size_t piece = act.piece > 0 ? act.piece : act.bytes.size();
      bool ok = true;
      for (size_t at = 0; ok && at < act.bytes.size(); at += piece) {
        if (at > 0) pause(act.gap);
        ok = send_bytes(fd, act.bytes.data() + at, std::min(piece, act.bytes.size() - at));
      }
      if (act.close_after) break;
      if (act.stop_reading) reading = false;
    }
    close(fd);
  }

  CountingScript script_;
  bool accept_;
  std::chrono::steady_clock::time_point deadline_;
  int poll_ms_ = 20;
  bool one_at_a_time_ = false;
  int listen_fd_ = -1;
  bool own_listener_ = true;
  int wake_[2] = {-1, -1};  // a pipe written when the peer goes
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connection_threads_;  // the accepting thread's own
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
};

// A reply frame: magic, 8 unexamined bytes, code, payload.
inline std::vector<uint8_t> reply_frame(uint32_t code, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> r = {0x01, 0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
  r.insert(r.end(), 8, 0);
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(code >> (8 * i)));
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

}  // namespace reliability
