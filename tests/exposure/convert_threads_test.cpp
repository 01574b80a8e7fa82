// The conversion threads: several cameras converting at once, the pool's
// threads started once, a child after fork, exit with a conversion running,
// and the unloading of a library that holds the pool.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "convert_paths.h"
#include "core/convert.h"
#include "core/workers.h"
#include "noise.h"

namespace {

// A frame of several bands: 2053 x 1031 pixels.
constexpr int kW = 2053, kH = 1031;

// Four conversions of different shapes on the same kind of frame.
struct Job {
  std::vector<uint8_t> raw;
  void (*convert)(const uint8_t *raw, uint16_t *out);
};

std::vector<Job> jobs() {
  std::vector<Job> j;
  j.push_back(
      {noise(conv::class2_raw_bytes(kW, kH, true), 1),
       [](const uint8_t *raw, uint16_t *out) { conv::class2_pairs_to_u16(raw, kW, kH, out); }});
  j.push_back({noise(4 * static_cast<size_t>(kW) * kH, 2), [](const uint8_t *raw, uint16_t *out) {
                 const auto *p = reinterpret_cast<const uint16_t *>(raw);
                 const conv::t22_layout l{kW,    kH,   0, 0, kW, kH, 1, 1, conv::t22_mode::combined,
                                          21703, -1899};
                 conv::type22_to_u16(p, p + static_cast<size_t>(kW) * kH, l, out);
               }});
  j.push_back({noise(2 * static_cast<size_t>(kW) * kH, 3), [](const uint8_t *raw, uint16_t *out) {
                 conv::copy_rows_reversed(reinterpret_cast<const uint16_t *>(raw), kW, kH, out);
               }});
  j.push_back(
      {noise(2 * static_cast<size_t>(kW + 4) * (kH + 2), 4), [](const uint8_t *raw, uint16_t *out) {
         conv::window_crop(raw, false, kW + 4, 3, 1, kW, kH, out);
       }});
  return j;
}

std::vector<uint16_t> run(const Job &j) {
  std::vector<uint16_t> out(static_cast<size_t>(kW) * kH);
  j.convert(j.raw.data(), out.data());
  return out;
}

// Frames converted on the caller's thread alone.
std::vector<std::vector<uint16_t>> references(const std::vector<Job> &js) {
  workers::set_thread_limit(1);
  std::vector<std::vector<uint16_t>> refs;
  for (const Job &j : js) refs.push_back(run(j));
  return refs;
}

int threads_of_process() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

// Every conversion against its rule with its frames cut into bands on four
// threads, with ordinary stores and with the stores past the cache of large
// frames (which the bands must fence before they are reported done).
TEST(ConvertThreads, EveryPathMatchesItsRuleOnSeveralThreads) {
  conv_paths::expect_every_path_exact(4);
  conv::set_stream_threshold(0);
  conv_paths::expect_every_path_exact(4);
  conv::set_stream_threshold(conv::kStreamBytesDefault);
}

// Four callers (the timer threads of four cameras) convert at once, each its
// own frames, while the number of threads changes under them.
TEST(ConvertThreads, SeveralCallersAtOnceEachGetTheirOwnFrame) {
  const auto js = jobs();
  const auto refs = references(js);
  workers::set_thread_limit(4);
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int n = 0; !done.load(); ++n) {
      workers::set_thread_limit(2 + n % 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> callers;
  for (size_t i = 0; i < js.size(); ++i)
    callers.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round)
        if (run(js[i]) != refs[i]) ++wrong;
    });
  for (auto &t : callers) t.join();
  done = true;
  changer.join();
  EXPECT_EQ(wrong.load(), 0);
  workers::set_thread_limit(0);
}

// The threads are started once, not per frame, and never more than asked.
TEST(ConvertThreads, StartedOnceNotPerFrame) {
  const auto js = jobs();
  workers::set_thread_limit(4);
  run(js[0]);
  const int started = workers::started_threads();
  EXPECT_GE(started, 3);
  EXPECT_LT(started, workers::kMaxThreads);
  const int before = threads_of_process();
  for (int i = 0; i < 10; ++i) run(js[i % js.size()]);
  EXPECT_EQ(workers::started_threads(), started);
  EXPECT_EQ(threads_of_process(), before);
  workers::set_thread_limit(0);
}

