/*
 * Serves the units of the registry over HTTP and answers discovery requests over UDP. The
 * constructor registers the routes, bind() opens the sockets, and run() starts the discovery
 * thread and blocks until stop(). A device request is resolved to a Unit by its type and number,
 * then to a function by its member name, first among the common members and then in the camera or
 * wheel tables. That function returns JSON or throws: DeviceError becomes an envelope with an
 * error number, BadRequest a plain 400.
 */
#include "server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "image.h"
#include "protocol.h"
#include "setup_page.h"

namespace zelalpaca {

namespace {

using json = nlohmann::json;
using Face = Unit::Face;

constexpr int kCameraInterface = 4, kWheelInterface = 3;
constexpr const char *kJson = "application/json";
constexpr const char *kImageBytes = "application/imagebytes";
// Caps a single write of pixel data at 1 MiB (1 << 20 bytes).
constexpr size_t kProviderChunk = 1 << 20;

// Replaces invalid UTF-8, for instance in a filter name, where a plain dump() would throw and turn
// the answer into a 500.
std::string j(const json &v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

void text_reply(httplib::Response &res, int status, const std::string &text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// ---- members ------------------------------------------------------------------------------

using Getter = std::function<json(Unit &)>;
using Putter = std::function<void(Unit &, const Params &)>;

// The exception is caught in the answer helper of routes(), so the client gets an ordinary JSON
// answer carrying kNotImplemented, not an HTTP error.
[[noreturn]] void not_implemented(const std::string &what) {
  throw DeviceError(kNotImplemented, what + " is not implemented by this camera");
}

// A member answered from what the camera can do (read once), when connected.
Getter known(json (*answer)(const Unit &)) {
  return [answer](Unit &u) {
    u.require(Face::camera);
    return answer(u);
  };
}

// A member this server does not implement for any camera.
Getter absent(const char *member) {
  // The return type has to be written out: the body ends in a [[noreturn]] call, so there is no
  // return statement to deduce json from.
  return [member](Unit &u) -> json {
    u.require(Face::camera);
    not_implemented(member);
  };
}

// Maps the last path segment to the function that reads it. The lookup is exact, so member names
// match in lower case only. The table is built on first use, which the language guarantees happens
// once even with several request threads.
const std::map<std::string, Getter> &camera_gets() {
  static const std::map<std::string, Getter> m = {
      {"bayeroffsetx",
       [](Unit &u) -> json {
         u.require(Face::camera);
         if (!u.caps().colour) not_implemented("BayerOffsetX (monochrome sensor)");
         return 0;
       }},
      {"bayeroffsety",
       [](Unit &u) -> json {
         u.require(Face::camera);
         if (!u.caps().colour) not_implemented("BayerOffsetY (monochrome sensor)");
         return 0;
       }},
      {"binx", [](Unit &u) -> json { return u.bin_x(); }},
      {"biny", [](Unit &u) -> json { return u.bin_y(); }},
      {"camerastate", [](Unit &u) -> json { return u.camera_state(); }},
      {"cameraxsize",
       known([](const Unit &u) -> json { return u.caps().chip_width; })},
      {"cameraysize",
       known([](const Unit &u) -> json { return u.caps().chip_height; })},
      {"canabortexposure",
       known([](const Unit &) -> json { return true; })},
      {"canasymmetricbin",
       known([](const Unit &u) -> json { return u.caps().asymmetric_binning; })},
      {"canfastreadout",
       known([](const Unit &) -> json { return false; })},
      {"cangetcoolerpower",
       known([](const Unit &u) -> json { return u.caps().cooler_power; })},
      {"canpulseguide",
       known([](const Unit &u) -> json { return u.caps().guide_port; })},
      {"cansetccdtemperature",
       known([](const Unit &u) -> json { return u.caps().cooler; })},
      {"canstopexposure",
       known([](const Unit &) -> json { return true; })},
      {"ccdtemperature", [](Unit &u) -> json { return u.ccd_temperature(); }},
      {"cooleron", [](Unit &u) -> json { return u.cooler_on(); }},
      {"coolerpower", [](Unit &u) -> json { return u.cooler_power(); }},
      {"electronsperadu", [](Unit &u) -> json { return u.electrons_per_adu(); }},
      {"exposuremax",
       known([](const Unit &u) -> json { return u.caps().exposure_max_s; })},
      {"exposuremin",
       known([](const Unit &u) -> json { return u.caps().exposure_min_s; })},
      {"exposureresolution",
       known([](const Unit &) -> json { return 0.0; })},
      {"fastreadout",
       absent("FastReadout")},
      {"fullwellcapacity",
       absent("FullWellCapacity")},
      {"gain", [](Unit &u) -> json { return u.gain(); }},
      {"gainmax",
       [](Unit &u) -> json {
         u.require(Face::camera);
         if (!u.caps().gain_max) not_implemented("GainMax");
         return *u.caps().gain_max;
       }},
      {"gainmin",
       [](Unit &u) -> json {
         u.require(Face::camera);
         // gain_max also decides whether there is a gain range at all, so GainMin and GainMax are
         // either both answered or both refused.
         if (!u.caps().gain_max) not_implemented("GainMin");
         return 0;
       }},
      {"gains",
       absent("Gains (the gain is a value from GainMin to GainMax)")},
      {"hasshutter",
       known([](const Unit &u) -> json { return u.caps().shutter; })},
      {"heatsinktemperature", [](Unit &u) -> json { return u.heat_sink_temperature(); }},
      {"imageready", [](Unit &u) -> json { return u.image_ready(); }},
      {"ispulseguiding", [](Unit &u) -> json { return u.is_pulse_guiding(); }},
      {"lastexposureduration", [](Unit &u) -> json { return u.last_exposure_duration(); }},
      {"lastexposurestarttime", [](Unit &u) -> json { return u.last_exposure_start_time(); }},
      {"maxadu", [](Unit &u) -> json { return u.max_adu(); }},
      {"maxbinx",
       known([](const Unit &u) -> json { return u.caps().max_bin_x; })},
      {"maxbiny",
       known([](const Unit &u) -> json { return u.caps().max_bin_y; })},
      {"numx", [](Unit &u) -> json { return u.num_x(); }},
      {"numy", [](Unit &u) -> json { return u.num_y(); }},
      {"offset",
       absent("Offset")},
      {"offsetmax",
       absent("OffsetMax")},
      {"offsetmin",
       absent("OffsetMin")},
      {"offsets",
       absent("Offsets")},
      {"percentcompleted", [](Unit &u) -> json { return u.percent_completed(); }},
      {"pixelsizex",
       known([](const Unit &u) -> json { return u.caps().pixel_width_um; })},
      {"pixelsizey",
       known([](const Unit &u) -> json { return u.caps().pixel_height_um; })},
      {"readoutmode", [](Unit &u) -> json { return u.readout_mode(); }},
      {"readoutmodes", [](Unit &u) -> json { return u.readout_modes(); }},
      {"sensorname",
       [](Unit &u) -> json {
         u.require(Face::camera);
         // Strips spaces and raises ASCII letters to upper case (32 lies between the two cases),
         // so "ab 12c" is reported as "AB12C".
         std::string s;
         for (char c : u.caps().sensor)
           if (c != ' ') s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
         return s;
       }},
      {"sensortype",
       known([](const Unit &u) -> json { return u.caps().colour ? 2 : 0; })},
      {"setccdtemperature", [](Unit &u) -> json { return u.set_ccd_temperature(); }},
      {"startx", [](Unit &u) -> json { return u.start_x(); }},
      {"starty", [](Unit &u) -> json { return u.start_y(); }},
      {"subexposureduration",
       absent("SubExposureDuration")},
  };
  return m;
}

// The PUT counterpart of camera_gets(). Each function reads its parameters before it calls the
// unit, so a missing or malformed value gives a 400 and leaves the camera alone.
const std::map<std::string, Putter> &camera_puts() {
  static const std::map<std::string, Putter> m = {
      {"abortexposure", [](Unit &u, const Params &) { u.abort_exposure(); }},
      {"binx", [](Unit &u, const Params &p) { u.set_bin_x(p.integer("BinX")); }},
      {"biny", [](Unit &u, const Params &p) { u.set_bin_y(p.integer("BinY")); }},
      {"cooleron", [](Unit &u, const Params &p) { u.set_cooler_on(p.boolean("CoolerOn")); }},
      {"fastreadout",
       [](Unit &u, const Params &p) {
         // The result is dropped; the call is there for its check. A malformed value is answered
         // with 400 even though the member itself is not implemented.
         p.boolean("FastReadout");
         u.require(Face::camera);
         not_implemented("FastReadout");
       }},
      {"gain", [](Unit &u, const Params &p) { u.set_gain(p.integer("Gain")); }},
      {"numx", [](Unit &u, const Params &p) { u.set_num_x(p.integer("NumX")); }},
      {"numy", [](Unit &u, const Params &p) { u.set_num_y(p.integer("NumY")); }},
      {"offset",
       [](Unit &u, const Params &p) {
         p.integer("Offset");
         u.require(Face::camera);
         not_implemented("Offset");
       }},
      {"pulseguide",
       [](Unit &u, const Params &p) {
         // Both values are read before the pulse starts, so a bad Duration cannot leave a guide
         // movement under way.
         const int direction = p.integer("Direction"), duration = p.integer("Duration");
         u.pulse_guide(direction, duration);
       }},
      {"readoutmode",
       [](Unit &u, const Params &p) { u.set_readout_mode(p.integer("ReadoutMode")); }},
      {"setccdtemperature",
       [](Unit &u, const Params &p) { u.set_set_ccd_temperature(p.real("SetCCDTemperature")); }},
      {"startexposure",
       [](Unit &u, const Params &p) {
         // Read into locals so that Duration is checked before Light; the order in which function
         // arguments are evaluated is not fixed.
         const double d = p.real("Duration");
         const bool light = p.boolean("Light");
         u.start_exposure(d, light);
       }},
      {"startx", [](Unit &u, const Params &p) { u.set_start_x(p.integer("StartX")); }},
      {"starty", [](Unit &u, const Params &p) { u.set_start_y(p.integer("StartY")); }},
      {"stopexposure", [](Unit &u, const Params &) { u.stop_exposure(); }},
      {"subexposureduration",
       [](Unit &u, const Params &p) {
         // One client spells the key with a small e.
         if (p.find("SubExposureDuration") == nullptr && p.find("SubexposureDuration") != nullptr)
           p.real("SubexposureDuration");
         else
           p.real("SubExposureDuration");
         u.require(Face::camera);
         not_implemented("SubExposureDuration");
       }},
  };
  return m;
}

const std::map<std::string, Getter> &wheel_gets() {
  static const std::map<std::string, Getter> m = {
      {"focusoffsets",
       [](Unit &u) -> json {
         u.require(Face::wheel);
         // Created explicitly as an array, so that a wheel without filters gives [] and not null.
         json a = json::array();
         for (const Filter &f : u.caps().filters) a.push_back(f.offset);
         return a;
       }},
      {"names",
       [](Unit &u) -> json {
         u.require(Face::wheel);
         json a = json::array();
         for (const Filter &f : u.caps().filters) a.push_back(f.name);
         return a;
       }},
      {"position", [](Unit &u) -> json { return u.position(); }},
  };
  return m;
}

const std::map<std::string, Putter> &wheel_puts() {
  static const std::map<std::string, Putter> m = {
      {"position", [](Unit &u, const Params &p) { u.set_position(p.integer("Position")); }},
  };
  return m;
}

// Collects several readings in one answer. Each goes through add(), so a reading that fails is
// left out while the others stay. A device that is not connected gives an empty array, without
// even the time stamp.
json device_state(Unit &u, Face f) {
  // Only what is known, never an error.
  json a = json::array();
  auto add = [&a](const char *name, const std::function<json()> &read) {
    try {
      // read() runs before push_back(), so a DeviceError leaves no half-made entry in the array.
      a.push_back({{"Name", name}, {"Value", read()}});
    } catch (const DeviceError &) {
    }
  };
  if (!u.connected(f)) return a;
  if (f == Face::camera) {
    add("CameraState", [&] { return json(u.camera_state()); });
    add("CCDTemperature", [&] { return json(u.ccd_temperature()); });
    add("CoolerPower", [&] { return json(u.cooler_power()); });
    add("HeatSinkTemperature", [&] { return json(u.heat_sink_temperature()); });
    add("ImageReady", [&] { return json(u.image_ready()); });
    add("IsPulseGuiding", [&] { return json(u.is_pulse_guiding()); });
    add("PercentCompleted", [&] { return json(u.percent_completed()); });
  } else {
    add("Position", [&] { return json(u.position()); });
  }
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // gmtime_r fills a local struct. Plain gmtime shares one buffer between threads, and these
  // handlers run on several.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  a.push_back({{"Name", "TimeStamp"}, {"Value", buf}});
  return a;
}

std::string description_of(Unit &u, Face f) {
  const Capabilities &c = u.caps();
  std::string s = (c.model.empty() ? std::string("Zel camera") : c.model) +
                  (f == Face::wheel ? " filter wheel" : " camera") + ", " +
                  (u.key().transport == Transport::usb ? "USB" : "Ethernet adapter") + ", id " +
                  std::to_string(c.id);
  // Cuts the text to 64 bytes, which with a long model name can drop part of the id at the end.
  return s.substr(0, 64);
}

}  // namespace

// Only prepares the HTTP server; no port is open until bind(). The registry and settings are kept
// by reference and must outlive this object.
AlpacaServer::AlpacaServer(Registry &registry, Settings &settings, ServerOptions options)
    : registry_(registry), settings_(settings), opt_(std::move(options)) {
  http_ = std::make_unique<httplib::Server>();
  routes();
}

// The order matters: stop() sets the flag that ends discovery_loop(), the join waits for it, and
// only then is the socket it polls closed.
AlpacaServer::~AlpacaServer() {
  stop();
  if (discovery_.joinable()) discovery_.join();
  if (udp_ >= 0) ::close(udp_);
}

// Opens the HTTP port first, because port_ is what the discovery answer announces. Returning false
// may leave a socket open; the destructor closes the UDP one. Call it once, before run().
bool AlpacaServer::bind(std::string *why) {
  if (opt_.port == 0) {
    // The system picks the port here, and the return value is the only place it is learned.
    port_ = http_->bind_to_any_port(opt_.bind.c_str());
    if (port_ <= 0) {
      *why = "cannot listen on " + opt_.bind + ": " + std::strerror(errno);
      return false;
    }
  } else {
    if (!http_->bind_to_port(opt_.bind.c_str(), opt_.port)) {
      *why = "cannot listen on " + opt_.bind + ":" + std::to_string(opt_.port) + ": " +
             std::strerror(errno);
      return false;
    }
    port_ = opt_.port;
  }
  if (opt_.discovery_port == 0) return true;
  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(opt_.discovery_port));
  // The HTTP address: with 0.0.0.0 broadcasts of every interface arrive; a
  // server bound to loopback answers on loopback only.
  inet_pton(AF_INET, opt_.bind.c_str(), &a.sin_addr);
  // Both options have to be set before the bind to have an effect. They let several programs on
  // one computer listen on the same discovery port. The tests run from left to right and stop at
  // the first failure, so errno belongs to the step that failed.
  if (udp_ < 0 || setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(udp_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::bind(udp_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    *why = "cannot listen for discovery on UDP " + opt_.bind + ":" +
           std::to_string(opt_.discovery_port) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void AlpacaServer::run() {
  if (udp_ >= 0) discovery_ = std::thread([this] { discovery_loop(); });
  // If stop() has already set the flag, for example because a signal came early, listening is not
  // started. Otherwise this call returns only when the HTTP server ends.
  if (!stopping_) http_->listen_after_bind();
}

// Called from the signal thread and again from the destructor, so it must bear being repeated. The
// flag is set first, so that the discovery thread sees it however long the HTTP side takes.
void AlpacaServer::stop() {
  stopping_ = true;
  http_->stop();
}

void AlpacaServer::discovery_loop() {
  static constexpr char kAsk[] = "alpacadiscovery";
  // Built once, since port_ does not change after bind().
  const std::string reply = "{\"AlpacaPort\":" + std::to_string(port_) + "}";
  while (!stopping_) {
    pollfd p{udp_, POLLIN, 0};
    // The 200 ms limit is what lets the loop notice stopping_ when no packets arrive, so joining
    // this thread takes about that long at most. Timeouts and errors both go round again.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[128];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The sender's address and port are taken from the packet, and the answer goes straight back
    // there. Anything beyond 128 bytes is cut off, which does no harm as only the first 15 bytes
    // are compared.
    const ssize_t n =
        ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    // "alpacadiscovery" and a version character; later versions may be longer.
    if (n < 16 || std::memcmp(buf, kAsk, 15) != 0) continue;
    ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
  }
}

// Registers the handlers. The library tries patterns in the order they were added, so the image
// route must come before the general device route, which would match it too, and the ".*" handlers
// must come last.
void AlpacaServer::routes() {
  httplib::Server &s = *http_;
  // Up to 16 requests run at once, each on its own thread, so whatever the handlers share needs
  // its own locking, as the registry has. The library takes ownership of the pool.
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  s.set_read_timeout(5, 0);
  s.set_write_timeout(10, 0);
  s.set_keep_alive_max_count(1000);
  // An open connection occupies a pool thread even while idle, so quiet clients are dropped after
  // 5 seconds to make room for others.
  s.set_keep_alive_timeout(5);
  // The library refuses larger bodies itself, before a handler gets to parse them.
  s.set_payload_max_length(kMaxBodyBytes);
  s.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    // Runs ahead of all routes; returning Handled sends this answer and skips the routing.
    if (req.headers.size() > kMaxHeaders) {
      text_reply(res, 400, "Too many header lines (at most " + std::to_string(kMaxHeaders) + ")");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The last resort for exceptions the handlers do not catch. BadRequest and DeviceError are
  // normally dealt with closer to the request, so what arrives here is mostly unexpected and is
  // answered with 500.
  s.set_exception_handler(
      [](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception &e) {
          what += std::string(": ") + e.what();
        } catch (...) {
        }
        text_reply(res, 500, what);
      });

  // The query string of a GET or the form body of a PUT.
  auto params_of = [](const httplib::Request &req) {
    if (req.method == "PUT") return Params::parse(req.body, true);
    // The raw target is used because it is still percent-encoded. Params::parse() does the
    // decoding, and doing it twice would turn %2541 into "A" instead of "%41".
    const size_t q = req.target.find('?');
    return Params::parse(q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1),
                         false);
  };

  // Answers an envelope-style request: body(tx) gives the value JSON or "".
  auto answer = [params_of](const httplib::Request &req, httplib::Response &res,
                            const std::function<std::string(const Params &)> &body, bool is_get) {
    // Two nested handlers, because the inner one needs the transaction for its envelope. A
    // BadRequest thrown by body() passes through the inner one, so bad parameter values and bad
    // ids both end as a 400 in plain text.
    try {
      const Params p = params_of(req);
      const Transaction t = begin_transaction(p);
      try {
        const std::string v = body(p);
        res.set_content(envelope(t, v), kJson);
      } catch (const DeviceError &e) {
        // A failed GET carries "Value":null, while a failed PUT has no Value at all, just like a
        // successful one.
        res.set_content(envelope(t, is_get ? "null" : "", e.number, e.what()), kJson);
      }
    } catch (const BadRequest &e) {
      text_reply(res, 400, e.what());
    }
  };

  // ---- management ----
  s.Get("/management/apiversions", [answer](const httplib::Request &q, httplib::Response &r) {
    answer(
        q, r, [](const Params &) { return std::string("[1]"); }, true);
  });
  s.Get("/management/v1/description",
        [this, answer](const httplib::Request &q, httplib::Response &r) {
          answer(
              q, r,
              [this](const Params &) {
                char host[256] = {};
                // One byte is held back, so the zeroed buffer stays terminated even if the name is
                // cut short.
                gethostname(host, sizeof host - 1);
                return j({{"ServerName", "zelcam-alpaca"},
                          {"Manufacturer", "zelcam"},
                          {"ManufacturerVersion", opt_.version},
                          {"Location", host}});
              },
              true);
        });
  s.Get("/management/v1/configureddevices",
        [this, answer](const httplib::Request &q, httplib::Response &r) {
          answer(
              q, r,
              [this](const Params &) {
                json a = json::array();
                // The count and the lookups lock the registry separately. This works because its
                // lists only grow while the server runs: an index below an earlier count still
                // names a unit, so u is not null.
                for (size_t i = 0; i < registry_.camera_count(); ++i) {
                  Unit *u = registry_.camera(static_cast<int>(i));
                  a.push_back({{"DeviceName", u->name()},
                               {"DeviceType", "Camera"},
                               {"DeviceNumber", i},
                               {"UniqueID", u->unique_id()}});
                }
                for (size_t i = 0; i < registry_.wheel_count(); ++i) {
                  Unit *u = registry_.wheel(static_cast<int>(i));
                  a.push_back({{"DeviceName", u->name() + " filter wheel"},
                               {"DeviceType", "FilterWheel"},
                               {"DeviceNumber", i},
                               {"UniqueID", u->wheel_unique_id()}});
                }
                return j(a);
              },
              true);
        });

  // ---- device API ----
  auto device = [this, answer](const httplib::Request &req, httplib::Response &res) {
    const std::string type = req.matches[1], number = req.matches[2], member = req.matches[3];
    const bool is_get = req.method == "GET";
    Face face;
    if (type == "camera") {
      face = Face::camera;
    } else if (type == "filterwheel") {
      face = Face::wheel;
    } else {
      return text_reply(res, 400, "Unknown device type \"" + type.substr(0, 40) + "\"");
    }
    std::optional<int64_t> n = parse_int(number);
    Unit *u = nullptr;
    // parse_int() also accepts blanks and signs, so the digits are checked as well: "+1" parses as
    // 1 but names no device. The limit is tested before the cast, as 4294967296 would otherwise
    // turn into device 0.
    if (n && number.find_first_not_of("0123456789") == std::string::npos && *n <= INT32_MAX)
      u = face == Face::camera ? registry_.camera(static_cast<int>(*n))
                               : registry_.wheel(static_cast<int>(*n));
    if (u == nullptr)
      return text_reply(res, 400, "There is no " + type + " " + number.substr(0, 20));

    // Members every device has.
    const int interface = face == Face::camera ? kCameraInterface : kWheelInterface;
    if (is_get) {
      // Stays empty when the member is not one of the common ones; the request then goes on to the
      // table for the device type.
      std::function<json()> common;
      if (member == "connected")
        common = [u, face] { return json(u->connected(face)); };
      else if (member == "connecting")
        common = [u, face] { return json(u->connecting(face)); };
      else if (member == "description")
        common = [u, face] { return json(description_of(*u, face)); };
      else if (member == "driverinfo")
        common = [] {
          return json("zelcam-alpaca: the Alpaca server of the zelcam camera drivers");
        };
      else if (member == "driverversion")
        common = [this] {
          // "major.minor"
          const std::string &v = opt_.version;
          // Finds the second dot: "1.2.3" has it at index 3 and gives "1.2". Without any dot the
          // inner find returns npos, npos + 1 wraps to 0, and the outer search finds nothing
          // either, so "0" is returned whole.
          const size_t dot = v.find('.', v.find('.') + 1);
          return json(dot == std::string::npos ? v : v.substr(0, dot));
        };
      else if (member == "interfaceversion")
        common = [interface] { return json(interface); };
      else if (member == "name")
        common = [u, face] {
          return json(face == Face::camera ? u->name() : u->name() + " filter wheel");
        };
      else if (member == "supportedactions")
        common = [] { return json::array(); };
      else if (member == "devicestate")
        common = [u, face] { return device_state(*u, face); };
      if (common)
        return answer(
            req, res, [&](const Params &) { return j(common()); }, true);
      const auto &gets = face == Face::camera ? camera_gets() : wheel_gets();
      auto it = gets.find(member);
      if (it == gets.end())
        return text_reply(res, 400, "Unknown member \"" + member.substr(0, 40) + "\" of a " + type);
      // The lambda may capture by reference because answer() calls it before returning; nothing is
      // kept for later.
      return answer(
          req, res, [&](const Params &) { return j(it->second(*u)); }, true);
    }
    // PUT
    std::function<void(const Params &)> common;
    if (member == "connected") {
      // One member serves both directions: Connected=True connects this face of the unit and False
      // disconnects it. The face is passed along because a camera and its wheel share one Unit.
      common = [u, face](const Params &p) { u->set_connected(face, p.boolean("Connected")); };
    } else if (member == "connect") {
      common = [u, face](const Params &) { u->connect_async(face, true); };
    } else if (member == "disconnect") {
      common = [u, face](const Params &) { u->connect_async(face, false); };
    } else if (member == "action") {
      common = [](const Params &p) {
        // Called only for its check, so that a request without the parameter gets a 400 before the
        // kActionNotImplemented answer.
        p.text("Action");
        throw DeviceError(kActionNotImplemented, "this device has no actions");
      };
    } else if (member == "commandblind" || member == "commandbool" || member == "commandstring") {
      common = [](const Params &p) {
        p.text("Command");
        throw DeviceError(kNotImplemented, "raw commands are not supported");
      };
    }
    if (common)
      return answer(
          req, res,
          [&](const Params &p) {
            common(p);
            // The empty string tells envelope() to leave out "Value".
            return std::string();
          },
          false);
    const auto &puts = face == Face::camera ? camera_puts() : wheel_puts();
    auto it = puts.find(member);
    if (it == puts.end())
      return text_reply(res, 400, "Unknown member \"" + member.substr(0, 40) + "\" of a " + type);
    answer(
        req, res,
        [&](const Params &p) {
          it->second(*u, p);
          return std::string();
        },
        false);
  };

  // ImageArray: ImageBytes when the client asks for it, else JSON.
  auto image = [this](const httplib::Request &req, httplib::Response &res) {
    // Does not use the answer helper, because the body is streamed by a callback instead of being
    // built as one string. The same two kinds of error are therefore handled again here.
    try {
      const size_t q = req.target.find('?');
      const Params p = Params::parse(
          q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1), false);
      const Transaction t = begin_transaction(p);
      std::optional<int64_t> n = parse_int(req.matches[1].str());
      Unit *u = n && req.matches[1].str().find_first_not_of("0123456789") == std::string::npos &&
                        *n <= INT32_MAX
                    ? registry_.camera(static_cast<int>(*n))
                    : nullptr;
      if (u == nullptr)
        return text_reply(res, 400, "There is no camera " + req.matches[1].str().substr(0, 20));
      std::shared_ptr<const Image> img;
      try {
        // The library calls the content providers below after this handler has returned. They hold
        // copies of this shared_ptr, so the frame stays alive until the transfer ends, even if the
        // unit has moved on to another one.
        img = u->image();
      } catch (const DeviceError &e) {
        // Errors as JSON: what clients read correctly whichever form they asked.
        return res.set_content(envelope(t, "null", e.number, e.what()), kJson);
      }
      const std::string accept = req.get_header_value("Accept");
      // A plain search for the media type anywhere in the header. Order and q values are not
      // weighed, so a client that merely lists it gets the binary form.
      if (accept.find(kImageBytes) != std::string::npos) {
        const std::string header = image_bytes_header(0, t.client_transaction, t.server_transaction,
                                                      img->width(), img->height());
        // Sent as the content length, so it must match exactly what the provider writes. A 4 x 3
        // frame gives 44 + 4 * 3 * 2 = 68 bytes. This is normally also the call that builds the
        // column-ordered copy.
        const size_t total = header.size() + img->column_major().size();
        res.set_content_provider(
            total, kImageBytes,
            [img, header](size_t offset, size_t length, httplib::DataSink &sink) {
              // The library calls again with a growing offset until total is reached. The first
              // call sends the header only; at offset 44 the pixels begin with at = 0.
              if (offset < header.size()) {
                const size_t k = std::min(length, header.size() - offset);
                return sink.write(header.data() + offset, k);
              }
              const std::vector<uint8_t> &data = img->column_major();
              const size_t at = offset - header.size();
              // Limited by what the library asked for, what is left of the pixels, and the 1 MiB
              // cap.
              const size_t k = std::min({length, data.size() - at, kProviderChunk});
              return sink.write(reinterpret_cast<const char *>(data.data()) + at, k);
            });
        return;
      }
      // The envelope without its opening brace. write_image_json() has opened the object itself
      // and puts "]," in front, so the suffix supplies the ids, the error members and the closing
      // brace.
      const std::string suffix = envelope(t, "").substr(1);
      // Sent in chunks because the length depends on how many digits each pixel takes and is not
      // known beforehand.
      res.set_chunked_content_provider(kJson, [img, suffix](size_t, httplib::DataSink &sink) {
        // The whole image is written in this one call. done() marks the end of the body; if a
        // write fails, false makes the library give up the connection.
        const bool ok = write_image_json(
            *img, "", suffix, [&sink](const char *d, size_t k) { return sink.write(d, k); });
        if (ok) sink.done();
        return ok;
      });
    } catch (const BadRequest &e) {
      text_reply(res, 400, e.what());
    }
  };
  s.Get(R"(/api/v1/camera/([^/]+)/(?:imagearray|imagearrayvariant))", image);
  s.Get(R"(/api/v1/([^/]+)/([^/]+)/([^/]+))", device);
  s.Put(R"(/api/v1/([^/]+)/([^/]+)/([^/]+))", device);

  // ---- setup pages ----
  auto page = [this](const httplib::Request &req, httplib::Response &res, const std::string &device,
                     const std::string &note) {
    // setup_page() builds the whole page for each request. Setting the content leaves res.status
    // as it was, which the failed save below depends on.
    res.set_content(setup_page(registry_, settings_, opt_.adapter_fixed, device, note),
                    "text/html; charset=utf-8");
    (void)req;
  };
  s.Get("/setup", [page](const httplib::Request &q, httplib::Response &r) { page(q, r, "", ""); });
  s.Get(R"(/setup/v1/([^/]+)/([^/]+)/setup)",
        [this, page](const httplib::Request &q, httplib::Response &r) {
          const std::string type = q.matches[1], number = q.matches[2];
          std::optional<int64_t> n = parse_int(number);
          // The same strict rule for device numbers as in the device API. The range is tested
          // before the casts, and the && order keeps *n from being read when the parse failed.
          const bool ok = n && number.find_first_not_of("0123456789") == std::string::npos &&
                          *n <= INT32_MAX &&
                          ((type == "camera" && registry_.camera(static_cast<int>(*n))) ||
                           (type == "filterwheel" && registry_.wheel(static_cast<int>(*n))));
          if (!ok) return text_reply(r, 403, "There is no such device to set up");
          page(q, r, type + "/" + number, "");
        });
  s.Post("/setup", [this, page](const httplib::Request &q, httplib::Response &r) {
    // A form sent by a page of another site (a browser on the same network
    // visiting it) is refused: only this server's own page may save.
    const std::string origin = q.get_header_value("Origin");
    if ((!origin.empty() && origin != "http://" + q.get_header_value("Host")) ||
        q.get_header_value("Sec-Fetch-Site") == "cross-site")
      return text_reply(r, 403, "Settings are saved only from this server's own setup page");
    std::string note;
    try {
      const Params p = Params::parse(q.body, true);
      note = apply_setup(registry_, settings_, p);
    } catch (const BadRequest &e) {
      // A refused form still gets the full page with the reason as its note, but with status 400.
      // Only BadRequest is treated this way; other exceptions go to the handler that answers 500.
      note = std::string("Not saved: ") + e.what();
      r.status = 400;
    }
    page(q, r, "", note);
  });

  // Everything else.
  auto other = [](const httplib::Request &req, httplib::Response &res) {
    // rfind with position 0 looks only at the start of the path, so this is a prefix test.
    if (req.path.rfind("/api/", 0) == 0)
      return text_reply(res, 400, "Not an Alpaca device request: " + req.path.substr(0, 80));
    text_reply(res, req.path.rfind("/management/", 0) == 0 ? 400 : 403,
               "Nothing here: " + req.path.substr(0, 80));
  };
  // Catches whatever no earlier route matched, for each method in turn, so the client gets a short
  // text and not the library's default 404.
  s.Get(".*", other);
  s.Put(".*", other);
  s.Post(".*", other);
  s.Delete(".*", other);
  s.Patch(".*", other);
  s.Options(".*", other);
}

}  // namespace zelalpaca
