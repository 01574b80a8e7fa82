// The one seam between the Alpaca server and the camera library: finding
// cameras, opening one, what it can do (read once) and every call the server
// makes on it. Nothing else in the server includes zelcam.h.
//
// Threading: the free functions (find, open) and Link's destructor take a
// process-wide lock, so cameras may be found and opened from any thread. A
// Link's own calls are made by one thread at a time (the device serializes
// them); different Links are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelcam_client.h"

namespace zelalpaca {

enum class Transport { usb, eth };

struct CameraKey {
  Transport transport = Transport::usb;
  int id = 0;
  bool operator==(const CameraKey &o) const { return transport == o.transport && id == o.id; }
  // "usb:101", "eth:201"
  std::string text() const;
};

struct Filter {
  std::string name;
  int offset = 0;
};

// What a camera can do, read once when it is opened.
struct Capabilities {
  int id = 0;
  std::string model;   // the camera's description text
  std::string serial;  // its serial text ("" when it has none)
  std::string sensor;  // sensor part number as the camera names it
  int chip_width = 0, chip_height = 0;
  double pixel_width_um = 0, pixel_height_um = 0;
  bool colour = false;
  bool cooler = false, cooler_power = false, shutter = false, guide_port = false;
  bool asymmetric_binning = false;
  int max_bin_x = 1, max_bin_y = 1;
  std::vector<std::string> read_modes;  // empty: the camera has no choice
  std::vector<int> read_mode_ids;       // the library's index of each
  int default_read_mode = 0;            // the best full-depth mode
  std::optional<int> gain_max;          // set when the camera takes a gain setting
  double exposure_min_s = 0, exposure_max_s = 0;
  bool camera_timed = false;  // the camera times its exposures itself
  bool heat_sink_sensor = false;
  std::vector<Filter> filters;  // one per wheel position; empty: no wheel
};

// A failed call: the library's text, and whether the camera is gone.
struct Error {
  std::string text;
  bool lost = false;  // the camera no longer answers (unplugged, link down)
};

struct Frame {
  int width = 0, height = 0;
  std::vector<uint16_t> pixels;  // row after row from the top, width x height
};

struct Timestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
};

// The adapter's address ("a.b.c.d[:port]").
using Adapter = zelcam::client::AdapterAddress;
std::optional<Adapter> parse_adapter(const std::string &text, std::string *why);

// Library-wide settings. The adapter's address is applied before every
// adapter call (nothing reaches an adapter while none is set); conversion
// threads 0 leave the library's own choice.
void configure(const std::string &config_file);
void set_adapter(const std::optional<Adapter> &adapter);
std::optional<Adapter> adapter();
void set_conversion_threads(int n, const std::string &state_dir);

// The camera ids on USB and behind the adapter (if any), each with its
// transport. Cameras that this process holds open are not listed.
std::vector<CameraKey> find_cameras();

class Link {
 public:
  // Opens the camera; nullptr with *why on failure.
  static std::unique_ptr<Link> open(const CameraKey &key, std::string *why);
  ~Link();
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  const Capabilities &caps() const { return caps_; }
  const CameraKey &key() const { return key_; }
  bool connected() const;

  // Every call returns nullopt on success, or the error.
  std::optional<Error> set_binning(int x, int y);
  std::optional<Error> set_read_mode(int mode);
  std::optional<Error> set_gain(int gain);
  std::optional<Error> start_exposure(double seconds, bool light, int x, int y, int w, int h);
  std::optional<Error> image_ready(bool *ready);
  std::optional<Error> read_frame(Frame *out);  // the real size of the frame delivered
  std::optional<Error> abort_exposure(bool keep_frame);
  std::optional<Error> set_temperature(double celsius);
  std::optional<Error> set_ramp(double degrees_per_minute);
  std::optional<Error> chip_temperature(double *celsius);
  std::optional<Error> heat_sink_temperature(double *celsius);
  std::optional<Error> cooler_power(double *percent);
  std::optional<Error> max_adu(int *value);
  std::optional<Error> electrons_per_adu(double *value);
  std::optional<Error> guide(int ra_ms, int dec_ms);
  std::optional<Error> guiding(bool *moving);
  std::optional<Error> set_filter(int position);
  std::optional<Error> exposure_time_stamp(Timestamp *out);

 private:
  Link() = default;
  Error error() const;
  struct Handle;
  std::unique_ptr<Handle> h_;
  CameraKey key_;
  Capabilities caps_;
};

}  // namespace zelalpaca
