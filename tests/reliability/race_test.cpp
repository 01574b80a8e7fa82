// Races between caller threads and the timer threads of a USB camera, run
// under ThreadSanitizer (label concurrency) and AddressSanitizer: release
// while every kind of timer callback runs, value reads and temperature ramps
// while frames transfer, and abort racing the exposure timer's expiry.
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "camera_rig.h"
#include "usb/timers.h"

#if defined(__SANITIZE_THREAD__)
// The emulated bus reads ioctl arguments of this process behind umockdev's
// socket, which the sanitizer cannot see; races reported inside the
// emulation are not the library's.
extern "C" const char *__tsan_default_suppressions() {
  return "race:usb_bus.cpp\n";
}
#endif

namespace reliability {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_entered[4];

// Runs inside the guarded region of every callback and reads the handle as
// the callback is about to: a freed handle shows up under the sanitizers.
void observe(camera_handle *h, timer_kind kind) {
  volatile int touch = h->camera_class + static_cast<int>(h->camera_info.product_id & 1);
  (void)touch;
  g_entered[static_cast<int>(kind)].fetch_add(1);
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

bool locks_free(camera_handle *h) {
  if (!h->command_lock.try_lock()) return false;
  h->command_lock.unlock();
  if (!h->transfer_lock.try_lock()) return false;
  h->transfer_lock.unlock();
  return true;
}

void quick_sleep(unsigned) {
  std::this_thread::sleep_for(5ms);
}

// A handle built on the opened device with the identity of a camera the
// library initialized before, so each cycle costs an open, not a start-up
// (whose shutter measurement alone waits 200 ms).
camera_handle *clone_on(libusb_device *dev, const camera_handle &model) {
  camera_handle *h = create_handle(&model.config, true);
  if (h == nullptr) return nullptr;
  if (usb_open_device(dev, &h->usb_handle) != 0) {
    zelcam_release(h);
    return nullptr;
  }
  h->connected = true;
  h->camera_type = model.camera_type;
  h->camera_class = model.camera_class;
  h->sensor_variant = model.sensor_variant;
  h->camera_info = model.camera_info;
  h->firmware_major = model.firmware_major;
  h->firmware_minor = model.firmware_minor;
  h->version2_high = model.version2_high;
  h->version2_low = model.version2_low;
  h->version3 = model.version3;
  h->firmware_build = model.firmware_build;
  h->tick_period = model.tick_period;
  h->no_read_modes = model.no_read_modes;
  if (create_timers(h) != 0) {
    zelcam_release(h);
    return nullptr;
  }
  return h;
}

// Release while the clear, ramp, power and exposure callbacks run, 1,000
// times. A product id of 1026 has all four timers; the exposure callback
// meets a real host-timed exposure and transfers its frame.
TEST(Races, ReleaseDuringEveryTimerCallback) {
  zelsim::UsbBus::instance().set_direct_mode(false);  // no reads behind the sanitizer
  const usb_sleep_fn old_sleep = set_usb_sleep(quick_sleep);
  UsbRig rig(small_model(zelsim::models::class3_1026(), 11));
  ASSERT_TRUE(rig.on_bus());
  camera_handle *first = rig.open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->power_timer, timer_t{}) << "1026 has a power timer";
  ASSERT_NE(first->ramp_timer, timer_t{});
  camera_handle model;
  model.config = first->config;
  model.camera_type = first->camera_type;
  model.camera_class = first->camera_class;
  model.sensor_variant = first->sensor_variant;
  model.camera_info = first->camera_info;
  model.tick_period = first->tick_period;
  model.no_read_modes = first->no_read_modes;
  zelcam_release(first);
  rig.h = nullptr;

  libusb_device **list = nullptr;
  const ssize_t n = usb_device_list(&list);
  ASSERT_GE(n, 1);
  libusb_device *dev = list[0];
  set_timer_observer(observe);
  // A callback that outlives its handle's timers shows up as a timer call
  // on a deleted timer; no error line may appear at all.
  testing::internal::CaptureStderr();
  const int cycles = 1000;
  int exposures_in_flight = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    camera_handle *h = clone_on(dev, model);
    ASSERT_NE(h, nullptr) << "cycle " << cycle;
    int before[4];
    for (int k = 0; k < 4; ++k) before[k] = g_entered[k].load();
    // A ramp in progress, so that the ramp callback sends set-points.
    ASSERT_EQ(zelcam_set_temperature_ramp(h, 30), 0) << error_text(h);
    ASSERT_EQ(zelcam_set_temperature(h, -20), 0) << error_text(h);
    // Alternate cycles also run an exposure whose timer fires at once.
    const bool expose = cycle % 2 == 0;
    if (expose) {
      ASSERT_EQ(zelcam_start_exposure(h, 30.0, true, 0, 0, 40, 30), 0) << error_text(h);
      ASSERT_EQ(start_timer_ns(h->exposure_timer, 20000, 0), 0);
    }
    ASSERT_EQ(start_timer_ns(h->clear_timer, 40000, 60000), 0);
    ASSERT_EQ(start_timer_ns(h->ramp_timer, 30000, 50000), 0);
    ASSERT_EQ(start_timer_ns(h->power_timer, 50000, 70000), 0);
    const bool all = wait_until(
        [&] {
          for (int k = 1; k < 4; ++k)
            if (g_entered[k].load() == before[k]) return false;
          return !expose || g_entered[0].load() > before[0];
        },
        10s);
    ASSERT_TRUE(all) << "cycle " << cycle << ": not every callback ran";
    exposures_in_flight += expose && h->frame_read_running.load();
    zelcam_release(h);
    ASSERT_EQ(timer_registry_size(), 0u) << "cycle " << cycle;
  }
  set_timer_observer(nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  const size_t at = log.find("[zelcam] error:");
  EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 300);
  libusb_free_device_list(list, 1);
  set_usb_sleep(old_sleep);
  printf("release cycles: %d, released during a frame transfer: %d\n", cycles, exposures_in_flight);
  for (int k = 0; k < 4; ++k) EXPECT_GE(g_entered[k].load(), cycles / 2) << "kind " << k;
}

