// Read-mode names, selection and command; gain set, clamp and conversion.
#include <cmath>

#include "exposure_fixture.h"

using namespace exptest;
using bytes = std::vector<uint8_t>;

namespace {

// Asks for index 0, 1, 2 and so on until the call returns non-zero, so the length of the result is
// the number of modes. The cap of 8 stops the loop if a call never refuses an index; the longest
// list expected below has 4 names.
std::vector<std::string> names(camera_handle *h) {
  std::vector<std::string> out;
  char buf[64];
  for (int i = 0; i < 8 && zelcam_enumerate_read_modes(h, i, buf, sizeof buf) == 0; ++i)
    out.push_back(buf);
  return out;
}

}  // namespace

TEST_F(ExposureTest, ReadModeNamesPerFamily) {
  struct Case {
    zelsim::ModelSpec spec;
    std::string driver;
    std::vector<std::string> names;
  };
  // Product 3075 appears twice because its names depend on the firmware minor: four with minor 7,
  // two with minor 1. Product 3137 also appears twice, since TarnBothGains=1 reduces its four
  // modes to one.
  const Case cases[] = {
      {model(1042, 40, 30), "", {"Fast Read", "Slow Read"}},
      {model(1200, 40, 30), "", {"Ultra Low Noise", "Low Noise", "Preview"}},
      {model(1029, 40, 30), "", {"Low Noise", "Preview"}},
      {model(3075, 600, 40, 7, 14), "", {"8-bit Slow", "12-bit Slow", "8-bit Fast", "12-bit Fast"}},
      {model(3075, 600, 40, 1, 14), "", {"8-bit", "12-bit"}},
      {model(3137, 64, 48),
       "",
       {"16-bit HDR", "12-bit hi-gain", "12-bit lo-gain", "\"16-bit\" lo-gain"}},
      {model(3137, 64, 48), "TarnBothGains=1\n", {"12-bit hi+lo"}},
      {model(3117, 64, 48), "", {}},  // no read modes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spec.product_id);
    TearDown();
    ASSERT_NE(open(c.spec, "ClearTime=0\n" + c.driver), nullptr);
    EXPECT_EQ(names(h_), c.names);
  }
  // The index past the last name, a short buffer, a zero-size buffer.
  char buf[4] = "xyz";
  // The handle is still that of the last case, 3117, so even index 0 is refused.
  EXPECT_EQ(zelcam_enumerate_read_modes(h_, 0, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");  // no read modes: emptied, no new text
  TearDown();
  ASSERT_NE(open(model(1042, 40, 30)), nullptr);
  EXPECT_EQ(zelcam_enumerate_read_modes(h_, 0, buf, sizeof buf), 0);
  // Four bytes hold three characters and the terminator, so "Fast Read" is cut to "Fas" and the
  // call still succeeds.
  EXPECT_STREQ(buf, "Fas");
  EXPECT_EQ(zelcam_enumerate_read_modes(h_, 2, buf, sizeof buf), -1);
  EXPECT_EQ(last_error(h_), "Invalid index");
  EXPECT_EQ(zelcam_enumerate_read_modes(h_, 0, buf, 0), -1);
  EXPECT_EQ(last_error(h_), "Invalid parameter");
  EXPECT_EQ(zelcam_enumerate_read_modes(nullptr, 0, buf, sizeof buf), -1);
  // The buffer held "Fas" after the successful call, so a refused call has emptied it since.
  EXPECT_STREQ(buf, "");
}

TEST_F(ExposureTest, SelectingAReadModeSendsItsCommand) {
  ASSERT_NE(open(model(1042, 40, 30)), nullptr);
  EXPECT_EQ(zelcam_set_read_mode(h_, 9), 0);  // becomes 1, "Slow Read"
  EXPECT_EQ(h_->current_read_mode, 1);
  EXPECT_EQ(sent(2), (std::vector<bytes>{{2, 16}}));
  // A refused mode number falls back to 0 in the handle.
  h_->current_read_mode = 0;
  EXPECT_EQ(zelcam_set_read_mode(h_, 0), 0);
  // The log still holds {2, 16} from the call before, hence the last entry.
  EXPECT_EQ(sent(2).back(), (bytes{2, 2}));

  struct Case {
    uint16_t pid;
    std::vector<bytes> commands;  // modes 0, 1, ...
  };
  // Modes 2 and 3 of product 3137 send the same command: the camera delivers low-gain data for
  // both, and only the library's scaling tells them apart.
  const Case cases[] = {
      {1200, {{3, 2}, {3, 1}, {3, 0}}},
      {1029, {{3, 1}, {3, 0}}},
      {3075, {{3, 0}, {3, 1}, {3, 2}, {3, 3}}},
      {3137, {{3, 0}, {3, 1}, {3, 2}, {3, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pid);
    TearDown();
    ASSERT_NE(open(model(c.pid, c.pid == 3075 ? 600 : 64, 48)), nullptr);
    for (size_t m = 0; m < c.commands.size(); ++m) {
      // Without this, the first request in the log would not be the command of mode m.
      cam_->clear_log();
      EXPECT_EQ(zelcam_set_read_mode(h_, static_cast<int>(m)), 0);
      EXPECT_EQ(cam_->requests().at(0).bytes, c.commands[m]);
    }
  }
  // Type 22 with both gains: one mode, so 2 selects 0.
  TearDown();
  ASSERT_NE(open(model(3137, 64, 48), "ClearTime=0\nTarnBothGains=1\n"), nullptr);
  EXPECT_EQ(zelcam_set_read_mode(h_, 2), 0);
  EXPECT_EQ(h_->current_read_mode, 0);
  EXPECT_EQ(sent(3).back(), (bytes{3, 0}));
  // No read modes at all.
  TearDown();
  ASSERT_NE(open(model(3117, 64, 48)), nullptr);
  EXPECT_EQ(zelcam_set_read_mode(h_, 1), -1);
  EXPECT_EQ(last_error(h_), "Not implemented for this camera");
  EXPECT_TRUE(cam_->requests().empty());
  // A mode outside the family's row resets the mode, -1 without a text.
  TearDown();
  ASSERT_NE(open(model(1029, 40, 30)), nullptr);
  // Written straight into the handle, because the setter would replace 5 with a valid mode.
  h_->current_read_mode = 5;
  EXPECT_EQ(zelcam_start_exposure(h_, 0.01, true, 0, 0, 4, 4), -1);
  EXPECT_EQ(h_->current_read_mode, 0);
  EXPECT_TRUE(sent(3).empty());
  // A short reply fails.
  cam_->answer_short(0, 0x03);
  // Mode 1 is valid for this camera, so the failure can only come from the reply.
  EXPECT_EQ(zelcam_set_read_mode(h_, 1), -1);
}

TEST_F(ExposureTest, GainIsClampedSentAndConverted) {
  ASSERT_NE(open(model(3117, 64, 48)), nullptr);  // type 21
  EXPECT_EQ(zelcam_set_gain(h_, 5000), 0);
  EXPECT_EQ(h_->gain_setting, 1957u);
  // 1957 is 0x07A5, sent low byte first: 0xA5, then 0x07.
  EXPECT_EQ(sent(0x17), (std::vector<bytes>{{0x17, 0, 0xA5, 0x07}}));
  EXPECT_EQ(cam_->snapshot().gain, 1957);
  double db = -1, factor = -1;
  // The conversion works on its argument, not on the stored gain: 0 gives 0 dB and factor 1 while
  // the setting is 1957.
  EXPECT_EQ(zelcam_convert_gain(h_, 0, &db, &factor), 0);
  EXPECT_DOUBLE_EQ(db, 0.0);
  EXPECT_DOUBLE_EQ(factor, 1.0);
  EXPECT_EQ(zelcam_convert_gain(h_, 1, nullptr, &factor), -1);
  EXPECT_EQ(last_error(h_), "Invalid parameter");

  TearDown();
  ASSERT_NE(open(model(3113, 64, 48)), nullptr);  // type 20
  double db2 = 0, f2 = 0;
  // Type 20 follows 4095 / (4095 - gain), with the gain capped at 4030 so the divisor stays at 65
  // or more. Both 4095 and 4030 therefore give 4095 / 65 = 63, about 36 dB.
  EXPECT_EQ(zelcam_convert_gain(h_, 4095, &db, &factor), 0);
  EXPECT_EQ(zelcam_convert_gain(h_, 4030, &db2, &f2), 0);
  EXPECT_DOUBLE_EQ(db, db2);
  EXPECT_NEAR(db, -20 * std::log10(65.0 / 4095.0), 1e-9);
  EXPECT_NEAR(factor, 63.0, 0.01);

  TearDown();
  ASSERT_NE(open(model(3216, 600, 40)), nullptr);  // type 9
  EXPECT_EQ(zelcam_convert_gain(h_, 300, &db, &factor), 0);
  EXPECT_DOUBLE_EQ(db, 24.0);
  // The factor follows from the decibels: 10^(24 / 20) = 10^1.2, about 15.85.
  EXPECT_NEAR(factor, std::pow(10.0, 1.2), 1e-9);

  for (const uint16_t pid : {1029, 3137}) {  // below 3072, and type 22
    TearDown();
    ASSERT_NE(open(model(pid, 64, 48)), nullptr);
    EXPECT_EQ(zelcam_set_gain(h_, 10), -1);
    EXPECT_EQ(last_error(h_), "Not implemented for this camera");
    EXPECT_EQ(zelcam_convert_gain(h_, 10, &db, &factor), -1);
    EXPECT_EQ(last_error(h_), "Not implemented for this camera");
    // The refusal comes before anything is sent.
    EXPECT_TRUE(sent(0x17).empty());
  }
}
