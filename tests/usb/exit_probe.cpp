// Helper program of the exit-handler tests: loads libzelcam.so as a host
// loads a plug-in, sets libusb up through it, and ends in the way named on
// the command line. The test counts the exit handler's trace lines.
//   exit_probe <library> exit|dlclose|timer-exit
#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
void ignore(int) {}
void exit_from_timer_thread(sigval) {
  exit(3);
}
}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  using enumerate_fn = void (*)(void (*)(int));
  auto enumerate = reinterpret_cast<enumerate_fn>(dlsym(lib, "zelcam_enumerate_usb"));
  if (enumerate == nullptr) return 2;
  enumerate(ignore);  // sets libusb up
  enumerate(ignore);  // already set up: no second set-up
  const char *mode = argv[2];
  if (strcmp(mode, "dlclose") == 0) {
    dlclose(lib);
    fprintf(stderr, "probe: unloaded\n");
    return 0;
  }
  if (strcmp(mode, "timer-exit") == 0) {
    sigevent sev{};
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = exit_from_timer_thread;
    timer_t t{};
    timer_create(CLOCK_REALTIME, &sev, &t);
    itimerspec v{};
    v.it_value.tv_nsec = 1000000;
    timer_settime(t, 0, &v, nullptr);
    for (;;) pause();
  }
  return 0;  // process exit with the library still loaded
}
