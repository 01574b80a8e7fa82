// Hostile adapters: every way a peer can answer wrongly must end in the
// adapter path's own failure (-1, the reply code's text or none, no handle
// from a failed opening) without reading or writing past a buffer. Run under
// ASan; the caller's buffers here are exactly as large as asked.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "eth_fixture.h"
#include "raw_peer.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using eth_test::EthTest;
using eth_test::handle_ptr;
using eth_test::last_error;
using zelsim::AdapterFault;
using zelsim::AdapterFaultSpec;

constexpr int kWidth = 24, kHeight = 10;

// A configuration file of the test's own for the raw peers (short time-outs,
// nothing of the user's configuration directory).
class ConfigFile {
 public:
  explicit ConfigFile(const std::string &driver_lines) {
    char name[] = "/tmp/zelcam-rel-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
      std::string text = "[driver]\nSendTimeout = 300\n" + driver_lines + "\n";
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) name[0] = 0;
      close(fd);
    }
    path_ = name;
    zelcam_configure(path_.c_str());
  }
  ~ConfigFile() {
    zelcam_configure(nullptr);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
};

class HostilePeer : public EthTest {
 protected:
  // One camera with a small chip; short time-outs so a silent peer costs
  // a fraction of a second.
  void start_small(const std::string &lines = "ReceiveTimeout = 400") {
    start({zelsim::adapter_camera(3216, 1, kWidth, kHeight)}, {}, lines);
  }
  // One finished exposure on an open handle, ready to be read.
  void expose(camera_handle *h) {
    ASSERT_EQ(zelcam_start_exposure(h, 0.01, true, 0, 0, kWidth, kHeight), 0) << last_error(h);
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
      ASSERT_EQ(zelcam_image_ready(h, &ready), 0) << last_error(h);
      if (!ready) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(ready);
  }
  // Reads a frame into a buffer of exactly its size.
  int read_frame(camera_handle *h) {
    std::vector<uint16_t> image(static_cast<size_t>(kWidth) * kHeight);
    return zelcam_read_image(h, image.data(), image.size() * 2);
  }
};

TEST_F(HostilePeer, BadMagicFailsWithoutTextAndTheNextRequestIsServed) {
  start_small();
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  for (uint32_t op : {10u, 13u, 27u, 28u}) {
    emu->add_fault({AdapterFault::BadMagic, op, 0, 1});
  }
  float v;
  bool b;
  int y, mo, d, hr, mi, sat;
  double s, lat, lon, alt;
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), -1);
  EXPECT_EQ(last_error(h.get()), "");
  EXPECT_EQ(zelcam_image_ready(h.get(), &b), -1);
  EXPECT_EQ(last_error(h.get()), "");
  EXPECT_EQ(zelcam_get_image_time_stamp(h.get(), &y, &mo, &d, &hr, &mi, &s), -1);
  EXPECT_EQ(last_error(h.get()), "");
  EXPECT_EQ(zelcam_get_gps_data(h.get(), &lat, &lon, &alt, &y, &mo, &d, &hr, &mi, &s, &sat, &b),
            -1);
  EXPECT_EQ(last_error(h.get()), "");
  // What came was no reply: the next request goes out on a new connection.
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), 0) << last_error(h.get());
}

TEST_F(HostilePeer, EveryReplyCodeGivesItsText) {
  start_small();
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  const std::pair<uint32_t, const char *> table[] = {
      {1, "Camera was unplugged"},
      {2, "Invalid index"},
      {3, "Invalid parameter"},
      {4, "Unknown instruction"},
      {5, "GPS packet corrupted"},
      {6, "Waiting for GPS fix"},
      {7, "Unknown return code"},
      {9, "Unknown return code"},
      {0x80000000u, "Unknown return code"},
      {0xFFFFFFFFu, "Unknown return code"},
  };
  for (const auto &[code, text] : table) {
    // Codes on a plain request, a request with a reply payload and the
    // longest reply: the payload that follows a bad code is consumed.
    for (uint32_t op : {6u, 10u, 28u}) {
      emu->add_fault({AdapterFault::ReplyCode, op, code, 1});
      float v;
      bool b;
      int y, mo, d, hr, mi, sat;
      double s, lat, lon, alt;
      int rc = op == 6    ? zelcam_set_temperature(h.get(), -5)
               : op == 10 ? zelcam_get_value(h.get(), 0, &v)
                          : zelcam_get_gps_data(h.get(), &lat, &lon, &alt, &y, &mo, &d, &hr, &mi,
                                                &s, &sat, &b);
      EXPECT_EQ(rc, -1) << "code " << code << " op " << op;
      EXPECT_EQ(last_error(h.get()), text) << "code " << code << " op " << op;
    }
  }
  float v;
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), 0) << last_error(h.get());
}

