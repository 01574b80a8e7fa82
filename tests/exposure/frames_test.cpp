// Pixel-exact frames of every family and mode: for each case the expected
// output is computed from the emulator's sensor (the synthetic sky) in the
// host's coordinates and every pixel is compared.
#include <algorithm>
#include <chrono>
#include <functional>

#include "exposure_fixture.h"

using namespace exptest;

namespace {

struct Window {
  int x, y, w, h;  // binned pixels, as the host asks
  int bx, by;
  int mode;  // read mode, -1: none set
};

std::string describe(const Window &c, size_t chunk) {
  char buf[128];
  snprintf(buf, sizeof buf, "window %d,%d %dx%d bin %dx%d mode %d, bulk reads of %zu", c.x, c.y,
           c.w, c.h, c.bx, c.by, c.mode, chunk);
  return buf;
}

// Every case with every bulk read size.
template <size_t N>
std::vector<std::pair<size_t, Window>> with_chunks(const Window (&cases)[N]) {
  std::vector<std::pair<size_t, Window>> out;
  for (const size_t chunk : kChunkSizes)
    for (const Window &c : cases) out.emplace_back(chunk, c);
  return out;
}

// Sum of the host block of binned pixel (x, y).
uint32_t block(const zelsim::FrameSource &f, int x, int y, int bx, int by,
               const std::function<uint32_t(uint16_t)> &each = nullptr) {
  uint32_t s = 0;
  for (int i = 0; i < by; ++i)
    for (int j = 0; j < bx; ++j) {
      const uint16_t v = f.pixel(x * bx + j, y * by + i);
      s += each ? each(v) : v;
    }
  return s;
}

// Compares an image of w x h with expected(r, c); reports the first misses.
void expect_image(const std::vector<uint16_t> &img, int w, int h,
                  const std::function<uint32_t(int r, int c)> &expected) {
  ASSERT_EQ(img.size(), static_cast<size_t>(w) * h);
  int misses = 0;
  for (int r = 0; r < h && misses < 5; ++r)
    for (int c = 0; c < w && misses < 5; ++c) {
      const uint32_t want = expected(r, c);
      if (img[static_cast<size_t>(r) * w + c] != want) {
        ADD_FAILURE() << "pixel (" << r << ", " << c << "): " << img[static_cast<size_t>(r) * w + c]
                      << " != " << want;
        ++misses;
      }
    }
}

// The window the start call stores (clamped to the binned chip).
Window clamped(const Window &c, int chip_w, int chip_h) {
  Window o = c;
  const int mw = chip_w / c.bx, mh = chip_h / c.by;
  if (o.x >= mw) o.x = mw - 1;
  if (o.y >= mh) o.y = mh - 1;
  if (o.x + o.w > mw) o.w = mw - o.x;
  if (o.y + o.h > mh) o.h = mh - o.y;
  return o;
}

}  // namespace

// Family 2: lines with leading words and four extra lines, sent bottom-up;
// fast read big-endian words, slow read two samples a pixel. The library
// turns the rows (product id below 3072): the frame arrives upright.
TEST_F(ExposureTest, Class2FramesArePixelExact) {
  ASSERT_NE(open(model(1042, 40, 30)), nullptr);
  const Window cases[] = {
      {0, 0, 40, 30, 1, 1, 0}, {0, 0, 40, 30, 1, 1, 1}, {3, 5, 11, 7, 1, 1, 0},
      {3, 5, 11, 7, 1, 1, 1},  {39, 29, 5, 5, 1, 1, 0}, {0, 0, 1, 1, 1, 1, 1},
      {2, 1, 9, 8, 1, 1, 0},   {0, 0, 13, 10, 1, 1, 1}, {5, 3, 50, 50, 1, 1, 0},
  };
  // The largest binning of family 2 is 1: asking for more keeps 1 x 1.
  ASSERT_EQ(zelcam_set_binning(h_, 2, 2), 0);
  EXPECT_EQ(h_->bin_x, 1);
  EXPECT_EQ(h_->bin_y, 1);
  for (const auto &[chunk, c] : with_chunks(cases)) {
    const chunk_scope bulk(chunk);
    SCOPED_TRACE(describe(c, chunk));
    ASSERT_EQ(zelcam_set_binning(h_, c.bx, c.by), 0);
    ASSERT_EQ(zelcam_set_read_mode(h_, c.mode), 0);
    ASSERT_EQ(zelcam_start_exposure(h_, 0.001, true, c.x, c.y, c.w, c.h), 0) << last_error(h_);
    const Window k = clamped(c, 40, 30);
    const auto img = read(static_cast<size_t>(k.w) * k.h);
    expect_image(img, k.w, k.h, [&](int r, int col) {
      return std::min<uint32_t>(block(*frames_, k.x + col, k.y + r, c.bx, c.by), 65535);
    });
  }
}

