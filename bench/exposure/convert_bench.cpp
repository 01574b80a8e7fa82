// Throughput of every frame conversion on a 61 MP frame (9576 x 6388), each
// against memcpy of the bytes the conversion reads, in the same run. Prints
// one ratio per path (1.0: as fast as memcpy) with its goal, the best of
// several runs, and the spread of the runs (the machine may be shared); then
// the same conversions in row bands on the default number of threads,
// against the one-core memcpy.
//   exposure_convert_bench [--short]   (--short: a small frame, one round)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/convert.h"
#include "core/workers.h"
#include "cpu_model.h"

namespace {

struct Timing {
  double best = 1e30, worst = 0;
};

// The reference and the conversion in turn, best of each: a shared
// machine's load drifts, and runs taken one block after the other would
// see different machines.
struct Pair {
  Timing reference, conversion;
};
Pair time_pair(int runs, const std::function<void()> &reference,
               const std::function<void()> &conversion) {
  Pair p;
  for (int i = 0; i < runs; ++i) {
    for (auto [f, t] :
         {std::pair{&reference, &p.reference}, std::pair{&conversion, &p.conversion}}) {
      const auto t0 = std::chrono::steady_clock::now();
      (*f)();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      t->best = std::min(t->best, s);
      t->worst = std::max(t->worst, s);
    }
  }
  return p;
}

Timing time_runs(int runs, const std::function<void()> &f) {
  Timing t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    t.best = std::min(t.best, s);
    t.worst = std::max(t.worst, s);
  }
  return t;
}

