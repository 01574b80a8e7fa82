#include "preload.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zelsim {
namespace {

constexpr const char *kPreload = "libumockdev-preload.so.0";
// Set for the second run, so that a preload that does not load is reported
// instead of executing again and again.
constexpr const char *kGuard = "ZELSIM_UMOCKDEV_REEXEC";

bool under_preload() {
  const char *preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

bool on_path(const char *program) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string dirs = path;
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

void append_env(const char *name, const std::string &value, const char *separator) {
  std::string v = value;
  if (const char *old = std::getenv(name); old != nullptr && *old != '\0')
    v = std::string(old) + separator + v;
  setenv(name, v.c_str(), 1);
}

}  // namespace

bool run_under_umockdev(char **argv, const char *program) {
  if (under_preload()) {
    unsetenv(kGuard);  // the processes this one starts are first runs again
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return true;
  }
  if (std::getenv(kGuard) != nullptr) {
    std::fprintf(stderr, "%s: umockdev's preload did not load (install the umockdev package)\n",
                 program);
    return false;
  }
  setenv(kGuard, "1", 1);
  // The preload comes before a sanitizer build's ASan runtime in the list of
  // libraries, which ASan would refuse to start with.
  append_env("ASAN_OPTIONS", "verify_asan_link_order=0", ":");
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "%s: cannot find my own executable: %s\n", program, std::strerror(errno));
    return false;
  }
  self[n] = '\0';
  std::vector<char *> args;
  const bool wrapper = on_path("umockdev-wrapper");
  if (wrapper) args.push_back(const_cast<char *>("umockdev-wrapper"));
  args.push_back(self);
  for (int i = 1; argv[i] != nullptr; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  if (wrapper) {
    execvp(args[0], args.data());
  } else {
    // Prepended: the preload first, as the wrapper does.
    std::string preload = kPreload;
    if (const char *old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
      preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execv(self, args.data());
  }
  std::fprintf(stderr, "%s: cannot run under umockdev's preload: %s\n", program,
               std::strerror(errno));
  return false;
}

}  // namespace zelsim
