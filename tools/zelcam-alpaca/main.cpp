// zelcam-alpaca: the Zel cameras as ASCOM Alpaca devices over HTTP.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "camera_link.h"
#include "protocol.h"
#include "registry.h"
#include "server.h"
#include "settings.h"

#ifndef ZELCAM_VERSION
#define ZELCAM_VERSION "0"
#endif

namespace {

constexpr const char *kHelp =
    R"(usage: zelcam-alpaca [--port N] [--bind ADDRESS] [--eth ADDRESS[:PORT]]
                     [--config FILE] [--discovery-port N] [--verbose]

Serves the Zel cameras of this computer as ASCOM Alpaca devices: every camera
on USB, and behind the Ethernet adapter when one is named, is a "camera"
device (numbered from 0 in camera-id order); every camera with a filter wheel
is also a "filterwheel" device. Imaging programs find the server by Alpaca
discovery (UDP) and drive it over HTTP; the setup page is /setup.

  --port N            HTTP port (default 11111)
  --bind ADDRESS      IPv4 address to listen on (default 0.0.0.0: every
                      network of this computer; 127.0.0.1 for this computer
                      only). Alpaca has no passwords: whoever reaches the
                      port can drive the cameras.
  --eth ADDRESS[:PORT]  the Ethernet adapter (default: $ZELCAM_ETH, then the
                      address saved on the setup page; none: USB only)
  --config FILE       the camera library's configuration file (filters, ...)
  --discovery-port N  UDP port for Alpaca discovery (default 32227, 0: off)
  --verbose           the library's trace on standard error
  --help, --version

Settings of the setup page: $XDG_CONFIG_HOME/zelcam/alpaca.conf
(~/.config/zelcam/alpaca.conf). Stops on SIGINT or SIGTERM.
)";

// Returns the exit status for a bad command line, 2, so that callers can write "return
// usage(...)". A failure to bind ends with 1 instead.
int usage(const std::string &why) {
  std::fprintf(stderr, "zelcam-alpaca: %s\n(zelcam-alpaca --help tells the options)\n",
               why.c_str());
  return 2;
}

