// Measured values of USB cameras through the emulated camera and the real
// libusb: the commands sent, every conversion, the cache slots, the
// chip-temperature hold, the answers during a frame transfer, command
// failures, and the version data read at initialization.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "core/core.h"
#include "eth/eth.h"
#include "library_helpers.h"
#include "usb/usb.h"
#include "usb_rig.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct handle_deleter {
  void operator()(camera_handle *h) const { zelcam_release(h); }
};
using handle_ptr = std::unique_ptr<camera_handle, handle_deleter>;

using zeltest::last_error;

// Each test names its own configuration file: no periodic clearing (its
// commands would mix with the ones under test) plus the test's lines.
class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(""); }
  void TearDown() override {
    handles_.clear();
    zelcam_configure(nullptr);
    unlink(config_path_.c_str());
    rig_.teardown();
  }

  void configure(const std::string &driver_lines) {
    if (config_path_.empty()) {
      char name[] = "/tmp/zelcam-values-XXXXXX";
      int fd = mkstemp(name);
      ASSERT_GE(fd, 0);
      close(fd);
      config_path_ = name;
    }
    std::ofstream(config_path_) << "[driver]\nClearTime=0\n" << driver_lines;
    zelcam_configure(config_path_.c_str());
  }

  // Puts a camera on the bus (before the first library call of the test).
  std::shared_ptr<zelsim::SimCamera> add(zelsim::ModelSpec spec, uint32_t camera_id) {
    spec.camera_id = camera_id;
    auto cam = std::make_shared<zelsim::SimCamera>(spec);
    rig_.add(cam);
    return cam;
  }

  camera_handle *open(uint32_t camera_id) {
    camera_handle *h = zelcam_initialize_usb(static_cast<int>(camera_id));
    EXPECT_NE(h, nullptr) << "camera " << camera_id;
    if (h != nullptr) handles_.emplace_back(h);
    return h;
  }

  std::string config_path_;
  std::vector<handle_ptr> handles_;
  zeltest::UsbRig rig_;
};

// Reads index once, as a fresh chip-temperature request when index is 0.
float read(camera_handle *h, int index) {
  if (index == 0) h->chip_temperature_time = 0;
  float v = -999.0f;
  EXPECT_EQ(zelcam_get_value(h, index, &v), 0) << "index " << index << ": " << last_error(h);
  return v;
}

Bytes last_request(const zelsim::SimCamera &cam) {
  auto log = cam.requests();
  return log.empty() ? Bytes{} : log.back().bytes;
}

// Every conversion, with the request it takes and the cache slot it fills:
// known raw words and the readings (degrees C, volts, e-/ADU) they stand
// for.
TEST_F(ValuesTest, ConversionsOfEveryFamily) {
  auto c2 = add(zelsim::models::class2(), 11);
  auto c2s = add(zelsim::models::class2_signed(), 12);
  auto t1 = add(zelsim::models::class3_1026(), 13);
  auto t3 = add(zelsim::models::class3_1027(), 14);
  auto t5 = add(zelsim::models::class3_1029(), 15);
  auto c4 = add(zelsim::models::class4(), 16);
  auto c6 = add(zelsim::models::class6(), 17);

  struct conversion {
    std::shared_ptr<zelsim::SimCamera> cam;
    uint32_t id;
    int index;
    uint8_t sub;  // value sub-index the word is set for
    uint16_t word;
    Bytes request;
    double expected;
    int slot;  // -1: not cached
  };
  const std::vector<conversion> cases = {
      {c2, 11, 0, 0, 1000, {0x0E, 0}, -15.4840, 0},
      {c2, 11, 10, 2, 1372, {0x0E, 2}, 11.9966, 2},
      {c2s, 12, 0, 0, 0xFF60, {0x0E, 0}, -10.0, 0},
      {c2s, 12, 0, 0, 0x0190, {0x0E, 0}, 25.0, 0},
      {t1, 13, 0, 0, 900, {0x0F, 0}, -14.6499, 0},
      {t1, 13, 3, 1, 1200, {0x0F, 1}, 10.1457, 1},
      {t1, 13, 10, 2, 1500, {0x0F, 2}, 11.9851, 2},
      {t3, 14, 0, 0, 8000, {0x0F, 0}, -15.4840, 0},
      {t3, 14, 10, 2, 10850, {0x0F, 2}, 12.0029, 2},
      {t5, 15, 0, 0, 34500, {0x0F, 0}, -9.9907, 0},
      {t5, 15, 1, 1, 48000, {0x0F, 1}, 19.6728, 1},
      {t5, 15, 2, 1, 48001, {0x0F, 1}, 19.6750, 1},
      {t5, 15, 10, 2, 43400, {0x0F, 2}, 12.0029, 2},
      {t5, 15, 20, 3, 1500, {0x0F, 3}, 1.5, 4},
      {t5, 15, 128, 128, 0x0302, {0x0F, 128}, 0x0302, -1},
      {t5, 15, 131, 131, 65535, {0x0F, 131}, 65535, -1},
      {c4, 16, 0, 0, 0x0A80, {0x0F, 0}, 10.5, 0},
      {c4, 16, 20, 3, 2250, {0x0F, 3}, 2.25, 4},
      {c6, 17, 3, 1, 48500, {0x0F, 1}, 20.7714, 1},
      {c6, 17, 10, 2, 44000, {0x0F, 2}, 12.1689, 2},
      {c6, 17, 20, 3, 800, {0x0F, 3}, 0.8, 4},
  };
  std::vector<camera_handle *> handles;
  for (uint32_t id = 11; id <= 17; ++id) handles.push_back(open(id));
  for (camera_handle *h : handles) ASSERT_NE(h, nullptr);

  for (const conversion &c : cases) {
    SCOPED_TRACE("camera " + std::to_string(c.id) + " index " + std::to_string(c.index));
    camera_handle *h = handles[c.id - 11];
    c.cam->set_value_word(c.sub, c.word);
    c.cam->clear_log();
    const float v = read(h, c.index);
    EXPECT_NEAR(v, c.expected, 1e-4 * std::max(1.0, std::fabs(c.expected)));
    EXPECT_EQ(c.cam->requests().size(), 1u);
    EXPECT_EQ(last_request(*c.cam), c.request);
    if (c.slot >= 0) {
      EXPECT_EQ(h->value_cache[c.slot], v);
    } else {
      for (int slot = 5; slot < 9; ++slot) EXPECT_EQ(h->value_cache[slot], 0.0f);
    }
  }
}