// The opening reply (20 + 66 bytes) cut at each of its offsets: no handle,
// nothing left behind, and the adapter can be used again afterwards.
TEST_F(HostilePeer, OpeningReplyCutAtEveryOffset) {
  start_small();
  const int open_reply = 20 + 66;
  for (int cut = 0; cut < open_reply; ++cut) {
    emu->add_fault({AdapterFault::CloseMidReply, 2, static_cast<uint32_t>(cut), 1});
    EXPECT_EQ(zelcam_initialize_eth(1), nullptr) << "cut at " << cut;
  }
  handle_ptr h = open(1);
  EXPECT_TRUE(h);
  h.reset();
  // Every connection was closed again by the library.
  for (int i = 0; i < 100 && emu->connections_open() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(emu->connections_open(), 0);
}

// Short replies of every request with a payload, at every offset.
TEST_F(HostilePeer, ValueAndStatusRepliesCutAtEveryOffset) {
  start_small();
  struct op_case {
    uint32_t op;
    int reply;
  };
  for (op_case c : {op_case{10, 24}, op_case{13, 21}, op_case{19, 21}, op_case{27, 48},
                    op_case{28, 77}, op_case{6, 20}}) {
    for (int cut = 0; cut < c.reply; ++cut) {
      handle_ptr h = open(1);
      ASSERT_TRUE(h);
      emu->add_fault({AdapterFault::CloseMidReply, c.op, static_cast<uint32_t>(cut), 1});
      float v;
      bool b = true;
      int y, mo, d, hr, mi, sat;
      double s, lat, lon, alt;
      int rc = -2;
      switch (c.op) {
        case 10:
          rc = zelcam_get_value(h.get(), 0, &v);
          break;
        case 13:
          rc = zelcam_image_ready(h.get(), &b);
          break;
        case 19:
          rc = zelcam_move_in_progress(h.get(), &b);
          break;
        case 27:
          rc = zelcam_get_image_time_stamp(h.get(), &y, &mo, &d, &hr, &mi, &s);
          break;
        case 28:
          rc = zelcam_get_gps_data(h.get(), &lat, &lon, &alt, &y, &mo, &d, &hr, &mi, &s, &sat, &b);
          break;
        case 6:
          rc = zelcam_set_temperature(h.get(), 0);
          break;
      }
      EXPECT_EQ(rc, -1) << "op " << c.op << " cut at " << cut;
      EXPECT_EQ(last_error(h.get()), "") << "op " << c.op << " cut at " << cut;
      // That connection is gone: the next request goes out on a new one.
      EXPECT_EQ(zelcam_set_fan(h.get(), 1), 0) << "op " << c.op << " cut at " << cut;
    }
  }
}

// The image stream cut at every offset of the reply header and at offsets
// spread over the pixels (odd ones included), for both read requests.
TEST_F(HostilePeer, ImageStreamCutAnywhere) {
  start_small();
  const int image = kWidth * kHeight * 2;
  std::set<int> image_cuts = {0,         1,        2, 3, 47, 48, 49, image / 2, image / 2 + 1,
                              image - 2, image - 1};
  for (uint32_t version : {54u, 59u}) {
    emu->set_firmware_version(version);
    const uint32_t op = version > 54 ? 31 : 14;
    for (int cut = 0; cut < 20; ++cut) {
      handle_ptr h = open(1);
      ASSERT_TRUE(h);
      expose(h.get());
      emu->add_fault({AdapterFault::CloseMidReply, op, static_cast<uint32_t>(cut), 1});
      EXPECT_EQ(read_frame(h.get()), -1) << "version " << version << " cut at " << cut;
    }
    for (int cut : image_cuts) {
      handle_ptr h = open(1);
      ASSERT_TRUE(h);
      expose(h.get());
      emu->add_fault({AdapterFault::CloseMidImage, op, static_cast<uint32_t>(cut), 1});
      EXPECT_EQ(read_frame(h.get()), -1) << "version " << version << " image cut at " << cut;
      // A short image from a peer that stays silent ends with the time-out.
      handle_ptr h2 = open(1);
      ASSERT_TRUE(h2);
      expose(h2.get());
      emu->add_fault({AdapterFault::ShortImage, op, static_cast<uint32_t>(cut), 1});
      EXPECT_EQ(read_frame(h2.get()), -1) << "version " << version << " short image " << cut;
    }
  }
}

// Bytes beyond the reply: the call that got its reply succeeds, the stray
// bytes never overrun a buffer, and later requests get their own replies.
TEST_F(HostilePeer, OverLongStreams) {
  start_small();
  for (uint32_t extra : {1u, 19u, 20u, 21u, 100u, 5000u}) {
    handle_ptr h = open(1);
    ASSERT_TRUE(h);
    emu->add_fault({AdapterFault::ExtraBytes, 10, extra, 1});
    float v;
    EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), 0) << extra;
    // Stray bytes still on their way when the next request goes out can cost
    // that one request (they are no reply); after it a new connection serves.
    int failed = 0;
    for (int i = 0; i < 3; ++i) failed += zelcam_get_value(h.get(), 0, &v) != 0;
    EXPECT_LE(failed, 1) << extra;
    EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), 0) << extra << ": " << last_error(h.get());
    // An image followed by stray bytes is read whole and exactly.
    handle_ptr h2 = open(1);
    ASSERT_TRUE(h2);
    expose(h2.get());
    emu->add_fault({AdapterFault::ExtraBytes, 31, extra, 1});
    std::vector<uint16_t> image(static_cast<size_t>(kWidth) * kHeight);
    EXPECT_EQ(zelcam_read_image(h2.get(), image.data(), image.size() * 2), 0)
        << last_error(h2.get());
    EXPECT_EQ(image, emu->expected_frame(1)) << extra;
  }
}

