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

// Threads the pool has started and not yet stopped (tests: the pool is
// created once, not per job, and is gone after its teardown).
int started_threads();

}  // namespace workers