TEST_F(ValuesTest, CoolerPowerAndSubframeProbe) {
  auto c6 = add(zelsim::models::class6(), 21);
  auto t1 = add(zelsim::models::class3_1026(), 22);
  auto c2 = add(zelsim::models::class2(), 23);
  auto c2n = add(zelsim::models::class2_no_subframe(), 24);
  camera_handle *h6 = open(21), *h1 = open(22), *h2 = open(23), *h2n = open(24);
  ASSERT_TRUE(h6 && h1 && h2 && h2n);

  // Power is counter 1 / counter 2 from command 0x11 alone; -1 without a total.
  struct {
    uint16_t on, total;
    float expected;
  } power[] = {{300, 1000, 0.3f}, {1000, 1000, 1.0f}, {0, 500, 0.0f}, {5, 0, -1.0f}};
  for (const auto &p : power) {
    {
      auto lock = c6->lock();
      c6->mutable_spec().power_count_on = p.on;
      c6->mutable_spec().power_count_total = p.total;
    }
    c6->clear_log();
    EXPECT_FLOAT_EQ(read(h6, 11), p.expected);
    EXPECT_EQ(last_request(*c6), Bytes{0x11});
    EXPECT_EQ(h6->value_cache[3], p.expected);
  }

  // Product id 1026: the ratio the power timer keeps, without a command.
  t1->clear_log();
  h1->power_ratio = 0.42f;
  EXPECT_FLOAT_EQ(read(h1, 11), 0.42f);
  EXPECT_EQ(t1->count_with_code(0x11), 0u);

  // Class 2 sub-frame probe, not cached.
  EXPECT_TRUE(h2->subframe_capable);
  EXPECT_FALSE(h2n->subframe_capable);
  c2->clear_log();
  EXPECT_EQ(read(h2, 255), 1.0f);
  EXPECT_EQ(last_request(*c2), (Bytes{0x0E, 255}));
  EXPECT_EQ(read(h2n, 255), 0.0f);
  for (float slot : h2->value_cache) EXPECT_EQ(slot, 0.0f);
}

// Computed gains send nothing.
TEST_F(ValuesTest, CameraTimedGainSendsNoCommand) {
  auto t21 = add(zelsim::models::type21(), 31);
  auto t22 = add(zelsim::models::type22(), 32);
  camera_handle *h21 = open(31), *h22 = open(32);
  ASSERT_TRUE(h21 && h22);
  t21->clear_log();
  t22->clear_log();
  h21->gain_setting = 1024;
  h21->config.binning_sum = false;
  EXPECT_NEAR(read(h21, 20), 4.53 / 2, 1e-5);
  h22->current_read_mode = 2;
  EXPECT_FLOAT_EQ(read(h22, 20), 19.5f);
  EXPECT_TRUE(t21->requests().empty());
  EXPECT_TRUE(t22->requests().empty());
}

