// The conversion thread pool: one queue of jobs under one mutex, the bands of
// a job handed out one at a time to whichever thread asks first, the job's
// own caller included. Bands are large (a MiB or more), so one lock per band
// costs nothing measurable.
#include "core/workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

extern "C" int __cxa_atexit(void (*fn)(void *), void *arg, void *dso);
extern "C" void *__dso_handle;

namespace workers {

namespace {

constexpr int kDefaultMaxThreads = 8;

struct job {
  void (*fn)(void *, int) = nullptr;
  void *ctx = nullptr;
  int bands = 0;
  int next = 0;  // next band to hand out
  int done = 0;  // bands finished
  job *link = nullptr;
};

struct pool;

struct slot {
  pool *p = nullptr;
  int index = 0;
};

struct pool {
  // Lock order: g_start_lock, then m.
  std::mutex m;
  std::condition_variable work;      // workers: a job was queued, or stop
  std::condition_variable finished;  // callers: a band finished
  job *queue = nullptr;              // jobs with bands left to hand out, oldest first; under m
  int active = 0;                    // workers 0 .. active - 1 take bands; under m
  bool stopping = false;             // under m
  int started = 0;                   // under g_start_lock
  pthread_t threads[kMaxThreads - 1] = {};
  slot slots[kMaxThreads - 1];
};

std::atomic<int> g_limit{0};
std::mutex g_start_lock;  // creating the pool, starting and stopping its threads
std::atomic<pool *> g_pool{nullptr};
// Torn down (exit, unloading): every job runs inline from then on.
std::atomic<bool> g_stopped{false};
// In a child after fork: the pool's threads stayed in the parent and its
// locks may be held by threads that do not exist here, so it is never touched.
std::atomic<bool> g_forked{false};
// Callers between their look at g_stopped and their return: the teardown
// frees the pool only when none is (a thread racing exit keeps it).
std::atomic<int> g_inside{0};
std::once_flag g_hooks_once;

// The threads of tasks: started when no idle one is there, kept until the
// teardown. Claimed by a task from its start to its join.
constexpr int kMaxTaskThreads = 16;
struct runner {
  std::mutex m;
  std::condition_variable cv;
  void (*fn)(void *) = nullptr;  // the task given and not yet finished; under m
  void *ctx = nullptr;
  bool stop = false;     // under m
  bool claimed = false;  // under g_start_lock
  pthread_t thread{};
};
runner g_runners[kMaxTaskThreads];
int g_runners_started = 0;  // under g_start_lock

int cores() {
  static const int n = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return n;
}

void unlink(pool *p, job *j) {
  for (job **at = &p->queue; *at != nullptr; at = &(*at)->link)
    if (*at == j) {
      *at = j->link;
      return;
    }
}

// The next band of j; the job leaves the queue with its last band. Under m.
int take_band(pool *p, job *j) {
  const int band = j->next++;
  if (j->next == j->bands) unlink(p, j);
  return band;
}

void *worker_main(void *arg) {
  const slot *s = static_cast<const slot *>(arg);
  pool *p = s->p;
  const int me = s->index;
  std::unique_lock<std::mutex> lk(p->m);
  for (;;) {
    p->work.wait(lk, [&] { return p->stopping || (me < p->active && p->queue != nullptr); });
    if (p->stopping) return nullptr;
    job *j = p->queue;
    const int band = take_band(p, j);
    lk.unlock();
    j->fn(j->ctx, band);
    lk.lock();
    // Under m: the caller cannot return (and free j) before this.
    if (++j->done == j->bands) p->finished.notify_all();
  }
}

void *runner_main(void *arg) {
  runner *r = static_cast<runner *>(arg);
  std::unique_lock<std::mutex> lk(r->m);
  for (;;) {
    // A task given before the teardown still runs: its caller waits for it.
    r->cv.wait(lk, [&] { return r->stop || r->fn != nullptr; });
    if (r->fn == nullptr) return nullptr;
    void (*fn)(void *) = r->fn;
    void *ctx = r->ctx;
    lk.unlock();
    fn(ctx);
    lk.lock();
    r->fn = nullptr;
    r->cv.notify_all();
  }
}

void teardown(void *) {
  if (g_forked.load()) return;  // the threads are the parent's
  int runners;
  {
    std::lock_guard<std::mutex> start(g_start_lock);
    g_stopped.store(true);
    runners = g_runners_started;
  }
  // Joined outside g_start_lock: a task still running may start a job,
  // which now runs inline, but only after a look under that lock.
  for (int i = 0; i < runners; ++i) {
    runner &r = g_runners[i];
    {
      std::lock_guard<std::mutex> lk(r.m);
      r.stop = true;
    }
    r.cv.notify_all();
    pthread_join(r.thread, nullptr);
  }
  std::lock_guard<std::mutex> start(g_start_lock);
  g_runners_started = 0;
  pool *p = g_pool.load();
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->stopping = true;
  }
  p->work.notify_all();
  // Joined, not detached: at the unloading of a plug-in no thread may be
  // left running in code that is about to be unmapped.
  for (int i = 0; i < p->started; ++i) pthread_join(p->threads[i], nullptr);
  p->started = 0;
  if (g_inside.load() == 0) {
    g_pool.store(nullptr);
    delete p;
  }
}

void mark_forked() {
  g_forked.store(true);
}

void register_hooks() {
  // Tied to this object's handle, as device.cpp does for libusb: the
  // teardown then runs at dlclose of a plug-in as well as at exit.
  __cxa_atexit(teardown, nullptr, &__dso_handle);
  pthread_atfork(nullptr, nullptr, mark_forked);
}

// The library's threads take none of the process's signals.
bool create_thread(pthread_t *t, void *(*main)(void *), void *arg) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int rc = pthread_create(t, nullptr, main, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) return false;
  pthread_setname_np(*t, "zelcam-convert");
  return true;
}