// The range check comes before the cast to int, so a large 64-bit number cannot wrap into a valid
// port. min is 1 for HTTP and 0 for discovery, where 0 means off.
std::optional<int> port_number(const char *text, int min) {
  std::optional<int64_t> n = zelalpaca::parse_int(text);
  if (!n || *n < min || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

// Settles the options first, then the adapter and library setup, then signals, and only after that
// starts threads. The server binds before the first camera scan, so a taken port is reported
// without opening a camera. The main thread then stays in server.run() until a signal or a server
// failure ends it.
int main(int argc, char **argv) {
  using namespace zelalpaca;
  ServerOptions opt;
  opt.version = ZELCAM_VERSION;
  std::string eth, config;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an option. It returns nullptr at the end of the list.
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("zelcam-alpaca %s\n", ZELCAM_VERSION);
      return 0;
    } else if (a == "--port" || a == "--discovery-port") {
      const char *v = value(a.c_str());
      std::optional<int> p = v ? port_number(v, a == "--port" ? 1 : 0) : std::nullopt;
      if (!p) return usage(a + ": a port number (" + (a == "--port" ? "1" : "0") + " to 65535)");
      (a == "--port" ? opt.port : opt.discovery_port) = *p;
    } else if (a == "--bind") {
      const char *v = value("--bind");
      std::string why;
      // parse_adapter() serves as the address check, but it also takes ADDRESS:PORT, so a colon is
      // refused separately: the port belongs to --port.
      if (v == nullptr || !parse_adapter(v, &why) || std::strchr(v, ':') != nullptr)
        return usage("--bind: an IPv4 address such as 0.0.0.0 or 127.0.0.1");
      opt.bind = v;
    } else if (a == "--eth") {
      const char *v = value("--eth");
      if (v == nullptr) return usage("--eth: ADDRESS[:PORT]");
      eth = v;
    } else if (a == "--config") {
      const char *v = value("--config");
      if (v == nullptr) return usage("--config: FILE");
      if (::access(v, R_OK) != 0)
        return usage(std::string("--config: cannot read ") + v + ": " + std::strerror(errno));
      config = v;
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      return usage("unknown option \"" + a + "\"");
    }
  }
  // A test harness may ask for any free port.
  if (const char *p = std::getenv("ZELCAM_ALPACA_ANY_PORT"); p != nullptr && p[0] == '1')
    opt.port = 0;

  Settings settings;
  std::optional<Adapter> adapter;
  std::string source;
  // The order is --eth, then ZELCAM_ETH, then the saved address. An empty value counts as not
  // given, for the option as well as the variable.
  if (eth.empty() && std::getenv("ZELCAM_ETH") != nullptr && std::getenv("ZELCAM_ETH")[0] != '\0') {
    eth = std::getenv("ZELCAM_ETH");
    source = "ZELCAM_ETH";
  } else if (!eth.empty()) {
    source = "--eth";
  }
  // Must be worked out before the saved address is filled in below; otherwise a saved adapter
  // would look like one fixed by the command line or the environment.
  opt.adapter_fixed = !eth.empty();
  if (eth.empty()) eth = settings.adapter();
  if (!eth.empty()) {
    std::string why;
    adapter = parse_adapter(eth, &why);
    if (!adapter) return usage((source.empty() ? "saved adapter" : source) + ": " + why);
  }
  // Set before the library is configured and before main starts its own threads, because changing
  // the environment while other threads read it is undefined.
  if (verbose) setenv("ZELCAM_TRACE", "1", 1);

  configure(config);
  set_adapter(adapter);
  const std::string &sp = settings.path();
  // The second argument is the directory of the settings file: ~/.config/zelcam/alpaca.conf gives
  // ~/.config/zelcam.
  set_conversion_threads(settings.conversion_threads(), sp.substr(0, sp.rfind('/')));

  // Signals are taken by a thread of their own.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the mask, so blocking the signals before the scanner, server and watcher
  // threads start leaves SIGINT and SIGTERM to sigwait() alone.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client that closes its connection during a download must cause a failed write, not end the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Declared before the server, so it is destroyed after it: the server keeps a reference to the
  // registry and its handlers use the units.
  Registry registry(settings);
  AlpacaServer server(registry, settings, opt);
  std::string why;
  if (!server.bind(&why)) {
    std::fprintf(stderr, "zelcam-alpaca: %s\n", why.c_str());
    return 1;
  }
  registry.scan();
  std::string devices;
  for (size_t i = 0; i < registry.camera_count(); ++i)
    devices +=
        "\n  camera " + std::to_string(i) + ": " + registry.camera(static_cast<int>(i))->name();
  for (size_t i = 0; i < registry.wheel_count(); ++i)
    devices += "\n  filterwheel " + std::to_string(i) + ": " +
               registry.wheel(static_cast<int>(i))->name() + " filter wheel";
  // server.port() is printed rather than opt.port, which is 0 when any free port was asked for.
  // The c_str() pointers into temporaries hold until printf returns.
  std::printf(
      "zelcam-alpaca %s: serving on http://%s:%d (discovery %s), %zu camera%s, %zu filter "
      "wheel%s%s%s\n",
      ZELCAM_VERSION, opt.bind.c_str(), server.port(),
      opt.discovery_port ? ("UDP " + std::to_string(opt.discovery_port)).c_str() : "off",
      registry.camera_count(), registry.camera_count() == 1 ? "" : "s", registry.wheel_count(),
      registry.wheel_count() == 1 ? "" : "s",
      adapter ? (", adapter " + adapter->text()).c_str() : ", no adapter", devices.c_str());
  std::fflush(stdout);
  registry.start_scanning();

  std::thread signals([&server, set] {
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
  });
  server.run();
  // Stopped by a signal, or the server ended on its own: wake the watcher.
  pthread_kill(signals.native_handle(), SIGTERM);
  // If the server ended by itself, the SIGTERM sent above is what lets sigwait() return; without
  // it this join would wait forever.
  signals.join();
  std::printf("zelcam-alpaca: stopped\n");
  return 0;
}
