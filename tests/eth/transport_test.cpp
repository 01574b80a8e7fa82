// Connection, framing, reply codes and the failure paths of the adapter link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "eth/eth_internal.h"
#include "eth_fixture.h"

namespace eth_test {
namespace {

using namespace std::chrono_literals;

// Address and port are process-wide globals. They are saved first and put back at the end, and the
// checks between are EXPECT, which lets the test run on to the restoring lines after a failure.
TEST(EthConfigure, KeepsOrReplacesAddressAndPort) {
  char saved_address[sizeof g_adapter_address];
  memcpy(saved_address, g_adapter_address, sizeof saved_address);
  const uint16_t saved_port = g_adapter_port;
  zelcam_configure_eth("10.1.2.3", 4000);
  // A null address and port 0 both mean "keep what is set", so one can be changed without the
  // other.
  zelcam_configure_eth(nullptr, 0);
  EXPECT_STREQ(g_adapter_address, "10.1.2.3");
  EXPECT_EQ(g_adapter_port, 4000);
  zelcam_configure_eth("", 50000);
  EXPECT_STREQ(g_adapter_address, "10.1.2.3");
  EXPECT_EQ(g_adapter_port, 50000);
  // A longer address is cut to 31 characters and stays terminated; here the trailing ".more" is
  // lost.
  zelcam_configure_eth("192.168.100.200.and.a.good.deal.more", 0);
  EXPECT_EQ(strlen(g_adapter_address), 31u);
  EXPECT_STREQ(g_adapter_address, "192.168.100.200.and.a.good.deal");
  EXPECT_EQ(g_adapter_port, 50000);
  memcpy(g_adapter_address, saved_address, sizeof saved_address);
  g_adapter_port = saved_port;
}

// Reads the globals as they stand, so it holds only while earlier tests in the same process have
// restored them.
TEST(EthConfigure, DefaultIsAPrivateAddressAndPort48899) {
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, g_adapter_address, &a), 1);
  const uint32_t ip = ntohl(a.s_addr);
  // The shifts leave the network part of the three private ranges: the top 8 bits for 10.x.x.x,
  // the top 12 for 172.16 to 172.31 (0xAC is 172, and the 1 is the upper half of 16 to 31), and
  // the top 16 for 192.168 (0xC0A8).
  const bool private_range = (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8;
  EXPECT_TRUE(private_range) << g_adapter_address;
  EXPECT_EQ(g_adapter_port, 48899);
}

TEST_F(EthTest, ConnectionFailuresLogTheirReason) {
  start({zelsim::adapter_camera(3216, 1)});
  struct failure_case {
    const char *address;
    uint16_t port;
    // Exact expected log, except for the word "refused", a marker that makes the loop accept
    // either of two messages.
    const char *log;
  };
  // A port nobody listens on: a listener bound and closed again.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // No port was set before bind, so the system picked a free one; getsockname reads it back.
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
  const uint16_t dead_port = ntohs(a.sin_port);
  close(probe);

  // The first two rows use the emulator's live port, so their failure can come only from the
  // address. An incomplete address and a host name are both invalid: names are not looked up.
  const failure_case cases[] = {
      {"1.2.3", emu->port(), "[zelcam] error: initialize(): Invalid IP address\n"},
      {"localhost", emu->port(), "[zelcam] error: initialize(): Invalid IP address\n"},
      {"127.0.0.1", dead_port, "refused"},
  };
  for (const failure_case &c : cases) {
    zelcam_configure_eth(c.address, c.port);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zelcam_initialize_eth(1), nullptr) << c.address;
    const std::string log = testing::internal::GetCapturedStderr();
    if (strcmp(c.log, "refused") == 0) {
      // Loopback refuses either at once or after the handshake attempt.
      EXPECT_TRUE(log == "[zelcam] error: initialize(): Connection failed\n" ||
                  log == "[zelcam] error: initialize(): connect() failed\n")
          << log;
    } else {
      EXPECT_EQ(log, c.log);
    }
  }
  EXPECT_TRUE(emu->requests().empty());
}

