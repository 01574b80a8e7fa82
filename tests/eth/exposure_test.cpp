// Whole exposure cycles through the adapter: start, readiness polling, the
// read by either opcode, and the frame pixel-exact after the row turning.
#include <chrono>
#include <climits>
#include <thread>

#include "eth_fixture.h"
#include "sky.h"

namespace eth_test {
namespace {

using namespace std::chrono_literals;

// The common start handling of the exported start: the window is clamped to
// the binned chip and stored before the adapter branch runs.
int start_exposure(camera_handle *h, double seconds, bool shutter, int x, int y, int w, int hh,
                   bool trigger = false) {
  h->use_shutter = shutter;
  h->exposure_time = seconds;
  // The window is counted in binned pixels, so the limits shrink with the binning: a 64x48 chip at
  // binning 2 allows 32x24.
  const int max_w = h->camera_info.chip_width / h->bin_x;
  const int max_h = h->camera_info.chip_height / h->bin_y;
  // The origin is pulled in before the size is cut. In the other order, an x at or past max_w
  // would leave a zero or negative width. With limits of 32x24, a request of 100x100 at (20, 10)
  // is stored as 12x14.
  if (x >= max_w) x = max_w - 1;
  if (y >= max_h) y = max_h - 1;
  if (x + w > max_w) w = max_w - x;
  if (y + hh > max_h) hh = max_h - y;
  h->frame_x = x, h->frame_y = y, h->frame_w = w, h->frame_h = hh;
  return eth_start_exposure(h, trigger);
}

// False stands both for a failed query and for a frame that never became ready. The 400 polls with
// 5 ms pauses give up after a little over two seconds, so exposures used with it must be shorter
// than that.
bool wait_ready(camera_handle *h) {
  for (int i = 0; i < 400; ++i) {
    bool ready = false;
    if (eth_image_ready(h, &ready) != 0) return false;
    if (ready) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// x, y, w and h are the requested window in binned pixels, before clamping. read_opcode is the
// request the read must end with: the table expects 14 at version 54 and 31 from version 55 on.
struct cycle_case {
  const char *name;
  uint16_t product_id;
  uint32_t version;
  int bin;
  int x, y, w, h;
  uint32_t read_opcode;
};

TEST_F(EthTest, ExposureCyclePerFamily) {
  const cycle_case cases[] = {
      {"class 3, rows turned, old adapter", 1026, 54, 1, 3, 5, 40, 30, 14},
      {"class 3, rows turned, new adapter", 1027, 55, 2, 0, 0, 32, 24, 31},
      {"class 2, odd height", 1041, 59, 1, 1, 2, 17, 13, 31},
      {"class 6, window clamped", 3216, 59, 2, 20, 10, 100, 100, 31},
      {"type 20", 3113, 54, 1, 0, 0, 64, 48, 14},
      {"class 10", 3136, 57, 4, 1, 1, 8, 8, 31},
  };
  for (const cycle_case &c : cases) {
    SCOPED_TRACE(c.name);
    start({zelsim::adapter_camera(c.product_id, 2, 64, 48)});
    // Set before the handle is opened, so the library cannot see another version while it
    // initializes.
    emu->set_firmware_version(c.version);
    handle_ptr h = open(2);
    ASSERT_TRUE(h);
    ASSERT_EQ(eth_set_binning(h.get(), c.bin, c.bin), 0);
    // Drops the requests of opening and binning, so that the log checked below begins with the
    // start command.
    emu->clear_requests();
    ASSERT_EQ(start_exposure(h.get(), 0.05, true, c.x, c.y, c.w, c.h), 0) << last_error(h.get());
    ASSERT_TRUE(wait_ready(h.get()));
    const size_t n = static_cast<size_t>(h->frame_w) * h->frame_h;
    // One extra pixel behind the frame holds a marker. The read is told n * 2 bytes, so a changed
    // marker means it wrote too far; the marker is dropped before the comparison.
    std::vector<uint16_t> frame(n + 1, 0xABCD);
    ASSERT_EQ(eth_read_image(h.get(), frame.data(), n * 2, false), 0) << last_error(h.get());
    EXPECT_EQ(frame[n], 0xABCD) << "wrote past the frame";
    frame.resize(n);

    const auto log = sent();
    // The shortest valid cycle is one start (11), one readiness query (13) and one read.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front().first, 11u);
    EXPECT_EQ(log.back().first, c.read_opcode);
    // Opcode 31 carries one byte, 0 for a plain read and 1 when the next exposure is to start as
    // well; opcode 14 has no payload.
    EXPECT_EQ(log.back().second,
              c.read_opcode == 31 ? std::vector<uint8_t>{0} : std::vector<uint8_t>{});
    for (size_t i = 1; i + 1 < log.size(); ++i) EXPECT_EQ(log[i].first, 13u);

    const auto expected = emu->expected_frame(2);
    ASSERT_EQ(expected.size(), n);
    EXPECT_TRUE(frame == expected) << "frame differs from the sky";
    // Independent spot check of the top-left and bottom-right pixels.
    const auto st = emu->state(2);
    // Only without binning does a frame pixel correspond to a single sky pixel, found at the
    // window origin plus its position in the frame.
    if (c.bin == 1) {
      EXPECT_EQ(frame[0], zelsim::sky_pixel(st.last_sky, h->frame_x, h->frame_y));
      EXPECT_EQ(frame[n - 1], zelsim::sky_pixel(st.last_sky, h->frame_x + h->frame_w - 1,
                                                h->frame_y + h->frame_h - 1));
    }
    h.reset();
    emu->stop();
  }
}

// The exposure is started once, before the loop. The second and third waits can succeed only
// because the read before them, with its last argument true, began another exposure; that is also
// why the camera is still exposing at the end.
TEST_F(EthTest, ReadAndExposeAgainKeepsTheCycleGoing) {
  start({zelsim::adapter_camera(3216, 2, 64, 48)});
  handle_ptr h = open(2);
  ASSERT_TRUE(h);
  ASSERT_EQ(start_exposure(h.get(), 0.02, false, 0, 0, 64, 48), 0);
  std::vector<uint16_t> frame(64 * 48);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wait_ready(h.get()));
    emu->clear_requests();
    ASSERT_EQ(eth_read_image(h.get(), frame.data(), frame.size() * 2, true), 0);
    EXPECT_EQ(sent().back(), (std::pair<uint32_t, std::vector<uint8_t>>{31, {1}}));
    EXPECT_TRUE(frame == emu->expected_frame(2));
  }
  EXPECT_EQ(emu->state(2).frames_sent, 3u);
  EXPECT_TRUE(emu->state(2).exposing);
}

// The image of 64 * 48 * 2 = 6144 bytes arrives in pieces, so the read has to keep collecting
// until the whole frame is there.
TEST_F(EthTest, SlowPeerStillDeliversTheWholeFrame) {
  start({zelsim::adapter_camera(1026, 2, 64, 48)});
  handle_ptr h = open(2);
  ASSERT_TRUE(h);
  ASSERT_EQ(start_exposure(h.get(), 0.0, true, 0, 0, 64, 48), 0);
  emu->add_fault({AdapterFault::SlowStream, 31, 509});
  std::vector<uint16_t> frame(64 * 48);
  ASSERT_EQ(eth_read_image(h.get(), frame.data(), frame.size() * 2, false), 0);
  EXPECT_TRUE(frame == emu->expected_frame(2));
}

TEST_F(EthTest, ImageCutShortFailsWithoutCrash) {
  // The 200 is written after the fixture's own 3000 in the same section, so the shorter wait
  // depends on the later entry counting.
  start({zelsim::adapter_camera(1026, 2, 64, 48)}, {}, "ReceiveTimeout = 200");
  handle_ptr h = open(2);
  ASSERT_TRUE(h);
  std::vector<uint16_t> frame(64 * 48);
  // Closed in the middle of the image.
  ASSERT_EQ(start_exposure(h.get(), 0.0, true, 0, 0, 64, 48), 0);
  emu->add_fault({AdapterFault::CloseMidImage, 31, 3001});
  EXPECT_EQ(eth_read_image(h.get(), frame.data(), frame.size() * 2, false), -1);
  EXPECT_TRUE(h->connected);
  // The rest of that image never comes: the next request reconnects.
  bool ready = false;
  EXPECT_EQ(eth_image_ready(h.get(), &ready), 0) << last_error(h.get());
  // Released explicitly because `h = open(2)` alone would open the camera a second time before the
  // old handle is let go.
  h.reset();

  // Stops sending in the middle of the image: the wait ends after the
  // receive time-out.
  h = open(2);
  ASSERT_TRUE(h);
  ASSERT_EQ(start_exposure(h.get(), 0.0, true, 0, 0, 64, 48), 0);
  emu->add_fault({AdapterFault::ShortImage, 31, 100});
  EXPECT_EQ(eth_read_image(h.get(), frame.data(), frame.size() * 2, false), -1);
  // Running into the time-out gives -1 with an empty error text, so callers must go by the return
  // value.
  EXPECT_EQ(last_error(h.get()), "");
}

TEST_F(EthTest, AbortWithDownloadMakesTheFrameReady) {
  start({zelsim::adapter_camera(3225, 2, 64, 48)});
  handle_ptr h = open(2);
  ASSERT_TRUE(h);
  // Thirty seconds is far longer than wait_ready polls, so the frame can become ready in time only
  // through the abort.
  ASSERT_EQ(start_exposure(h.get(), 30.0, true, 0, 0, 16, 16, true), 0);
  EXPECT_TRUE(emu->state(2).trigger);
  // Starts as true so that the check below proves the call really wrote false.
  bool ready = true;
  ASSERT_EQ(eth_image_ready(h.get(), &ready), 0);
  EXPECT_FALSE(ready);
  ASSERT_EQ(eth_abort_exposure(h.get(), true), 0);
  ASSERT_TRUE(wait_ready(h.get()));
}

// The same cycle through the exported calls, which clamp and store the window
// before the adapter branch runs.
TEST_F(EthTest, ExportedExposureCycle) {
  struct exported_case {
    uint16_t product_id;
    uint32_t version;
    int bin;
    uint32_t read_opcode;
  };
  const exported_case cases[] = {{1028, 54, 2, 14}, {3225, 59, 1, 31}};
  for (const exported_case &c : cases) {
    SCOPED_TRACE(c.product_id);
    start({zelsim::adapter_camera(c.product_id, 6, 64, 48)});
    emu->set_firmware_version(c.version);
    handle_ptr h = open(6);
    ASSERT_TRUE(h);
    ASSERT_EQ(zelcam_set_binning(h.get(), c.bin, c.bin), 0);
    emu->clear_requests();
    // A width of 0 is refused before anything is sent, unlike an oversized window, which is cut.
    EXPECT_EQ(zelcam_start_exposure(h.get(), 0.03, true, 2, 3, 0, 10), -1);
    EXPECT_EQ(last_error(h.get()), "Invalid parameter");
    EXPECT_TRUE(emu->requests().empty());
    // A window reaching past the chip is cut to it.
    ASSERT_EQ(zelcam_start_exposure(h.get(), 0.03, true, 2, 3, 1000, 1000), 0)
        << last_error(h.get());
    // At binning 2 this is 32 - 2 = 30 by 24 - 3 = 21, at binning 1 it is 62 by 45.
    EXPECT_EQ(h->frame_w, 64 / c.bin - 2);
    EXPECT_EQ(h->frame_h, 48 / c.bin - 3);
    bool ready = false;
    for (int i = 0; i < 400 && !ready; ++i) {
      ASSERT_EQ(zelcam_image_ready(h.get(), &ready), 0);
      if (!ready) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(ready);
    const size_t n = static_cast<size_t>(h->frame_w) * h->frame_h;
    std::vector<uint16_t> frame(n);
    // One byte too few is refused, and the frame is not lost: the full-sized read that follows
    // still gets it.
    EXPECT_EQ(zelcam_read_image(h.get(), frame.data(), n * 2 - 1), -1);
    EXPECT_EQ(last_error(h.get()), "Image buffer too short");
    ASSERT_EQ(zelcam_read_image(h.get(), frame.data(), n * 2), 0) << last_error(h.get());
    EXPECT_EQ(sent().back().first, c.read_opcode);
    EXPECT_TRUE(frame == emu->expected_frame(6)) << "frame differs from the sky";
    h.reset();
    emu->stop();
  }
}

// Windows at the ends of the int range are clamped without overflow, and the
// adapter receives exactly the clamped values (negative ones as they came).
TEST_F(EthTest, ExtremeWindowsReachTheAdapterClamped) {
  struct extreme_case {
    int x, y, w, h;
    uint32_t sent_x, sent_y, sent_w, sent_h;
  };
  // In the first row 1 + INT_MAX does not fit an int, so the clamp cannot rely on that sum; the
  // result is 64 - 1 = 63 by 48 - 1 = 47. Negative values keep their 32-bit pattern, so -1 is sent
  // as 0xFFFFFFFF. In the last row the origin moves to the last pixel (63, 47), which leaves a 1x1
  // window.
  const extreme_case cases[] = {
      {1, 1, INT_MAX, INT_MAX, 1, 1, 63, 47},
      {INT_MIN, 0, -1, 10, 0x80000000u, 0, 0xFFFFFFFFu, 10},
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX, 63, 47, 1, 1},
  };
  start({zelsim::adapter_camera(3225, 6, 64, 48)});
  handle_ptr h = open(6);
  ASSERT_TRUE(h);
  for (const extreme_case &c : cases) {
    SCOPED_TRACE(c.x);
    emu->clear_requests();
    // The result is not checked, since this test is about the values sent and not about whether
    // the start succeeds.
    zelcam_start_exposure(h.get(), 0.5, true, c.x, c.y, c.w, c.h);
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent().front().first, 11u);
    // The payload is 25 bytes: the exposure time as an 8-byte double, four 32-bit window words and
    // a final byte.
    EXPECT_EQ(sent().front().second,
              bytes().f64(0.5).u32(c.sent_x).u32(c.sent_y).u32(c.sent_w).u32(c.sent_h).u8(1).v);
    // Ends the half-second exposure before the next window is tried on the same handle.
    zelcam_abort_exposure(h.get(), false);
  }
}

}  // namespace
}  // namespace eth_test