// While the exposure timer's thread transfers frames, the caller reads
// values and a ramp steps the set-point every 50 us: every read answers
// (from the cache during a transfer), every frame arrives, nothing tears.
TEST(Races, ValueReadsAndRampWhileFramesTransfer) {
  zelsim::UsbBus::instance().set_direct_mode(false);
  zelsim::ModelSpec spec = zelsim::models::class6();
  spec.camera_id = 12;
  spec.chip_width = 800;
  spec.chip_height = 600;
  UsbRig rig(spec);
  ASSERT_TRUE(rig.on_bus());
  camera_handle *h = rig.open();
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->ramp_timer, timer_t{});
  ASSERT_EQ(zelcam_set_temperature_ramp(h, 60), 0) << error_text(h);
  ASSERT_EQ(zelcam_set_temperature(h, -25), 0) << error_text(h);
  ASSERT_EQ(start_timer_ns(h->ramp_timer, 50000, 50000), 0);
  std::vector<uint16_t> image(800 * 600);
  int frames = 0, reads = 0, reads_during_transfer = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(zelcam_start_exposure(h, 30.0, true, 0, 0, 800, 600), 0) << error_text(h);
    ASSERT_EQ(start_timer_ns(h->exposure_timer, 200000, 0), 0);
    bool ready = false;
    while (!ready) {
      for (int index : {0, 1, 2}) {
        float v = 0;
        const bool during = h->frame_read_running.load();
        ASSERT_EQ(zelcam_get_value(h, index, &v), 0)
            << "value " << index << " during a transfer: " << error_text(h);
        ++reads;
        reads_during_transfer += during;
      }
      std::this_thread::sleep_for(20us);
      ASSERT_EQ(zelcam_image_ready(h, &ready), 0) << error_text(h);
      ASSERT_TRUE(h->connected.load());
    }
    ASSERT_EQ(zelcam_read_image(h, image.data(), image.size() * 2), 0) << error_text(h);
    ++frames;
  }
  stop_timer(h->ramp_timer);
  EXPECT_TRUE(locks_free(h));
  printf("frames: %d, value reads: %d (%d while a frame moved)\n", frames, reads,
         reads_during_transfer);
  EXPECT_EQ(frames, 30);
}

// Abort against the expiry of the exposure timer, at random offsets around
// it, with and without download. An abort issued while the callback's
// transfer runs is refused (-1), and a callback that passed its test before
// the abort finishes its transfer; neither may crash, deadlock, disconnect
// the handle or leave a lock held, and once that transfer is over the next
// exposure starts and a whole frame is read.
TEST(Races, AbortRacingTheExposureTimer) {
  zelsim::UsbBus::instance().set_direct_mode(false);
  zelsim::ModelSpec spec = zelsim::models::class6();
  spec.camera_id = 13;
  spec.chip_width = 200;
  spec.chip_height = 150;
  UsbRig rig(spec);
  ASSERT_TRUE(rig.on_bus());
  camera_handle *h = rig.open();
  ASSERT_NE(h, nullptr);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> jitter(0, 1500);  // microseconds
  std::vector<uint16_t> image(200 * 150);
  int aborted = 0, refused = 0, late_starts = 0;
  for (int cycle = 0; cycle < 300; ++cycle) {
    int rc = zelcam_start_exposure(h, 30.0, true, 0, 0, 200, 150);
    // A callback of the last aborted exposure may still be on its way to
    // its transfer (its end command takes a while); a start meets it and
    // is refused, as a start during a transfer is. It cannot last.
    for (int attempt = 0; rc != 0 && attempt < 20; ++attempt) {
      if (attempt == 0) ++late_starts;
      ASSERT_TRUE(wait_until([&] { return !h->frame_read_running.load(); }, 15s));
      std::this_thread::sleep_for(20ms);
      rc = zelcam_start_exposure(h, 30.0, true, 0, 0, 200, 150);
    }
    ASSERT_EQ(rc, 0) << "cycle " << cycle << ": " << error_text(h);
    ASSERT_EQ(start_timer_ns(h->exposure_timer, 1000L * jitter(rng) + 1000, 0), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(jitter(rng)));
    rc = zelcam_abort_exposure(h, cycle % 2 == 1);
    ASSERT_TRUE(rc == 0 || rc == -1) << "cycle " << cycle << ": " << rc;
    aborted += rc == 0;
    refused += rc != 0;
    ASSERT_FALSE(h->exposure_running.load()) << "cycle " << cycle;
    ASSERT_TRUE(wait_until([&] { return !h->frame_read_running.load() && locks_free(h); }, 15s))
        << "cycle " << cycle;
    ASSERT_TRUE(h->connected.load()) << "cycle " << cycle << ": " << error_text(h);
  }
  ASSERT_TRUE(wait_until([&] { return !h->frame_read_running.load(); }, 15s));
  std::this_thread::sleep_for(5ms);
  ASSERT_EQ(zelcam_start_exposure(h, 0.05, true, 0, 0, 200, 150), 0) << error_text(h);
  EXPECT_EQ(zelcam_read_image(h, image.data(), image.size() * 2), 0) << error_text(h);
  printf(
      "aborts: %d done, %d refused during the callback's transfer; %d starts met a "
      "callback still transferring\n",
      aborted, refused, late_starts);
  EXPECT_GT(aborted, 0);
}

}  // namespace
}  // namespace reliability