// A type 21 camera sums binned pixels unless its file says otherwise.
TEST_F(ValuesTest, BinningSumDefaultOfType21) {
  auto cam = add(zelsim::models::type21(), 41);
  camera_handle *h = open(41);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->config.binning_sum);
  h->gain_setting = 0;
  h->bin_x = h->bin_y = 2;
  EXPECT_NEAR(read(h, 20), 18.12, 1e-4);
  handles_.clear();

  configure("BinningSum=false\n");
  h = open(41);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->config.binning_sum);
  h->bin_x = h->bin_y = 2;
  EXPECT_NEAR(read(h, 20), 4.53, 1e-5);
}

TEST_F(ValuesTest, ChipTemperatureAtMostOncePerTenSeconds) {
  auto cam = add(zelsim::models::class6(), 51);
  camera_handle *h = open(51);
  ASSERT_NE(h, nullptr);
  cam->set_value_word(0, 30000);
  const float first = read(h, 0);
  const time_t stamp = h->chip_temperature_time;
  EXPECT_GE(stamp, time(nullptr) - 1);
  cam->clear_log();

  // Five seconds later: the cached reading, no command.
  cam->set_value_word(0, 31000);
  h->chip_temperature_time = stamp - 5;
  float v = 0;
  ASSERT_EQ(zelcam_get_value(h, 0, &v), 0);
  EXPECT_EQ(v, first);
  EXPECT_EQ(cam->count_with_code(0x0F), 0u);
  // Other indices are not held.
  cam->set_value_word(2, 44000);
  read(h, 10);
  EXPECT_EQ(cam->count_with_code(0x0F), 1u);

  // Ten seconds after the last request: a new one.
  h->chip_temperature_time = time(nullptr) - 10;
  ASSERT_EQ(zelcam_get_value(h, 0, &v), 0);
  EXPECT_NEAR(v, -17.6813, 1e-3);
  EXPECT_EQ(cam->count_with_code(0x0F), 2u);

  // A clock set back ends the hold instead of freezing the reading.
  cam->set_value_word(0, 32000);
  h->chip_temperature_time = time(nullptr) + 3600;
  ASSERT_EQ(zelcam_get_value(h, 0, &v), 0);
  EXPECT_NEAR(v, -15.4840, 1e-3);
  EXPECT_LE(h->chip_temperature_time, time(nullptr));
}

// The stamp moves even when the request fails, so a failing camera is asked
// at most once per 10 s as well.
TEST_F(ValuesTest, FailedChipTemperatureStillStartsTheHold) {
  auto cam = add(zelsim::models::class6(), 52);
  camera_handle *h = open(52);
  ASSERT_NE(h, nullptr);
  h->value_cache[0] = -7.0f;
  cam->answer_status(0x84, 0x0F);
  float v = 1;
  EXPECT_EQ(zelcam_get_value(h, 0, &v), -1);
  EXPECT_EQ(last_error(h), "Command failed");
  EXPECT_GE(h->chip_temperature_time, time(nullptr) - 1);
  cam->clear_log();
  ASSERT_EQ(zelcam_get_value(h, 0, &v), 0);
  EXPECT_EQ(v, -7.0f);
  EXPECT_TRUE(cam->requests().empty());
}

// During a frame transfer: answers from the cache, nothing sent, whether the
// flag says so or only the transfer lock is held.
TEST_F(ValuesTest, CacheAnswersDuringFrameTransfer) {
  auto cam = add(zelsim::models::class6(), 61);
  camera_handle *h = open(61);
  ASSERT_NE(h, nullptr);
  cam->set_value_word(0, 30000);
  cam->set_value_word(1, 40000);
  cam->set_value_word(2, 44000);
  const float chip = read(h, 0), second = read(h, 3), volts = read(h, 10);
  cam->clear_log();

  {
    std::lock_guard<spin_lock> transfer(h->transfer_lock);
    struct {
      int index;
      float expected;
    } cases[] = {{1, second}, {2, second}, {3, second}, {10, volts},
                 {11, 0.0f},  {20, 0.0f},  {128, 0.0f}, {131, 0.0f}};
    for (const auto &c : cases) {
      float v = -1;
      EXPECT_EQ(zelcam_get_value(h, c.index, &v), 0) << c.index;
      EXPECT_EQ(v, c.expected) << c.index;
    }
    // Lock held, flag not set: the command layer turns the request away.
    h->chip_temperature_time = 0;
    float v = -1;
    EXPECT_EQ(zelcam_get_value(h, 0, &v), 0);
    EXPECT_EQ(v, chip);
    EXPECT_GT(h->chip_temperature_time, 0) << "the stamp moves before the command";

    // Flag set: no request at all, for any index, even unsupported ones.
    h->frame_read_running = true;
    h->chip_temperature_time = 0;
    for (int index : {0, 3, 10, 255, 77}) {
      EXPECT_EQ(zelcam_get_value(h, index, &v), 0) << index;
      EXPECT_EQ(v, index == 3 ? second : index == 10 ? volts : chip) << index;
    }
    EXPECT_EQ(h->chip_temperature_time, 0);
    h->frame_read_running = false;
  }
  EXPECT_TRUE(cam->requests().empty());
  EXPECT_TRUE(h->connected);
}

