// The bytes of every request, checked from the emulator's log (through the
// exported function where the clamping it shares with USB is part of the
// case), and the fixed reply lengths read back (the emulator garbles the
// reply's length field, so a library that read it, or more or fewer bytes
// than fixed, would fall out of step with the stream).
#include <chrono>
#include <functional>
#include <thread>

#include "eth_fixture.h"

namespace eth_test {
namespace {

// One row calls one operation and names the single request it must cause. The call returns 0 on
// success.
struct request_case {
  const char *name;
  std::function<int(camera_handle *)> call;
  uint32_t opcode;
  std::vector<uint8_t> payload;
};

TEST_F(EthTest, EveryOperationSendsItsFrame) {
  AdapterEmulator::Options options;
  options.garble_reply_length = true;
  auto spec = zelsim::adapter_camera(3216, 7, 64, 48);  // class 6: 4 read modes, binning up to 4
  spec.filter_count = 5;
  start({spec}, options);
  handle_ptr h = open(7);
  ASSERT_TRUE(h);
  emu->clear_requests();

  float value = 0.0f;
  bool flag = true;
  int positions = -1;
  int y = 0, mo = 0, d = 0, hr = 0, mi = 0, sats = 0;
  double sec = 0, lat = 0, lon = 0, alt = 0;
  std::vector<uint16_t> image(64 * 48);

  const request_case cases[] = {
      {"get_value", [&](camera_handle *c) { return eth_get_value(c, 3, &value); }, 10,
       bytes().u32(3).v},
      {"set_temperature",
       [](camera_handle *c) { return eth_set_temperature(c, -12.5f); },
       6,
       {0x00, 0x00, 0x48, 0xC1}},
      {"set_temperature_ramp",
       [](camera_handle *c) { return eth_set_temperature_ramp(c, 2.0f); },
       7,
       {0x00, 0x00, 0x00, 0x40}},
      {"set_binning clamps", [](camera_handle *c) { return zelcam_set_binning(c, 0, 9); }, 3,
       bytes().u32(1).u32(4).v},
      {"set_binning", [](camera_handle *c) { return eth_set_binning(c, 1, 1); }, 3,
       bytes().u32(1).u32(1).v},
      {"set_preflash",
       [](camera_handle *c) { return eth_set_preflash(c, 0.5, 3); },
       9,
       {0, 0, 0, 0, 0, 0, 0xE0, 0x3F, 3, 0, 0, 0}},
      {"start_exposure",
       [](camera_handle *c) {
         c->exposure_time = 0.125;
         c->use_shutter = true;
         c->frame_x = 1, c->frame_y = 2, c->frame_w = 30, c->frame_h = 20;
         return eth_start_exposure(c, false);
       },
       11, bytes().f64(0.125).u32(1).u32(2).u32(30).u32(20).u8(1).v},
      {"image_ready", [&](camera_handle *c) { return eth_image_ready(c, &flag); }, 13, {}},
      {"read_image",
       [&](camera_handle *c) { return eth_read_image(c, image.data(), image.size() * 2, false); },
       31,
       {0}},
      {"start_exposure_trigger",
       [](camera_handle *c) {
         c->exposure_time = 2.0;
         c->use_shutter = false;
         c->frame_x = 0, c->frame_y = 0, c->frame_w = 64, c->frame_h = 48;
         return eth_start_exposure(c, true);
       },
       30, bytes().f64(2.0).u32(0).u32(0).u32(64).u32(48).u8(0).v},
      {"abort_exposure", [](camera_handle *c) { return eth_abort_exposure(c, true); }, 12, {1}},
      {"abort_exposure no download",
       [](camera_handle *c) { return eth_abort_exposure(c, false); },
       12,
       {0}},
      {"open_shutter", [](camera_handle *c) { return eth_open_shutter(c); }, 32, {}},
      {"close_shutter", [](camera_handle *c) { return eth_close_shutter(c); }, 33, {}},
      {"set_read_mode clamps", [](camera_handle *c) { return zelcam_set_read_mode(c, 7); }, 5,
       bytes().u32(3).v},
      {"set_gain", [](camera_handle *c) { return eth_set_gain(c, 300); }, 22, bytes().u32(300).v},
      {"set_filter clamps", [](camera_handle *c) { return zelcam_set_filter(c, 9); }, 4,
       bytes().u32(4).v},
      {"set_filter below 0", [](camera_handle *c) { return zelcam_set_filter(c, -3); }, 4,
       bytes().u32(0).v},
      {"reinit_filter_wheel",
       [&](camera_handle *c) { return eth_reinit_filter_wheel(c, &positions); },
       23,
       {}},
      {"set_fan", [](camera_handle *c) { return eth_set_fan(c, 1); }, 17, {1}},
      {"set_window_heating",
       [](camera_handle *c) { return eth_set_window_heating(c, 42); },
       8,
       {42}},
      {"move_telescope",
       [](camera_handle *c) { return eth_move_telescope(c, -2, 300); },
       18,
       {0xFE, 0xFF, 0xFF, 0xFF, 0x2C, 0x01, 0, 0}},
      {"move_in_progress",
       [&](camera_handle *c) { return eth_move_in_progress(c, &flag); },
       19,
       {}},
      {"image_time_stamp",
       [&](camera_handle *c) { return eth_get_image_time_stamp(c, &y, &mo, &d, &hr, &mi, &sec); },
       27,
       {}},
      {"gps_data",
       [&](camera_handle *c) {
         return eth_get_gps_data(c, &lat, &lon, &alt, &y, &mo, &d, &hr, &mi, &sec, &sats, &flag);
       },
       28,
       {}},
      {"sensor_clock_timing",
       [](camera_handle *c) {
         c->config.clock_overlap_delay = 5;
         c->config.clock_delay = 200;
         return eth_sensor_clock_timing(c);
       },
       20, bytes().u32(5).u32(200).v},
  };

  emu->set_value(7, 3, -7.25f);
  for (const request_case &c : cases) {
    SCOPED_TRACE(c.name);
    emu->clear_requests();
    ASSERT_EQ(c.call(h.get()), 0) << last_error(h.get());
    const auto log = emu->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].opcode, c.opcode);
    EXPECT_EQ(log[0].length, 16 + c.payload.size());
    EXPECT_EQ(log[0].frame, request_frame(c.opcode, c.payload));
  }