TEST_F(EthTest, ConnectTimeoutWhenTheHandshakeNeverCompletes) {
  // A listener with a full accept queue drops further handshakes.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // The shortest queue, so that a few connections fill it. Nothing ever calls accept, so no place
  // becomes free again.
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hold up the test
    // itself. The sockets stay open until the end, as closing them early could end the jam.
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the filler handshakes time to take their places before the connection under test tries.
  std::this_thread::sleep_for(50ms);
  configure("ConnectTimeout = 200");
  zelcam_configure_eth("127.0.0.1", ntohs(a.sin_port));
  testing::internal::CaptureStderr();
  camera_handle *h = zelcam_initialize_eth(1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h, nullptr);
  zelcam_release(h);
  EXPECT_EQ(log, "[zelcam] error: initialize(): Connection timeout\n");
  for (int f : fillers) close(f);
  close(listener);
}

TEST_F(EthTest, ReplyCodesGiveTheirTexts) {
  start({zelsim::adapter_camera(3225, 1)});
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  const std::pair<uint32_t, const char *> codes[] = {
      {1, "Camera was unplugged"}, {2, "Invalid index"},
      {3, "Invalid parameter"},    {4, "Unknown instruction"},
      {5, "GPS packet corrupted"}, {6, "Waiting for GPS fix"},
      {9, "Unknown return code"},  {0xFFFFFFFF, "Unknown return code"},
  };
  for (const auto &[code, text] : codes) {
    emu->add_fault({AdapterFault::ReplyCode, 10, code});
    float v = 1.0f;
    EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), -1);
    EXPECT_EQ(last_error(h.get()), text) << code;
  }
  // Code 6 on a GPS request, and the connection still answers afterwards.
  emu->add_fault({AdapterFault::ReplyCode, 28, 6});
  double lat, lon, alt, sec;
  int y, mo, d, hr, mi, sats;
  bool fix = true;
  EXPECT_EQ(eth_get_gps_data(h.get(), &lat, &lon, &alt, &y, &mo, &d, &hr, &mi, &sec, &sats, &fix),
            -1);
  EXPECT_EQ(last_error(h.get()), "Waiting for GPS fix");
  EXPECT_FALSE(fix);
  EXPECT_EQ(y, 0);
  float v = 0.0f;
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), 0);
  EXPECT_TRUE(h->connected);
}

TEST_F(EthTest, BadMagicFailsWithEmptyTextAndTheHandleStaysUsable) {
  start({zelsim::adapter_camera(3216, 1)});
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  emu->set_value(1, 3, 21.5f);
  emu->add_fault({AdapterFault::BadMagic, 10});
  float v = -1.0f;
  EXPECT_EQ(zelcam_get_value(h.get(), 3, &v), -1);
  EXPECT_EQ(last_error(h.get()), "");
  EXPECT_TRUE(h->connected);
  EXPECT_EQ(zelcam_get_value(h.get(), 3, &v), 0);
  EXPECT_FLOAT_EQ(v, 21.5f);
}

TEST_F(EthTest, AReplyThatNeverComesFailsAfterTheReceiveTimeout) {
  start({zelsim::adapter_camera(3216, 1)}, {}, "ReceiveTimeout = 200");
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->config.receive_timeout, 200);
  // The emulator takes the image-ready request, opcode 13, and does not answer it.
  emu->add_fault({AdapterFault::Silence, 13});
  bool ready = true;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(eth_image_ready(h.get(), &ready), -1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The limit is 10 ms below the configured 200 ms to allow for timer rounding. It shows that the
  // call really waited and did not fail at once.
  EXPECT_GE(waited, 190ms);
  EXPECT_FALSE(ready);
  EXPECT_EQ(last_error(h.get()), "");
  EXPECT_TRUE(h->connected);
}

