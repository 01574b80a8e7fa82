// zelcam_initialize_usb against emulated cameras of every class: the
// commands it sends and their order, the fields it sets, the timers it arms.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "library_helpers.h"
#include "transport_fixture.h"
#include "usb/timers.h"

using namespace usbtest;
using Bytes = std::vector<uint8_t>;

namespace {

// A configuration file of its own for each test, of one [driver] section.
struct ConfigFile : zeltest::config_file {
  // The file has to exist before zelcam_initialize_usb is called, so each test creates it first
  // and keeps it in scope for the call.
  explicit ConfigFile(const std::string &driver_lines)
      : zeltest::config_file(driver(driver_lines)) {}
};

// timer_gettime gives the time left until the next expiry in it_value and the period in
// it_interval. Both are zero for a timer that is not armed.
itimerspec timer_value(timer_t t) {
  itimerspec v{};
  timer_gettime(t, &v);
  return v;
}

const Bytes kIdentify{0x00};
// The code depends on the class: 0x0E for class 2 and 0x0F for the others.
Bytes value_read(uint8_t code, uint8_t index) {
  return {code, index};
}
// The open and close pair runs twice because the shutter times are averaged over two measurements.
const Bytes kShutterNew[] = {{0x05}, {0x06}, {0x05}, {0x06}};
const Bytes kShutterOld[] = {{0x0C}, {0x0D}, {0x0C}, {0x0D}};

std::vector<Bytes> sent(const zelsim::SimCamera &cam) {
  std::vector<Bytes> out;
  for (const auto &r : cam.requests()) out.push_back(r.bytes);
  return out;
}

}  // namespace

