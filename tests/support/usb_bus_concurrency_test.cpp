// The emulated bus under the library's threading: a frame reader and a
// command exchanger on one handle, a device that leaves the bus while a
// transfer waits on it, and devices coming and going while libusb contexts
// are made and shut down.
#include <libusb.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "tiny_usb_model.h"
#include "usb_fixture.h"

namespace {

using zelsim::testing::kVendor;
using zelsim::testing::pattern;
using zelsim::testing::TinyModel;

// Drives libusb from two threads against one emulated device. One test streams frames from 0x82 on
// a second thread while the main thread trades commands and replies on 0x01 and 0x81; the other
// takes the device off the bus while a read on 0x81 is blocked. The second thread is joined before
// the handle is closed, since it uses that handle until it returns.
class UsbBusConcurrencyTest : public zelsim::testing::UsbBusTest {};

TEST_F(UsbBusConcurrencyTest, FrameReadsAndCommandExchangesShareOneHandle) {
  attach(std::make_shared<TinyModel>(0x0412));
  zelsim::testing::LibusbContext ctx;
  libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx.get(), kVendor, 0x0412);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);

  std::atomic<int> reader_errors{0};
  std::thread reader([&] {
    constexpr size_t kChunk = 1 << 20;
    std::vector<uint8_t> buf(kChunk);
    uint64_t pos = 0;
    for (int i = 0; i < 16; ++i) {
      int done = 0;
      if (libusb_bulk_transfer(h, 0x82, buf.data(), kChunk, &done, 5000) != 0 ||
          done != static_cast<int>(kChunk)) {
        ++reader_errors;
        return;
      }
      for (size_t j = 0; j < kChunk; ++j) {
        if (buf[j] != pattern(pos + j)) {
          ++reader_errors;
          return;
        }
      }
      pos += kChunk;
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 3> out = {static_cast<uint8_t>(i), 1, 2};
    std::array<uint8_t, 64> in{};
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, out.data(), out.size(), &done, 5000), 0);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x81, in.data(), in.size(), &done, 5000), 0);
    ASSERT_EQ(done, 3);
    ASSERT_EQ(in[2], static_cast<uint8_t>(i));
  }
  reader.join();
  EXPECT_EQ(reader_errors, 0);
  libusb_close(h);
}

TEST_F(UsbBusConcurrencyTest, DetachWhileATransferWaitsEndsItWithNoDevice) {
  auto model = std::make_shared<TinyModel>(0x0412);
  const int id = attach(model);
  zelsim::testing::LibusbContext ctx;
  libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx.get(), kVendor, 0x0412);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  model->busy_for(std::chrono::seconds(30));

  std::atomic<int> result{1};
  std::thread waiter([&] {
    std::array<uint8_t, 64> in{};
    int done = 0;
    result = libusb_bulk_transfer(h, 0x81, in.data(), in.size(), &done, 20000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  bus().detach(id);
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(result, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_FALSE(bus().present(id));
  libusb_close(h);
}

// umockdev aborts the process when a hot-plug listener closes between its
// connect and its send, and libusb closes its listener with the process's
// last context. Hot-plug from the bus's own thread (a camera that leaves the
// bus while answering) raced the library's teardown that way. Arrivals only
// while the contexts come and go: libusb 1.0.26 loses a device that leaves
// while a context is being made.
TEST_F(UsbBusConcurrencyTest, HotPlugWhileContextsComeAndGoNeverLosesTheProcess) {
  std::atomic<bool> stop{false};
  std::thread cycler([&] {
    while (!stop.load()) {
      libusb_context *c = nullptr;
      if (libusb_init(&c) == 0) libusb_exit(c);
    }
  });
  std::vector<int> ids;
  for (int i = 0; i < 150; ++i) {
    ids.push_back(bus().attach(std::make_shared<TinyModel>(0x0412)));
    if (ids.back() <= 0) break;
  }
  stop = true;
  cycler.join();
  for (int id : ids) {
    EXPECT_GT(id, 0);
    if (id > 0) bus().detach(id);
  }
}

}  // namespace
