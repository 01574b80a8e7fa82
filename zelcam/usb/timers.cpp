// The per-camera POSIX timers, the dispatch of their expiries to the
// callbacks, and the clear and power callbacks. See timers.h for how release
// is kept safe against callbacks in flight.
#include "usb/timers.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define ZELCAM_OWN_TIMER_THREADS 1
#else
#define ZELCAM_OWN_TIMER_THREADS 0
#endif

#include "core/core.h"
#include "core/family.h"
#include "core/transport.h"
#include "usb/usb.h"

namespace {

struct registry_entry {
  camera_handle *handle = nullptr;
  // The threads of the callbacks inside the guarded region, one per
  // callback: delete_timers called from one of them must not wait for it.
  // Kept here rather than in a thread_local, because the library goes into
  // plug-ins that are unloaded while the host's threads live on.
  std::vector<std::thread::id> running;
  bool closing = false;  // delete_timers has begun: no callback may enter
  bool created[4] = {};  // which timers exist, by timer_kind
};

struct timer_registry {
  std::mutex lock;
  std::condition_variable idle;
  // An ordered map holds no heap memory while empty, so a registry whose
  // cameras were all released leaves nothing behind when a host unloads us.
  std::map<uint64_t, registry_entry> entries;
  uint64_t next_id = 1;
};

// Never destroyed: a timer thread may still look an id up while the process
// runs its static destructors at exit. Built in static storage rather than
// on the heap, so unloading the library does not strand an allocation.
timer_registry &registry() {
  alignas(timer_registry) static unsigned char storage[sizeof(timer_registry)];
  static timer_registry *r = new (storage) timer_registry;
  return *r;
}

std::atomic<timer_observer> observer{nullptr};

// The callbacks are the entries of the handle's transport table, so this
// layer calls up into the exposure and temperature code without naming it.
void dispatch(timer_kind kind, camera_handle *h) {
  const transport_ops *t = h->transport;
  if (t == nullptr) return;
  void (*callback)(camera_handle *) = nullptr;
  switch (kind) {
    case timer_kind::exposure:
      callback = t->on_exposure_timer;
      break;
    case timer_kind::clear:
      callback = t->on_clear_timer;
      break;
    case timer_kind::ramp:
      callback = t->on_ramp_timer;
      break;
    case timer_kind::power:
      callback = t->on_power_timer;
      break;
  }
  if (callback != nullptr) callback(h);
}

template <timer_kind Kind>
void on_expiry(sigval value) {
  const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value.sival_ptr));
  timer_registry &r = registry();
  camera_handle *h = nullptr;
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.entries.find(id);
    if (it == r.entries.end() || it->second.closing) return;  // released or being released
    try {
      it->second.running.push_back(self);
    } catch (const std::bad_alloc &) {
      return;  // no memory to count it: this expiry is lost
    }
    h = it->second.handle;
  }
  bool enter = true;
  if (timer_observer fn = observer.load()) {
    fn(h, Kind);
    // What ran on this thread may have deleted the handle's timers (then the
    // entry is gone and the handle may be freed at any moment), or a release
    // may have begun: the callback must not start on it.
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.entries.find(id);
    enter = it != r.entries.end() && !it->second.closing;
  }
  if (enter) dispatch(Kind, h);
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.entries.find(id);
    if (it != r.entries.end()) {
      std::vector<std::thread::id> &running = it->second.running;
      running.erase(std::find(running.begin(), running.end(), self));
      if (it->second.closing) r.idle.notify_all();
    }
  }
}

struct timer_slot {
  timer_kind kind;
  timer_t camera_handle::*field;
  void (*notify)(sigval);
  bool (*wanted)(const camera_handle *h);
};

// Creation order: exposure, clear, then the ramp and power timers of the
// families that need them.
const timer_slot kTimers[] = {
    {timer_kind::exposure, &camera_handle::exposure_timer, on_expiry<timer_kind::exposure>,
     [](const camera_handle *) { return true; }},
    {timer_kind::clear, &camera_handle::clear_timer, on_expiry<timer_kind::clear>,
     [](const camera_handle *) { return true; }},
    {timer_kind::ramp, &camera_handle::ramp_timer, on_expiry<timer_kind::ramp>,
     [](const camera_handle *h) { return family_of(h).ramp_timer; }},
    {timer_kind::power, &camera_handle::power_timer, on_expiry<timer_kind::power>,
     [](const camera_handle *h) { return family_of(h).power_timer; }},
};

