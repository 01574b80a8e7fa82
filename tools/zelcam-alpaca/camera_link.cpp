#include "camera_link.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "zelcam.h"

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
  zelcam_configure(g_config_file.empty() ? nullptr : g_config_file.c_str());
  char applies[4096] = {};
  if (zelcam_check_config(camera_id, applies, sizeof applies, nullptr, nullptr) < 0)
    return g_config_file;
  const std::string out = g_state_dir + "/zelcam-alpaca." + std::to_string(camera_id) + ".ini";
  std::ifstream in(applies);
  std::ofstream copy(out, std::ios::trunc);
  std::string line, section;
  while (std::getline(in, line)) {
    const size_t b = line.find_first_not_of(" \t");
    if (b != std::string::npos && line[b] == '[') {
      const size_t e = line.find(']', b);
      section = e == std::string::npos ? section : line.substr(b + 1, e - b - 1);
    } else if (section == "driver" && b != std::string::npos &&
               line.compare(b, 17, "ConversionThreads") == 0) {
      continue;
    }
    copy << line << '\n';
  }
  copy << "\n[driver]\nConversionThreads=" << g_threads << '\n';
  copy.flush();
  if (!copy) return g_config_file;
  return out;
}
std::vector<int> *g_found = nullptr;  // the enumeration callbacks carry no user data
void collect(int id) {
  if (g_found != nullptr) g_found->push_back(id);
}

std::string trimmed(const char *s) {
  std::string t(s);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  size_t b = 0;
  while (b < t.size() && (t[b] == ' ' || t[b] == '\t')) ++b;
  return t.substr(b);
}

}  // namespace

struct Link::Handle {
  camera_handle *h = nullptr;
};

std::string CameraKey::text() const {
  return (transport == Transport::usb ? "usb:" : "eth:") + std::to_string(id);
}

std::optional<Adapter> parse_adapter(const std::string &text, std::string *why) {
  Adapter a;
  std::string host = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    char *end = nullptr;
    errno = 0;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || errno != 0 || p < 1 || p > 65535) {
      *why = "\"" + port + "\" is not a port (1 to 65535)";
      return std::nullopt;
    }
    a.port = static_cast<uint16_t>(p);
  }
  in_addr addr{};
  if (host.size() > 15 || inet_pton(AF_INET, host.c_str(), &addr) != 1) {
    *why = "\"" + host + "\" is not an IPv4 address";
    return std::nullopt;
  }
  a.host = host;
  return a;
}

void configure(const std::string &config_file) {
  std::lock_guard<std::mutex> g(g_lifetime);
  g_config_file = config_file;
  zelcam_configure(config_file.empty() ? nullptr : config_file.c_str());
}

void set_adapter(const std::optional<Adapter> &a) {
  std::lock_guard<std::mutex> g(g_lifetime);
  g_adapter = a;
}

std::optional<Adapter> adapter() {
  std::lock_guard<std::mutex> g(g_lifetime);
  return g_adapter;
}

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
    ids.clear();
    // Set again each time: a configuration file's "IP" key rewrites it
    // whenever a camera's file is read.
    zelcam_configure_eth(g_adapter->host.c_str(), g_adapter->port);
    zelcam_enumerate_eth(collect);
    for (int id : ids) out.push_back({Transport::eth, id});
  }
  g_found = nullptr;
  return out;
}