TEST_F(HostilePeer, ReplyLengthFieldIsNeverTrusted) {
  zelsim::AdapterEmulator::Options o;
  o.garble_reply_length = true;
  start({zelsim::adapter_camera(3216, 1, kWidth, kHeight)}, o, "ReceiveTimeout = 400");
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  float v;
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), 0) << last_error(h.get());
  expose(h.get());
  EXPECT_EQ(read_frame(h.get()), 0) << last_error(h.get());
}

// A slow peer inside the time-out is served in full; each time-out bounds one
// wait, so a stream of 1-byte pieces is no failure.
TEST_F(HostilePeer, SlowPeerWithinTheTimeOutSucceeds) {
  start_small();
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  emu->add_fault({AdapterFault::SlowStream, 10, 1, 1});
  emu->add_fault({AdapterFault::Delay, 13, 250, 1});
  float v;
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), 0) << last_error(h.get());
  expose(h.get());
  emu->add_fault({AdapterFault::SlowStream, 31, 7, 1});
  std::vector<uint16_t> image(static_cast<size_t>(kWidth) * kHeight);
  EXPECT_EQ(zelcam_read_image(h.get(), image.data(), image.size() * 2), 0) << last_error(h.get());
  EXPECT_EQ(image, emu->expected_frame(1));
}

TEST_F(HostilePeer, PeerSlowerThanTheTimeOutFails) {
  start_small("ReceiveTimeout = 200");
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  emu->add_fault({AdapterFault::Delay, 10, 800, 1});
  float v;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(last_error(h.get()), "");
}

TEST_F(HostilePeer, CameraCountsOutOfRangeGiveNoCallback) {
  start_small();
  static std::vector<int> seen;
  auto callback = [](int id) { seen.push_back(id); };
  for (uint32_t count : {0u, 17u, 0xFFFFFFFFu, 0x80000000u, 1000u}) {
    seen.clear();
    emu->set_reported_camera_count(count);
    const auto t0 = std::chrono::steady_clock::now();
    zelcam_enumerate_eth(callback);
    EXPECT_TRUE(seen.empty()) << count;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << count;
  }
  seen.clear();
  emu->set_reported_camera_count(16);
  zelcam_enumerate_eth(callback);
  EXPECT_EQ(seen.size(), 16u);
}

