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
#include "zelcam_client.h"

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

using zelcam::client::CameraRef;
using zelcam::client::Transport;
// The adapter's address, when the user gave one (--eth or ZELCAM_ETH).
using Adapter = zelcam::client::AdapterAddress;
using zelcam::client::parse_adapter;

// Global settings of one run.
struct Context {
  std::optional<Adapter> adapter;
  std::optional<std::string> camera;  // --camera as given
  std::string config;                 // --config
  bool verbose = false;
};

// An open camera (the client layer's), with where it is for messages and
// the parameters info lists by name; released when the object goes.
class Camera {
 public:
  Camera(zelcam::client::Camera cam, std::string where);

  camera_handle *handle() const { return cam_.handle(); }
  // What the camera is and has, read once when it was opened.
  const zelcam::client::Capabilities &caps() const { return cam_.caps(); }
  CameraRef ref() const { return cam_.ref(); }
  int id() const { return cam_.id(); }
  // "USB camera 101" / "camera 201 behind 127.0.0.1:48899"
  const std::string &where() const { return where_; }
  // The library's text of the last failure, with where the camera is.
  std::string error(const std::string &doing) const;
  std::string last_error() const;
  zelcam_error last_error_code() const { return zelcam_get_last_error_code(handle()); }

  // Parameters by the library's names (a bare number does not compile);
  // nullopt when the camera does not answer the index.
  std::optional<bool> boolean(zelcam_bool_param index) const;
  std::optional<int> integer(zelcam_int_param index) const;
  std::optional<std::string> text(zelcam_string_param index) const;
  std::optional<float> value(zelcam_value index) const;

  using Filter = zelcam::client::Filter;
  // The wheel's positions (empty: no wheel), names whole characters.
  const std::vector<Filter> &filters() const { return filters_; }
  const std::string &model() const { return caps().model; }
  // The firmware as the plug-in shows it, without the "-1" of a build
  // number the camera does not report (class 2).
  std::string firmware() const;
  std::string key() const;  // "usb-101", for files the command keeps per camera

 private:
  zelcam::client::Camera cam_;
  std::string where_;
  std::vector<Filter> filters_;
};

// Applies --config and the adapter address to the library.
void configure_library(const Context &ctx);

using zelcam::client::ListedCamera;

// Every camera the library's listing finds on USB (firmware uploaded first)
// and, when an adapter is given, behind it, in the listing's order; nothing
// is opened. A transport that cannot be listed leaves a note.
std::vector<ListedCamera> list_cameras(const Context &ctx, std::vector<std::string> *notes);

// Opens the camera named by --camera (the first one found without it).
// On failure returns nullptr and fills *why.
std::unique_ptr<Camera> open_camera(const Context &ctx, Failure *why);
std::unique_ptr<Camera> open_ref(const Context &ctx, CameraRef ref, Failure *why);

// The reason a TCP connection to the adapter fails now ("connection
// refused", ...), or "" when it connects.
std::string probe_adapter(const Adapter &a);

}  // namespace zelcmd
