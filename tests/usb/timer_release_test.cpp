// Releasing a handle while its timer callbacks run: the release waits for
// callbacks in flight and no later expiry reaches the freed handle. Run
// under ThreadSanitizer (label concurrency) and AddressSanitizer.
#include <atomic>
#include <chrono>
#include <thread>

#include "transport_fixture.h"
#include "usb/timers.h"

using namespace usbtest;

#if defined(__SANITIZE_THREAD__)
// The emulated bus reads ioctl arguments of this process while it handles
// them, synchronized through umockdev's socket, which the sanitizer cannot
// see; races reported inside the emulation are not the library's.
extern "C" const char *__tsan_default_suppressions() {
  return "race:usb_bus.cpp\n";
}
#endif

namespace {

std::atomic<int> g_entered{0};
std::atomic<int> g_sum{0};

// Runs where a callback runs, and reads the handle as a callback would: a
// freed handle shows up under the sanitizers.
void observe(camera_handle *h, timer_kind) {
  g_sum.fetch_add(h->camera_class + static_cast<int>(h->camera_info.product_id & 1));
  g_entered.fetch_add(1);
}

bool wait_for(const std::atomic<int> &counter, int at_least) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.load() < at_least) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST_F(UsbTransportTest, ReleaseDuringCallbacksNeverLetsACallbackMeetAFreedHandle) {
#if defined(__SANITIZE_THREAD__)
  // Copy mode: the emulation then never reads this process's buffers behind
  // the sanitizer's back (umockdev's socket is not instrumented).
  zelsim::UsbBus::instance().set_direct_mode(false);
#endif
  auto &cam = add_camera(spec_for(3092, 1));
  libusb_device *dev = find_device(0);
  ASSERT_NE(dev, nullptr);
  set_timer_observer(observe);
  constexpr int kCycles = 1000;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    camera_handle *h = create_handle(nullptr, true);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(usb_open_device(dev, &h->usb_handle), 0);
    h->connected = true;
    h->camera_info.product_id = 3092;
    h->camera_class = 5;
    h->camera_type = 8;
    ASSERT_EQ(create_timers(h), 0);
    // Both periodic timers fire every 50 us; the clear callback sends real
    // commands, so release meets callbacks inside the command transfer.
    const int before = g_entered.load();
    ASSERT_EQ(start_timer_ns(h->clear_timer, 50000, 50000), 0);
    ASSERT_EQ(start_timer_ns(h->exposure_timer, 30000, 70000), 0);
    ASSERT_TRUE(wait_for(g_entered, before + 2)) << "cycle " << cycle;
    zelcam_release(h);
    ASSERT_EQ(timer_registry_size(), 0u);
  }
  set_timer_observer(nullptr);
  EXPECT_GE(g_entered.load(), 2 * kCycles);
  EXPECT_GT(cam.count_with_code(0x04), 0u) << "the clear callback did its work";
}

TEST_F(UsbTransportTest, LateExpiryOfAReleasedHandleTouchesNothing) {
  set_timer_observer(observe);
  const int before = g_entered.load();
  camera_handle *h = create_handle(nullptr, true);
  ASSERT_EQ(create_timers(h), 0);
  ASSERT_NE(h->timer_registry_id, 0u);
  const uint64_t id = h->timer_registry_id;
  ASSERT_EQ(start_timer_ns(h->clear_timer, 50000000, 1000000), 0);
  zelcam_release(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_entered.load(), before);
  // A new handle never reuses the id of a released one.
  camera_handle *next = create_handle(nullptr, true);
  ASSERT_EQ(create_timers(next), 0);
  EXPECT_GT(next->timer_registry_id, id);
  zelcam_release(next);
  set_timer_observer(nullptr);
}

namespace {
std::atomic<bool> g_self_deleted{false};
void delete_own_timers(camera_handle *h, timer_kind) {
  if (!g_self_deleted.exchange(true)) delete_timers(h);
}
}  // namespace

TEST_F(UsbTransportTest, CallbackDeletingItsOwnTimersDoesNotDeadlock) {
  camera_handle *h = create_handle(nullptr, true);
  h->connected = true;  // so that a clear callback would get as far as its command
  ASSERT_EQ(create_timers(h), 0);
  set_timer_observer(delete_own_timers);
  ASSERT_EQ(start_timer_ns(h->clear_timer, 100000, 0), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (timer_registry_size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(timer_registry_size(), 0u);
  EXPECT_TRUE(g_self_deleted.load());
  // Once its timers are deleted the clear callback must not start on the
  // handle, which may be freed from then on: it would have tried a clear
  // command (this handle has no device, so the attempt leaves a code).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(zelcam_get_last_error_code(h), ZELCAM_OK);
  set_timer_observer(nullptr);
  zelcam_release(h);  // the timers are already gone
}

TEST_F(UsbTransportTest, TimersAreCreatedByClassAndProductId) {
  struct Case {
    uint16_t pid;
    int klass;
    bool ramp, power;
  };
  const Case cases[] = {{1043, 2, false, false}, {1026, 3, true, true},   {1029, 3, true, false},
                        {3075, 4, false, false}, {3092, 5, false, false}, {3225, 6, true, false},
                        {3136, 10, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pid);
    camera_handle *h = create_handle(nullptr, true);
    h->camera_info.product_id = c.pid;
    h->camera_class = c.klass;
    h->camera_type = determine_camera_type(c.pid);
    ASSERT_EQ(create_timers(h), 0);
    EXPECT_NE(h->exposure_timer, timer_t{});
    EXPECT_NE(h->clear_timer, timer_t{});
    EXPECT_EQ(h->ramp_timer != timer_t{}, c.ramp);
    EXPECT_EQ(h->power_timer != timer_t{}, c.power);
    EXPECT_EQ(start_timer(h->clear_timer, 3, 4), 0);
    itimerspec v{};
    timer_gettime(h->clear_timer, &v);
    EXPECT_EQ(v.it_interval.tv_sec, 4);
    EXPECT_EQ(v.it_interval.tv_nsec, 0);
    EXPECT_GE(v.it_value.tv_sec, 2);
    EXPECT_EQ(stop_timer(h->clear_timer), 0);
    timer_gettime(h->clear_timer, &v);
    EXPECT_EQ(v.it_value.tv_sec + v.it_value.tv_nsec, 0);
    zelcam_release(h);
  }
  testing::internal::CaptureStderr();
  // A kernel timer id that does not exist.
  EXPECT_EQ(start_timer(reinterpret_cast<timer_t>(static_cast<intptr_t>(0x7FFFFFF0)), 1, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelcam] error: start_timer(): timer_settime failed: Invalid argument\n");
}