// A short exposure of family 2 is one expose-and-read command that the
// caller's thread waits for: the camera sends the frame only once the
// exposure is over, in either read mode (the emulated slow read once sent it
// at once). A lower bound only: a loaded machine can only make it longer.
TEST_F(ExposureTest, Class2ShortExposuresLastTheirExposureInBothModes) {
  ASSERT_NE(open(model(1042, 40, 30)), nullptr);
  for (const int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(zelcam_set_read_mode(h_, mode), 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(zelcam_start_exposure(h_, 0.2, true, 0, 0, 40, 30), 0) << last_error(h_);
    const auto img = read(40 * 30);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_NEAR(frames_->last_params().exposure_s, 0.2, 1e-9);
  }
}

// Family 3 plain transfer, sent bottom-up like family 2: little-endian data
// as sent, or for product ids 1026 to 1028 the two big-endian samples of read
// mode 0 and the swapped single sample of mode 1; the camera bins each axis on
// its own.
TEST_F(ExposureTest, PlainFramesArePixelExact) {
  for (const uint16_t pid : {1029, 1027}) {
    SCOPED_TRACE(pid);
    TearDown();
    ASSERT_NE(open(model(pid, 36, 24)), nullptr);
    const Window cases[] = {
        {0, 0, 36, 24, 1, 1, 0}, {0, 0, 36, 24, 1, 1, 1}, {7, 3, 5, 9, 1, 1, 0},
        {35, 23, 4, 4, 1, 1, 1}, {1, 2, 7, 5, 2, 1, 0},   {0, 1, 9, 4, 1, 3, 1},
        {2, 2, 7, 5, 4, 4, 0},   {0, 0, 1, 1, 1, 1, 0},
    };
    for (const auto &[chunk, c] : with_chunks(cases)) {
      const chunk_scope bulk(chunk);
      SCOPED_TRACE(describe(c, chunk));
      ASSERT_EQ(zelcam_set_binning(h_, c.bx, c.by), 0);
      ASSERT_EQ(zelcam_set_read_mode(h_, c.mode), 0);
      ASSERT_EQ(zelcam_start_exposure(h_, 0.001, true, c.x, c.y, c.w, c.h), 0) << last_error(h_);
      const Window k = clamped(c, 36, 24);
      const auto img = read(static_cast<size_t>(k.w) * k.h);
      expect_image(img, k.w, k.h, [&](int r, int col) {
        return std::min<uint32_t>(block(*frames_, k.x + col, k.y + r, c.bx, c.by), 65535);
      });
    }
  }
}

// Windowed transfer: aligned windows (at least 516 / 260 columns), crop and
// software binning in the library, 8-bit and 16-bit data, both firmware
// generations (minor 6 reads the whole chip).
TEST_F(ExposureTest, WindowedFramesArePixelExact) {
  for (const uint16_t minor : {7, 6}) {
    SCOPED_TRACE(minor);
    TearDown();
    ASSERT_NE(open(model(3216, 600, 40, minor)), nullptr);  // class 6, type 9
    const Window cases[] = {
        {0, 0, 600, 40, 1, 1, 1},  {0, 0, 600, 40, 1, 1, 0}, {13, 5, 10, 10, 1, 1, 1},
        {13, 5, 10, 10, 1, 1, 2},  {599, 39, 9, 9, 1, 1, 3}, {0, 0, 1, 1, 1, 1, 1},
        {590, 0, 10, 40, 1, 1, 1}, {4, 2, 33, 7, 2, 2, 1},   {8, 1, 17, 9, 4, 4, 3},
        {10, 3, 21, 5, 2, 1, 0},   {0, 0, 150, 10, 4, 4, 1}, {4, 4, 5, 3, 1, 2, 1},
    };
    for (const auto &[chunk, c] : with_chunks(cases)) {
      const chunk_scope bulk(chunk);
      SCOPED_TRACE(describe(c, chunk));
      ASSERT_EQ(zelcam_set_binning(h_, c.bx, c.by), 0);
      ASSERT_EQ(zelcam_set_read_mode(h_, c.mode), 0);
      ASSERT_EQ(zelcam_start_exposure(h_, 0.001, true, c.x, c.y, c.w, c.h), 0) << last_error(h_);
      const Window k = clamped(c, 600, 40);
      ASSERT_EQ(h_->frame_w, k.w);
      ASSERT_EQ(h_->frame_h, k.h);
      const auto img = read(static_cast<size_t>(k.w) * k.h);
      const bool eight = c.mode == 0 || c.mode == 2;
      expect_image(img, k.w, k.h, [&](int r, int col) -> uint32_t {
        auto each = [eight](uint16_t v) -> uint32_t { return eight ? v >> 8 : v; };
        return static_cast<uint16_t>(block(*frames_, k.x + col, k.y + r, c.bx, c.by, each));
      });
    }
  }
}

namespace {

struct FamilyACase {
  uint16_t pid;
  uint16_t minor;
  uint32_t max_value;
  int host_width;  // chip width less leading columns
};

}  // namespace

// Types 20 and 21 of every class (orientation, leading columns, both
// firmware generations of type 20) with software binning in the library.
TEST_F(ExposureTest, CameraTimedFramesArePixelExact) {
  const FamilyACase cameras[] = {
      {3113, 8, 16383, 64},  // type 20, class 7: rows turned
      {3113, 7, 16383, 64},  // type 20, old window rules
      {3117, 7, 16383, 64},  // type 21, class 7
      {3225, 8, 16383, 64},  // type 20, class 6: columns mirrored
      {3232, 8, 65535, 40},  // type 20, class 8: mirrored, 24 leading columns
      {3120, 8, 65535, 40},  // type 20, class 9: 24 leading columns
      {3152, 8, 65535, 16},  // type 20, class 11: 48 leading columns
  };
  for (const auto &cam : cameras) {
    SCOPED_TRACE(cam.pid);
    SCOPED_TRACE(cam.minor);
    TearDown();
    ASSERT_NE(open(model(cam.pid, 64, 48, cam.minor), "ClearTime=0\nBinningSum=1\n"), nullptr);
    const Window cases[] = {
        {0, 0, cam.host_width, 48, 1, 1, -1},
        {3, 5, 7, 9, 1, 1, -1},
        {0, 40, 9, 8, 1, 1, -1},
        {cam.host_width - 1, 47, 1, 1, 1, 1, -1},
        {2, 4, 5, 6, 2, 2, -1},
        {1, 1, 3, 3, 4, 4, -1},
        {0, 0, 4, 12, 2, 4, -1},
    };
    for (const auto &[chunk, c] : with_chunks(cases)) {
      const chunk_scope bulk(chunk);
      SCOPED_TRACE(describe(c, chunk));
      ASSERT_EQ(zelcam_set_binning(h_, c.bx, c.by), 0);
      ASSERT_EQ(zelcam_start_exposure(h_, 0.001, true, c.x, c.y, c.w, c.h), 0) << last_error(h_);
      const Window k = clamped(c, 64, 48);
      bool ready = false;
      for (int i = 0; i < 200 && !ready; ++i) {
        ASSERT_EQ(zelcam_image_ready(h_, &ready), 0);
        if (!ready) usleep(1000);
      }
      ASSERT_TRUE(ready);
      std::vector<uint16_t> img(static_cast<size_t>(k.w) * k.h);
      ASSERT_EQ(zelcam_read_image(h_, img.data(), img.size() * 2), 0) << last_error(h_);
      // The library may only shrink the frame to what the camera read.
      ASSERT_LE(h_->frame_w, k.w);
      ASSERT_LE(h_->frame_h, k.h);
      img.resize(static_cast<size_t>(h_->frame_w) * h_->frame_h);
      if (c.bx == 1 && c.by == 1) {
        // Unbinned: exactly the host's window.
        ASSERT_EQ(h_->frame_w, k.w);
        ASSERT_EQ(h_->frame_h, k.h);
        expect_image(img, k.w, k.h, [&](int r, int col) -> uint32_t {
          return frames_->pixel(k.x + col, k.y + r);
        });
        continue;
      }
      // Binned: the blocks lie on the grid of the transferred window, whose
      // origin the start command named in the sensor's own orientation.
      const auto start = cam_->requests_with_code(36).back().bytes;
      const int col0 = start[2] | start[3] << 8, row0 = start[4] | start[5] << 8;
      const int klass = h_->camera_class, CW = 64, CH = 48;
      const bool mirror = klass == 6 || klass == 8;
      auto host = [&](int ox, int oy) -> uint16_t {
        if (klass == 6) return frames_->pixel(CW - 1 - ox, oy);
        if (klass == 8) return frames_->pixel(CW - 25 - ox, oy);
        return frames_->pixel(ox, CH - 1 - oy);
      };
      const int fw = h_->frame_w, fh = h_->frame_h, fx = h_->frame_x, fy = h_->frame_y;
      const uint32_t n = static_cast<uint32_t>(c.bx * c.by);
      const uint32_t cap = std::min<uint32_t>(n * cam.max_value, 65535);
      expect_image(img, fw, fh, [&](int r, int col) -> uint32_t {
        const int rr = mirror ? r : fh - 1 - r, cc = mirror ? fw - 1 - col : col;
        uint32_t sum = 0;
        for (int i = 0; i < c.by; ++i)
          for (int j = 0; j < c.bx; ++j)
            sum += host(col0 + (fx + cc) * c.bx + j, row0 + (fy + rr) * c.by + i);
        return std::min(sum, cap);  // BinningSum
      });
    }
  }
}

namespace {

struct SensorBinningCase {
  uint16_t pid;
  uint16_t minor;
  // Host rows by which the sensor's pairs lie off the host's grid in a window
  // read below the whole height: the older type 20 firmware starts such
  // windows on an odd sensor row (the family's first window row plus even
  // rows), and the sensor pairs rows from there.
  int inner_shift;
};

}  // namespace

// Sensor binning 2 x 2 on types 20 and 21 ("HWBinning"): the camera bins,
// the library skips the halved leading columns and orients the frame.
TEST_F(ExposureTest, HardwareBinningFramesArePixelExact) {
  const SensorBinningCase cameras[] = {
      {3113, 8, 0},   // type 20, class 7
      {3117, 8, 0},   // type 21
      {3120, 8, 0},   // type 20, class 9: 24 leading columns
      {3232, 8, 0},   // type 20, class 8: mirrored, 24 leading columns
      {3120, 7, 1},   // older window rules, rows read from the bottom
      {3232, 7, -1},  // older window rules, rows kept
  };
  for (const auto &cam : cameras) {
    SCOPED_TRACE(cam.pid);
    SCOPED_TRACE(cam.minor);
    TearDown();
    ASSERT_NE(open(model(cam.pid, 64, 48, cam.minor), "ClearTime=0\nHWBinning=1\nBinningSum=1\n"),
              nullptr);
    ASSERT_TRUE(hardware_binning_active(h_));
    ASSERT_EQ(zelcam_set_binning(h_, 2, 2), 0);
    EXPECT_EQ(cam_->snapshot().bin_x, 2);
    const int host_w = (cam.pid == 3120 || cam.pid == 3232) ? 40 : 64;
    // Full frame, windows inside the chip from either sensor edge, corner.
    const Window cases[] = {{0, 0, host_w / 2, 24, 2, 2, -1},
                            {3, 2, 5, 6, 2, 2, -1},
                            {2, 14, 4, 4, 2, 2, -1},
                            {host_w / 2 - 1, 23, 1, 1, 2, 2, -1}};
    int inner = 0;
    for (const auto &[chunk, c] : with_chunks(cases)) {
      const chunk_scope bulk(chunk);
      SCOPED_TRACE(describe(c, chunk));
      // The window is clamped with bin_x/bin_y (1 here), so the host keeps it
      // inside the binned chip itself.
      ASSERT_EQ(zelcam_start_exposure(h_, 0.001, true, c.x, c.y, c.w, c.h), 0) << last_error(h_);
      bool ready = false;
      for (int i = 0; i < 200 && !ready; ++i) {
        ASSERT_EQ(zelcam_image_ready(h_, &ready), 0);
        if (!ready) usleep(1000);
      }
      std::vector<uint16_t> img(static_cast<size_t>(c.w) * c.h);
      ASSERT_EQ(zelcam_read_image(h_, img.data(), img.size() * 2), 0) << last_error(h_);
      ASSERT_EQ(h_->frame_w, c.w);
      ASSERT_EQ(h_->frame_h, c.h);
      // Row origin 0: the whole height was read, the pairs lie on the grid.
      const auto start = cam_->requests_with_code(36).back().bytes;
      const bool whole_height = (start[4] | start[5] << 8) == 0;
      inner += whole_height ? 0 : 1;
      const int dy = whole_height ? 0 : cam.inner_shift;
      expect_image(img, c.w, c.h, [&](int r, int col) -> uint32_t {
        uint32_t s = 0;
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 2; ++j)
            s += frames_->pixel(2 * (c.x + col) + j, 2 * (c.y + r) + i + dy);
        return std::min<uint32_t>(s, 65535);
      });
    }
    EXPECT_GT(inner, 0) << "no window read below the whole height";
  }
}

