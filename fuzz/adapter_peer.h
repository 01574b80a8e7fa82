// A loopback adapter for the fuzz targets: one listening socket on
// 127.0.0.1 for the whole run (the library is pointed at it once), and per
// input one peer (the reliability tests' RawPeer) that accepts the library's
// connections (a new one after each reconnect) and answers every request
// frame with what the target's script returns for it.
//
// Threading: the script runs on the peer's thread, one request at a time;
// the target reads the peer's counters after the library's call returned.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tests/reliability/raw_peer.h"
#include "zelcam.h"

namespace fuzzpeer {

// What the peer sends for one request (delay before the first byte, pieces
// and the gap between them, close after).
using Answer = reliability::PeerAction;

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

inline std::vector<uint8_t> reply(uint32_t code, const std::vector<uint8_t> &payload) {
  return reliability::reply_frame(code, payload);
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

class Peer : public reliability::RawPeer {
 public:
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

  // The script gets the opcode, the whole request frame and the number of
  // the request (counted over every connection of this input). One
  // connection at a time, as an adapter serves one client; waits look at
  // the stop flag every millisecond: a peer lives for one input.
  explicit Peer(CountingScript script)
      : RawPeer(std::move(script), Options{true, std::chrono::seconds(30), listener(),
                                           std::chrono::milliseconds(1), true}) {}
};

}  // namespace fuzzpeer
