// The INDI end-to-end tests' view of the world: the emulated cameras the
// runner describes (ZELCAM_SIM_CAMERAS), an indiserver running
// indi_zelcam_ccd, and a client on libindiclient that keeps a copy of every
// property, message and BLOB it receives.
#pragma once

#include <baseclient.h>
#include <basedevice.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sky.h"

namespace zelindi_test {

using namespace std::chrono_literals;

struct SimCamera {
  std::string transport;  // "usb" or "eth"
  std::string family;
  int product_id = 0;
  int camera_id = 0;
  std::string model;
  int chip_width = 0, chip_height = 0;
  int pixel_width_nm = 0, pixel_height_nm = 0;
  int filters = 0;
  bool gps = false;
  uint32_t seed = 0;
  int max_value = 0;
};

struct SimWorld {
  std::string frame_log, request_log, control;
  std::string adapter;  // the adapter emulator's "127.0.0.1:PORT"; empty without one
  std::vector<SimCamera> cameras;
  // Reads the runner's file; false when the test runs outside the runner.
  bool load();
  const SimCamera *find(const std::string &transport, int camera_id) const;
};

// The sky of the frame the runner logged last for this camera.
std::optional<zelsim::SkyParams> lastSky(const SimWorld &w, const std::string &transport,
                                         int camera_id, size_t *frames = nullptr);

struct Request {
  std::string transport;
  int camera_id = 0;
  int endpoint = 0;
  std::vector<uint8_t> bytes;
};
std::vector<Request> requests(const SimWorld &w);

struct Prop {
  std::string type;  // "number", "switch", "text", "light", "blob"
  IPState state = IPS_IDLE;
  IPerm perm = IP_RW;
  std::map<std::string, double> numbers;
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> switches;
  std::map<std::string, std::string> labels;
  int updates = 0;
};

struct Blob {
  std::string device, format;
  std::vector<uint8_t> bytes;
};

class Client : public INDI::BaseClient {
 public:
  // Waits until pred() holds over the copies (checked under the lock after
  // every update), or the time runs out.
  bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout);
  std::optional<Prop> prop(const std::string &dev, const std::string &name);
  std::vector<std::string> devices();
  std::vector<std::string> messages(const std::string &dev);
  std::vector<Blob> blobs();
  size_t blobCount();

  void setNumbers(const std::string &dev, const std::string &name,
                  const std::map<std::string, double> &values);
  void setSwitch(const std::string &dev, const std::string &name, const std::string &element);
  void setTexts(const std::string &dev, const std::string &name,
                const std::map<std::string, std::string> &values);

  // Helpers over waitFor.
  bool waitProp(const std::string &dev, const std::string &name,
                std::chrono::milliseconds timeout = 20s);
  bool waitState(const std::string &dev, const std::string &name, IPState state,
                 std::chrono::milliseconds timeout = 20s);
  bool connectDevice(const std::string &dev, std::chrono::milliseconds timeout = 30s);

  // Locked access for predicates passed to waitFor.
  const Prop *peek(const std::string &dev, const std::string &name) const;

 protected:
  void newDevice(INDI::BaseDevice dp) override;
  void removeDevice(INDI::BaseDevice dp) override;
  void newProperty(INDI::Property p) override;
  void updateProperty(INDI::Property p) override;
  void removeProperty(INDI::Property p) override;
  void newMessage(INDI::BaseDevice dp, int id) override;

 private:
  void record(INDI::Property p);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Prop> props_;  // "device|property"
  std::vector<std::string> devices_;
  std::map<std::string, std::vector<std::string>> messages_;
  std::vector<Blob> blobs_;
};

// indiserver with indi_zelcam_ccd on a free loopback port, in its own process
// group so that the driver ends with it; a fresh HOME (INDI and zelcam
// configuration) of its own.
class Server {
 public:
  // zelcam_ini: content of ~/.config/zelcam.ini for the driver ("" for none);
  // per_camera: more files of ~/.config by name (zelcam.ID.ini: one camera's).
  bool start(const std::string &zelcam_ini, std::string *error,
             const std::map<std::string, std::string> &per_camera = {});
  void stop();
  ~Server() { stop(); }
  int port() const { return port_; }
  const std::string &home() const { return home_; }
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string home_;
};

// FITS in memory: the header keys as text and the 16-bit image.
struct Fits {
  int width = 0, height = 0, bitpix = 0;
  std::map<std::string, std::string> keys;  // value texts as cfitsio reads them
  std::vector<uint16_t> pixels;             // row after row, first FITS row first
  bool parse(const std::vector<uint8_t> &bytes, std::string *error);
  double number(const std::string &key) const;
  std::string text(const std::string &key) const;  // quotes removed, trailing spaces cut
};

// A raw client over the server's socket that keeps the order of what the
// server sends: every property update must follow its definition (and not
// follow its deletion), as KStars requires. It asks for every device and
// takes no BLOBs.
class XmlWatcher {
 public:
  bool start(int port);
  void stop();
  ~XmlWatcher() { stop(); }
  // One line per update of a property not defined at that moment.
  std::vector<std::string> violations();
  // How many updates and definitions it has seen (to know it saw a session).
  size_t seen();

 private:
  void reader();
  void take(const std::string &tag, const std::string &attributes);
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> defined_;  // "device|property"
  std::vector<std::string> violations_;
  size_t seen_ = 0;
};

// Connects the client to the server, trying for a few seconds while it starts.
bool connectClient(Client &client, const Server &server);

// Runs a command line (the INDI command-line tools) and returns its output.
std::string run(const std::string &command, int *status = nullptr);

// The device the driver makes of a camera: its model (dots, which the INDI
// tools split names on, made '_') and its id, "(adapter)" behind the adapter.
std::string deviceName(const SimCamera &c);

// A test of the driver: indiserver with indi_zelcam_ccd under zelcam-sim, a
// client connected to it, and the server's log shown when the test failed.
class IndiServerTest : public ::testing::Test {
 protected:
  // Starts the server with the configuration text (and per-camera files)
  // and connects the client once the hub device is there. Call from SetUp
  // after world.load().
  void startServer(const std::string &zelcam_ini,
                   const std::map<std::string, std::string> &per_camera = {});
  void TearDown() override;
  // The runner's camera of that transport and family.
  const SimCamera &camera(const std::string &transport, const std::string &family);
  // Selects the read mode whose name starts with `prefix`; false when the
  // camera has none.
  bool readMode(const std::string &dev, const std::string &prefix);
  // The device's last few messages, for a failure's text.
  std::string lastMessages(const std::string &dev);

  SimWorld world;
  Server server;
  Client client;
};

}  // namespace zelindi_test
