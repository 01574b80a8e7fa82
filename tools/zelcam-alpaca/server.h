// The HTTP side: the device API, the management API and the setup pages,
// and the UDP discovery responder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "registry.h"
#include "settings.h"

namespace httplib {
class Server;
}

namespace zelalpaca {

struct ServerOptions {
  std::string bind = "0.0.0.0";
  int port = 11111;
  int discovery_port = 32227;  // 0: no discovery
  std::string version;         // the program's version
  bool adapter_fixed = false;  // --eth or ZELCAM_ETH named it
};

class AlpacaServer {
 public:
  AlpacaServer(Registry &registry, Settings &settings, ServerOptions options);
  ~AlpacaServer();
  // Binds both sockets; false with *why on failure. The HTTP port actually
  // bound (port 0 picks one) is port() afterwards.
  bool bind(std::string *why);
  int port() const { return port_; }
  void run();   // serves until stop()
  void stop();  // from any thread or a signal-safe watcher

 private:
  void routes();
  void discovery_loop();
  Registry &registry_;
  Settings &settings_;
  ServerOptions opt_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  int udp_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread discovery_;
};

}  // namespace zelalpaca