  // Opcode 11 is 41 bytes long on the wire.
  EXPECT_EQ(request_frame(11, cases[6].payload).size(), 41u);
  // The replies were read and taken apart.
  EXPECT_FLOAT_EQ(value, -7.25f);
  EXPECT_EQ(h->bin_x, 1);
  EXPECT_EQ(positions, 5);
  EXPECT_EQ(h->camera_info.filter_count, 5);
  const zelsim::AdapterClock clock;
  EXPECT_EQ(y, clock.year);
  EXPECT_EQ(mo, clock.month);
  EXPECT_EQ(d, clock.day);
  EXPECT_EQ(hr, clock.hour);
  EXPECT_EQ(mi, clock.minute);
  EXPECT_DOUBLE_EQ(sec, clock.second);
  EXPECT_DOUBLE_EQ(lat, clock.latitude);
  EXPECT_DOUBLE_EQ(lon, clock.longitude);
  EXPECT_DOUBLE_EQ(alt, clock.altitude);
  EXPECT_EQ(sats, clock.satellites);
  EXPECT_TRUE(flag);
  // What the adapter was told.
  const auto st = emu->state(7);
  EXPECT_FLOAT_EQ(st.set_point, -12.5f);
  EXPECT_EQ(st.read_mode, 3u);
  EXPECT_EQ(st.gain, 300u);
  EXPECT_EQ(st.fan, 1);
  EXPECT_EQ(st.heating, 42);
  EXPECT_EQ(st.guide_ra, -2);
  EXPECT_EQ(st.guide_dec, 300);
  EXPECT_EQ(st.preflash_clears, 3u);
}

