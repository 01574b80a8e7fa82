// zelcam-alpaca under a network peer's input: oversized and malformed
// requests, slow and vanishing clients, and clients working at once. Each
// case must leave the server serving the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "alpaca_fixture.h"

namespace zelalpaca_test {
namespace {

// A raw TCP peer: sends bytes as they are, reads what comes back (bounded).
class Raw {
 public:
  Raw() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~Raw() { close(fd_); }
  bool ok() const { return ok_; }
  // False when the server closed the connection before all was sent.
  bool send_all(const std::string &s) {
    size_t at = 0;
    while (at < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the peer closes, max bytes arrive, the end of the header
  // (with head_only), or the time is up.
  std::string read(size_t max, std::chrono::milliseconds t, bool head_only = false) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + t;
    char buf[65536];
    while (out.size() < max) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = recv(fd_, buf, std::min(sizeof buf, max - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (head_only && out.find("\r\n\r\n") != std::string::npos) break;
    }
    return out;
  }
  int status(std::chrono::milliseconds t = 10s) {
    const std::string r = read(4096, t, true);
    if (r.rfind("HTTP/1.", 0) != 0 || r.size() < 12) return 0;
    return std::atoi(r.c_str() + 9);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class AlpacaHostile : public AlpacaTest {
 protected:
  // The server still answers a plain request.
  void serving() {
    const Reply r = http.get("/management/apiversions");
    EXPECT_EQ(r.status, 200) << "the server stopped answering";
    EXPECT_TRUE(server.running());
  }
  std::string camera(const std::string &transport, const std::string &family) {
    return "camera/" +
           std::to_string(camera_number(transport, world.find(transport, family).camera_id));
  }
};

TEST_F(AlpacaHostile, OversizedAndMalformedRequestsAreRefusedAndServingGoesOn) {
  const std::string c = "/api/v1/" + camera("usb", "family6") + "/";
  connect(camera("usb", "family6"));
  std::string many_params;
  for (int i = 0; i < 200; ++i) many_params += "p" + std::to_string(i) + "=1&";
  std::string many_headers;
  for (int i = 0; i < 300; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char *what;
    std::string request;
    int min_status, max_status;  // 0, 0: the server may just close
  };
  const Case cases[] = {
      {"request line of 100 KiB", "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 0,
       0},
      {"header of 100 KiB",
       "GET /management/apiversions HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'b') +
           "\r\n\r\n",
       0, 0},
      {"300 header lines", "GET /management/apiversions HTTP/1.1\r\n" + many_headers + "\r\n", 400,
       499},
      {"200 query parameters", "GET " + c + "name?" + many_params + " HTTP/1.1\r\n\r\n", 400, 400},
      {"200 form parameters",
       "PUT " + c +
           "binx HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(many_params.size()) + "\r\n\r\n" + many_params,
       400, 400},
      {"body of 1 MiB",
       "PUT " + c +
           "binx HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 1048576\r\n\r\n" +
           std::string(1 << 20, 'x'),
       400, 499},
      {"a body longer than it says",
       "PUT " + c + "binx HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nBinX=1", 0, 0},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 0,
       0},
      {"no method", " / HTTP/1.1\r\n\r\n", 0, 0},
      {"NUL in the path", std::string("GET /api/v1/camera/0/na\0me HTTP/1.1\r\n\r\n", 39), 400,
       400},
      {"broken escape", "GET " + c + "name?ClientID=%4 HTTP/1.1\r\n\r\n", 400, 400},
      {"number out of range",
       "PUT " + c + "binx HTTP/1.1\r\nContent-Length: 29\r\n\r\nBinX=999999999999999999999999", 400,
       400},
      {"huge device number", "GET /api/v1/camera/99999999999999999999/name HTTP/1.1\r\n\r\n", 400,
       400},
      {"POST on a member", "POST " + c + "connected HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400,
       405},
      {"DELETE", "DELETE " + c + "connected HTTP/1.1\r\n\r\n", 400, 405},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Raw peer;
    ASSERT_TRUE(peer.ok());
    peer.send_all(k.request);
    const int status = peer.status();
    if (k.min_status != 0) {
      EXPECT_GE(status, k.min_status);
      EXPECT_LE(status, k.max_status);
    } else {
      EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << status;
    }
    serving();
  }
  EXPECT_EQ(value(c + "connected"), true);
}

TEST_F(AlpacaHostile, SlowAndVanishingClientsHoldNothingUp) {
  const std::string d = camera("usb", "family6"), c = "/api/v1/" + d + "/";
  connect(d);
  // Twenty connections that send half a request and wait.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Raw>());
    idle.back()->send_all("GET /management/apiversions HTTP/1.1\r\nHost: x\r\n");
  }
  const auto t0 = std::chrono::steady_clock::now();
  serving();
  // Served, at worst once the idle peers' read time-out (5 s) has passed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  idle.clear();

  // A client that leaves in the middle of an image, in both forms, many times.
  ok(c + "readoutmode", "ReadoutMode=1");
  ASSERT_TRUE(expose(d, 0.2, true));
  const Reply whole = http.get(c + "imagearray", {{"Accept", "application/imagebytes"}});
  ASSERT_EQ(whole.status, 200);
  for (int i = 0; i < 10; ++i) {
    Raw peer;
    ASSERT_TRUE(peer.ok());
    peer.send_all(std::string("GET ") + c + "imagearray HTTP/1.1\r\nAccept: " +
                  (i % 2 ? "application/imagebytes" : "application/json") + "\r\n\r\n");
    EXPECT_GT(peer.read(1000, 5s).size(), 100u);
  }  // closed unread
  // A client that reads nothing at all and stays.
  Raw stuck;
  stuck.send_all(std::string("GET ") + c + "imagearray HTTP/1.1\r\n\r\n");
  const Reply again = http.get(c + "imagearray", {{"Accept", "application/imagebytes"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body.substr(16) == whole.body.substr(16));  // all but the ids
  const Reply js = http.get(c + "imagearray");
  EXPECT_EQ(js.status, 200);
  EXPECT_TRUE(js.j.is_object());
}

// One camera, two clients: one exposes and downloads, one polls, at once;
// connect and disconnect from a third.
TEST_F(AlpacaHostile, ClientsWorkingAtOnceAreAllServed) {
  const std::string d = camera("usb", "family6"), c = "/api/v1/" + d + "/";
  const std::string e = camera("eth", "family6"), ce = "/api/v1/" + e + "/";
  connect(d);
  connect(e);
  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, poll_failures{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i)
    pollers.emplace_back([&, i] {
      Http h;
      const std::string base = i % 2 ? ce : c;
      while (!done) {
        for (const char *m : {"ccdtemperature", "camerastate", "imageready", "percentcompleted"}) {
          const Reply r = h.get(base + m);
          ++polls;
          if (r.status != 200 || r.error() != 0) ++poll_failures;
        }
      }
    });
  std::thread other([&] {
    Http h;
    for (int i = 0; i < 3 && !done; ++i) {
      h.put(ce + "startexposure", "Duration=0.3&Light=True");
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline &&
             h.get(ce + "imageready").value() != true)
        std::this_thread::sleep_for(20ms);
      h.get(ce + "imagearray", {{"Accept", "application/imagebytes"}});
    }
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(expose(d, 0.5, true));
    const Reply r = http.get(c + "imagearray", {{"Accept", "application/imagebytes"}});
    EXPECT_EQ(r.status, 200);
  }
  // A wheel connected and disconnected meanwhile does not disturb the camera.
  const std::string w =
      "/api/v1/filterwheel/" +
      std::to_string(wheel_number("usb", world.find("usb", "family6").camera_id)) + "/";
  for (int i = 0; i < 3; ++i) {
    ok(w + "connected", "Connected=True");
    ok(w + "connected", "Connected=False");
  }
  EXPECT_EQ(value(c + "connected"), true);
  done = true;
  other.join();
  for (auto &t : pollers) t.join();
  EXPECT_GT(polls.load(), 20);
  EXPECT_EQ(poll_failures.load(), 0);
  serving();
}

}  // namespace
}  // namespace zelalpaca_test