#if ZELCAM_OWN_TIMER_THREADS
// ThreadSanitizer cannot follow glibc's SIGEV_THREAD: glibc starts its helper
// and callback threads behind the sanitizer's back, and the first malloc on
// them crashes. Sanitizer builds therefore deliver each expiry as a signal
// to a thread of ours, which starts one thread per expiry as glibc does; the
// registry and the callbacks are the same.
constexpr int kTimerKinds = 4;

int dispatch_signal() {
  return SIGRTMIN + 7;
}

// The kernel orders an arming before the expiry it causes, but the sanitizer
// cannot see that edge; make it visible for the armings made here.
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
char arm_sync;
void note_arming() {
  __tsan_release(&arm_sync);
}

pid_t dispatcher_tid() {
  static const pid_t tid = [] {
    std::mutex m;
    std::condition_variable cv;
    pid_t found = 0;
    std::thread([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, dispatch_signal());
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      {
        // Notified under the lock: the waiter's m and cv end with its frame.
        std::lock_guard<std::mutex> g(m);
        found = static_cast<pid_t>(syscall(SYS_gettid));
        cv.notify_all();
      }
      for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&set, &info) != dispatch_signal()) continue;
        __tsan_acquire(&arm_sync);
        const auto code = reinterpret_cast<uintptr_t>(info.si_value.sival_ptr);
        void (*notify)(sigval) = nullptr;
        switch (static_cast<timer_kind>(code % kTimerKinds)) {
          case timer_kind::exposure:
            notify = on_expiry<timer_kind::exposure>;
            break;
          case timer_kind::clear:
            notify = on_expiry<timer_kind::clear>;
            break;
          case timer_kind::ramp:
            notify = on_expiry<timer_kind::ramp>;
            break;
          case timer_kind::power:
            notify = on_expiry<timer_kind::power>;
            break;
        }
        sigval id{};
        id.sival_ptr = reinterpret_cast<void *>(code / kTimerKinds);
        try {
          std::thread(notify, id).detach();
        } catch (const std::system_error &) {
          // No thread to be had: this expiry is lost, as glibc would lose it.
        }
      }
    }).detach();
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return found != 0; });
    // Such timer ids are the kernel's, and its first one is 0, which the
    // handle would take for "no timer": use that one up here.
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    timer_t spare{};
    timer_create(CLOCK_REALTIME, &none, &spare);
    return found;
  }();
  return tid;
}
#endif

int arm(timer_t timer, const itimerspec &value, const char *who) {
#if ZELCAM_OWN_TIMER_THREADS
  note_arming();
#endif
  if (timer_settime(timer, 0, &value, nullptr) != 0) {
    const int err = errno;
    log_error("%s: timer_settime failed: %s", who, strerror(err));
    return -1;
  }
  return 0;
}

}  // namespace

int create_timers(camera_handle *h) {
  if (h == nullptr) return -1;
  timer_registry &r = registry();
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (h->timer_registry_id == 0) {
      id = r.next_id++;
      r.entries[id].handle = h;
      h->timer_registry_id = id;
    }
    id = h->timer_registry_id;
  }
  for (const timer_slot &slot : kTimers) {
    if (!slot.wanted(h)) continue;
    sigevent sev{};
#if ZELCAM_OWN_TIMER_THREADS
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = dispatch_signal();
    sev._sigev_un._tid = dispatcher_tid();  // sigev_notify_thread_id
    sev.sigev_value.sival_ptr = reinterpret_cast<void *>(
        static_cast<uintptr_t>(id * kTimerKinds + static_cast<int>(slot.kind)));
#else
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_value.sival_ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    sev.sigev_notify_function = slot.notify;
    sev.sigev_notify_attributes = nullptr;
#endif
    timer_t timer{};
    if (timer_create(CLOCK_REALTIME, &sev, &timer) != 0) {
      const int err = errno;
      log_error("create_timers(): timer_create() failed: %s", strerror(err));
      return -1;  // the timers made so far stay; release deletes them
    }
    h->*slot.field = timer;
    std::lock_guard<std::mutex> g(r.lock);
    r.entries[id].created[static_cast<int>(slot.kind)] = true;
  }
  return 0;
}

int start_timer(timer_t timer, int first_s, int interval_s) {
  itimerspec value{};
  value.it_value.tv_sec = first_s;
  value.it_interval.tv_sec = interval_s;
  return arm(timer, value, "start_timer()");
}

int stop_timer(timer_t timer) {
  const itimerspec zero{};
  return arm(timer, zero, "stop_timer()");
}

int start_timer_ns(timer_t timer, long first_ns, long interval_ns) {
  itimerspec value{};
  value.it_value = {first_ns / 1000000000L, first_ns % 1000000000L};
  value.it_interval = {interval_ns / 1000000000L, interval_ns % 1000000000L};
  return arm(timer, value, "start_timer()");
}