// One model of every class; the start-up commands of each, in order.
TEST_F(UsbTransportTest, InitializationSendsTheStartupCommandsOfEveryClassInOrder) {
  struct Case {
    uint16_t pid;
    int klass;
    std::vector<Bytes> expected;
    double tick_period;  // 0: not a type 20 to 22 camera
  };
  // Builds the list for classes 4 and up, which share the identification, four value reads, the
  // shutter runs and the final clear. They differ only in what comes between the reads and the
  // shutter.
  auto newer = [](std::vector<Bytes> middle) {
    std::vector<Bytes> v{kIdentify, value_read(0x0F, 128), value_read(0x0F, 129),
                         value_read(0x0F, 130), value_read(0x0F, 131)};
    v.insert(v.end(), middle.begin(), middle.end());
    v.insert(v.end(), std::begin(kShutterNew), std::end(kShutterNew));
    v.push_back({0x04});
    return v;
  };
  const Bytes binning{0x01, 1, 1, 0};
  // The four bytes after the code are a little-endian address, 0x0003FF60, and the last is the
  // length of 8. This is where the class 10 coefficients lie.
  const Bytes coefficients{0x12, 0x60, 0xFF, 0x03, 0x00, 0x08};
  const double other_clock = 1.0 / 72040000.0;
  std::vector<Case> cases = {
      {1043,
       2,
       {kIdentify, value_read(0x0E, 128), value_read(0x0E, 129), value_read(0x0E, 255), {0x03}},
       0},
      {1200,
       3,
       {kIdentify,
        value_read(0x0F, 128),
        value_read(0x0F, 129),
        value_read(0x0F, 130),
        value_read(0x0F, 131),
        {0x19, 0, 3},
        kShutterOld[0],
        kShutterOld[1],
        kShutterOld[2],
        kShutterOld[3],
        {0x04}},
       0},
      {1026,
       3,
       {kIdentify,
        value_read(0x0F, 128),
        value_read(0x0F, 129),
        value_read(0x0F, 130),
        value_read(0x0F, 131),
        kShutterOld[0],
        kShutterOld[1],
        kShutterOld[2],
        kShutterOld[3],
        {0x04}},
       0},
      {3075, 4, newer({}), 0},
      {3092, 5, newer({}), 0},
      {3225, 6, newer({binning}), other_clock},
      {3117, 7, newer({binning}), 1.0 / 72000000.0},
      {3232, 8, newer({binning}), other_clock},
      {3120, 9, newer({binning}), other_clock},
      {3136, 10, newer({coefficients, binning}), 4e-8},
      {3152, 11, newer({binning}), other_clock},
      {3153, 12, newer({binning}), other_clock},
  };
  std::vector<zelsim::SimCamera *> cams;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The ids run from 100 in the order of the table, so the id asked for also tells how many
    // cameras come before it on the bus.
    zelsim::ModelSpec s = spec_for(cases[i].pid, static_cast<uint32_t>(100 + i));
    if (cases[i].klass == 2) {
      s.value_words[255] = 0x8080;  // reads sub-windows
      s.info_flags = 0x0002;        // signed temperature words
    }
    cams.push_back(&add_camera(s));
  }
  // The clock delays are set for all cameras, yet only the list for 1200 contains the resulting
  // 0x19 command. For the others the setting must have no effect.
  ConfigFile cfg("ClearTime = 7\nClockOverlapDelay = 0\nClockDelay = 3\n");

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(testing::Message() << "product id " << c.pid);
    // All logs are emptied, not just the one under test, because the search for an id also sends
    // the identification to the cameras ahead of it.
    for (auto *cam : cams) cam->clear_log();
    camera_handle *h = zelcam_initialize_usb(static_cast<int>(100 + i));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sent(*cams[i]), c.expected);
    // The cameras before it in the list were identified and closed again;
    // those after it were not touched.
    for (size_t k = 0; k < cams.size(); ++k) {
      if (k == i) continue;
      // The search stops at the match. For the third camera, the first two have seen one
      // identification each and the rest nothing.
      EXPECT_EQ(sent(*cams[k]), k < i ? std::vector<Bytes>{kIdentify} : std::vector<Bytes>{})
          << "camera " << k;
    }
    EXPECT_TRUE(h->connected);
    EXPECT_EQ(h->camera_class, c.klass);
    EXPECT_EQ(h->camera_info.camera_id, 100 + i);
    EXPECT_EQ(h->camera_info.product_id, c.pid);
    EXPECT_EQ(h->firmware_major, 1);
    EXPECT_EQ(h->firmware_minor, 7);
    if (c.tick_period != 0) {
      EXPECT_DOUBLE_EQ(h->tick_period, c.tick_period);
    }
    EXPECT_EQ(h->subframe_capable, c.klass == 2);
    EXPECT_EQ(h->signed_temperature, c.klass == 2);

    const itimerspec clear = timer_value(h->clear_timer);
    EXPECT_EQ(clear.it_interval.tv_sec, 7);
    // The remaining time shrinks from the moment the timer is armed, so the bound leaves two
    // seconds for the rest of the start-up. The period does not change and is compared exactly.
    EXPECT_GE(clear.it_value.tv_sec, 5);
    if (c.pid == 1026) {
      const itimerspec power = timer_value(h->power_timer);
      EXPECT_EQ(power.it_interval.tv_sec, 10);
      EXPECT_GE(power.it_value.tv_sec, 8);
    }
    // Each handle is released before the next search, which has to open this camera again to read
    // its id.
    zelcam_release(h);
  }
}

// Bytes 2 and 3 hold the offset and bytes 6 and 7 the gain, both signed and little-endian: 0x64,
// 0x00 is 100 and 0x20, 0x4E is 0x4E20 = 20000, while 0x9C, 0xFF is -100. If either word is 0 or
// -1 in these rows, both are replaced by the defaults of the product id. The fifth row thus loses
// its valid gain of 10000 as well.
TEST_F(UsbTransportTest, Class10CoefficientsComeFromMemoryUnlessErasedOrZero) {
  struct Case {
    uint16_t pid;
    std::vector<uint8_t> memory;  // the 8 bytes at 0x3FF60; empty: erased
    int32_t gain, offset;
  };
  const Case cases[] = {
      {3136, {0, 0, 0x64, 0x00, 0, 0, 0x20, 0x4E}, 20000, 100},
      {3138, {0, 0, 0x9C, 0xFF, 0, 0, 0x10, 0x27}, 10000, -100},
      {3138, {}, 24925, -3654},  // erased: 0xFFFF
      {3136, {}, 21703, -1899},
      {3137, {0, 0, 0x00, 0x00, 0, 0, 0x10, 0x27}, 21703, -1899},  // a = 0
      {3138, {0, 0, 0x10, 0x00, 0, 0, 0xFF, 0xFF}, 24925, -3654},  // b = -1
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    zelsim::ModelSpec s = spec_for(cases[i].pid, static_cast<uint32_t>(i + 1));
    // Rows without bytes leave the memory alone, so it reads as erased and both words come out as
    // 0xFFFF, or -1.
    if (!cases[i].memory.empty()) s.memory[0x3FF60] = cases[i].memory;
    add_camera(s);
  }
  ConfigFile cfg("ClearTime = 0\n");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    camera_handle *h = zelcam_initialize_usb(static_cast<int>(i + 1));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->hdr_gain, cases[i].gain);
    EXPECT_EQ(h->hdr_offset, cases[i].offset);
    zelcam_release(h);
  }
}

