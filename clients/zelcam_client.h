// The C++ layer our own programs share over zelcam.h (the zelcam command,
// the INDI driver, the Alpaca server, the soak and the demo): a camera
// opened and closed by its object, its capabilities read once and named,
// one frame taken with its real size, the adapter's address parsed and
// checked, and every failure as the library's code plus its text.
//
// Threading: a Camera is used from one thread at a time, as its handle is;
// different Cameras are independent and may be opened from several threads
// at once. The process-wide settings (configure(), the adapter address) are
// set before cameras are opened.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelcam.h"

namespace zelcam::client {

// A failure: the library's code and text (text may be empty where the
// library keeps none, e.g. the adapter's connection lost under a request).
struct Error {
  zelcam_error code = ZELCAM_OK;
  std::string text;
  bool cancelled = false;  // take_frame stopped by its caller

  // The code's name ("in_use", ...), from the library's table.
  std::string name() const;
  // The text, or the code's meaning where the library kept no text.
  std::string message() const;
};

enum class Transport { usb, eth };

// "usb:ID", "eth:ID" or a bare "ID" (0 to 2147483647).
struct CameraRef {
  Transport transport = Transport::usb;
  int id = -1;          // -1: the first camera found
  bool forced = false;  // the text named the transport
};
std::optional<CameraRef> parse_camera_ref(std::string_view text);
std::string to_string(const CameraRef &ref);  // "usb:101"

// The adapter's IPv4 address and TCP port: "a.b.c.d[:port]".
struct AdapterAddress {
  std::string host;
  uint16_t port = 48899;
  bool loopback() const;  // 127.0.0.0/8
  std::string text() const;
};
std::optional<AdapterAddress> parse_adapter(std::string_view text, std::string *why);
// Hands the address to the library (zelcam_configure_eth).
void use_adapter(const AdapterAddress &adapter);

struct ReadMode {
  int index = 0;
  std::string name;
  int bits = 0;        // 8, 12 or 16
  int noise_rank = 0;  // 0 fast, 1 slow / low noise, 2 the quietest
  bool preview = false;
};

struct Filter {
  int position = 0;  // 1 to filter_count
  std::string name;
  int colour = 0;  // 0xRRGGBB
  int offset = 0;
};

// What a camera is and has, read once when it is opened.
struct Capabilities {
  int camera_id = 0;
  std::string model, manufacturer, serial, sensor, firmware;
  int chip_width = 0, chip_height = 0;       // pixels
  double pixel_width = 0, pixel_height = 0;  // micrometres
  int max_bin_x = 1, max_bin_y = 1;
  bool asymmetric_binning = false;
  bool subframe = false, colour = false;
  bool cooler = false, cooler_power = false;
  bool shutter = false, fan = false, window_heating = false, preflash = false;
  bool guide_port = false, gps = false, trigger = false;
  bool camera_timed = false;  // the camera times its own exposures
  int max_fan_speed = 0, max_window_heating = 0;
  std::optional<int> max_gain;  // the camera takes a gain setting up to this
  bool gain_value = false;      // e-/ADU can be read
  double min_exposure = 0;      // seconds
  std::optional<double> max_exposure;
  std::vector<Filter> filters;       // empty: no wheel
  std::vector<ReadMode> read_modes;  // empty: the mode cannot be set
  int preview_read_mode = -1;        // -1: no mode of its own for previews
  // The best full-depth mode: not the preview, the most bits, the quietest,
  // the lowest index; none when the mode cannot be set.
  std::optional<int> default_read_mode;
};

// A frame to take: the window in binned pixels (w or h 0: the whole chip).
struct Exposure {
  double seconds = 1.0;
  bool light = true;  // false: shutter closed (dark)
  int bin_x = 1, bin_y = 1;
  int x = 0, y = 0, w = 0, h = 0;
};

struct Frame {
  int width = 0, height = 0;     // binned pixels, as the camera made it
  std::vector<uint16_t> pixels;  // width x height, row after row
};

// Called while an exposure runs (elapsed and total seconds; total 0 for a
// camera-timed readout the library cannot time); return false to cancel.
using Progress = std::function<bool(double elapsed, double total)>;

// An open camera; closed when the object goes. Move-only.
class Camera {
 public:
  // Opens the camera. A ref that does not name its transport is looked for
  // on USB, then (with try_adapter) behind the adapter. nullopt with *why.
  static std::optional<Camera> open(const CameraRef &ref, bool try_adapter, Error *why);

  Camera(Camera &&other) noexcept;
  Camera &operator=(Camera &&other) noexcept;
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;
  ~Camera();

  camera_handle *handle() const { return h_; }
  Transport transport() const { return transport_; }
  int id() const { return caps_.camera_id; }
  CameraRef ref() const { return {transport_, caps_.camera_id, true}; }
  const Capabilities &caps() const { return caps_; }

  // The last failure of the handle.
  Error last_error() const;

  // Takes one frame: binning, read mode where given, start, wait with
  // progress, read with its real size. frame's buffer is reused.
  bool take_frame(const Exposure &exposure, Frame *frame, const Progress &progress, Error *why);

 private:
  Camera(camera_handle *h, Transport t);
  void read_capabilities();
  bool fail(Error *why) const;

  camera_handle *h_ = nullptr;
  Transport transport_ = Transport::usb;
  Capabilities caps_;
};

// A camera as a listing finds it, without opening it (zelcam_list_usb /
// zelcam_list_eth).
struct ListedCamera {
  Transport transport = Transport::usb;
  zelcam_camera_state state = ZELCAM_CAMERA_FREE;
  zelcam_error error = ZELCAM_OK;  // why it cannot be opened
  std::optional<int> id;           // none where it cannot be learned
  uint16_t product_id = 0;
  int camera_type = 0, camera_class = 0;
  int bus = 0, address = 0;  // USB only
  int chip_width = 0, chip_height = 0;
  std::string model;  // the camera's description; empty where unknown

  bool openable() const {
    return state == ZELCAM_CAMERA_FREE || state == ZELCAM_CAMERA_NEEDS_FIRMWARE;
  }
};

// "free", "open here", "in use", "no access", "waiting for firmware",
// "failed".
const char *state_text(zelcam_camera_state state);

// The cameras of one transport in the library's order (ids ascending, the
// cameras without an id after them). upload_firmware: USB controllers
// waiting for firmware get it first (and the call pauses 2 s), so that they
// are listed with their ids. nullopt with *why when the bus or the adapter
// cannot be listed.
std::optional<std::vector<ListedCamera>> list_cameras(Transport transport, bool upload_firmware,
                                                      Error *why);

// The firmware text as the host plug-in shows it: "3.12.1", the major
// number in hexadecimal ("1A.12.1") where the camera says so.
std::string firmware_text(camera_handle *h);

}  // namespace zelcam::client