// One set of memory shared by all paths: raw is the common source, copy receives the memcpy
// baseline and out receives the converted pixels. No path allocates its own frame.
struct Buffers {
  std::vector<uint8_t> raw;
  std::vector<uint8_t> copy;
  std::vector<uint16_t> out;
};

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--short";
  const int runs = quick ? 1 : 7;
  const int W = quick ? 1024 : 9576, H = quick ? 512 : 6388;
  const size_t pixels = static_cast<size_t>(W) * H;
  Buffers b;
  b.raw.resize(4 * (pixels + 16 * static_cast<size_t>(W + H) + 64));
  for (size_t i = 0; i < b.raw.size(); ++i) b.raw[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  b.copy.resize(b.raw.size());
  b.out.resize(pixels);
  auto touch = [&] {  // fault every page in before timing
    memset(b.copy.data(), 1, b.copy.size());
    memset(b.out.data(), 1, b.out.size() * 2);
  };
  touch();

  struct Path {
    const char *name;
    size_t input_bytes;  // what the conversion reads (or writes, when more)
    double target;
    std::function<void()> run;
  };
  const uint8_t *raw = b.raw.data();
  uint16_t *out = b.out.data();
  const auto *raw16 = reinterpret_cast<const uint16_t *>(raw);
  conv::family_a_layout turned{W + 48, 48, 0, 0, W, H, 1, 1, false, false, false, 65535};
  conv::family_a_layout mirrored{W + 24, 24, 0, 0, W, H, 1, 1, true, false, false, 65535};
  conv::family_a_layout binned_a{W, 0, 0, 0, W / 2, H / 2, 2, 2, false, true, true, 16383};
  conv::t22_layout t22{W, H, 0, 0, W, H, 1, 1, conv::t22_mode::combined, 21703, -1899};
  conv::t22_layout t22low = t22;
  t22low.mode = conv::t22_mode::low_gain;
  conv::t22_layout t22plain = t22;
  t22plain.mode = conv::t22_mode::plain;
  const Path paths[] = {
      {"class 2 fast read (swap)", 2 * pixels, 0.9,
       [&] { conv::class2_be_lines_to_u16(raw, W, H, out); }},
      {"class 2 slow read (pair mean)", 4 * pixels, 1.0,
       [&] { conv::class2_pairs_to_u16(raw, W, H, out); }},
      {"plain two samples (1026-1028)", 4 * pixels, 1.0,
       [&] { conv::be_pairs_to_u16(raw, pixels, out); }},
      {"plain swapped (1026-1028)", 2 * pixels, 0.9, [&] { conv::be_to_u16(raw, pixels, out); }},
      {"windowed 8-bit widen", 2 * pixels, 0.9, [&] { conv::u8_to_u16(raw, pixels, out); }},
      {"windowed 16-bit crop", 2 * pixels, 0.9,
       [&] { conv::window_crop(raw, false, W, 8, 8, W - 16, H - 16, out); }},
      {"windowed 2x2 binning 16-bit", 2 * pixels, 0.9,
       [&] { conv::window_bin(raw, false, W, 0, 0, W / 2, H / 2, 2, 2, out); }},
      {"windowed 2x2 binning 8-bit", pixels, 0.9,
       [&] { conv::window_bin(raw, true, W, 0, 0, W / 2, H / 2, 2, 2, out); }},
      {"types 20/21 turned, 48 leading", 2 * pixels, 0.9,
       [&] { conv::family_a_to_u16(raw16, turned, out); }},
      {"types 20/21 mirrored, 24 leading", 2 * pixels, 0.9,
       [&] { conv::family_a_to_u16(raw16, mirrored, out); }},
      {"types 20/21 2x2 sum+saturate", 2 * pixels, 0.9,
       [&] { conv::family_a_to_u16(raw16, binned_a, out); }},
      {"type 22 combined HDR", 4 * pixels, 1.0,
       [&] { conv::type22_to_u16(raw16, raw16 + pixels, t22, out); }},
      {"type 22 low gain", 2 * pixels, 0.9,
       [&] { conv::type22_to_u16(raw16, nullptr, t22low, out); }},
      {"type 22 plain", 2 * pixels, 0.9,
       [&] { conv::type22_to_u16(raw16, nullptr, t22plain, out); }},
      {"row flip in place", 2 * pixels, 0.9, [&] { conv::flip_rows(out, W, H); }},
      {"row-reversed copy (read_image)", 2 * pixels, 0.9,
       [&] { conv::copy_rows_reversed(raw16, W, H, out); }},
  };
  // The table is for one core: the conversions' own threads stay out of it.
  workers::set_thread_limit(1);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  printf("CPU: %s, %d cores; one core, best of %d, ratio to memcpy in the same run\n",
         zelbench::cpu_model().c_str(), cores, runs);
  printf("%-34s %10s %10s %7s %7s %7s   (%d x %d frame)\n", "path", "ms", "memcpy ms", "ratio",
         "goal", "spread", W, H);
  int missed = 0;
  for (const Path &p : paths) {
    const auto [tm, tc] = time_pair(
        runs, [&] { memcpy(b.copy.data(), raw, p.input_bytes); }, p.run);
    const double ratio = tm.best / tc.best;
    if (ratio < p.target) ++missed;
    // Spread: how far the slowest run of the conversion was from its best.
    printf("%-34s %10.1f %10.1f %7.2f %7.2f %6.0f%%%s\n", p.name, tc.best * 1e3, tm.best * 1e3,
           ratio, p.target, 100 * (tc.worst - tc.best) / tc.best,
           ratio < p.target ? "  below goal" : "");
  }
  printf("%d path(s) below goal\n", missed);

  // The same frames in row bands on the conversion threads, against
  // memcpy on one core.
  workers::set_thread_limit(0);
  const int threads = workers::thread_limit();
  const double several_goal = 2.5;
  printf("\n%d threads (the default for %d cores), ratio to one-core memcpy, best of %d:\n",
         threads, cores, runs);
  printf("%-34s %10s %10s %7s %7s %7s\n", "path", "ms", "memcpy ms", "ratio", "goal", "spread");
  int missed_several = 0;
  for (size_t i = 0; i < std::size(paths); ++i) {
    const Path &p = paths[i];
    // memcpy (one core, it is a single call) again next to the conversion.
    const auto [tm, tc] = time_pair(
        runs, [&] { memcpy(b.copy.data(), raw, p.input_bytes); }, p.run);
    const double ratio = tm.best / tc.best;
    if (ratio < several_goal) ++missed_several;
    printf("%-34s %10.1f %10.1f %7.2f %7.2f %6.0f%%%s\n", p.name, tc.best * 1e3, tm.best * 1e3,
           ratio, several_goal, 100 * (tc.worst - tc.best) / tc.best,
           ratio < several_goal ? "  below goal" : "");
  }
  printf("%d path(s) below goal on %d threads\n", missed_several, threads);
  // How one path scales with the number of threads, against memcpy now.
  const Timing tm = time_runs(runs, [&] { memcpy(b.copy.data(), raw, paths[1].input_bytes); });
  printf("\nclass 2 slow read by threads:");
  for (int n : {1, 2, 4, 6, 8}) {
    if (n > cores) break;
    workers::set_thread_limit(n);
    const Timing tc = time_runs(runs, paths[1].run);
    printf("  %d: %.2f", n, tm.best / tc.best);
  }
  printf("\n");
  return 0;
}
