// main() for GoogleTest binaries that use the emulated USB bus. The bus needs
// umockdev's preload library in the process, so a binary started without it
// executes itself again through umockdev-wrapper (or with LD_PRELOAD set
// directly when the wrapper is not on PATH). Listing the tests
// (--gtest_list_tests, as ctest's discovery does) needs no bus and runs as is.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "usb_bus.h"

namespace {

constexpr const char *kPreload = "libumockdev-preload.so.0";
constexpr const char *kGuard = "ZELSIM_USB_REEXEC";

bool under_preload() {
  const char *preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

bool listing_only(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  return false;
}

std::string self_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

bool on_path(const char *program) {
  const char *path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

[[noreturn]] void reexec_under_preload(int argc, char **argv) {
  setenv(kGuard, "1", 1);
  // The preload comes before the ASan runtime in the library list; ASan
  // would refuse to start over that.
  std::string asan = "verify_asan_link_order=0";
  if (const char *old = std::getenv("ASAN_OPTIONS"); old && *old)
    asan = std::string(old) + ":" + asan;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);

  const std::string self = self_path();
  std::vector<char *> args;
  if (on_path("umockdev-wrapper")) {
    args.push_back(const_cast<char *>("umockdev-wrapper"));
  } else {
    std::string preload = kPreload;
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
  }
  args.push_back(const_cast<char *>(self.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  if (args[0] == self.c_str())
    execv(self.c_str(), args.data());
  else
    execvp(args[0], args.data());
  std::fprintf(stderr, "[zelsim-usb] error: cannot re-execute %s under umockdev: %s\n",
               self.c_str(), std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  const bool listing = listing_only(argc, argv);  // before gtest eats the flags
  if (!listing && !under_preload()) {
    if (std::getenv(kGuard)) {
      std::fprintf(stderr, "[zelsim-usb] error: umockdev's preload did not load\n");
      return 1;
    }
    reexec_under_preload(argc, argv);
  }
  // Each emulated ioctl sleeps in poll; the default 50 us timer slack would
  // add itself to every one of them.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  ::testing::InitGoogleTest(&argc, argv);
  // The testbed must exist before the first libusb_init of the process:
  // libusb's hot-plug monitor only sees uevents of a testbed it started
  // after.
  if (!listing) zelsim::UsbBus::instance().hold_listener();
  const int rc = RUN_ALL_TESTS();
  if (!listing) zelsim::UsbBus::instance().quiesce();
  return rc;
}
