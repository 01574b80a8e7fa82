// Handles are independent: each has its own socket and request buffers, so
// two cameras can be driven from two threads while a third lists cameras.
#include <atomic>
#include <chrono>
#include <thread>

#include "eth_fixture.h"

namespace eth_test {
namespace {

using namespace std::chrono_literals;

TEST_F(EthTest, TwoHandlesOnTwoThreads) {
  start({zelsim::adapter_camera(1026, 1, 64, 48), zelsim::adapter_camera(3216, 2, 48, 32)});
  handle_ptr a = open(1), b = open(2);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  std::atomic<int> failures{0};
  auto cycles = [&](camera_handle *h, int id) {
    std::vector<uint16_t> frame;
    for (int i = 0; i < 5; ++i) {
      const int w = h->camera_info.chip_width, hh = h->camera_info.chip_height;
      if (zelcam_start_exposure(h, 0.01, i % 2 == 0, 0, 0, w, hh) != 0) ++failures;
      bool ready = false;
      for (int k = 0; k < 400 && !ready; ++k) {
        if (zelcam_image_ready(h, &ready) != 0) ++failures;
        if (!ready) std::this_thread::sleep_for(2ms);
      }
      frame.assign(static_cast<size_t>(w) * hh, 0);
      if (zelcam_read_image(h, frame.data(), frame.size() * 2) != 0) ++failures;
      if (frame != emu->expected_frame(static_cast<uint32_t>(id))) ++failures;
    }
  };
  std::atomic<bool> done{false};
  std::thread lister([&] {
    while (!done) zelcam_enumerate_eth([](int) {});
  });
  std::thread ta(cycles, a.get(), 1), tb(cycles, b.get(), 2);
  ta.join();
  tb.join();
  done = true;
  lister.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace eth_test