TEST_F(EthTest, ClosedConnectionFailsAtOnce) {
  // With a long receive time-out, a peer that hangs up must not be waited for.
  start({zelsim::adapter_camera(3216, 1)}, {}, "ReceiveTimeout = 30000");
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  emu->add_fault({AdapterFault::CloseMidReply, 10, 12});
  float v;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The next request goes out on a new connection (the camera opened on it
  // again) and is answered; the handle stays connected throughout.
  const int before = emu->connections_accepted();
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &v), 0) << last_error(h.get());
  EXPECT_EQ(emu->connections_accepted(), before + 1);
  EXPECT_TRUE(h->connected);
}

TEST_F(EthTest, RequestsRefusedForAnOldAdapterSendNothing) {
  auto cls6 = zelsim::adapter_camera(3216, 1);
  auto cls3 = zelsim::adapter_camera(1026, 2);
  auto cls10 = zelsim::adapter_camera(3136, 3);
  start({cls6, cls3, cls10});
  uint16_t pixels[64 * 48];
  struct refusal {
    int camera;
    uint32_t version;
    bool trigger;  // else read-and-expose
    const char *text;
  };
  const refusal cases[] = {
      {1, 54, true,
       "Feature supported from adapter firmware version 55 onwards, adapter has version 54"},
      {1, 58, false,
       "Feature supported from adapter firmware version 59 onwards, adapter has version 58"},
      {3, 56, false,
       "Feature supported from adapter firmware version 57 onwards, adapter has version 56"},
      {2, 99, false, "Feature not supported by camera firmware"},
  };
  for (const refusal &c : cases) {
    emu->set_firmware_version(c.version);
    handle_ptr h = open(c.camera);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->adapter_firmware_version, static_cast<int>(c.version));
    h->frame_w = 8;
    h->frame_h = 4;
    emu->clear_requests();
    if (c.trigger) {
      EXPECT_EQ(eth_start_exposure(h.get(), true), -1);
    } else {
      EXPECT_EQ(eth_read_image(h.get(), pixels, sizeof pixels, true), -1);
    }
    EXPECT_EQ(last_error(h.get()), c.text);
    EXPECT_TRUE(emu->requests().empty());
  }
}

TEST_F(EthTest, AdapterWithoutVersionRequestOpensAsVersionZero) {
  AdapterEmulator::Options options;
  // Without a version the emulator behaves as an adapter that does not know the version request.
  // The opening must carry on and not treat this as an error.
  options.firmware_version.reset();
  start({zelsim::adapter_camera(3216, 1)}, options);
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->adapter_firmware_version, 0);
  EXPECT_EQ(last_error(h.get()), "");
  // Version 0 is below every limit, so features tied to a version are refused with the ordinary
  // message.
  EXPECT_EQ(eth_start_exposure(h.get(), true), -1);
  EXPECT_EQ(last_error(h.get()),
            "Feature supported from adapter firmware version 55 onwards, adapter has version 0");
}

TEST_F(EthTest, ReleaseClosesTheConnectionAndSendsNothing) {
  start({zelsim::adapter_camera(3216, 1)});
  // A plain pointer instead of handle_ptr, because the test itself releases the handle and then
  // watches what happens.
  camera_handle *h = zelcam_initialize_eth(1);
  ASSERT_NE(h, nullptr);
  const size_t before = emu->requests().size();
  EXPECT_EQ(emu->connections_open(), 1);
  zelcam_release(h);
  // Waits up to one second for the emulator to notice the closed connection, and leaves the loop
  // as soon as it has.
  for (int i = 0; i < 200 && emu->connections_open() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(emu->connections_open(), 0);
  // The count is unchanged, so releasing a camera just closes the connection and sends no farewell
  // request.
  EXPECT_EQ(emu->requests().size(), before);
}

TEST_F(EthTest, ReceiveOfZeroBytesFails) {
  start({zelsim::adapter_camera(3216, 1)});
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  uint8_t b = 0;
  // A length of zero is an error, not a trivial success, so code that expects no data must not
  // make this call.
  EXPECT_EQ(eth::recv_exact(h.get(), &b, 0), -1);
}

}  // namespace
}  // namespace eth_test
