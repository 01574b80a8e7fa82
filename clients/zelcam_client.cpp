/*
 * Wraps the camera library's C calls in C++ values: an open handle is owned by a Camera, failures
 * become an Error, and answers that may be missing become optionals. A caller parses a reference
 * such as "usb:12" and passes it to Camera::open, whose constructor reads the capabilities once,
 * before the object is handed out. take_frame then runs one exposure from binning to the final
 * frame size, falling back on the stored chip size. Failing calls return false or an empty
 * optional and fill the caller's Error if its pointer is not null. The adapter's address is set
 * without a handle, so it belongs to the library and not to one Camera.
 */
#include "zelcam_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace zelcam::client {

namespace {

// Gives the code's name, or its longer meaning when asked. A code the library cannot name becomes
// "error 7" for code 7, and that test comes first because m may still be null then.
std::string describe_error(zelcam_error code, bool meaning) {
  const char *m = nullptr;
  const char *name = zelcam_describe(ZELCAM_KIND_ERROR, code, &m);
  if (name == nullptr) return "error " + std::to_string(static_cast<int>(code));
  return meaning ? m : name;
}

// An empty result means the library refused the parameter, so each caller picks its own fallback
// and can tell a missing value from a real 0.
std::optional<int> integer(camera_handle *h, zelcam_int_param index) {
  int v = 0;
  if (zelcam_get_integer_parameter(h, index, &v) != 0) return std::nullopt;
  return v;
}

// A failed query counts as false: a feature the camera lacks and one that could not be asked about
// look the same to callers.
bool boolean(camera_handle *h, zelcam_bool_param index) {
  bool v = false;
  return zelcam_get_boolean_parameter(h, index, &v) == 0 && v;
}

// Returns an empty string on failure, and drops the padding of spaces and tabs at the end.
std::string text(camera_handle *h, zelcam_string_param index) {
  char buf[128];
  if (zelcam_get_string_parameter(h, index, buf, sizeof buf) != 0) return "";
  std::string s = buf;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

std::string Error::name() const {
  return describe_error(code, false);
}

// The most specific source wins: the text of the failure, then cancellation, then the general
// meaning of the code. Cancellation must be tested before the code, because take_frame reports it
// with ZELCAM_OK and no text.
std::string Error::message() const {
  if (!text.empty()) return text;
  if (cancelled) return "cancelled";
  return describe_error(code, true);
}

// Accepts "12", "usb:12" or "eth:12". A prefix sets forced, which keeps Camera::open from trying
// the other transport.
std::optional<CameraRef> parse_camera_ref(std::string_view text) {
  CameraRef ref;
  if (text.substr(0, 4) == "usb:" || text.substr(0, 4) == "eth:") {
    ref.transport = text[0] == 'u' ? Transport::usb : Transport::eth;
    ref.forced = true;
    text.remove_prefix(4);
  }
  // 2147483647 has ten digits, so longer input is refused, leading zeros included. The limit also
  // keeps the sum below from overflowing a long long.
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Ten digits can still exceed an int: 9999999999 passes the loop and is refused here, before the
  // cast.
  if (v > 2147483647LL) return std::nullopt;
  ref.id = static_cast<int>(v);
  return ref;
}

// Writes the prefix even for a bare id, so parsing the result again gives a forced reference.
std::string to_string(const CameraRef &ref) {
  return std::string(ref.transport == Transport::usb ? "usb:" : "eth:") + std::to_string(ref.id);
}

// True for the whole 127.x.x.x block: the address is put in host order, where 0x7F000001 >> 24 is
// 127. A host that does not parse is not loopback.
bool AdapterAddress::loopback() const {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string AdapterAddress::text() const {
  return host + ":" + std::to_string(port);
}

// Splits at the last colon. Without a colon the port keeps the default of AdapterAddress; with
// one, a valid port must follow.
std::optional<AdapterAddress> parse_adapter(std::string_view text, std::string *why) {
  AdapterAddress a;
  std::string host(text);
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    host.resize(colon);
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good port look bad.
    errno = 0;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || errno != 0 || p < 1 || p > 65535) {
      if (why != nullptr) *why = "\"" + port + "\" is not a port (1 to 65535)";
      return std::nullopt;
    }
    a.port = static_cast<uint16_t>(p);
  }
  in_addr addr{};
  // inet_pton takes only the dotted quad (no "1", no host names).
  if (host.size() > 15 || inet_pton(AF_INET, host.c_str(), &addr) != 1) {
    if (why != nullptr) *why = "\"" + host + "\" is not an IPv4 address";
    return std::nullopt;
  }
  a.host = host;
  return a;
}

void use_adapter(const AdapterAddress &adapter) {
  zelcam_configure_eth(adapter.host.c_str(), adapter.port);
}

const char *state_text(zelcam_camera_state state) {
  switch (state) {
    case ZELCAM_CAMERA_FREE:
      return "free";
    case ZELCAM_CAMERA_OPEN_HERE:
      return "open here";
    case ZELCAM_CAMERA_IN_USE:
      return "in use";
    case ZELCAM_CAMERA_NO_ACCESS:
      return "no access";
    case ZELCAM_CAMERA_NEEDS_FIRMWARE:
      return "waiting for firmware";
    case ZELCAM_CAMERA_FAILED:
      return "failed";
  }
  return "unknown";
}

// An empty optional means the listing failed, while an empty vector means it worked and found no
// camera. The firmware flag has an effect on USB only.
std::optional<std::vector<ListedCamera>> list_cameras(Transport transport, bool upload_firmware,
                                                      Error *why) {
  const auto list = [&](zelcam_camera_entry *entries, size_t capacity, Error *failure) {
    char text[512] = "";
    const int n = transport == Transport::usb
                      ? zelcam_list_usb(upload_firmware ? ZELCAM_LIST_UPLOAD_FIRMWARE : 0u, entries,
                                        capacity, &failure->code, text, sizeof text)
                      : zelcam_list_eth(entries, capacity, &failure->code, text, sizeof text);
    failure->text = text;
    return n;
  };
  Error failure;
  std::vector<zelcam_camera_entry> entries(16);
  int n = list(entries.data(), entries.size(), &failure);
  // Cameras may come between the two calls: ask again until all fitted.
  while (n > static_cast<int>(entries.size())) {
    // The count returned can exceed the capacity given. With 20 cameras and 16 slots, the next
    // call gets 24, which leaves room for a few newcomers.
    entries.resize(static_cast<size_t>(n) + 4);
    n = list(entries.data(), entries.size(), &failure);
  }
  // A negative count also ends the loop above, since the size is cast to int there; compared as
  // unsigned, -1 would look huge.
  if (n < 0) {
    if (why != nullptr) *why = failure;
    return std::nullopt;
  }
  std::vector<ListedCamera> out;
  for (int i = 0; i < n; ++i) {
    const zelcam_camera_entry &e = entries[static_cast<size_t>(i)];
    ListedCamera c;
    c.transport = e.transport == ZELCAM_TRANSPORT_ETH ? Transport::eth : Transport::usb;
    c.state = e.state;
    c.error = e.error;
    // A negative id means the entry has none, so c.id keeps its initial value.
    if (e.camera_id >= 0) c.id = e.camera_id;
    c.product_id = e.product_id;
    c.camera_type = e.camera_type;
    c.camera_class = e.camera_class;
    c.bus = e.bus;
    c.address = e.address;
    c.chip_width = e.chip_width;
    c.chip_height = e.chip_height;
    // The length is bounded by the array, so a description that fills it without a final zero is
    // not read past its end.
    c.model.assign(e.description, strnlen(e.description, sizeof e.description));
    while (!c.model.empty() && c.model.back() == ' ') c.model.pop_back();
    out.push_back(std::move(c));
  }
  return out;
}

// Some cameras count the major number in hexadecimal: a major of 18 then prints as "12", while
// minor and build stay decimal. A minor or build that cannot be read shows as -1.
std::string firmware_text(camera_handle *h) {
  const int major = integer(h, ZELCAM_INT_FIRMWARE_MAJOR).value_or(-1);
  if (major < 1) return "No information";
  char buf[64];
  std::snprintf(buf, sizeof buf,
                boolean(h, ZELCAM_BOOL_FIRMWARE_MAJOR_HEX) ? "%X.%d.%d" : "%d.%d.%d", major,
                integer(h, ZELCAM_INT_FIRMWARE_MINOR).value_or(-1),
                integer(h, ZELCAM_INT_FIRMWARE_BUILD).value_or(-1));
  return buf;
}

// ---- Camera -------------------------------------------------------------------------

Camera::Camera(camera_handle *h, Transport t) : h_(h), transport_(t) {
  read_capabilities();
}

// The source is left with a null handle, so only the new object releases the camera.
Camera::Camera(Camera &&other) noexcept
    : h_(std::exchange(other.h_, nullptr)),
      transport_(other.transport_),
      caps_(std::move(other.caps_)) {}

Camera &Camera::operator=(Camera &&other) noexcept {
  if (this != &other) {
    // The camera held so far is released before the new one is taken over. Without the self-check,
    // assigning an object to itself would close its own camera and keep the dead handle.
    zelcam_release(h_);
    h_ = std::exchange(other.h_, nullptr);
    transport_ = other.transport_;
    caps_ = std::move(other.caps_);
  }
  return *this;
}

Camera::~Camera() {
  zelcam_release(h_);
}

// A bare id tries USB first, and the adapter only if try_adapter is set and USB answered "not
// found"; a camera that is there but fails to open ends the search. "eth:5" skips USB. When both
// are tried, the text reported is the adapter's.
std::optional<Camera> Camera::open(const CameraRef &ref, bool try_adapter, Error *why) {
  Error failure;
  char text[512] = {};
  const bool usb_first = !ref.forced || ref.transport == Transport::usb;
  if (usb_first) {
    if (camera_handle *h = zelcam_open_usb(ref.id, &failure.code, text, sizeof text))
      return Camera(h, Transport::usb);
    failure.text = text;
    // A bare id not on USB may be behind the adapter.
    if (ref.forced || !try_adapter || failure.code != ZELCAM_ERROR_NOT_FOUND) {
      if (why != nullptr) *why = failure;
      return std::nullopt;
    }
  }
  if (camera_handle *h = zelcam_open_eth(ref.id, &failure.code, text, sizeof text))
    return Camera(h, Transport::eth);
  failure.text = text;
  if (why != nullptr) *why = failure;
  return std::nullopt;
}

Error Camera::last_error() const {
  Error e;
  e.code = zelcam_get_last_error_code(h_);
  char text[512];
  zelcam_get_last_error(h_, text, sizeof text);
  e.text = text;
  return e;
}

// Returns false so that callers can write "return fail(why)". It reads the handle's last error, so
// no other library call may come between the failure and this one.
bool Camera::fail(Error *why) const {
  if (why != nullptr) *why = last_error();
  return false;
}

// Queries that fail leave neutral values (0, -1, false or empty), so one missing parameter does
// not stop the camera from opening.
void Camera::read_capabilities() {
  Capabilities &c = caps_;
  camera_handle *h = h_;
  c.camera_id = integer(h, ZELCAM_INT_CAMERA_ID).value_or(-1);
  c.model = text(h, ZELCAM_STRING_DESCRIPTION);
  c.manufacturer = text(h, ZELCAM_STRING_MANUFACTURER);
  c.serial = text(h, ZELCAM_STRING_TEXT2);
  c.sensor = text(h, ZELCAM_STRING_TEXT3);
  c.firmware = firmware_text(h);
  c.chip_width = integer(h, ZELCAM_INT_CHIP_WIDTH).value_or(0);
  c.chip_height = integer(h, ZELCAM_INT_CHIP_HEIGHT).value_or(0);
  // The library counts in thousandths: 3760 becomes 3.76.
  c.pixel_width = integer(h, ZELCAM_INT_PIXEL_WIDTH).value_or(0) / 1000.0;
  c.pixel_height = integer(h, ZELCAM_INT_PIXEL_HEIGHT).value_or(0) / 1000.0;
  // At least 1 even if the library answers 0, so unbinned is always within the limit.
  c.max_bin_x = std::max(1, integer(h, ZELCAM_INT_MAX_BIN_X).value_or(1));
  c.max_bin_y = std::max(1, integer(h, ZELCAM_INT_MAX_BIN_Y).value_or(1));
  c.asymmetric_binning = boolean(h, ZELCAM_BOOL_ASYMMETRIC_BINNING);
  c.subframe = boolean(h, ZELCAM_BOOL_SUBFRAME);
  c.colour = boolean(h, ZELCAM_BOOL_COLOUR);
  c.cooler = boolean(h, ZELCAM_BOOL_COOLER);
  c.cooler_power = boolean(h, ZELCAM_BOOL_COOLER_POWER);
  c.shutter = boolean(h, ZELCAM_BOOL_SHUTTER);
  c.fan = boolean(h, ZELCAM_BOOL_FAN);
  c.window_heating = boolean(h, ZELCAM_BOOL_WINDOW_HEATING);
  c.preflash = boolean(h, ZELCAM_BOOL_PREFLASH);
  c.guide_port = boolean(h, ZELCAM_BOOL_GUIDE_PORT);
  c.trigger = boolean(h, ZELCAM_BOOL_EXTERNAL_TRIGGER);
  c.max_fan_speed = integer(h, ZELCAM_INT_MAX_FAN_SPEED).value_or(0);
  c.max_window_heating = integer(h, ZELCAM_INT_MAX_WINDOW_HEATING).value_or(0);
  // Left optional, so that no answer differs from a maximum of 0.
  c.max_gain = integer(h, ZELCAM_INT_MAX_GAIN);
  c.gain_value = boolean(h, ZELCAM_BOOL_GAIN_VALUE);
  c.min_exposure = integer(h, ZELCAM_INT_MIN_EXPOSURE_US).value_or(0) / 1e6;
  // Only the cameras that time themselves know a longest exposure.
  if (const std::optional<int> ms = integer(h, ZELCAM_INT_MAX_EXPOSURE_MS)) {
    c.max_exposure = *ms / 1000.0;
    c.camera_timed = true;
  }
  // A camera without GPS says so; one with a receiver answers, fix or not.
  double lat, lon, alt, second;
  int year, month, day, hour, minute, satellites;
  bool fix = false;
  if (zelcam_get_gps_data(h, &lat, &lon, &alt, &year, &month, &day, &hour, &minute, &second,
                          &satellites, &fix) == 0)
    c.gps = true;
  else
    c.gps = zelcam_get_last_error_code(h) != ZELCAM_ERROR_NOT_IMPLEMENTED;

  if (boolean(h, ZELCAM_BOOL_FILTERS)) {
    const int n = integer(h, ZELCAM_INT_FILTER_COUNT).value_or(0);
    for (int i = 0; i < n; ++i) {
      char name[64];
      int colour = 0, offset = 0;
      if (zelcam_enumerate_filters(h, i, name, sizeof name, &colour, &offset) != 0) break;
      // The library counts filters from 0, the stored position from 1. A failure above ends the
      // list but keeps the filters found so far.
      c.filters.push_back({i + 1, name, colour, offset});
    }
  }

  // A preview mode that is also the camera's default mode is no preview of
  // its own (the families whose modes differ by depth answer 0 for both).
  c.preview_read_mode = integer(h, ZELCAM_INT_PREVIEW_READ_MODE).value_or(-1);
  // The two fallbacks differ so that two missing answers do not count as a match.
  if (c.preview_read_mode == integer(h, ZELCAM_INT_DEFAULT_READ_MODE).value_or(-2))
    c.preview_read_mode = -1;
  const int count = integer(h, ZELCAM_INT_READ_MODE_COUNT).value_or(0);
  for (int i = 0; i < count; ++i) {
    char name[64];
    ReadMode m;
    if (zelcam_enumerate_read_modes(h, i, name, sizeof name) != 0 ||
        zelcam_get_read_mode_info(h, i, &m.bits, &m.noise_rank) != 0)
      continue;  // a mode the connection does not offer (old adapter firmware)
    // Skipped modes leave gaps, so this index can differ from the position in read_modes; calls to
    // the library need the index.
    m.index = i;
    m.name = name;
    m.preview = i == c.preview_read_mode;
    c.read_modes.push_back(m);
  }
  // Picks the mode with the most bits, then the highest noise_rank; on a full tie the earlier one
  // stays. Of 12 bits rank 3, 16 bits rank 1 and 16 bits rank 2, the last wins. The pointer stays
  // valid because the vector no longer grows.
  const ReadMode *best = nullptr;
  for (const ReadMode &m : c.read_modes) {
    if (m.preview) continue;
    if (best == nullptr || m.bits > best->bits ||
        (m.bits == best->bits && m.noise_rank > best->noise_rank))
      best = &m;
  }
  if (best != nullptr) c.default_read_mode = best->index;
}

// Blocks until the frame is read, the caller cancels, a call fails or the deadline passes.
bool Camera::take_frame(const Exposure &e, Frame *frame, const Progress &progress, Error *why) {
  using clock = std::chrono::steady_clock;
  if (zelcam_set_binning(h_, e.bin_x, e.bin_y) != 0) return fail(why);
  // A width or height of 0 or less means the whole chip in binned pixels: 9576 columns at binning
  // 2 give 4788. The lower limit of 1 prevents a division by zero.
  const int w = e.w > 0 ? e.w : caps_.chip_width / std::max(e.bin_x, 1);
  const int h = e.h > 0 ? e.h : caps_.chip_height / std::max(e.bin_y, 1);
  if (zelcam_start_exposure(h_, e.seconds, e.light, e.x, e.y, w, h) != 0) return fail(why);
  const auto start = clock::now();
  // The frame follows the exposure within its readout: a minute is more
  // than the largest frame needs on USB 2.
  const auto deadline = start + std::chrono::duration_cast<clock::duration>(
                                    std::chrono::duration<double>(e.seconds + 60.0));
  for (;;) {
    bool ready = false;
    if (zelcam_image_ready(h_, &ready) != 0) return fail(why);
    if (ready) break;
    const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
    // The time is capped at the exposure, so progress stays at full during the readout. A callback
    // that returns false aborts, and the cancelled flag tells this from a failure.
    if (progress && !progress(std::min(elapsed, e.seconds), e.seconds)) {
      zelcam_abort_exposure(h_, false);
      if (why != nullptr) *why = Error{ZELCAM_OK, "", true};
      return false;
    }
    // Tested after the ready check, so a frame that is ready late is still taken.
    if (clock::now() > deadline) {
      zelcam_abort_exposure(h_, false);
      if (why != nullptr)
        *why =
            Error{ZELCAM_ERROR_TIMEOUT, "the frame did not come within a minute of the exposure"};
      return false;
    }
    // Short steps near the end, so a small frame is not held up.
    const double left = e.seconds - elapsed;
    // Once the exposure is over, left is negative and the wait stays at 2 ms through the readout.
    std::this_thread::sleep_for(std::chrono::milliseconds(left > 1.0 ? 50 : 2));
  }
  // The window asked for bounds the frame; the camera may have made less.
  frame->pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  // The size is passed in bytes, two for each 16-bit pixel.
  if (zelcam_read_image(h_, frame->pixels.data(), frame->pixels.size() * 2) != 0) return fail(why);
  int fw = 0, fh = 0;
  if (zelcam_get_frame_size(h_, &fw, &fh) != 0) return fail(why);
  frame->width = fw;
  frame->height = fh;
  // Cuts the buffer to the real frame, keeping its first values: a request of 100 x 100 answered
  // with 96 x 96 shrinks from 10000 to 9216 pixels.
  frame->pixels.resize(static_cast<size_t>(fw) * static_cast<size_t>(fh));
  return true;
}

}  // namespace zelcam::client