// The rows mark the edges of the accepted ranges: 0 to 255 for the overlap and 3 to 255 for the
// delay. Each value travels as a single byte, so 256 could not be sent at all. A refused pair
// sends nothing, and the start-up still yields a handle.
TEST_F(UsbTransportTest, Type6ClockTimingIsSentOnlyForValidDelays) {
  struct Case {
    const char *config;
    std::vector<Bytes> expected;  // 0x19 requests
  };
  const Case cases[] = {
      {"ClockOverlapDelay = 0\nClockDelay = 2\n", {}},
      {"ClockOverlapDelay = 0\nClockDelay = 3\n", {{0x19, 0, 3}}},
      {"ClockOverlapDelay = 255\nClockDelay = 255\n", {{0x19, 255, 255}}},
      {"ClockOverlapDelay = 256\nClockDelay = 10\n", {}},
      {"ClockOverlapDelay = 5\nClockDelay = 256\n", {}},
      {"ClockDelay = 10\n", {}},  // overlap not set (-1)
  };
  auto &cam = add_camera(spec_for(1201, 1));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.config);
    // Each round writes its own file and initializes anew, because the delays take effect during
    // the start-up.
    ConfigFile cfg(std::string("ClearTime = 0\n") + c.config);
    cam.clear_log();
    camera_handle *h = zelcam_initialize_usb(1);
    ASSERT_NE(h, nullptr);
    std::vector<Bytes> timing;
    for (const auto &r : cam.requests_with_code(0x19)) timing.push_back(r.bytes);
    EXPECT_EQ(timing, c.expected);
    zelcam_release(h);
  }
}

// Delays that would be valid for a type 6 camera are configured, so only the camera type can be
// the reason that nothing is sent.
TEST_F(UsbTransportTest, ClockTimingOnlyForType6) {
  add_camera(spec_for(3092, 1));
  ConfigFile cfg("ClearTime = 0\nClockOverlapDelay = 1\nClockDelay = 9\n");
  camera_handle *h = zelcam_initialize_usb(1);
  ASSERT_NE(h, nullptr);
  auto &cam = dynamic_cast<zelsim::SimCamera &>(device(0).model());
  EXPECT_EQ(cam.count_with_code(0x19), 0u);
  // Calling the function directly shows that it checks the type itself and does not depend on the
  // start-up to leave it out. The refusal sets a text but must not send the command.
  EXPECT_EQ(usb_sensor_clock_timing(h), -1);  // not a type 6 camera: refused without a command
  EXPECT_EQ(cam.count_with_code(0x19), 0u);
  char text[64];
  zelcam_get_last_error(h, text, sizeof text);
  EXPECT_STREQ(text, "Not implemented for this camera");
  zelcam_release(h);
}

TEST_F(UsbTransportTest, ClearTimeZeroArmsNoClearTimer) {
  add_camera(spec_for(3092, 1));
  ConfigFile cfg("ClearTime = 0\n");
  camera_handle *h = zelcam_initialize_usb(1);
  ASSERT_NE(h, nullptr);
  const itimerspec v = timer_value(h->clear_timer);
  // The sum is 0 only if no expiry is pending, not even one less than a second away, and no
  // whole-second period is set.
  EXPECT_EQ(v.it_value.tv_sec + v.it_value.tv_nsec + v.it_interval.tv_sec, 0);
  zelcam_release(h);
}

