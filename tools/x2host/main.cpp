// x2host: plays the host application for a camera plug-in.
//   x2host --plugin build/plugin/libx2zelusb.so [--store settings.ini]
//          [--forms DIR] [--out DIR] [--quiet] [--adapter-port N]
//          [--config ZELCAM_INI] [--script FILE] [COMMAND ...]
// Each COMMAND is one quoted verb line, e.g. "expose 2 light m31".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "session.h"

// Returns 2 for bad usage, 1 when the session cannot open or something fails, and 0 otherwise. All
// arguments are parsed before anything runs, so options may follow commands.
int main(int argc, char **argv) {
  x2host::SessionOptions options;
  std::string script;
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and advances i past it; false when the option
    // is the last argument.
    auto value = [&](std::string &into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--plugin")
      ok = value(options.plugin);
    else if (arg == "--store")
      ok = value(options.store);
    else if (arg == "--forms")
      ok = value(options.formsDir);
    else if (arg == "--out")
      ok = value(options.outDir);
    else if (arg == "--script")
      ok = value(script);
    else if (arg == "--config")
      ok = value(options.configFile);
    else if (arg == "--adapter-port") {
      std::string port;
      ok = value(port);
      // Text without leading digits converts to 0 and is refused with the other values outside 1
      // to 65535.
      const long n = ok ? std::strtol(port.c_str(), nullptr, 10) : 0;
      ok = ok && n > 0 && n < 65536;
      options.adapterPort = static_cast<uint16_t>(n);
    } else if (arg == "--quiet")
      options.progress = false;
    else if (arg == "--help" || arg == "-h")
      ok = false;
    else
      commands.push_back(arg);
    // Also reached for --help, so that prints the usage to stderr and returns 2 as well.
    if (!ok) {
      std::fprintf(stderr,
                   "usage: x2host --plugin LIB [--store INI] [--forms DIR] [--out DIR] [--quiet]\n"
                   "              [--adapter-port N] [--config ZELCAM_INI] [--script FILE]\n"
                   "              [COMMAND ...]\n");
      return 2;
    }
  }
  if (options.plugin.empty()) {
    std::fprintf(stderr, "x2host: --plugin is required\n");
    return 2;
  }
  // Defaults to the plug-in's directory: build/plugin/libx2zelusb.so gives build/plugin, a bare
  // file name gives the current directory.
  if (options.formsDir.empty()) {
    const size_t slash = options.plugin.rfind('/');
    options.formsDir = slash == std::string::npos ? "." : options.plugin.substr(0, slash);
  }
  x2host::Session session(options);
  // Set before open, so that locking is already strict while the session opens.
  session.services().mutex->abortOnMisuse = true;  // a recursive lock is a plug-in fault
  std::string error;
  if (!session.open(error)) {
    std::fprintf(stderr, "x2host: %s\n", error.c_str());
    return 1;
  }
  int failures = 0;
  // The script runs before the commands and counts as one failure at most. A failure does not stop
  // the commands after it.
  if (!script.empty() && session.runScript(script) != 0) ++failures;
  for (const std::string &c : commands)
    if (session.run(c) != 0) ++failures;
  session.printSummary();
  return failures == 0 ? 0 : 1;
}
