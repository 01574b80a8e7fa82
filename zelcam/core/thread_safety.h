// Clang's thread-safety attributes behind macros (nothing for other
// compilers), and the lock types of the library carrying them, so that a
// clang build with -Wthread-safety checks that every guarded field is
// touched with its lock held.
#pragma once

#include <pthread.h>

#include <mutex>

#if defined(__clang__)
#define ZELCAM_TSA(x) __attribute__((x))
#else
#define ZELCAM_TSA(x)
#endif

#define ZELCAM_CAPABILITY(name) ZELCAM_TSA(capability(name))
#define ZELCAM_SCOPED_CAPABILITY ZELCAM_TSA(scoped_lockable)
#define ZELCAM_GUARDED_BY(lock) ZELCAM_TSA(guarded_by(lock))
#define ZELCAM_PT_GUARDED_BY(lock) ZELCAM_TSA(pt_guarded_by(lock))
#define ZELCAM_REQUIRES(...) ZELCAM_TSA(requires_capability(__VA_ARGS__))
#define ZELCAM_ACQUIRE(...) ZELCAM_TSA(acquire_capability(__VA_ARGS__))
#define ZELCAM_RELEASE(...) ZELCAM_TSA(release_capability(__VA_ARGS__))
#define ZELCAM_TRY_ACQUIRE(...) ZELCAM_TSA(try_acquire_capability(__VA_ARGS__))
#define ZELCAM_EXCLUDES(...) ZELCAM_TSA(locks_excluded(__VA_ARGS__))
#define ZELCAM_ACQUIRED_AFTER(...) ZELCAM_TSA(acquired_after(__VA_ARGS__))
#define ZELCAM_NO_THREAD_SAFETY_ANALYSIS ZELCAM_TSA(no_thread_safety_analysis)

// A std::mutex the analysis can follow (libstdc++'s carries no attributes).
// Lockable, so std::lock_guard and std::unique_lock still take it.
class ZELCAM_CAPABILITY("mutex") annotated_mutex {
 public:
  void lock() ZELCAM_ACQUIRE() { m_.lock(); }
  bool try_lock() ZELCAM_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() ZELCAM_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Process-private pthread spin lock with the Lockable interface, so that the
// frame transfer can hold it for a whole frame and the command transfer can
// try it.
class ZELCAM_CAPABILITY("spin lock") spin_lock {
 public:
  spin_lock() { pthread_spin_init(&lock_, PTHREAD_PROCESS_PRIVATE); }
  ~spin_lock() { pthread_spin_destroy(&lock_); }
  spin_lock(const spin_lock &) = delete;
  spin_lock &operator=(const spin_lock &) = delete;
  void lock() ZELCAM_ACQUIRE() { pthread_spin_lock(&lock_); }
  bool try_lock() ZELCAM_TRY_ACQUIRE(true) { return pthread_spin_trylock(&lock_) == 0; }
  void unlock() ZELCAM_RELEASE() { pthread_spin_unlock(&lock_); }

 private:
  pthread_spinlock_t lock_;
};

// Holds a lock for a scope, visibly to the analysis.
template <typename Lock>
class ZELCAM_SCOPED_CAPABILITY scoped_lock {
 public:
  explicit scoped_lock(Lock &l) ZELCAM_ACQUIRE(l) : l_(l) { l_.lock(); }
  ~scoped_lock() ZELCAM_RELEASE() { l_.unlock(); }
  scoped_lock(const scoped_lock &) = delete;
  scoped_lock &operator=(const scoped_lock &) = delete;

 private:
  Lock &l_;
};
