// The camera as the zelcam command sees it: found on USB or behind the
// adapter, opened through the public C interface, with every failure turned
// into a text that names the camera and where it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelcam.h"

namespace zelcmd {

// Exit statuses of the command (documented in its help and the README).
enum Exit : int {
  kOk = 0,
  kCameraFailed = 1,  // the camera or the library refused or failed
  kUsage = 2,         // bad command line
  kNoCamera = 3,      // no camera, or not the one asked for
  kAdapterUnreachable = 4,
  kWrittenElsewhere = 5,  // a frame could not go where asked; saved elsewhere
  kFrameLost = 6,         // a frame could not be saved anywhere
  kConfigWarnings = 7,    // zelcam config: the file has lines the loader skips
  kInUse = 8,             // the camera is held by another program
  kInterrupted = 130,
};

// A failure with the exit status it leads to.
struct Failure {
  int status = kCameraFailed;
  std::string text;
};

enum class Transport { usb, eth };

struct CameraRef {
  Transport transport = Transport::usb;
  int id = -1;  // -1: the first one found
};

// The adapter's address, when the user gave one (--eth or ZELCAM_ETH).
struct Adapter {
  std::string host;
  uint16_t port = 48899;
  std::string text() const { return host + ":" + std::to_string(port); }
};

// Parses ADDRESS[:PORT] (IPv4 dotted quad, port 1 to 65535).
std::optional<Adapter> parse_adapter(const std::string &text, std::string *why);

// Global settings of one run.
struct Context {
  std::optional<Adapter> adapter;
  std::optional<std::string> camera;  // --camera as given
  std::string config;                 // --config
  bool verbose = false;
};

// An open camera; released when the object goes.
class Camera {
 public:
  Camera(camera_handle *h, CameraRef ref, std::string where)
      : h_(h), ref_(ref), where_(std::move(where)) {}
  ~Camera() { zelcam_release(h_); }
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  camera_handle *handle() const { return h_; }
  const CameraRef &ref() const { return ref_; }
  int id() const;
  // "USB camera 101" / "camera 201 behind 127.0.0.1:48899"
  const std::string &where() const { return where_; }
  // The library's text of the last failure, with where the camera is.
  std::string error(const std::string &doing) const;
  std::string last_error() const;
  zelcam_error last_error_code() const { return zelcam_get_last_error_code(h_); }

  // Parameters by the library's names (a bare number does not compile);
  // nullopt when the camera does not answer the index.
  std::optional<bool> boolean(zelcam_bool_param index) const;
  std::optional<int> integer(zelcam_int_param index) const;
  std::optional<std::string> text(zelcam_string_param index) const;
  std::optional<float> value(zelcam_value index) const;

  std::vector<std::string> read_modes() const;
  struct Filter {
    std::string name;
    int colour = 0, offset = 0;
  };
  std::vector<Filter> filters() const;
  std::string model() const;
  std::string firmware() const;
  std::string key() const;  // "usb-101", for files the command keeps per camera

 private:
  camera_handle *h_;
  CameraRef ref_;
  std::string where_;
};

// Applies --config and the adapter address to the library.
void configure_library(const Context &ctx);

// Every camera id on USB, and behind the adapter when one is given.
std::vector<CameraRef> find_cameras(const Context &ctx, std::vector<std::string> *notes);

// Whether a USB camera left out of find_cameras is held by another program
// (the library cannot tell which one without claiming it). Call it while
// this process holds no camera of its own.
bool usb_camera_in_use(const std::vector<CameraRef> &found);

// Opens the camera named by --camera (the first one found without it).
// On failure returns nullptr and fills *why.
std::unique_ptr<Camera> open_camera(const Context &ctx, Failure *why);
std::unique_ptr<Camera> open_ref(const Context &ctx, CameraRef ref, Failure *why);

// The reason a TCP connection to the adapter fails now ("connection
// refused", ...), or "" when it connects.
std::string probe_adapter(const Adapter &a);

}  // namespace zelcmd