// Type 22: the combined two-gain frame, the low-gain mode and the plain
// modes, turned upside down, with and without software binning.
TEST_F(ExposureTest, TwoGainFramesArePixelExact) {
  ASSERT_NE(open(model(3137, 128, 48, 7, 14), "ClearTime=0\nTarnOverscan=1\n"), nullptr);
  EXPECT_EQ(h_->hdr_gain, zelsim::FrameSource::kHdrGain);
  EXPECT_EQ(h_->hdr_offset, zelsim::FrameSource::kHdrOffset);
  frames_->set_signal_scale(3.6);  // about 3600 ADU: both sides of the switch
  const Window cases[] = {
      {0, 0, 128, 48, 1, 1, 0}, {5, 3, 17, 9, 1, 1, 0},  {0, 0, 128, 48, 1, 1, 1},
      {2, 40, 7, 8, 1, 1, 2},   {9, 1, 20, 11, 1, 1, 3}, {127, 47, 1, 1, 1, 1, 0},
      {2, 2, 9, 7, 2, 2, 0},    {1, 0, 6, 5, 4, 4, 3},   {0, 0, 21, 9, 3, 2, 1},
      {4, 0, 11, 12, 2, 4, 2},
  };
  const int32_t G = h_->hdr_gain, O = h_->hdr_offset;
  // Also reads of 2560 bytes: the combined mode's first frame (12 KiB) then
  // ends inside a read, whose bytes beyond go on into the second.
  auto runs = with_chunks(cases);
  for (const Window &c : cases) runs.emplace_back(2560, c);
  for (const auto &[chunk, c] : runs) {
    const chunk_scope bulk(chunk);
    SCOPED_TRACE(describe(c, chunk));
    ASSERT_EQ(zelcam_set_binning(h_, c.bx, c.by), 0);
    ASSERT_EQ(zelcam_set_read_mode(h_, c.mode), 0);
    ASSERT_EQ(zelcam_start_exposure(h_, 0.001, true, c.x, c.y, c.w, c.h), 0) << last_error(h_);
    const Window k = clamped(c, 128, 48);
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
      ASSERT_EQ(zelcam_image_ready(h_, &ready), 0);
      if (!ready) usleep(1000);
    }
    std::vector<uint16_t> img(static_cast<size_t>(k.w) * k.h);
    ASSERT_EQ(zelcam_read_image(h_, img.data(), img.size() * 2), 0) << last_error(h_);
    ASSERT_EQ(h_->frame_w, k.w);
    ASSERT_EQ(h_->frame_h, k.h);
    auto combined = [&](uint16_t v) -> int32_t {
      const int32_t p = zelsim::FrameSource::high_gain(v), q = zelsim::FrameSource::low_gain(v);
      return p <= 3600 ? p : ((q * G) >> 10) + O;
    };
    expect_image(img, k.w, k.h, [&](int r, int col) -> uint32_t {
      int64_t s = 0;
      uint16_t s16 = 0;
      for (int i = 0; i < c.by; ++i)
        for (int j = 0; j < c.bx; ++j) {
          const uint16_t v = frames_->pixel((k.x + col) * c.bx + j, (k.y + r) * c.by + i);
          if (c.mode == 0) s += combined(v);
          if (c.mode == 3) s += zelsim::FrameSource::low_gain(v);
          const uint16_t plain =
              c.mode == 2 ? zelsim::FrameSource::low_gain(v) : zelsim::FrameSource::high_gain(v);
          s16 = static_cast<uint16_t>(s16 + plain);
        }
      if (c.mode == 0) return static_cast<uint16_t>(std::min<int64_t>(s, 65535));
      if (c.mode == 3) return std::clamp<int64_t>(((s * G) >> 10) + O, 0, 65535);
      return s16;
    });
  }
}