// The exported operations run the connected guard and their common argument
// handling, then reach the adapter with the same frames.
TEST_F(EthTest, ExportedOperationsReachTheAdapter) {
  auto spec = zelsim::adapter_camera(3136, 3, 64, 48);  // class 10: 4 read modes
  spec.filter_count = 5;
  start({spec});
  handle_ptr h = open(3);
  ASSERT_TRUE(h);
  bool moving = true;
  int positions = -1, y, mo, d, hr, mi, sats;
  double sec, lat, lon, alt;
  bool fix = false;
  float value = 0.0f;
  emu->set_value(3, 20, 0.85f);
  const request_case cases[] = {
      {"zelcam_get_value", [&](camera_handle *c) { return zelcam_get_value(c, 20, &value); }, 10,
       bytes().u32(20).v},
      {"zelcam_set_temperature", [](camera_handle *c) { return zelcam_set_temperature(c, -20.0f); },
       6, bytes().f32(-20.0f).v},
      {"zelcam_set_temperature_ramp",
       [](camera_handle *c) { return zelcam_set_temperature_ramp(c, 1.5f); }, 7,
       bytes().f32(1.5f).v},
      {"zelcam_set_read_mode", [](camera_handle *c) { return zelcam_set_read_mode(c, 9); }, 5,
       bytes().u32(3).v},
      {"zelcam_set_gain", [](camera_handle *c) { return zelcam_set_gain(c, 4095); }, 22,
       bytes().u32(4095).v},
      {"zelcam_set_filter", [](camera_handle *c) { return zelcam_set_filter(c, 9); }, 4,
       bytes().u32(4).v},
      {"zelcam_reinit_filter_wheel",
       [&](camera_handle *c) { return zelcam_reinit_filter_wheel(c, &positions); },
       23,
       {}},
      {"zelcam_set_fan", [](camera_handle *c) { return zelcam_set_fan(c, 1); }, 17, {1}},
      {"zelcam_set_window_heating",
       [](camera_handle *c) { return zelcam_set_window_heating(c, 100); },
       8,
       {100}},
      {"zelcam_set_preflash", [](camera_handle *c) { return zelcam_set_preflash(c, 0.25, 2); }, 9,
       bytes().f64(0.25).u32(2).v},
      {"zelcam_move_telescope",
       [](camera_handle *c) { return zelcam_move_telescope(c, 150, -32768); }, 18,
       bytes().u32(150).u32(0xFFFF8000u).v},
      {"zelcam_move_in_progress",
       [&](camera_handle *c) { return zelcam_move_in_progress(c, &moving); },
       19,
       {}},
      {"zelcam_get_image_time_stamp",
       [&](camera_handle *c) {
         return zelcam_get_image_time_stamp(c, &y, &mo, &d, &hr, &mi, &sec);
       },
       27,
       {}},
      {"zelcam_get_gps_data",
       [&](camera_handle *c) {
         return zelcam_get_gps_data(c, &lat, &lon, &alt, &y, &mo, &d, &hr, &mi, &sec, &sats, &fix);
       },
       28,
       {}},
  };
  for (const request_case &c : cases) {
    SCOPED_TRACE(c.name);
    emu->clear_requests();
    ASSERT_EQ(c.call(h.get()), 0) << last_error(h.get());
    const auto log = emu->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].frame, request_frame(c.opcode, c.payload));
  }
  EXPECT_FLOAT_EQ(value, 0.85f);
  EXPECT_EQ(positions, 5);
  EXPECT_FALSE(moving);
  EXPECT_TRUE(fix);
  EXPECT_EQ(sats, zelsim::AdapterClock{}.satellites);
}

TEST_F(EthTest, ArgumentChecksFailBeforeSending) {
  auto spec = zelsim::adapter_camera(1026, 1);  // class 3: no filters configured
  start({spec});
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  emu->clear_requests();
  uint16_t px[16];
  int n = 0;
  double dd = 0;
  bool b = false;
  struct check {
    const char *name;
    std::function<int()> call;
    const char *text;
  };
  const check checks[] = {
      {"value null", [&] { return eth_get_value(h.get(), 0, nullptr); }, "Invalid parameter"},
      {"ready null", [&] { return eth_image_ready(h.get(), nullptr); }, "Invalid parameter"},
      {"moving null", [&] { return eth_move_in_progress(h.get(), nullptr); }, "Invalid parameter"},
      {"read null", [&] { return eth_read_image(h.get(), nullptr, 100, false); },
       "Invalid parameter"},
      {"read never started", [&] { return eth_read_image(h.get(), px, sizeof px, false); },
       "Invalid parameter"},
      {"read too short",
       [&] {
         h->frame_w = 4, h->frame_h = 3;
         return eth_read_image(h.get(), px, 23, false);
       },
       "Image buffer too short"},
      {"read negative window",
       [&] {
         h->frame_w = -4, h->frame_h = -2;
         return eth_read_image(h.get(), px, sizeof px, false);
       },
       "Invalid parameter"},
      {"filter without wheel", [&] { return zelcam_set_filter(h.get(), 1); },
       "Camera does not have filters"},
      {"time stamp null",
       [&] { return eth_get_image_time_stamp(h.get(), &n, &n, nullptr, &n, &n, &dd); },
       "Invalid parameter"},
      {"gps null",
       [&] {
         return eth_get_gps_data(h.get(), &dd, &dd, &dd, &n, &n, &n, &n, &n, &dd, &n, nullptr);
       },
       "Invalid parameter"},
  };
  for (const check &c : checks) {
    SCOPED_TRACE(c.name);
    clear_error(h.get());
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(last_error(h.get()), c.text);
  }
  EXPECT_TRUE(emu->requests().empty());
  (void)b;
}