int arm_exposure_timer(camera_handle *h, double seconds) {
  itimerspec value{};
  if (seconds > 2e9) seconds = 2e9;
  value.it_value.tv_sec = static_cast<time_t>(seconds);
  value.it_value.tv_nsec =
      static_cast<long>((seconds - static_cast<double>(value.it_value.tv_sec)) * 1e9);
  // An all-zero value would disarm the timer and the exposure never end.
  if (value.it_value.tv_sec == 0 && value.it_value.tv_nsec == 0) value.it_value.tv_nsec = 1;
#if ZELCAM_OWN_TIMER_THREADS
  note_arming();
#endif
  if (timer_settime(h->exposure_timer, 0, &value, nullptr) != 0) {
    log_error("start_exposure(): timer_settime() failed: %s", strerror(errno));
    return -1;
  }
  return 0;
}

int disarm_exposure_timer(camera_handle *h, const char *who) {
  const itimerspec zero{};
  if (timer_settime(h->exposure_timer, 0, &zero, nullptr) != 0) {
    log_error("%s: timer_settime() failed: %s", who, strerror(errno));
    return -1;
  }
  return 0;
}

void delete_timers(camera_handle *h) {
  if (h == nullptr || h->timer_registry_id == 0) return;
  const uint64_t id = h->timer_registry_id;
  timer_registry &r = registry();
  bool created[4] = {};
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.entries.find(id);
    if (it == r.entries.end()) return;
    it->second.closing = true;  // from here on no callback enters
    memcpy(created, it->second.created, sizeof created);
  }
  // Disarm first so that no more expiries come, then wait for the callbacks
  // in flight, and only then delete: a callback that is still running may
  // re-arm or stop its handle's timers, and a deleted timer's id can be
  // handed out again to another timer.
  for (const timer_slot &slot : kTimers) {
    if (created[static_cast<int>(slot.kind)]) stop_timer(h->*slot.field);
  }
  // A callback that ends up here on its own handle waits for the others only.
  const std::thread::id self = std::this_thread::get_id();
  {
    std::unique_lock<std::mutex> g(r.lock);
    r.idle.wait(g, [&] {
      const std::vector<std::thread::id> &running = r.entries[id].running;
      return std::all_of(running.begin(), running.end(),
                         [&](std::thread::id t) { return t == self; });
    });
  }
  for (const timer_slot &slot : kTimers) {
    if (!created[static_cast<int>(slot.kind)]) continue;
    timer_t &timer = h->*slot.field;
    timer_delete(timer);
    timer = timer_t{};
  }
  {
    // Cleared under the lock: a thread that sees the entry gone (and then
    // releases the handle) also sees the handle without timers.
    std::lock_guard<std::mutex> g(r.lock);
    h->timer_registry_id = 0;
    r.entries.erase(id);
  }
}

void set_timer_observer(timer_observer fn) {
  observer.store(fn);
}

size_t timer_registry_size() {
  std::lock_guard<std::mutex> g(registry().lock);
  return registry().entries.size();
}

// The connected guard of the callbacks. Unlike the guard of the exported
// calls it leaves last_error alone: a timer thread emptying it would wipe the
// reason of a caller's failed call before the caller reads it (and race with
// every other writer of the text).
static bool callback_guard(const camera_handle *h) {
  return h->connected.load();
}

void clean_timer_notify_function(camera_handle *h) {
  if (h == nullptr) {
    trace("clean_timer_notify_function(): bad argument!\n");
    return;
  }
  if (h->exposure_running.load() || h->frame_read_running.load()) return;
  if (!callback_guard(h)) return;
  usb_clear_sensor(h);  // result ignored: the next period tries again
}

void power_timer_notify_function(camera_handle *h) {
  if (h == nullptr) {
    trace("temp_timer_notify_function(): bad argument!\n");
    return;
  }
  if (h->frame_read_running.load()) return;
  if (!callback_guard(h)) return;
  // Worked out locally and stored once, so a reader never sees the -1.0
  // that stands for a failed poll while this one is still under way.
  float ratio = -1.0f;
  const uint8_t request[] = {code_of(usb_op::cooler_power)};
  uint8_t reply[5] = {};
  size_t received = 0;
  if (command_transfer(h, request, reply, &received) == 0 && received == sizeof reply) {
    const unsigned a = reply[1] | (reply[2] << 8);
    const unsigned b = reply[3] | (reply[4] << 8);
    if (a != 0 && b != 0) {
      ratio = static_cast<float>(a) / static_cast<float>(a + b);
    } else if (a != 0) {
      ratio = 1.0f;
    } else if (b != 0) {
      ratio = 0.0f;
    }
  }
  h->power_ratio = ratio;
}
