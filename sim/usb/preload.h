// Running under umockdev's preload, which the emulated USB bus needs in the
// process: test binaries, the runner, the demo and the soak all start the
// same way.
#pragma once

namespace zelsim {

// Makes this process one that umockdev's preload library runs in. Under the
// preload it returns true at once (and takes the timer slack down to 1 ns:
// every emulated ioctl sleeps in poll, and the default 50 us would add
// itself to each). Otherwise it executes this program again, with the same
// arguments, under the preload: through umockdev-wrapper when it is on PATH,
// else with LD_PRELOAD, and with ASan told to accept the preload before its
// runtime. It returns false only when that failed, or when this process is
// such a second run and the preload still did not load; the reason is then
// on standard error, after "program: ".
bool run_under_umockdev(char **argv, const char *program);

}  // namespace zelsim
