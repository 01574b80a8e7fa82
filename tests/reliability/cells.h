// What the reliability suites share: a call held to a deadline, a scratch
// configuration file, and the tally of a suite's cells.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace reliability {

// Runs fn on a thread of its own and waits at most `limit`. A call that does
// not return in time is a hang, and the process cannot go on safely after
// one: it ends at once with status 3.
template <class F>
auto bounded(F fn, const std::string &what, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto task = std::async(std::launch::async, fn);
  if (task.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "HANG: %s did not return within %ld s\n", what.c_str(),
                 static_cast<long>(limit.count()));
    std::fflush(stderr);
    _exit(3);
  }
  return task.get();
}

// The same, with the limit first.
template <class F>
auto bounded(F fn, std::chrono::seconds limit, const char *what) {
  return bounded(std::move(fn), std::string(what), limit);
}

// A configuration file with this text, removed with the object.
class TempConfig {
 public:
  explicit TempConfig(const std::string &text) {
    char name[] = "/tmp/zelcam-reliability-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) name[0] = 0;
      close(fd);
    }
    path_ = name;
  }
  ~TempConfig() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempConfig(const TempConfig &) = delete;
  TempConfig &operator=(const TempConfig &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Cells run and survived; print() lists the failed ones under
// "<heading>: <survived>/<cells> cells survived" and fails the test on any.
struct Tally {
  int cells = 0, survived = 0;
  std::vector<std::string> failures;
  void add(const std::string &cell, const std::string &why) {
    ++cells;
    if (why.empty())
      ++survived;
    else
      failures.push_back(cell + ": " + why);
  }
  void print(const std::string &heading) const {
    std::printf("%s: %d/%d cells survived\n", heading.c_str(), survived, cells);
    for (const auto &f : failures) std::printf("  FAILED %s\n", f.c_str());
    std::fflush(stdout);
    EXPECT_TRUE(failures.empty()) << failures.size() << " cells failed (listed above)";
  }
};

}  // namespace reliability
