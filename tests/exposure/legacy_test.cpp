// The legacy low-level calls.
#include "exposure_fixture.h"

using namespace exptest;
using bytes = std::vector<uint8_t>;

// Opens a class 3 camera, makes every sensor call once and compares the exact bytes in call order,
// then repeats some of the calls on a class 2 camera, where most have no command of their own.
TEST_F(ExposureTest, LegacySensorCommands) {
  ASSERT_NE(open(model(1029, 40, 30)), nullptr);  // class 3
  EXPECT_EQ(zelusb_clear(h_), 0);
  EXPECT_EQ(zelusb_hclear(h_), 0);
  EXPECT_EQ(zelusb_vshift_to0(h_), 0);
  EXPECT_EQ(zelusb_vshift(h_), 0);
  // The count travels as 16 bits, low byte first, so only its low half arrives: 70000 - 65536 =
  // 4464 = 0x1170, sent as 0x70, 0x11.
  EXPECT_EQ(zelusb_vshift_clear(h_, 70000), 0);
  EXPECT_EQ(zelusb_hshift_clear(h_, 3), 0);
  EXPECT_EQ(zelusb_open_shutter(h_), 0);
  EXPECT_EQ(zelusb_close_shutter(h_), 0);
  std::vector<bytes> log;
  for (const auto &r : cam_->requests()) log.push_back(r.bytes);
  // The whole log is compared, so an additional or reordered request fails the test as much as a
  // wrong byte does.
  EXPECT_EQ(log, (std::vector<bytes>{{4}, {5}, {6}, {7}, {8, 0x70, 0x11}, {9, 3, 0}, {12}, {13}}));
  EXPECT_FALSE(h_->shutter_is_open);

  TearDown();
  ASSERT_NE(open(model(1042, 40, 30)), nullptr);  // class 2
  EXPECT_EQ(zelusb_hclear(h_), -1);
  EXPECT_EQ(last_error(h_), "Unknown instruction");
  EXPECT_EQ(zelusb_vshift_clear(h_, 1), -1);
  // On class 2 both shutter calls succeed without sending anything, unlike the clears above, which
  // fail with a text. The empty log covers the refused calls too.
  EXPECT_EQ(zelusb_open_shutter(h_), 0);
  EXPECT_EQ(zelusb_close_shutter(h_), 0);
  EXPECT_TRUE(cam_->requests().empty());
  EXPECT_EQ(zelusb_clear(h_), 0);
  EXPECT_EQ(cam_->requests().at(0).bytes, (bytes{3}));
  EXPECT_EQ(zelusb_clear(nullptr), -1);
}

// The first cameras send a window's rows bottom-up; the legacy read turns
// them, so the caller gets the window upright.
TEST_F(ExposureTest, LegacyFrameReadTurnsTheRows) {
  ASSERT_NE(open(model(1029, 40, 30)), nullptr);
  std::vector<uint16_t> img(10 * 4);
  ASSERT_EQ(zelusb_read_frame(h_, 5, 6, 10, 4, img.data(), img.size() * 2), 0) << last_error(h_);
  const auto rd = sent(11);
  ASSERT_EQ(rd.size(), 1u);  // read only: the sensor as it is
  EXPECT_EQ(rd[0], (bytes{11, 6, 0, 4, 0, 5, 0, 10, 0}));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 10; ++c)
      ASSERT_EQ(img[static_cast<size_t>(r) * 10 + c], frames_->pixel(5 + c, 6 + r));
  EXPECT_FALSE(h_->exposure_running);
  EXPECT_EQ(h_->exposure_time.load(), -1.0);

  EXPECT_EQ(zelusb_read_frame(h_, 0, 0, 10, 4, img.data(), 79), -1);
  EXPECT_EQ(last_error(h_), "Image buffer too short");
  EXPECT_EQ(zelusb_read_frame(h_, 0, 0, 10, 4, nullptr, 80), -1);
  EXPECT_EQ(last_error(h_), "Invalid parameter");

  // A failing transfer leaves exposure_running false, so clearing resumes.
  frames_->fail_after(16, zelsim::UrbOutcome::kStall);
  EXPECT_LT(zelusb_read_frame(h_, 0, 0, 10, 4, img.data(), 80), 0);
  EXPECT_FALSE(h_->exposure_running);
  EXPECT_FALSE(h_->frame_read_running);

  // Class 2 reads through its own transfer; other families have none.
  TearDown();
  ASSERT_NE(open(model(1042, 40, 30)), nullptr);
  ASSERT_EQ(zelusb_read_frame(h_, 0, 0, 3, 2, img.data(), 12), 0);
  EXPECT_EQ(img[0], frames_->pixel(0, 0));
  EXPECT_EQ(img[3], frames_->pixel(0, 1));
  TearDown();
  ASSERT_NE(open(model(3216, 600, 40)), nullptr);
  EXPECT_EQ(zelusb_read_frame(h_, 0, 0, 3, 2, img.data(), 12), -1);
  EXPECT_EQ(last_error(h_), "");
}

// A camera behind the adapter has no USB device: the legacy calls refuse it
// without reaching the USB layer.
TEST(LegacyAdapter, RefusesAdapterCameras) {
  camera_handle *h = create_handle(nullptr, true);
  h->transport = &eth_transport;
  h->connected = true;
  uint16_t px[4];
  EXPECT_EQ(zelusb_clear(h), -1);
  EXPECT_EQ(exptest::last_error(h), "Not implemented for this camera");
  EXPECT_EQ(zelusb_hclear(h), -1);
  EXPECT_EQ(zelusb_vshift_clear(h, 5), -1);
  EXPECT_EQ(zelusb_open_shutter(h), -1);
  EXPECT_EQ(zelusb_close_shutter(h), -1);
  EXPECT_EQ(zelusb_read_frame(h, 0, 0, 2, 2, px, sizeof px), -1);
  EXPECT_EQ(exptest::last_error(h), "Not implemented for this camera");
  zelcam_release(h);
}
