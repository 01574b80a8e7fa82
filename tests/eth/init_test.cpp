// Opening a camera behind the adapter (the whole initialization sequence per
// family) and listing the cameras.
#include "eth_fixture.h"

namespace eth_test {
namespace {

using request = std::pair<uint32_t, std::vector<uint8_t>>;

std::vector<request> version_and_open(uint32_t id) {
  return {{21, {}},
          {2, bytes().u32(id).v},
          {10, bytes().u32(128).v},
          {10, bytes().u32(129).v},
          {10, bytes().u32(130).v},
          {10, bytes().u32(131).v}};
}

struct init_case {
  const char *name;
  uint16_t product_id;
  std::string config;
  // Requests expected after the six common ones, in sending order; an empty list means the family
  // sends nothing more.
  std::vector<request> after_model_data;
  int type, klass;
};

TEST_F(EthTest, InitializationSequencePerFamily) {
  const init_case cases[] = {
      {"class 2", 1041, "", {{10, bytes().u32(255).v}}, 16, 2},
      {"class 3", 1026, "", {}, 1, 3},
      {"type 6 without clock delays", 1200, "", {}, 6, 3},
      {"type 6 clock timing",
       1201,
       "ClockOverlapDelay = 5\nClockDelay = 7",
       {{20, bytes().u32(5).u32(7).v}},
       6,
       3},
      {"type 6 delay out of range", 1201, "ClockOverlapDelay = 5\nClockDelay = 2", {}, 6, 3},
      {"class 6", 3216, "", {}, 9, 6},
      {"class 7", 3074, "", {}, 12, 7},
      {"class 10 (type 22)",
       3136,
       "TarnOverscan = 1\nTarnBothGains = false",
       {{24, {1, 0, 0, 0}}, {25, {0, 0, 0, 0}}, {26, {0}}, {29, {0, 0}}},
       22,
       10},
      {"class 10 both gains",
       3137,
       "TarnBothGains = true\nHWBinning = 1\nBinningSaturate = 1",
       {{24, {0, 0, 0, 0}}, {25, {1, 0, 0, 0}}, {26, {1}}, {29, {0, 1}}},
       22,
       10},
      {"type 20 of class 7 sums by default", 3113, "", {{26, {0}}, {29, {1, 0}}}, 20, 7},
      {"type 20 of class 8 does not", 3232, "", {{26, {0}}, {29, {0, 0}}}, 20, 8},
      {"type 20 configured",
       3225,
       "BinningSum = false\nBinningSaturate = true\nHWBinning = true",
       {{26, {1}}, {29, {0, 1}}},
       20,
       6},
      {"type 21", 3229, "", {{26, {0}}, {29, {1, 0}}}, 21, 6},
  };
  for (const init_case &c : cases) {
    SCOPED_TRACE(c.name);
    start({zelsim::adapter_camera(c.product_id, 4)}, {}, c.config);
    handle_ptr h = open(4);
    ASSERT_TRUE(h);
    std::vector<request> expected = version_and_open(4);
    expected.insert(expected.end(), c.after_model_data.begin(), c.after_model_data.end());
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(h->camera_type, c.type);
    EXPECT_EQ(h->camera_class, c.klass);
    EXPECT_EQ(h->adapter_firmware_version, 59);
    EXPECT_EQ(h->transport, &eth_transport);
    EXPECT_TRUE(h->connected);
    EXPECT_FALSE(h->no_read_modes);
    EXPECT_EQ(h->camera_info.product_id, c.product_id);
    EXPECT_EQ(h->camera_info.camera_id, 4u);
    // Version data of the emulator: 0x0107, 0x0200, 3, 9.
    EXPECT_EQ(h->firmware_major, 1);
    EXPECT_EQ(h->firmware_minor, 7);
    EXPECT_EQ(h->version2_high, 2);
    EXPECT_EQ(h->version3, 3);
    EXPECT_EQ(h->firmware_build, 9);
    h.reset();
    emu->stop();
  }
}

TEST_F(EthTest, OpeningFetchesIdentificationAndFitsFilters) {
  auto spec = zelsim::adapter_camera(3225, 11, 1920, 1080);
  spec.filter_count = 3;
  spec.description = "Zel 3225 test";
  spec.info_flags = 0x11;
  start({spec}, {}, "[filters]\nRed, lred\nGreen, lgreen\nBlue, lblue\nHa\nOIII");
  handle_ptr h = open(11);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->camera_info.chip_width, 1920);
  EXPECT_EQ(h->camera_info.chip_height, 1080);
  EXPECT_EQ(h->camera_info.info_flags, 0x11);
  EXPECT_STREQ(h->camera_info.description, "Zel 3225 test");
  EXPECT_EQ(h->sensor_variant, 1);
  // Five filters are configured but the camera reports three positions, so the list is cut to the
  // first three. ASSERT stops the test here because the next line indexes element 2.
  ASSERT_EQ(h->config.filter_definitions.size(), 3u);
  EXPECT_STREQ(h->config.filter_definitions[2].name, "Blue");
}

TEST_F(EthTest, OpeningFailsForAnUnknownCameraOrAFailedSetting) {
  start({zelsim::adapter_camera(3136, 4)});
  EXPECT_EQ(zelcam_initialize_eth(5), nullptr);  // no such camera: "Invalid index"
  // Product 3136 sends 24, 25, 26 and 29 after the common requests, so this refusal strikes in the
  // middle of the settings and the next one, on 29, at their last request. Each must make the
  // whole opening fail.
  emu->add_fault({AdapterFault::ReplyCode, 25, 3});
  EXPECT_EQ(zelcam_initialize_eth(4), nullptr);
  emu->add_fault({AdapterFault::ReplyCode, 29, 3});
  EXPECT_EQ(zelcam_initialize_eth(4), nullptr);
  // Every refused opening closed its connection.
  for (int i = 0; i < 200 && emu->connections_open() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The closing is seen by the emulator with some delay, hence the polling of up to 200 times 5
  // ms, one second. The successful opening that follows also shows that neither fault outlasts its
  // use.
  EXPECT_EQ(emu->connections_open(), 0);
  handle_ptr h = open(4);
  EXPECT_TRUE(h);
}

TEST_F(EthTest, Class2SubframeProbe) {
  auto capable = zelsim::adapter_camera(1041, 1);
  capable.values[255] = 1.0f;
  auto half = zelsim::adapter_camera(1042, 2);
  half.values[255] = 0.5f;
  auto silent = zelsim::adapter_camera(1043, 3);  // value 255 fails: "Invalid index"
  start({capable, half, silent});
  // A probe value of 1.0 means capable, while 0.5 does not. A failed probe also means not capable
  // and must not make the opening itself fail.
  const std::pair<int, bool> expected[] = {{1, true}, {2, false}, {3, false}};
  for (const auto &[id, subframe] : expected) {
    handle_ptr h = open(id);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->subframe_capable, subframe) << id;
  }
}

std::vector<int> g_ids;
void collect(int id) {
  g_ids.push_back(id);
}

TEST_F(EthTest, ListingCameras) {
  start({zelsim::adapter_camera(3216, 5), zelsim::adapter_camera(1026, 9)});
  struct listing_case {
    const char *name;
    std::optional<uint32_t> count;
    std::vector<int> ids;
  };
  const listing_case cases[] = {
      {"two", std::nullopt, {5, 9}},
      {"none", 0u, {}},
      {"sixteen",
       16u,
       {5, 9, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015}},
      {"seventeen", 17u, {}},
      {"2^32-1", 0xFFFFFFFFu, {}},
  };
  for (const listing_case &c : cases) {
    SCOPED_TRACE(c.name);
    emu->set_reported_camera_count(c.count);
    emu->clear_requests();
    g_ids.clear();
    zelcam_enumerate_eth(collect);
    EXPECT_EQ(g_ids, c.ids);
    ASSERT_EQ(emu->requests().size(), 1u);
    EXPECT_EQ(emu->requests()[0].frame, request_frame(1, {}));
  }
}

TEST_F(EthTest, ListingFailures) {
  start({zelsim::adapter_camera(3216, 5), zelsim::adapter_camera(1026, 9)});
  g_ids.clear();
  testing::internal::CaptureStderr();
  // A missing callback is refused before any request goes out, as the empty log below confirms.
  zelcam_enumerate_eth(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelcam] error: zelcam_enumerate_eth(): No callback function\n");
  EXPECT_TRUE(emu->requests().empty());

  emu->add_fault({AdapterFault::ReplyCode, 1, 1});
  testing::internal::CaptureStderr();
  zelcam_enumerate_eth(collect);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelcam] error: zelcam_enumerate_eth(): Send failed\n");

  // The records stop half-way: the adapter hangs up after 20 + 4 + 70 bytes.
  emu->add_fault({AdapterFault::CloseMidImage, 1, 70});
  testing::internal::CaptureStderr();
  zelcam_enumerate_eth(collect);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelcam] error: zelcam_enumerate_eth(): Receive failed\n");
  // The list was cleared once at the start, so this covers all the failures above. In the last one
  // 70 bytes of records had already arrived, yet no id may be passed on from a broken list.
  EXPECT_TRUE(g_ids.empty());
}

TEST_F(EthTest, ListingTakesAddressAndPortFromTheConfiguration) {
  start({zelsim::adapter_camera(3216, 5)});
  // Set first, so that the listing can reach the emulator only if the IP and Port entries
  // configured next replace both values.
  zelcam_configure_eth("192.168.77.1", 1);
  configure("IP = 127.0.0.1\nPort = " + std::to_string(emu->port()));
  g_ids.clear();
  zelcam_enumerate_eth(collect);
  EXPECT_EQ(g_ids, std::vector<int>{5});
  EXPECT_STREQ(g_adapter_address, "127.0.0.1");
}

}  // namespace
}  // namespace eth_test