// A list whose records stop early (peer closes) or never come (peer silent).
TEST(HostileRawPeer, CameraListCutOrSilent) {
  for (bool close_early : {true, false}) {
    for (size_t record_bytes : {size_t{0}, size_t{1}, size_t{65}, size_t{66}, size_t{131}}) {
      RawPeer peer([&](uint32_t op, const std::vector<uint8_t> &) {
        if (op != 1) return PeerAction{reply_frame(4, {}), false, false};
        std::vector<uint8_t> r = reply_frame(0, {3, 0, 0, 0});  // three cameras
        r.insert(r.end(), record_bytes, 0x11);
        return PeerAction{r, close_early, !close_early};
      });
      ASSERT_TRUE(peer.ok());
      ConfigFile config("ReceiveTimeout = 300");
      zelcam_configure_eth("127.0.0.1", peer.port());
      static int calls;
      calls = 0;
      testing::internal::CaptureStderr();
      zelcam_enumerate_eth([](int) { ++calls; });
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(calls, 0);
      EXPECT_NE(log.find("[zelcam] error: zelcam_enumerate_eth(): Receive failed"),
                std::string::npos)
          << log;
    }
  }
}

// Peers that take the connection and then never answer: the opening ends
// with no handle within the configured time-outs, whatever stage goes quiet.
TEST(HostileRawPeer, AcceptsAndNeverAnswers) {
  struct quiet_case {
    const char *what;
    bool accept;
    uint32_t quiet_from;  // first opcode left unanswered (0: every one)
  };
  const quiet_case cases[] = {
      {"never accepted (the kernel's backlog only)", false, 0},
      {"accepted, never answers", true, 0},
      {"answers the version, never the opening", true, 2},
  };
  for (const quiet_case &c : cases) {
    RawPeer peer(
        [&](uint32_t op, const std::vector<uint8_t> &) {
          if (c.quiet_from != 0 && op != c.quiet_from)
            return PeerAction{reply_frame(0, {59, 0, 0, 0, 0}), false, false};
          return PeerAction{{}, false, true};
        },
        c.accept);
    ASSERT_TRUE(peer.ok());
    ConfigFile config("ReceiveTimeout = 300\nConnectTimeout = 300");
    zelcam_configure_eth("127.0.0.1", peer.port());
    const auto t0 = std::chrono::steady_clock::now();
    camera_handle *h = zelcam_initialize_eth(1);
    EXPECT_EQ(h, nullptr) << c.what;
    zelcam_release(h);
    // Two requests (version, opening) of one receive time-out each at most.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.what;
  }
}

