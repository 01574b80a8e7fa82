/*
 * Puts the camera library behind a small interface: free functions hold the process-wide settings
 * and list cameras, and a Link owns one open camera. Settings are kept in globals under g_lifetime
 * and applied again around enumeration and opening, since the library holds them for the whole
 * process. Link::open copies the camera's abilities into caps_ once, and the later calls go
 * straight to the library handle. A nonzero library result is turned into an Error by Link::error,
 * which also decides whether the camera is gone.
 */
#include "camera_link.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "zelcam.h"
#include "zelcam_client.h"

namespace zelalpaca {

namespace {

// Longest exposure offered where the library names no limit (host-timed).
constexpr double kHostTimedMaxSeconds = 86400;

// Opening, enumerating and releasing go through one lock: the library's
// process-wide state (USB context, configuration path, adapter address) is
// not guarded by the library itself.
std::mutex g_lifetime;
std::string g_config_file;         // guarded by g_lifetime
std::optional<Adapter> g_adapter;  // guarded by g_lifetime
int g_threads = 0;                 // guarded by g_lifetime
std::string g_state_dir;           // guarded by g_lifetime

// The library takes its conversion threads from the configuration file
// only: with a number chosen here, the camera is opened on a copy of the
// file that applies to it (chosen as the library chooses), with that
// number. Called with g_lifetime held; returns the file to open with.
std::string config_for(int camera_id) {
  if (g_threads <= 0 || g_state_dir.empty()) return g_config_file;
  // Points the library at the configured file first, so that the check below answers for that
  // file.
  zelcam_configure(g_config_file.empty() ? nullptr : g_config_file.c_str());
  char applies[4096] = {};
  if (zelcam_check_config(camera_id, applies, sizeof applies, nullptr, nullptr) < 0)
    return g_config_file;
  // The id in the name, as in zelcam-alpaca.101.ini, keeps cameras with different ids from
  // overwriting each other's copy.
  const std::string out = g_state_dir + "/zelcam-alpaca." + std::to_string(camera_id) + ".ini";
  std::ifstream in(applies);
  std::ofstream copy(out, std::ios::trunc);
  std::string line, section;
  while (std::getline(in, line)) {
    const size_t b = line.find_first_not_of(" \t");
    if (b != std::string::npos && line[b] == '[') {
      const size_t e = line.find(']', b);
      // An indented header such as "  [driver]" yields "driver". A header without a closing
      // bracket leaves the previous section in force.
      section = e == std::string::npos ? section : line.substr(b + 1, e - b - 1);
    } else if (section == "driver" && b != std::string::npos &&
               line.compare(b, 17, "ConversionThreads") == 0) {
      // Drops the old setting so it does not compete with the one appended below. The comparison
      // covers the 17 characters after the indentation, so a commented-out line and the same key
      // in other sections are copied unchanged.
      continue;
    }
    copy << line << '\n';
  }
  copy << "\n[driver]\nConversionThreads=" << g_threads << '\n';
  // Flushing brings write errors into the stream state before it is tested. If the copy could not
  // be opened or written in full, the camera is opened with the original file instead.
  copy.flush();
  if (!copy) return g_config_file;
  return out;
}
std::vector<int> *g_found = nullptr;  // the enumeration callbacks carry no user data
// Runs inside the library's enumeration calls, while find_cameras holds the lock and has g_found
// pointing at its own list.
void collect(int id) {
  if (g_found != nullptr) g_found->push_back(id);
}

}  // namespace

struct Link::Handle {
  std::optional<zelcam::client::Camera> camera;
  // Valid only while camera is filled. Link::open hands out a Link only after that, so the member
  // functions need no check.
  camera_handle *handle() const { return camera->handle(); }
};

std::string CameraKey::text() const {
  return (transport == Transport::usb ? "usb:" : "eth:") + std::to_string(id);
}

std::optional<Adapter> parse_adapter(const std::string &text, std::string *why) {
  return zelcam::client::parse_adapter(text, why);
}

// Remembers the path and applies it at once; Link::open needs the remembered one to restore it
// after using a copy. An empty path is passed on as a null pointer.
void configure(const std::string &config_file) {
  std::lock_guard<std::mutex> g(g_lifetime);
  g_config_file = config_file;
  zelcam_configure(config_file.empty() ? nullptr : config_file.c_str());
}

// Only stores the address. It reaches the library in the next find_cameras or Link::open.
void set_adapter(const std::optional<Adapter> &a) {
  std::lock_guard<std::mutex> g(g_lifetime);
  g_adapter = a;
}

std::optional<Adapter> adapter() {
  std::lock_guard<std::mutex> g(g_lifetime);
  return g_adapter;
}

// Only stores the values, which config_for reads when a camera is next opened.
void set_conversion_threads(int n, const std::string &state_dir) {
  std::lock_guard<std::mutex> g(g_lifetime);
  g_threads = n;
  g_state_dir = state_dir;
}

std::vector<CameraKey> find_cameras() {
  std::lock_guard<std::mutex> g(g_lifetime);
  std::vector<CameraKey> out;
  std::vector<int> ids;
  g_found = &ids;
  zelcam_enumerate_usb(collect);
  for (int id : ids) out.push_back({Transport::usb, id});
  if (g_adapter) {
    // One list serves both passes; without clearing it, the USB ids would be reported again as
    // adapter cameras.
    ids.clear();
    // Set again each time: a configuration file's "IP" key rewrites it
    // whenever a camera's file is read.
    zelcam_configure_eth(g_adapter->host.c_str(), g_adapter->port);
    zelcam_enumerate_eth(collect);
    for (int id : ids) out.push_back({Transport::eth, id});
  }
  // ids is about to go out of scope, so the pointer must not outlast this call.
  g_found = nullptr;
  return out;
}

std::unique_ptr<Link> Link::open(const CameraKey &key, std::string *why) {
  namespace zc = zelcam::client;
  // Declared outside the locked block on purpose. On an early return the guard is released first,
  // and only then does ~Link run and take the same mutex; the other way round it would deadlock.
  std::unique_ptr<Link> link(new Link);
  link->key_ = key;
  // Set before the first return, because ~Link dereferences h_ even when no camera was opened.
  link->h_ = std::make_unique<Handle>();
  zc::Error failure;
  {
    std::lock_guard<std::mutex> g(g_lifetime);
    if (key.transport == Transport::eth && !g_adapter) {
      *why = "no adapter address is set";
      return nullptr;
    }
    const std::string config = config_for(key.id);
    zelcam_configure(config.empty() ? nullptr : config.c_str());
    // Applied after the configuration call and right before opening, since a configuration file
    // can carry an address of its own.
    if (key.transport == Transport::eth) zc::use_adapter(*g_adapter);
    const zc::CameraRef ref{
        key.transport == Transport::usb ? zc::Transport::usb : zc::Transport::eth, key.id, true};
    link->h_->camera = zc::Camera::open(ref, false, &failure);
    // Puts the common file back whether or not the open succeeded, so this camera's copy does not
    // stay in force for later library calls.
    zelcam_configure(g_config_file.empty() ? nullptr : g_config_file.c_str());
  }
  if (!link->h_->camera) {
    *why = (key.transport == Transport::usb ? "USB camera " : "camera ") + std::to_string(key.id) +
           (key.transport == Transport::usb ? "" : " behind the adapter") +
           " could not be opened: " + failure.message();
    return nullptr;
  }
  camera_handle *h = link->h_->camera->handle();
  const zc::Capabilities &z = link->h_->camera->caps();
  Capabilities &c = link->caps_;
  c.id = z.camera_id;
  c.model = z.model;
  c.serial = z.serial;
  c.sensor = z.sensor;
  c.chip_width = z.chip_width;
  c.chip_height = z.chip_height;
  c.pixel_width_um = z.pixel_width;
  c.pixel_height_um = z.pixel_height;
  c.colour = z.colour;
  c.cooler = z.cooler;
  c.cooler_power = z.cooler && z.cooler_power;
  c.shutter = z.shutter;
  c.guide_port = z.guide_port;
  c.asymmetric_binning = z.asymmetric_binning;
  c.max_bin_x = z.max_bin_x;
  c.max_bin_y = z.max_bin_y;
  for (const zc::ReadMode &m : z.read_modes) {
    // Translates the library's index into a position in read_modes, taken before the entry is
    // added. With library indexes 2 and 5 and a default of 5, the result is 1.
    if (z.default_read_mode && m.index == *z.default_read_mode)
      c.default_read_mode = static_cast<int>(c.read_modes.size());
    c.read_modes.push_back(m.name);
    c.read_mode_ids.push_back(m.index);
  }
  // Stays unset when the library gives no positive limit, which marks the camera as having no gain
  // setting. Larger limits are cut to 32767.
  if (z.max_gain && *z.max_gain > 0) c.gain_max = std::min(*z.max_gain, 32767);
  c.exposure_min_s = z.min_exposure;
  c.camera_timed = z.camera_timed;
  c.exposure_max_s = z.max_exposure.value_or(kHostTimedMaxSeconds);
  float v = 0;
  // Found out by trying: a cooled camera whose reading fails is taken to have no such sensor, and
  // opening still succeeds.
  c.heat_sink_sensor = c.cooler && zelcam_get_value(h, ZELCAM_VALUE_AMBIENT_TEMPERATURE, &v) == 0;
  for (const zc::Filter &f : z.filters)
    c.filters.push_back(
        {f.name.empty() ? "Filter " + std::to_string(f.position) : f.name, f.offset});
  return link;
}

// Releases the camera inside the body, while the lock is held. Left to the member's own
// destructor, it would happen after the guard had gone.
Link::~Link() {
  std::lock_guard<std::mutex> g(g_lifetime);
  h_->camera.reset();
}

// A failed query counts as not connected.
bool Link::connected() const {
  bool v = false;
  return zelcam_get_boolean_parameter(h_->handle(), ZELCAM_BOOL_CONNECTED, &v) == 0 && v;
}

// Must follow the failed call directly, before another library call on the handle can replace the
// stored error. The text and code are therefore fetched ahead of connected(), which calls the
// library itself.
Error Link::error() const {
  char buf[512] = {};
  zelcam_get_last_error(h_->handle(), buf, sizeof buf);
  Error e;
  e.text = buf[0] != '\0' ? buf : "the camera refused the request";
  switch (zelcam_get_last_error_code(h_->handle())) {
    case ZELCAM_ERROR_NOT_CONNECTED:
    case ZELCAM_ERROR_TIMEOUT:
    case ZELCAM_ERROR_IO:
    case ZELCAM_ERROR_UNPLUGGED:
      e.lost = true;
      break;
    default:
      // Other codes do not settle whether the camera is gone, so it is asked.
      e.lost = !connected();
  }
  return e;
}

// Expands to two statements that return from the enclosing function, so it has to be the last
// thing in a body and cannot serve as the single statement of an if.
#define ZEL_CALL(expr)             \
  if ((expr) != 0) return error(); \
  return std::nullopt

std::optional<Error> Link::set_binning(int x, int y) {
  ZEL_CALL(zelcam_set_binning(h_->handle(), x, y));
}

std::optional<Error> Link::set_read_mode(int mode) {
  // A camera without a choice of modes has an empty list, so any mode is accepted here without a
  // call to the library.
  if (mode < 0 || static_cast<size_t>(mode) >= caps_.read_mode_ids.size()) return std::nullopt;
  ZEL_CALL(zelcam_set_read_mode(h_->handle(), caps_.read_mode_ids[static_cast<size_t>(mode)]));
}

std::optional<Error> Link::set_gain(int gain) {
  // Clamped before narrowing: 70000 becomes 65535, where a bare cast would wrap it to 4464.
  ZEL_CALL(zelcam_set_gain(h_->handle(), static_cast<uint16_t>(std::clamp(gain, 0, 65535))));
}

std::optional<Error> Link::start_exposure(double seconds, bool light, int x, int y, int w, int h) {
  ZEL_CALL(zelcam_start_exposure(h_->handle(), seconds, light, x, y, w, h));
}

std::optional<Error> Link::image_ready(bool *ready) {
  ZEL_CALL(zelcam_image_ready(h_->handle(), ready));
}

// Asks for the size, reads into a buffer of that size, then asks again and trims to what was
// delivered. *out is written only on success.
std::optional<Error> Link::read_frame(Frame *out) {
  int w = 0, h = 0;
  if (zelcam_get_frame_size(h_->handle(), &w, &h) != 0) return error();
  if (w <= 0 || h <= 0) return Error{"the camera reports an empty frame", false};
  // The frame delivered is at most the window of the exposure started last.
  std::vector<uint16_t> buf(static_cast<size_t>(w) * static_cast<size_t>(h));
  // The library is given the capacity in bytes, two per pixel.
  if (zelcam_read_image(h_->handle(), buf.data(), buf.size() * sizeof(uint16_t)) != 0)
    return error();
  int rw = 0, rh = 0;
  if (zelcam_get_frame_size(h_->handle(), &rw, &rh) != 0) return error();
  // Checked before resizing, because a larger size would make resize append zero pixels that never
  // came from the camera. The factors are widened first so the product cannot overflow int.
  if (rw <= 0 || rh <= 0 || static_cast<size_t>(rw) * static_cast<size_t>(rh) > buf.size())
    return Error{"the camera delivered a frame of an impossible size", false};
  // A buffer for 100 x 100 that received 100 x 80 shrinks from 10000 to 8000 pixels.
  buf.resize(static_cast<size_t>(rw) * static_cast<size_t>(rh));
  out->width = rw;
  out->height = rh;
  out->pixels = std::move(buf);
  return std::nullopt;
}

std::optional<Error> Link::abort_exposure(bool keep_frame) {
  ZEL_CALL(zelcam_abort_exposure(h_->handle(), keep_frame));
}

std::optional<Error> Link::set_temperature(double celsius) {
  ZEL_CALL(zelcam_set_temperature(h_->handle(), static_cast<float>(celsius)));
}

std::optional<Error> Link::set_ramp(double degrees_per_minute) {
  ZEL_CALL(zelcam_set_temperature_ramp(h_->handle(), static_cast<float>(degrees_per_minute)));
}

std::optional<Error> Link::chip_temperature(double *celsius) {
  float v = 0;
  if (zelcam_get_value(h_->handle(), ZELCAM_VALUE_CHIP_TEMPERATURE, &v) != 0) return error();
  *celsius = v;
  return std::nullopt;
}

std::optional<Error> Link::heat_sink_temperature(double *celsius) {
  float v = 0;
  if (zelcam_get_value(h_->handle(), ZELCAM_VALUE_AMBIENT_TEMPERATURE, &v) != 0) return error();
  *celsius = v;
  return std::nullopt;
}

// Turns the library's fraction into percent, so 0.45 gives about 45, and limits the result to 100.
std::optional<Error> Link::cooler_power(double *percent) {
  float v = 0;
  if (zelcam_get_value(h_->handle(), ZELCAM_VALUE_COOLER_POWER, &v) != 0) return error();
  // -1: the camera could not tell (no counters yet).
  *percent = v < 0 ? 0.0 : std::clamp(static_cast<double>(v) * 100.0, 0.0, 100.0);
  return std::nullopt;
}

// Never reports an error: a failed query or a value of 0 or less gives 65535, the largest 16-bit
// pixel value.
std::optional<Error> Link::max_adu(int *value) {
  int v = -1;
  if (zelcam_get_integer_parameter(h_->handle(), ZELCAM_INT_MAX_PIXEL_VALUE, &v) != 0 || v <= 0)
    *value = 65535;
  else
    *value = v;
  return std::nullopt;
}

std::optional<Error> Link::electrons_per_adu(double *value) {
  float v = 0;
  if (zelcam_get_value(h_->handle(), ZELCAM_VALUE_GAIN, &v) != 0) return error();
  *value = v;
  return std::nullopt;
}

// Both durations are clamped before narrowing to 16 bits: 40000 becomes 32767, about 32.8 seconds,
// instead of wrapping to a negative value.
std::optional<Error> Link::guide(int ra_ms, int dec_ms) {
  ZEL_CALL(zelcam_move_telescope(h_->handle(),
                                 static_cast<int16_t>(std::clamp(ra_ms, -32767, 32767)),
                                 static_cast<int16_t>(std::clamp(dec_ms, -32767, 32767))));
}

std::optional<Error> Link::guiding(bool *moving) {
  ZEL_CALL(zelcam_move_in_progress(h_->handle(), moving));
}

std::optional<Error> Link::set_filter(int position) {
  ZEL_CALL(zelcam_set_filter(h_->handle(), position));
}

std::optional<Error> Link::exposure_time_stamp(Timestamp *t) {
  ZEL_CALL(zelcam_get_image_time_stamp(h_->handle(), &t->year, &t->month, &t->day, &t->hour,
                                       &t->minute, &t->second));
}

#undef ZEL_CALL

}  // namespace zelalpaca