// Types 20 and 21 binned in the library with saturation: a block holding a
// full-scale sample gives full scale (times the block with BinningSum),
// others their sum or mean.
TEST_F(ExposureTest, CameraTimedSaturationIsPixelExact) {
  for (const bool sum : {true, false}) {
    SCOPED_TRACE(sum);
    TearDown();
    ASSERT_NE(
        open(model(3113, 64, 48, 8),
             std::string("ClearTime=0\nBinningSaturate=1\nBinningSum=") + (sum ? "1\n" : "0\n")),
        nullptr);
    frames_->set_signal_scale(16.3);  // about 16300: many samples clip at 16383
    ASSERT_EQ(zelcam_set_binning(h_, 2, 2), 0);
    ASSERT_EQ(zelcam_start_exposure(h_, 0.0, true, 0, 0, 32, 24), 0);
    std::vector<uint16_t> img(32 * 24);
    ASSERT_EQ(zelcam_read_image(h_, img.data(), img.size() * 2), 0) << last_error(h_);
    const uint32_t M = 16383;
    int saturated = 0;
    expect_image(img, 32, 24, [&](int r, int c) -> uint32_t {
      uint32_t s = 0;
      bool full = false;
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
          const uint16_t v = frames_->pixel(2 * c + j, 2 * r + i);
          full = full || v == M;
          s += v;
        }
      saturated += full;
      if (full) return sum ? 65532 : M;
      return sum ? std::min<uint32_t>(s, 65532) : s / 4;
    });
    EXPECT_GT(saturated, 0);
    EXPECT_LT(saturated, 32 * 24);
  }
}