// The measured values a cooled camera has (second sensor, cooler power)
// come from the adapter's regulation; the families without a cooler have
// neither, and their requests fail.
TEST_F(EthTest, CooledCamerasReportTheirSurroundingsAndCoolerPower) {
  AdapterCameraSpec cooled = zelsim::adapter_camera(3216, 1);
  cooled.ambient = 18.5;
  cooled.max_rate_per_minute = 10.0;
  // Full cooler power corresponds to 40 degrees below ambient, which is what the holding power
  // further down is measured against.
  cooled.max_delta = 40.0;
  start({cooled, zelsim::adapter_camera(3089, 2), zelsim::adapter_camera(1042, 3)});
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  auto value = [&](camera_handle *c, int index) {
    // An unlikely start value, returned if the request fails, so that the comparison at the caller
    // fails as well.
    float v = -999.0f;
    EXPECT_EQ(zelcam_get_value(c, index, &v), 0) << index << ": " << last_error(c);
    return v;
  };
  for (int index : {1, 2, 3}) EXPECT_FLOAT_EQ(value(h.get(), index), 18.5f);
  EXPECT_FLOAT_EQ(value(h.get(), 0), 18.5f) << "the chip starts at ambient";
  EXPECT_EQ(value(h.get(), 11), 0.0f) << "cooler off before a set-point";

  // The set-point lies 20 degrees below the ambient 18.5, further than one minute at 10 degrees
  // can reach, so the cooler has to run at full power.
  ASSERT_EQ(zelcam_set_temperature(h.get(), -1.5f), 0);
  EXPECT_GT(value(h.get(), 11), 0.99f) << "pulling 20 degrees down";
  // Moves the emulated time of camera 1 forward without waiting. One minute at the maximum rate
  // takes the chip from 18.5 to 8.5.
  emu->advance_thermal_clock(1, std::chrono::seconds(60));
  EXPECT_NEAR(value(h.get(), 0), 8.5f, 0.05f) << "at most 10 degrees a minute";
  EXPECT_GT(value(h.get(), 11), 0.99f);
  emu->advance_thermal_clock(1, std::chrono::minutes(10));
  // The remaining 10 degrees take one more minute, so ten minutes leave ample time to settle.
  EXPECT_NEAR(value(h.get(), 0), -1.5f, 0.01f);
  EXPECT_NEAR(value(h.get(), 11), 20.0f / 40.0f, 0.002f) << "holding 20 below ambient";

  // Above the surroundings (what regulation off asks for): no power, and the
  // chip comes back to ambient only.
  ASSERT_EQ(zelcam_set_temperature(h.get(), 23.5f), 0);
  // The set-point of 23.5 is 5 degrees above ambient. The cooler cannot heat, so the power must
  // drop to 0 and not turn negative.
  EXPECT_EQ(value(h.get(), 11), 0.0f);
  emu->advance_thermal_clock(1, std::chrono::minutes(10));
  EXPECT_NEAR(value(h.get(), 0), 18.5f, 0.01f);

  for (uint32_t id : {2u, 3u}) {
    handle_ptr u = open(id);
    ASSERT_TRUE(u);
    float v = 0.0f;
    for (int index : {3, 11}) {
      emu->clear_requests();
      EXPECT_EQ(zelcam_get_value(u.get(), index, &v), -1) << id << "/" << index;
      // One logged request shows that the refusal comes from the adapter's answer; the library
      // does not filter these indexes itself.
      EXPECT_EQ(emu->requests().size(), 1u);
    }
    EXPECT_EQ(zelcam_get_value(u.get(), 0, &v), 0) << "every camera reads its chip";
  }
}

TEST_F(EthTest, ReadModeRefusedWithoutModes) {
  start({zelsim::adapter_camera(3113, 1)});  // type 20: no read modes
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  emu->clear_requests();
  EXPECT_EQ(zelcam_set_read_mode(h.get(), 0), -1);
  EXPECT_EQ(last_error(h.get()), "Not implemented for this camera");
  EXPECT_TRUE(emu->requests().empty());
}

TEST_F(EthTest, StrayBytesAfterAReplyAreNeverTakenForTheNextReply) {
  // The reply length is fixed by the opcode: bytes the adapter adds are not
  // swallowed; they put the stream out of step, so the next request goes out
  // on a new connection and gets its own reply.
  start({zelsim::adapter_camera(3216, 1)});
  handle_ptr h = open(1);
  ASSERT_TRUE(h);
  emu->add_fault({AdapterFault::ExtraBytes, 32, 24});
  EXPECT_EQ(eth_open_shutter(h.get()), 0);
  // The emulator writes the stray bytes after the reply: let them arrive
  // (bytes still on their way when the next request goes out cost that
  // request, as a bad reply, never its data).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int before = emu->connections_accepted();
  EXPECT_EQ(eth_close_shutter(h.get()), 0) << last_error(h.get());
  EXPECT_EQ(emu->connections_accepted(), before + 1);
  EXPECT_EQ(sent().back().first, 33u);
}

}  // namespace
}  // namespace eth_test
