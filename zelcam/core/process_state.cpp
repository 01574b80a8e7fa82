// Process-wide settings of the library: one copy per loaded deliverable,
// unguarded (written by the configuration calls, and the adapter's address
// and port also by the file loader's "IP" and "Port", on the caller's thread).
#include "core/core.h"

std::mutex &open_lock() {
  static std::mutex lock;
  return lock;
}

char g_config_path[4096] = "";

// The adapter's factory address (the example configuration file shows it
// too). Tests, the demo and the tools set 127.0.0.1 before any adapter call.
char g_adapter_address[32] = "192.168.0.100";
uint16_t g_adapter_port = 48899;