TEST_F(ValuesTest, CommandFailures) {
  auto cam = add(zelsim::models::class6(), 71);
  camera_handle *h = open(71);
  ASSERT_NE(h, nullptr);
  float v = 5;

  // A sub-index the camera does not have: its status text.
  {
    auto lock = cam->lock();
    cam->mutable_spec().value_words.erase(1);
  }
  EXPECT_EQ(zelcam_get_value(h, 3, &v), -1);
  EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(last_error(h), "Invalid index");

  cam->answer_status(0x83, 0x0F);
  EXPECT_EQ(zelcam_get_value(h, 10, &v), -1);
  EXPECT_EQ(last_error(h), "Unknown instruction");

  // A short reply fails without a text (the guard emptied it).
  cam->answer_short(2, 0x0F);
  EXPECT_EQ(zelcam_get_value(h, 10, &v), -1);
  EXPECT_EQ(last_error(h), "");
  EXPECT_EQ(h->value_cache[2], 0.0f) << "a failed read leaves the cache";
  cam->answer_short(3, 0x11);
  EXPECT_EQ(zelcam_get_value(h, 11, &v), -1);
  EXPECT_EQ(last_error(h), "");
  EXPECT_TRUE(h->connected);

  // A transfer failure disconnects the camera for good.
  cam->fail_next(0x81, zelsim::UrbOutcome::kStall);
  EXPECT_EQ(zelcam_get_value(h, 10, &v), -1);
  EXPECT_EQ(last_error(h), "Camera is not connected");
  EXPECT_FALSE(h->connected);
  cam->clear_log();
  EXPECT_EQ(zelcam_get_value(h, 10, &v), -1);
  EXPECT_EQ(last_error(h), "Camera is not connected");
  EXPECT_TRUE(cam->requests().empty());
}

// Version words read at initialization, split into the version fields.
TEST_F(ValuesTest, ModelDataAtInitialization) {
  zelsim::ModelSpec newer = zelsim::models::class6();
  newer.version_words = {0x0107, 0x0203, 0x1234, 0x0009};
  zelsim::ModelSpec old = zelsim::models::class2();
  old.version_words = {0x0305, 0x0A0B, 0x7777, 0x8888};
  zelsim::ModelSpec failing = zelsim::models::class4();
  failing.version_words = {0x0102, 0x0304, 0x0506, 0x0708};
  auto c6 = add(newer, 81);
  auto c2 = add(old, 82);
  auto c4 = add(failing, 83);
  c4->answer_status(0x84, 0x0F, 1);  // the second version read (129) fails

  camera_handle *h6 = open(81), *h2 = open(82), *h4 = open(83);
  ASSERT_TRUE(h6 && h2 && h4);
  EXPECT_EQ(h6->firmware_major, 1);
  EXPECT_EQ(h6->firmware_minor, 7);
  EXPECT_EQ(h6->version2_high, 2);
  EXPECT_EQ(h6->version2_low, 3);
  EXPECT_EQ(h6->version3, 0x1234);
  EXPECT_EQ(h6->firmware_build, 9);
  int v = 0;
  ASSERT_EQ(zelcam_get_integer_parameter(h6, 135, &v), 0);
  EXPECT_EQ(v, 9);

  EXPECT_EQ(h2->firmware_major, 3);
  EXPECT_EQ(h2->firmware_minor, 5);
  EXPECT_EQ(h2->version2_high, 0x0A);
  EXPECT_EQ(h2->version2_low, 0x0B);
  EXPECT_EQ(h2->version3, 0) << "class 2 has no third word";
  EXPECT_EQ(h2->firmware_build, 0);
  for (const auto &r : c2->requests_with_code(0x0E)) {
    ASSERT_EQ(r.bytes.size(), 2u);
    EXPECT_TRUE(r.bytes[1] != 130 && r.bytes[1] != 131);
  }

  EXPECT_EQ(h4->firmware_major, 1);
  EXPECT_EQ(h4->firmware_minor, 2);
  EXPECT_EQ(h4->version2_high, 0) << "a failed read leaves zeros";
  EXPECT_EQ(h4->version2_low, 0);
  EXPECT_EQ(h4->version3, 0x0506);
  EXPECT_EQ(h4->firmware_build, 0x0708);
}

}  // namespace
