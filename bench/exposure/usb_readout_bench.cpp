// USB readout of a 64 MiB frame on the emulated bus (direct mode): the
// library's windowed transfer (bulk reads straight into the pixel buffer)
// against the same 2 MiB raw libusb bulk reads into one buffer, and the peak
// memory of a transfer plus zelcam_read_image. Prints the ratios.
//   exposure_usb_readout_bench [--short]   (--short: one round)
#include <libusb-1.0/libusb.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "exposure/exposure.h"
#include "exposure_fixture.h"

using namespace exptest;

namespace {

constexpr int kWidth = 8192, kHeight = 4096;  // 64 MiB of 16-bit pixels
constexpr size_t kFrame = size_t{2} * kWidth * kHeight;
constexpr size_t kChunk = 2u << 20;

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST_F(ExposureTest, UsbReadoutAgainstRawBulkReads) {
  bool quick = false;
  for (const std::string &a : ::testing::internal::GetArgvs()) quick = quick || a == "--short";
  const int rounds = quick ? 1 : 5;
  zelsim::UsbBus::instance().set_direct_mode(true);
  ASSERT_NE(open(model(3216, kWidth, kHeight)), nullptr);
  frames_->set_fast_pattern(true);
  ASSERT_EQ(zelcam_set_read_mode(h_, 1), 0);  // 16-bit
  h_->frame_x = h_->frame_y = 0;
  h_->frame_w = kWidth;
  h_->frame_h = kHeight;

  // Memory: one transfer and one copy out; nothing else of frame size.
  const long rss0 = peak_rss_kib();
  h_->exposure_time = -1.0;
  ASSERT_EQ(transfer_windowed(h_), 0) << last_error(h_);
  std::vector<uint16_t> out(kFrame / 2);
  ASSERT_EQ(zelcam_read_image(h_, out.data(), kFrame), 0);
  const long grown = peak_rss_kib() - rss0;

  const uint8_t cmd[] = {9,           0, 0, 0, 0, 0, kWidth & 0xFF, kWidth >> 8, kHeight & 0xFF,
                         kHeight >> 8};
  std::vector<uint8_t> raw(kFrame);
  double lib = 1e30, base = 1e30;
  for (int r = 0; r < rounds; ++r) {
    h_->exposure_time = -1.0;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(transfer_windowed(h_), 0) << last_error(h_);
    lib = std::min(lib, seconds_since(t0));

    t0 = std::chrono::steady_clock::now();
    int n = 0;
    ASSERT_EQ(libusb_bulk_transfer(h_->usb_handle, 0x01, const_cast<uint8_t *>(cmd), sizeof cmd, &n,
                                   10000),
              0);
    for (size_t total = 0; total < kFrame;) {
      const int ask = static_cast<int>(std::min(kFrame - total, kChunk));
      ASSERT_EQ(libusb_bulk_transfer(h_->usb_handle, 0x82, raw.data() + total, ask, &n, 10000), 0);
      total += static_cast<size_t>(n);
    }
    uint8_t status = 0;
    ASSERT_EQ(libusb_bulk_transfer(h_->usb_handle, 0x81, &status, 1, &n, 10000), 0);
    base = std::min(base, seconds_since(t0));
  }
  const double mib = kFrame / 1048576.0;
  printf("usb readout, 64 MiB frame, emulated bus in direct mode (best of %d)\n", rounds);
  printf("  library transfer   %8.1f ms  %7.0f MiB/s\n", lib * 1e3, mib / lib);
  printf("  raw bulk reads     %8.1f ms  %7.0f MiB/s\n", base * 1e3, mib / base);
  printf("  time ratio library/raw   %.3f   (target at most 1.10)\n", lib / base);
  printf(
      "  peak memory growth %ld MiB for raw buffer + output of %.0f MiB each "
      "(target: at most raw + output)\n",
      grown / 1024, mib);
  EXPECT_EQ(out[1], frames_->pixel(1, 0));  // the fast pattern repeats row 0
}