// A peer that opens the camera and then stops reading and answering: each
// later request ends with its own receive time-out (queued requests sit in
// the socket buffer), never with a hang, and the handle is released cleanly.
TEST(HostileRawPeer, PeerThatStopsReading) {
  RawPeer peer([](uint32_t op, const std::vector<uint8_t> &) {
    if (op == 21) return PeerAction{reply_frame(0, {59, 0, 0, 0, 0}), false, false};
    if (op == 2) {
      std::vector<uint8_t> info(66, 0);
      info[0] = 1;
      info[62] = 0x47;  // vendor 0x1347
      info[63] = 0x13;
      info[64] = 0x90;  // product id 3216
      info[65] = 0x0C;
      std::vector<uint8_t> r = reply_frame(0, info);
      return PeerAction{r, false, false};
    }
    // From here on: no reading, no answers.
    return PeerAction{{}, false, true};
  });
  ASSERT_TRUE(peer.ok());
  ConfigFile config("ReceiveTimeout = 200\nSendTimeout = 200");
  zelcam_configure_eth("127.0.0.1", peer.port());
  camera_handle *h = zelcam_initialize_eth(1);
  ASSERT_NE(h, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  int failures = 0;
  for (int i = 0; i < 8; ++i) failures += zelcam_set_fan(h, 1) == -1;
  EXPECT_EQ(failures, 8);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  zelcam_release(h);
}

// ---- A stream out of step, and the deadline of one call ---------------------

// A small adapter of our own on a raw peer: camera 1 (product id 3216, a chip
// of w x h), value i answered as i + 0.5, exposures always ready (unless told
// otherwise), and an image whose pixel k is k * 7. `fault` may replace the
// answer to any request.
using Fault =
    std::function<std::optional<PeerAction>(uint32_t op, uint32_t arg, PeerAction normal)>;

RawPeer::Script adapter_script(int w, int h, Fault fault, bool ready = true) {
  return [=](uint32_t op, const std::vector<uint8_t> &frame) {
    uint32_t arg = 0;
    if (frame.size() >= 20) memcpy(&arg, frame.data() + 16, 4);
    PeerAction normal;
    switch (op) {
      case 21:
        normal.bytes = reply_frame(0, {59, 0, 0, 0, 0});
        break;
      case 2: {
        std::vector<uint8_t> info(66, 0);
        info[0] = 1;
        info[9] = static_cast<uint8_t>(w), info[10] = static_cast<uint8_t>(w >> 8);
        info[11] = static_cast<uint8_t>(h), info[12] = static_cast<uint8_t>(h >> 8);
        info[62] = 0x47, info[63] = 0x13;  // vendor 0x1347
        info[64] = 0x90, info[65] = 0x0C;  // product id 3216
        normal.bytes = reply_frame(0, info);
        break;
      }
      case 10: {
        const float v = static_cast<float>(arg) + 0.5f;
        std::vector<uint8_t> p(4);
        memcpy(p.data(), &v, 4);
        normal.bytes = reply_frame(0, p);
        break;
      }
      case 13:
        normal.bytes = reply_frame(0, {static_cast<uint8_t>(ready ? 1 : 0)});
        break;
      case 31: {
        normal.bytes = reply_frame(0, {});
        for (int k = 0; k < w * h; ++k) {
          const uint16_t px = static_cast<uint16_t>(k * 7);
          normal.bytes.push_back(static_cast<uint8_t>(px));
          normal.bytes.push_back(static_cast<uint8_t>(px >> 8));
        }
        break;
      }
      default:
        normal.bytes = reply_frame(0, {});
        break;  // requests without a reply payload
    }
    if (auto replaced = fault(op, arg, normal)) return *replaced;
    return normal;
  };
}

std::vector<uint16_t> scripted_image(int w, int h) {
  std::vector<uint16_t> img(static_cast<size_t>(w) * h);
  for (size_t k = 0; k < img.size(); ++k) img[k] = static_cast<uint16_t>(k * 7);
  return img;
}

// A reply that comes after the time-out: that call fails, and no later call
// may take the late reply for its own. Before, get_value(1..6) each returned
// the value of the index before it, and a late start acknowledgement made
// the next readiness poll report ready while the adapter said not ready.
TEST(OutOfStep, ALateReplyNeverAnswersALaterRequest) {
  std::atomic<int> late_values{0}, late_starts{0};
  RawPeer peer(adapter_script(
      kWidth, kHeight,
      [&](uint32_t op, uint32_t arg, PeerAction normal) -> std::optional<PeerAction> {
        if ((op == 10 && arg == 0 && late_values++ == 0) || (op == 11 && late_starts++ == 0)) {
          normal.delay = 600ms;
          return normal;
        }
        return std::nullopt;
      },
      /*ready=*/false));
  ASSERT_TRUE(peer.ok());
  ConfigFile config("ReceiveTimeout = 400");
  zelcam_configure_eth("127.0.0.1", peer.port());
  handle_ptr h(zelcam_initialize_eth(1));
  ASSERT_TRUE(h);
  float v = 0;
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), -1);
  for (int i = 1; i <= 6; ++i) {
    ASSERT_EQ(zelcam_get_value(h.get(), i, &v), 0) << i << ": " << last_error(h.get());
    EXPECT_EQ(v, i + 0.5f) << "value " << i << " carries another request's reply";
  }
  EXPECT_EQ(zelcam_start_exposure(h.get(), 1.0, true, 0, 0, kWidth, kHeight), -1);
  bool ready = true;
  ASSERT_EQ(zelcam_image_ready(h.get(), &ready), 0) << last_error(h.get());
  EXPECT_FALSE(ready) << "the late start acknowledgement was taken for the readiness reply";
  EXPECT_EQ(peer.connections(), 3);  // the first, and one after each time-out
}

