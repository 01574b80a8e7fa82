// The library's pool of conversion threads: one per process, started at the
// first job large enough to need it, so that a frame is converted in row
// bands on several cores. The caller's thread always takes bands itself, so
// a job finishes even when no other thread is there (pool not started yet,
// thread creation refused, the pool stopped at exit or at the unloading of a
// plug-in, or a child process after fork, which runs everything inline).
//
// Thread-safe: several callers (timer threads of different cameras) may run
// jobs at once; each waits only for the bands of its own job.
#pragma once

#include <type_traits>

namespace workers {

// Most threads a job is spread over, the caller's included.
constexpr int kMaxThreads = 16;

// The configured number of threads: 0 takes the default (the number of
// cores, at most 8), 1 keeps every job on the caller's thread, larger values
// are capped at kMaxThreads. Takes effect at the next job.
void set_thread_limit(int n);
// Threads a job is spread over now (1 .. kMaxThreads).
int thread_limit();
// Threads the configured value n gives.
int threads_for(int n);

// Runs fn(ctx, band) once for every band in [0, bands) and returns when all
// have run. Bands run concurrently, in no set order; fn must not throw.
void run(int bands, void (*fn)(void *ctx, int band), void *ctx);

template <typename F>
void run(int bands, F &&f) {
  using T = std::remove_reference_t<F>;
  run(
      bands, [](void *ctx, int band) { (*static_cast<T *>(ctx))(band); },
      const_cast<void *>(static_cast<const void *>(&f)));
}

// One long piece of work beside the caller (a frame converted while its
// bulk reads go on). The thread that runs it is the library's own and is
// kept for later tasks, so no thread is created per frame. start() answers
// false when no thread can take the task (after fork, once the library is
// being unloaded, or when the system refuses a thread): the caller then
// does the work itself. join() returns once the task has run.
class task {
 public:
  task() = default;
  ~task() { join(); }
  task(const task &) = delete;
  task &operator=(const task &) = delete;

  bool start(void (*fn)(void *ctx), void *ctx);
  template <typename F>
  bool start(F &f) {
    return start([](void *ctx) { (*static_cast<F *>(ctx))(); }, &f);
  }
  bool started() const { return runner_ != nullptr; }
  void join();

 private:
  void *runner_ = nullptr;
};

// Task threads started so far (tests: reused, not one per task).
int started_task_threads();

// Threads the pool has started and not yet stopped (tests: the pool is
// created once, not per job, and is gone after its teardown).
int started_threads();

}  // namespace workers