bool start_thread(pool *p) {
  const int i = p->started;
  p->slots[i] = slot{p, i};
  if (!create_thread(&p->threads[i], worker_main, &p->slots[i])) return false;
  ++p->started;
  return true;
}

// An idle task thread, claimed; null when none can be had. Under g_start_lock.
runner *claim_runner() {
  for (int i = 0; i < g_runners_started; ++i)
    if (!g_runners[i].claimed) {
      g_runners[i].claimed = true;
      return &g_runners[i];
    }
  if (g_runners_started == kMaxTaskThreads) return nullptr;
  runner &r = g_runners[g_runners_started];
  {
    std::lock_guard<std::mutex> lk(r.m);
    r.stop = false;
    r.fn = nullptr;
  }
  if (!create_thread(&r.thread, runner_main, &r)) return nullptr;
  ++g_runners_started;
  r.claimed = true;
  return &r;
}

// The pool with `workers` threads taking bands (fewer when the system
// refuses more), or null when jobs must run inline.
pool *pool_for(int workers) {
  std::call_once(g_hooks_once, register_hooks);
  std::lock_guard<std::mutex> start(g_start_lock);
  if (g_stopped.load()) return nullptr;
  pool *p = g_pool.load();
  if (p == nullptr) {
    p = new (std::nothrow) pool;
    if (p == nullptr) return nullptr;
    g_pool.store(p);
  }
  while (p->started < workers && start_thread(p)) {
  }
  std::lock_guard<std::mutex> lk(p->m);
  p->active = std::min(workers, p->started);
  return p->active > 0 ? p : nullptr;
}

void run_inline(int bands, void (*fn)(void *, int), void *ctx) {
  for (int b = 0; b < bands; ++b) fn(ctx, b);
}

}  // namespace

void set_thread_limit(int n) {
  g_limit.store(n);
}

int threads_for(int n) {
  if (n <= 0) return std::min(cores(), kDefaultMaxThreads);
  return std::min(n, kMaxThreads);
}

int thread_limit() {
  return threads_for(g_limit.load());
}

bool task::start(void (*fn)(void *), void *ctx) {
  join();
  if (g_forked.load()) return false;
  std::call_once(g_hooks_once, register_hooks);
  runner *r;
  {
    std::lock_guard<std::mutex> start(g_start_lock);
    if (g_stopped.load()) return false;
    r = claim_runner();
    if (r == nullptr) return false;
    std::lock_guard<std::mutex> lk(r->m);
    r->fn = fn;
    r->ctx = ctx;
  }
  r->cv.notify_all();
  runner_ = r;
  return true;
}

void task::join() {
  runner *r = static_cast<runner *>(runner_);
  if (r == nullptr) return;
  {
    std::unique_lock<std::mutex> lk(r->m);
    r->cv.wait(lk, [&] { return r->fn == nullptr; });
  }
  std::lock_guard<std::mutex> start(g_start_lock);
  r->claimed = false;
  runner_ = nullptr;
}

int started_task_threads() {
  std::lock_guard<std::mutex> start(g_start_lock);
  return g_runners_started;
}

int started_threads() {
  std::lock_guard<std::mutex> start(g_start_lock);
  const pool *p = g_pool.load();
  return p != nullptr ? p->started : 0;
}

void run(int bands, void (*fn)(void *, int), void *ctx) {
  const int threads = thread_limit();
  if (threads <= 1 || bands <= 1 || g_forked.load()) {
    run_inline(bands, fn, ctx);
    return;
  }
  g_inside.fetch_add(1);
  pool *p = g_stopped.load() ? nullptr : pool_for(threads - 1);
  if (p == nullptr) {
    run_inline(bands, fn, ctx);
    g_inside.fetch_sub(1);
    return;
  }
  job j;
  j.fn = fn;
  j.ctx = ctx;
  j.bands = bands;
  {
    std::unique_lock<std::mutex> lk(p->m);
    job **tail = &p->queue;
    while (*tail != nullptr) tail = &(*tail)->link;
    *tail = &j;
    p->work.notify_all();
    // The caller works too: its job ends even if no worker comes.
    while (j.next < j.bands) {
      const int band = take_band(p, &j);
      lk.unlock();
      fn(ctx, band);
      lk.lock();
      ++j.done;
    }
    p->finished.wait(lk, [&] { return j.done == j.bands; });
  }
  g_inside.fetch_sub(1);
}

}  // namespace workers