std::unique_ptr<Link> Link::open(const CameraKey &key, std::string *why) {
  std::unique_ptr<Link> link(new Link);
  link->key_ = key;
  link->h_ = std::make_unique<Handle>();
  char reason[256] = {};
  {
    std::lock_guard<std::mutex> g(g_lifetime);
    if (key.transport == Transport::eth && !g_adapter) {
      *why = "no adapter address is set";
      return nullptr;
    }
    const std::string config = config_for(key.id);
    zelcam_configure(config.empty() ? nullptr : config.c_str());
    if (key.transport == Transport::usb) {
      link->h_->h = zelcam_open_usb(key.id, nullptr, reason, sizeof reason);
    } else {
      zelcam_configure_eth(g_adapter->host.c_str(), g_adapter->port);
      link->h_->h = zelcam_open_eth(key.id, nullptr, reason, sizeof reason);
    }
    zelcam_configure(g_config_file.empty() ? nullptr : g_config_file.c_str());
  }
  camera_handle *h = link->h_->h;
  if (h == nullptr) {
    *why = (key.transport == Transport::usb ? "USB camera " : "camera ") + std::to_string(key.id) +
           (key.transport == Transport::usb ? "" : " behind the adapter") +
           " could not be opened: " + (reason[0] ? reason : "no reason given");
    return nullptr;
  }
  Capabilities &c = link->caps_;
  auto flag = [h](int index) {
    bool v = false;
    return zelcam_get_boolean_parameter(h, index, &v) == 0 && v;
  };
  auto integer = [h](int index) -> std::optional<int> {
    int v = -1;
    if (zelcam_get_integer_parameter(h, index, &v) != 0) return std::nullopt;
    return v;
  };
  auto text = [h](int index) {
    char buf[128] = {};
    if (zelcam_get_string_parameter(h, index, buf, sizeof buf) != 0) return std::string();
    return trimmed(buf);
  };
  c.id = integer(ZELCAM_INT_CAMERA_ID).value_or(key.id);
  c.model = text(ZELCAM_STRING_DESCRIPTION);
  c.serial = text(ZELCAM_STRING_TEXT2);
  c.sensor = text(ZELCAM_STRING_TEXT3);
  c.chip_width = integer(ZELCAM_INT_CHIP_WIDTH).value_or(0);
  c.chip_height = integer(ZELCAM_INT_CHIP_HEIGHT).value_or(0);
  c.pixel_width_um = integer(ZELCAM_INT_PIXEL_WIDTH).value_or(0) / 1000.0;
  c.pixel_height_um = integer(ZELCAM_INT_PIXEL_HEIGHT).value_or(0) / 1000.0;
  c.colour = flag(ZELCAM_BOOL_COLOUR);
  c.cooler = flag(ZELCAM_BOOL_COOLER);
  c.cooler_power = c.cooler && flag(ZELCAM_BOOL_COOLER_POWER);
  c.shutter = flag(ZELCAM_BOOL_SHUTTER);
  c.guide_port = flag(ZELCAM_BOOL_GUIDE_PORT);
  c.asymmetric_binning = flag(ZELCAM_BOOL_ASYMMETRIC_BINNING);
  c.max_bin_x = std::max(1, integer(ZELCAM_INT_MAX_BIN_X).value_or(1));
  c.max_bin_y = std::max(1, integer(ZELCAM_INT_MAX_BIN_Y).value_or(1));
  const int modes = std::clamp(integer(ZELCAM_INT_READ_MODE_COUNT).value_or(0), 0, 64);
  for (int i = 0; i < modes; ++i) {
    char name[64] = {};
    if (zelcam_enumerate_read_modes(h, i, name, sizeof name) != 0) break;
    c.read_modes.push_back(name);
  }
  c.default_read_mode = std::clamp(integer(ZELCAM_INT_DEFAULT_READ_MODE).value_or(0), 0,
                                   std::max(0, static_cast<int>(c.read_modes.size()) - 1));
  if (std::optional<int> g = integer(ZELCAM_INT_MAX_GAIN); g && *g > 0)
    c.gain_max = std::min(*g, 32767);
  c.exposure_min_s = integer(ZELCAM_INT_MIN_EXPOSURE_US).value_or(0) / 1e6;
  const std::optional<int> longest = integer(ZELCAM_INT_MAX_EXPOSURE_MS);
  c.camera_timed = longest.has_value();
  c.exposure_max_s = longest ? *longest / 1000.0 : kHostTimedMaxSeconds;
  float v = 0;
  c.heat_sink_sensor = c.cooler && zelcam_get_value(h, ZELCAM_VALUE_AMBIENT_TEMPERATURE, &v) == 0;
  if (flag(ZELCAM_BOOL_FILTERS)) {
    const int n = std::clamp(integer(ZELCAM_INT_FILTER_COUNT).value_or(0), 0, 64);
    for (int i = 0; i < n; ++i) {
      char name[64] = {};
      int colour = 0, offset = 0;
      Filter f;
      if (zelcam_enumerate_filters(h, i, name, sizeof name, &colour, &offset) == 0) {
        f.name = trimmed(name);
        f.offset = offset;
      }
      if (f.name.empty()) f.name = "Filter " + std::to_string(i + 1);
      c.filters.push_back(f);
    }
  }
  return link;
}

Link::~Link() {
  std::lock_guard<std::mutex> g(g_lifetime);
  zelcam_release(h_->h);
}

bool Link::connected() const {
  bool v = false;
  return zelcam_get_boolean_parameter(h_->h, ZELCAM_BOOL_CONNECTED, &v) == 0 && v;
}

Error Link::error() const {
  char buf[512] = {};
  zelcam_get_last_error(h_->h, buf, sizeof buf);
  Error e;
  e.text = buf[0] != '\0' ? buf : "the camera refused the request";
  switch (zelcam_get_last_error_code(h_->h)) {
    case ZELCAM_ERROR_NOT_CONNECTED:
    case ZELCAM_ERROR_TIMEOUT:
    case ZELCAM_ERROR_IO:
    case ZELCAM_ERROR_UNPLUGGED:
      e.lost = true;
      break;
    default:
      e.lost = !connected();
  }
  return e;
}

#define ZEL_CALL(expr)             \
  if ((expr) != 0) return error(); \
  return std::nullopt