// Bytes beyond an answer (one stray byte, or a whole well-formed reply after
// an image): the call that got its whole answer succeeds, and the next
// request gets its own reply. Before, one stray byte made every later call
// fail with an empty text, and a reply after the image answered the next
// value read.
TEST(OutOfStep, BytesBeyondAnAnswerAreNeverTakenForTheNextReply) {
  float stray_value = 999.0f;
  std::vector<uint8_t> stray_reply(4);
  memcpy(stray_reply.data(), &stray_value, 4);
  const std::vector<uint8_t> surpluses[] = {{0x42}, reply_frame(0, stray_reply)};
  for (const std::vector<uint8_t> &surplus : surpluses) {
    SCOPED_TRACE(surplus.size());
    RawPeer peer(
        adapter_script(kWidth, kHeight,
                       [&](uint32_t op, uint32_t, PeerAction normal) -> std::optional<PeerAction> {
                         if (op != 31) return std::nullopt;
                         normal.bytes.insert(normal.bytes.end(), surplus.begin(), surplus.end());
                         return normal;
                       }));
    ASSERT_TRUE(peer.ok());
    ConfigFile config("ReceiveTimeout = 400");
    zelcam_configure_eth("127.0.0.1", peer.port());
    handle_ptr h(zelcam_initialize_eth(1));
    ASSERT_TRUE(h);
    ASSERT_EQ(zelcam_start_exposure(h.get(), 0.01, true, 0, 0, kWidth, kHeight), 0);
    std::vector<uint16_t> image(static_cast<size_t>(kWidth) * kHeight);
    ASSERT_EQ(zelcam_read_image(h.get(), image.data(), image.size() * 2), 0) << last_error(h.get());
    EXPECT_EQ(image, scripted_image(kWidth, kHeight));
    std::this_thread::sleep_for(50ms);  // the surplus has surely arrived
    for (int i = 3; i < 6; ++i) {
      float v = 0;
      ASSERT_EQ(zelcam_get_value(h.get(), i, &v), 0) << i << ": " << last_error(h.get());
      EXPECT_EQ(v, i + 0.5f);
    }
    EXPECT_EQ(peer.connections(), 2);
  }
}

// A peer that drips its answer, each piece inside the receive time-out: the
// call ends by its deadline (before, a 24-byte reply dripped a byte every
// 320 ms took 7.7 s and succeeded), and the next call is served.
TEST(Deadline, ADrippingPeerIsCutOffByTheCallsDeadline) {
  struct drip_case {
    const char *what;
    uint32_t op;
    size_t piece;
  };
  const drip_case cases[] = {{"value reply, a byte at a time", 10, 1},
                             {"image, 8 bytes at a time", 31, 8}};
  for (const drip_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> dripped{0};
    RawPeer peer(adapter_script(
        kWidth, kHeight,
        [&](uint32_t op, uint32_t arg, PeerAction normal) -> std::optional<PeerAction> {
          if (op != c.op || (op == 10 && arg != 2) || dripped++ > 0) return std::nullopt;
          normal.piece = c.piece;
          normal.gap = 320ms;
          return normal;
        }));
    ASSERT_TRUE(peer.ok());
    ConfigFile config("ReceiveTimeout = 400");
    zelcam_configure_eth("127.0.0.1", peer.port());
    handle_ptr h(zelcam_initialize_eth(1));
    ASSERT_TRUE(h);
    float v = 0;
    std::vector<uint16_t> image(static_cast<size_t>(kWidth) * kHeight);
    if (c.op == 31) {
      ASSERT_EQ(zelcam_start_exposure(h.get(), 0.01, true, 0, 0, kWidth, kHeight), 0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = c.op == 10 ? zelcam_get_value(h.get(), 2, &v)
                              : zelcam_read_image(h.get(), image.data(), image.size() * 2);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, -1);
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    ASSERT_EQ(zelcam_get_value(h.get(), 4, &v), 0) << last_error(h.get());
    EXPECT_EQ(v, 4.5f);
  }
}

// The deadline grows with what is awaited: a large frame that arrives
// steadily but takes longer than one receive time-out is read whole.
TEST(Deadline, ASteadyLargeFrameSlowerThanOneTimeOutIsRead) {
  constexpr int w = 512, hgt = 512;  // 512 KiB
  RawPeer peer(adapter_script(
      w, hgt, [&](uint32_t op, uint32_t, PeerAction normal) -> std::optional<PeerAction> {
        if (op != 31) return std::nullopt;
        normal.piece = 32 * 1024;
        normal.gap = 100ms;  // about 1.6 s for the whole frame
        return normal;
      }));
  ASSERT_TRUE(peer.ok());
  ConfigFile config("ReceiveTimeout = 1000");
  zelcam_configure_eth("127.0.0.1", peer.port());
  handle_ptr h(zelcam_initialize_eth(1));
  ASSERT_TRUE(h);
  ASSERT_EQ(zelcam_start_exposure(h.get(), 0.01, true, 0, 0, w, hgt), 0);
  std::vector<uint16_t> image(static_cast<size_t>(w) * hgt);
  ASSERT_EQ(zelcam_read_image(h.get(), image.data(), image.size() * 2), 0) << last_error(h.get());
  EXPECT_EQ(image, scripted_image(w, hgt));
}

}  // namespace
}  // namespace reliability