// A task runs beside its caller on a thread of the library's, done by the
// time join() returns; the threads are kept and reused, one per task that
// runs at the same time, not one per task.
TEST(ConvertThreads, TasksReuseTheirThreads) {
  const int before = workers::started_task_threads();
  const std::thread::id caller = std::this_thread::get_id();
  for (int i = 0; i < 10; ++i) {
    std::thread::id ran_on;
    bool done = false;
    auto work = [&] {
      ran_on = std::this_thread::get_id();
      done = true;
    };
    workers::task t;
    ASSERT_TRUE(t.start(work));
    t.join();
    EXPECT_TRUE(done);
    EXPECT_NE(ran_on, caller);
  }
  EXPECT_LE(workers::started_task_threads(), before + 1);
  // Two at once, each waiting for the other: two threads.
  std::mutex m;
  std::condition_variable cv;
  int begun = 0;
  bool both = true;
  auto meet = [&] {
    std::unique_lock<std::mutex> lk(m);
    ++begun;
    cv.notify_all();
    if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return begun == 2; })) both = false;
  };
  {
    workers::task a, b;
    ASSERT_TRUE(a.start(meet));
    ASSERT_TRUE(b.start(meet));
  }  // joined here
  EXPECT_TRUE(both);
  EXPECT_LE(workers::started_task_threads(), std::max(before, 2));
}

// A job of n bands on a limit of n threads has n threads at once (each band
// waits for all the others to begin); on a limit of 1 all run on the caller.
TEST(ConvertThreads, BandsRunOnAsManyThreadsAsTheLimit) {
  for (const int n : {1, 2, 4}) {
    workers::set_thread_limit(n);
    std::mutex m;
    std::condition_variable cv;
    int begun = 0;
    bool all = true;
    std::set<std::thread::id> ids;
    workers::run(n, [&](int) {
      std::unique_lock<std::mutex> lk(m);
      ids.insert(std::this_thread::get_id());
      ++begun;
      cv.notify_all();
      if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return begun == n; })) all = false;
    });
    EXPECT_TRUE(all) << n;
    EXPECT_EQ(ids.size(), static_cast<size_t>(n));
    if (n == 1) {
      EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
    }
  }
  workers::set_thread_limit(0);
}

// A child after fork has none of the pool's threads: its conversions run on
// its own thread, complete and exact (a deadlock ends it by the alarm).
TEST(ConvertThreads, ForkedChildConvertsOnItsOwnThread) {
  const auto js = jobs();
  const auto refs = references(js);
  workers::set_thread_limit(4);
  ASSERT_EQ(run(js[1]), refs[1]);  // the pool is up
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    bool ok = true;
    for (size_t i = 0; i < js.size(); ++i) ok = ok && run(js[i]) == refs[i];
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  workers::set_thread_limit(0);
}

// exit() while another thread is converting: the pool stops, the conversion
// still completes, and the process ends.
TEST(ConvertThreads, ExitWhileAConversionRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto js = jobs();
        workers::set_thread_limit(4);
        run(js[0]);
        std::atomic<bool> going{false};
        std::thread t([&] {
          for (;;) {
            run(js[2]);
            going = true;
          }
        });
        t.detach();
        while (!going.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A library holding the pool (as a plug-in does) stops its threads when it
// is unloaded: none is left to run into unmapped code.
TEST(ConvertThreads, UnloadingTheLibraryStopsItsThreads) {
  // A sanitizer's runtime starts a thread of its own with the process's
  // first one: let that happen before counting.
  std::thread([] {}).join();
  const int before = threads_of_process();
  void *lib = dlopen(ZELCAM_CONVERT_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using convert_fn = int (*)(int threads);
  auto convert = reinterpret_cast<convert_fn>(dlsym(lib, "convert_module_frame"));
  ASSERT_NE(convert, nullptr);
  EXPECT_EQ(convert(4), 0);  // the frame is exact
  EXPECT_GE(threads_of_process(), before + 3);
  ASSERT_EQ(dlclose(lib), 0);
  EXPECT_EQ(threads_of_process(), before);
}