std::optional<Error> Link::set_binning(int x, int y) {
  ZEL_CALL(zelcam_set_binning(h_->h, x, y));
}

std::optional<Error> Link::set_read_mode(int mode) {
  if (caps_.read_modes.empty()) return std::nullopt;
  ZEL_CALL(zelcam_set_read_mode(h_->h, mode));
}

std::optional<Error> Link::set_gain(int gain) {
  ZEL_CALL(zelcam_set_gain(h_->h, static_cast<uint16_t>(std::clamp(gain, 0, 65535))));
}

std::optional<Error> Link::start_exposure(double seconds, bool light, int x, int y, int w, int h) {
  ZEL_CALL(zelcam_start_exposure(h_->h, seconds, light, x, y, w, h));
}

std::optional<Error> Link::image_ready(bool *ready) {
  ZEL_CALL(zelcam_image_ready(h_->h, ready));
}

std::optional<Error> Link::read_frame(Frame *out) {
  int w = 0, h = 0;
  if (zelcam_get_frame_size(h_->h, &w, &h) != 0) return error();
  if (w <= 0 || h <= 0) return Error{"the camera reports an empty frame", false};
  // The frame delivered is at most the window of the exposure started last.
  std::vector<uint16_t> buf(static_cast<size_t>(w) * static_cast<size_t>(h));
  if (zelcam_read_image(h_->h, buf.data(), buf.size() * sizeof(uint16_t)) != 0) return error();
  int rw = 0, rh = 0;
  if (zelcam_get_frame_size(h_->h, &rw, &rh) != 0) return error();
  if (rw <= 0 || rh <= 0 || static_cast<size_t>(rw) * static_cast<size_t>(rh) > buf.size())
    return Error{"the camera delivered a frame of an impossible size", false};
  buf.resize(static_cast<size_t>(rw) * static_cast<size_t>(rh));
  out->width = rw;
  out->height = rh;
  out->pixels = std::move(buf);
  return std::nullopt;
}

std::optional<Error> Link::abort_exposure(bool keep_frame) {
  ZEL_CALL(zelcam_abort_exposure(h_->h, keep_frame));
}

std::optional<Error> Link::set_temperature(double celsius) {
  ZEL_CALL(zelcam_set_temperature(h_->h, static_cast<float>(celsius)));
}

std::optional<Error> Link::set_ramp(double degrees_per_minute) {
  ZEL_CALL(zelcam_set_temperature_ramp(h_->h, static_cast<float>(degrees_per_minute)));
}

std::optional<Error> Link::chip_temperature(double *celsius) {
  float v = 0;
  if (zelcam_get_value(h_->h, ZELCAM_VALUE_CHIP_TEMPERATURE, &v) != 0) return error();
  *celsius = v;
  return std::nullopt;
}

std::optional<Error> Link::heat_sink_temperature(double *celsius) {
  float v = 0;
  if (zelcam_get_value(h_->h, ZELCAM_VALUE_AMBIENT_TEMPERATURE, &v) != 0) return error();
  *celsius = v;
  return std::nullopt;
}

std::optional<Error> Link::cooler_power(double *percent) {
  float v = 0;
  if (zelcam_get_value(h_->h, ZELCAM_VALUE_COOLER_POWER, &v) != 0) return error();
  // -1: the camera could not tell (no counters yet).
  *percent = v < 0 ? 0.0 : std::clamp(static_cast<double>(v) * 100.0, 0.0, 100.0);
  return std::nullopt;
}

std::optional<Error> Link::max_adu(int *value) {
  int v = -1;
  if (zelcam_get_integer_parameter(h_->h, ZELCAM_INT_MAX_PIXEL_VALUE, &v) != 0 || v <= 0)
    *value = 65535;
  else
    *value = v;
  return std::nullopt;
}

std::optional<Error> Link::electrons_per_adu(double *value) {
  float v = 0;
  if (zelcam_get_value(h_->h, ZELCAM_VALUE_GAIN, &v) != 0) return error();
  *value = v;
  return std::nullopt;
}

std::optional<Error> Link::guide(int ra_ms, int dec_ms) {
  ZEL_CALL(zelcam_move_telescope(h_->h, static_cast<int16_t>(std::clamp(ra_ms, -32767, 32767)),
                                 static_cast<int16_t>(std::clamp(dec_ms, -32767, 32767))));
}

std::optional<Error> Link::guiding(bool *moving) {
  ZEL_CALL(zelcam_move_in_progress(h_->h, moving));
}

std::optional<Error> Link::set_filter(int position) {
  ZEL_CALL(zelcam_set_filter(h_->h, position));
}

std::optional<Error> Link::exposure_time_stamp(Timestamp *t) {
  ZEL_CALL(zelcam_get_image_time_stamp(h_->h, &t->year, &t->month, &t->day, &t->hour, &t->minute,
                                       &t->second));
}

#undef ZEL_CALL

}  // namespace zelalpaca