// An id of -1 accepts the first camera in list order, so the search ends before the second is
// opened.
TEST_F(UsbTransportTest, FirstCameraIsTakenForMinusOneAndTheSecondIsNotOpened) {
  add_camera(spec_for(3092, 21));
  add_camera(spec_for(3225, 22));
  ConfigFile cfg("ClearTime = 0\n");
  camera_handle *h = zelcam_initialize_usb(-1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->camera_info.camera_id, 21u);
  EXPECT_FALSE(device(1).was_opened());
  zelcam_release(h);
  EXPECT_FALSE(zelsim::UsbBus::instance().interface_claimed(device(0).id()));
}

// Every camera has to be opened to learn its id, so each shows one claim. After the search none
// may stay claimed and no timer may be left in the registry, as the caller gets no handle to
// release. An unknown id is not logged as an error.
TEST_F(UsbTransportTest, UnknownIdGivesNullAfterClosingEveryCamera) {
  add_camera(spec_for(3092, 21));
  add_camera(spec_for(1200, 22));
  ConfigFile cfg("ClearTime = 0\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(zelcam_initialize_usb(23), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(device(i).counters().claims, 1) << i;
    EXPECT_FALSE(zelsim::UsbBus::instance().interface_claimed(device(i).id())) << i;
  }
  EXPECT_EQ(timer_registry_size(), 0u);
}

TEST_F(UsbTransportTest, NoCameraAtAllGivesNull) {
  ConfigFile cfg("ClearTime = 0\n");
  EXPECT_EQ(zelcam_initialize_usb(-1), nullptr);
}

// A failure after the camera was found does not turn the result into null. The caller gets a
// handle with connected cleared, so it has to check the connection as well as the pointer, and
// still has to release it.
TEST_F(UsbTransportTest, TransferFailureDuringStartupLeavesADisconnectedHandle) {
  auto &cam = add_camera(spec_for(3092, 1));
  zelsim::CommandFault stall;
  stall.kind = zelsim::FaultKind::kTransfer;
  stall.opcode = 0x04;  // the sensor clear near the end
  // Failing the reply endpoint means that the clear request itself was sent, which is why the
  // expected line says write_res: false.
  stall.endpoint = 0x81;
  cam.inject(stall);
  ConfigFile cfg("ClearTime = 5\n");
  testing::internal::CaptureStderr();
  camera_handle *h = zelcam_initialize_usb(1);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(err.find("libusb_bulk_transfer failed(): cmd: 0x04, write_res: false"),
            std::string::npos)
      << err;
  EXPECT_FALSE(h->connected);
  EXPECT_EQ(check_connected(h), -1);
  zelcam_release(h);
}

TEST_F(UsbTransportTest, ShutterTimesAreTheMeanOfTwoMeasurements) {
  auto &slow = add_camera(spec_for(3092, 1));
  add_camera(spec_for(1043, 2));
  // Code 0x05 opens the shutter and 0x06 closes it. Each reply is held back twice, once for each
  // measurement, so both halves of the mean are delayed: (60 + 60) / 2 = 60 and (30 + 30) / 2 =
  // 30.
  for (auto [code, ms] : {std::pair<uint8_t, int>{0x05, 60}, {0x06, 30}}) {
    zelsim::CommandFault late;
    late.kind = zelsim::FaultKind::kLate;
    late.opcode = code;
    late.times = 2;
    late.delay = std::chrono::milliseconds(ms);
    slow.inject(late);
  }
  ConfigFile cfg("ClearTime = 0\n");
  const auto start = std::chrono::steady_clock::now();
  camera_handle *h = zelcam_initialize_usb(1);
  ASSERT_NE(h, nullptr);
  // The delayed replies add up to 2 * (60 + 30) = 180 ms. The other 200 ms are time the start-up
  // spends regardless of these delays.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200 + 180));
  // The measured times include the exchange itself, so they can only be bounded from below.
  // Comparing the two with each other catches swapped fields.
  EXPECT_GE(h->shutter_open_ms, 60u);
  EXPECT_GE(h->shutter_close_ms, 30u);
  EXPECT_LT(h->shutter_close_ms, h->shutter_open_ms);
  zelcam_release(h);

  camera_handle *c2 = zelcam_initialize_usb(2);  // class 2: nothing to time
  ASSERT_NE(c2, nullptr);
  // No shutter commands are sent for class 2, so neither delay can show up and the sum has to stay
  // small.
  EXPECT_LT(c2->shutter_open_ms + c2->shutter_close_ms, 50u);
  zelcam_release(c2);
}
