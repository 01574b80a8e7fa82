// Process-wide settings of the library: one copy per loaded deliverable,
// unguarded (written only by the configuration calls and the file parser).
#include "core/core.h"

char g_config_path[4096] = "";

// The adapter's factory address; the one place it is written down.
char g_adapter_address[32] = "192.168.0.100";
uint16_t g_adapter_port = 48899;
