#include "camera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "cli.h"

namespace zelcmd {

namespace {

std::vector<int> g_found;  // the enumeration callbacks carry no user data
void collect(int id) {
  g_found.push_back(id);
}

std::vector<int> enumerate(Transport t) {
  g_found.clear();
  if (t == Transport::usb)
    zelcam_enumerate_usb(collect);
  else
    zelcam_enumerate_eth(collect);
  return g_found;
}

std::string where_of(const Context &ctx, CameraRef ref) {
  if (ref.transport == Transport::usb) return "USB camera " + std::to_string(ref.id);
  return "camera " + std::to_string(ref.id) + " behind " + ctx.adapter->text();
}

std::optional<CameraRef> parse_camera(const std::string &text) {
  CameraRef ref;
  std::string number = text;
  std::optional<Transport> forced;
  if (text.rfind("usb:", 0) == 0) {
    forced = Transport::usb;
    number = text.substr(4);
  } else if (text.rfind("eth:", 0) == 0) {
    forced = Transport::eth;
    number = text.substr(4);
  }
  if (number.empty() || number.size() > 10) return std::nullopt;
  for (char c : number)
    if (c < '0' || c > '9') return std::nullopt;
  const long long v = std::stoll(number);
  if (v > 2147483647LL) return std::nullopt;
  ref.id = static_cast<int>(v);
  if (forced) ref.transport = *forced;
  return ref;
}

std::string list_text(const std::vector<int> &ids) {
  if (ids.empty()) return "none";
  std::string s;
  for (int id : ids) s += (s.empty() ? "" : ", ") + std::to_string(id);
  return s;
}

}  // namespace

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
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) {
    *why = "\"" + host + "\" is not an IPv4 address";
    return std::nullopt;
  }
  a.host = host;
  return a;
}

void configure_library(const Context &ctx) {
  if (ctx.verbose) setenv("ZELCAM_TRACE", "1", 1);
  if (!ctx.config.empty()) zelcam_configure(ctx.config.c_str());
  if (ctx.adapter) zelcam_configure_eth(ctx.adapter->host.c_str(), ctx.adapter->port);
}

std::vector<CameraRef> find_cameras(const Context &ctx, std::vector<std::string> *notes) {
  std::vector<CameraRef> out;
  for (int id : enumerate(Transport::usb)) out.push_back({Transport::usb, id});
  if (ctx.adapter) {
    const std::vector<int> eth = enumerate(Transport::eth);
    for (int id : eth) out.push_back({Transport::eth, id});
    if (eth.empty() && notes != nullptr) {
      const std::string reason = probe_adapter(*ctx.adapter);
      notes->push_back(reason.empty() ? "no camera behind the adapter at " + ctx.adapter->text()
                                      : "the adapter at " + ctx.adapter->text() +
                                            " cannot be reached: " + reason);
    }
  }
  return out;
}

bool usb_camera_in_use(const std::vector<CameraRef> &found) {
  // An id no free camera has: the library answers "in use" when a camera it
  // could not claim may be the one asked for.
  int id = std::numeric_limits<int>::max();
  while (std::any_of(found.begin(), found.end(), [id](const CameraRef &r) { return r.id == id; }))
    --id;
  zelcam_error code = ZELCAM_OK;
  if (camera_handle *h = zelcam_open_usb(id, &code, nullptr, 0)) {
    zelcam_release(h);  // a camera that came up just now: none held
    return false;
  }
  return code == ZELCAM_ERROR_IN_USE;
}

std::unique_ptr<Camera> open_ref(const Context &ctx, CameraRef ref, Failure *why) {
  zelcam_error code = ZELCAM_OK;
  char text[512] = "";
  camera_handle *h = ref.transport == Transport::usb
                         ? zelcam_open_usb(ref.id, &code, text, sizeof text)
                         : zelcam_open_eth(ref.id, &code, text, sizeof text);
  if (h == nullptr) {
    if (code == ZELCAM_ERROR_IN_USE) {
      why->status = kInUse;
      why->text = ref.id >= 0 ? "camera " + std::to_string(ref.id) + " is in use by another program"
                              : "no free USB camera: one is in use by another program";
    } else if (ref.transport == Transport::eth) {
      const std::string reason = probe_adapter(*ctx.adapter);
      why->status = reason.empty() ? kCameraFailed : kAdapterUnreachable;
      why->text = where_of(ctx, ref) + ": Connection failed" +
                  (reason.empty() ? " (the adapter answers; see the library's message above)"
                                  : " (" + reason + ")");
    } else if (code == ZELCAM_ERROR_NOT_FOUND) {
      why->status = kNoCamera;
      why->text = ref.id >= 0 ? "no USB camera " + std::to_string(ref.id) : "no USB camera";
    } else {
      why->status = kCameraFailed;
      why->text =
          where_of(ctx, ref) + ": could not be opened: " +
          (text[0] != '\0' ? std::string(text) : "the library gave no reason") +
          (code == ZELCAM_ERROR_NO_ACCESS ? " (may this user open it? see the udev rule)" : "");
    }
    return nullptr;
  }
  int id = 0;
  if (zelcam_get_integer_parameter(h, ZELCAM_INT_CAMERA_ID, &id) == 0)
    ref.id = id;  // -1 asked: the one found
  return std::make_unique<Camera>(h, ref, where_of(ctx, ref));
}

namespace {

bool has(const std::vector<int> &ids, int id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Neither free on USB nor behind the adapter: what is there instead.
std::unique_ptr<Camera> not_found(const Context &ctx, int wanted, Failure *why) {
  const std::vector<int> usb = enumerate(Transport::usb);
  std::vector<int> eth;
  std::string reason;
  if (ctx.adapter) {
    eth = enumerate(Transport::eth);
    if (eth.empty()) reason = probe_adapter(*ctx.adapter);
  }
  why->status = reason.empty() ? kNoCamera : kAdapterUnreachable;
  why->text = "camera " + std::to_string(wanted) + " not found: USB cameras: " + list_text(usb);
  if (ctx.adapter)
    why->text += "; behind " + ctx.adapter->text() + ": " +
                 (reason.empty() ? list_text(eth) : "unreachable (" + reason + ")");
  else
    why->text += " (cameras behind the adapter need --eth ADDRESS[:PORT])";
  return nullptr;
}

}  // namespace

// USB cameras are opened straight away (finding one by its id costs no more
// than listing them); the lists are read only to say what went wrong.
std::unique_ptr<Camera> open_camera(const Context &ctx, Failure *why) {
  std::optional<CameraRef> wanted;
  if (ctx.camera) {
    wanted = parse_camera(*ctx.camera);
    if (!wanted) {
      why->status = kUsage;
      why->text = "--camera: \"" + *ctx.camera + "\" is not a camera id (ID, usb:ID or eth:ID)";
      return nullptr;
    }
    const bool forced = ctx.camera->find(':') != std::string::npos;
    if (forced && wanted->transport == Transport::eth && !ctx.adapter) {
      why->status = kUsage;
      why->text = "--camera " + *ctx.camera + ": name the adapter with --eth ADDRESS[:PORT]";
      return nullptr;
    }
    Failure usb_why;
    if (!forced || wanted->transport == Transport::usb) {
      if (auto cam = open_ref(ctx, {Transport::usb, wanted->id}, &usb_why)) return cam;
      if (usb_why.status != kNoCamera && (forced || usb_why.status != kInUse)) {
        *why = usb_why;
        return nullptr;
      }
    }
    if (!forced) {
      // Then behind the adapter.
      if (ctx.adapter && has(enumerate(Transport::eth), wanted->id))
        return open_ref(ctx, {Transport::eth, wanted->id}, why);
      if (usb_why.status == kInUse) {
        *why = usb_why;
        return nullptr;
      }
      return not_found(ctx, wanted->id, why);
    }
    // The prefix names one transport: a camera found on the other one is
    // named there rather than reported as failing to open.
    const std::vector<int> usb = enumerate(Transport::usb);
    const std::vector<int> eth = ctx.adapter ? enumerate(Transport::eth) : std::vector<int>{};
    const std::string id = std::to_string(wanted->id);
    if (wanted->transport == Transport::usb && !has(usb, wanted->id) && has(eth, wanted->id)) {
      why->status = kNoCamera;
      why->text = "no USB camera " + id + " (" + id + " is behind the adapter at " +
                  ctx.adapter->text() + ": --camera eth:" + id + ")";
      return nullptr;
    }
    if (wanted->transport == Transport::eth && !has(eth, wanted->id) && has(usb, wanted->id)) {
      why->status = kNoCamera;
      why->text = "no camera " + id + " behind the adapter at " + ctx.adapter->text() + " (" + id +
                  " is a USB camera: --camera usb:" + id + ")";
      return nullptr;
    }
    if (wanted->transport == Transport::usb && !has(usb, wanted->id)) {
      why->status = kNoCamera;
      why->text = "no USB camera " + id + " (USB cameras: " + list_text(usb) + ")";
      return nullptr;
    }
    if (wanted->transport == Transport::eth && !eth.empty() && !has(eth, wanted->id)) {
      why->status = kNoCamera;
      why->text = "no camera " + id + " behind the adapter at " + ctx.adapter->text() +
                  " (cameras there: " + list_text(eth) + ")";
      return nullptr;
    }
    return open_ref(ctx, *wanted, why);
  }
  Failure usb_why;
  if (auto cam = open_ref(ctx, {Transport::usb, -1}, &usb_why)) return cam;
  if (usb_why.status != kNoCamera && usb_why.status != kInUse) {
    *why = usb_why;
    return nullptr;
  }
  if (ctx.adapter) {
    const std::vector<int> eth = enumerate(Transport::eth);
    if (!eth.empty()) return open_ref(ctx, {Transport::eth, eth.front()}, why);
    const std::string reason = probe_adapter(*ctx.adapter);
    if (!reason.empty() && usb_why.status != kInUse) {
      why->status = kAdapterUnreachable;
      why->text = "no USB camera, and the adapter at " + ctx.adapter->text() +
                  " cannot be reached: Connection failed (" + reason + ")";
      return nullptr;
    }
  }
  if (usb_why.status == kInUse) {
    *why = usb_why;
    return nullptr;
  }
  why->status = kNoCamera;
  why->text = ctx.adapter ? "no camera found on USB or behind " + ctx.adapter->text()
                          : "no camera found on USB (cameras behind the adapter need --eth "
                            "ADDRESS[:PORT])";
  return nullptr;
}

std::string probe_adapter(const Adapter &a) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(a.port);
  inet_pton(AF_INET, a.host.c_str(), &peer.sin_addr);
  std::string reason;
  int rc = connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = poll(&p, 1, 3000);
    if (rc == 0) {
      reason = "no answer within 3 s";
    } else {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) reason = std::strerror(err);
    }
  } else if (rc < 0) {
    reason = std::strerror(errno);
  }
  close(fd);
  // "Connection refused" reads better in the middle of a sentence.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

int Camera::id() const {
  return integer(ZELCAM_INT_CAMERA_ID).value_or(ref_.id);
}

std::string Camera::last_error() const {
  char buf[512];
  zelcam_get_last_error(h_, buf, sizeof buf);
  return buf;
}

std::string Camera::error(const std::string &doing) const {
  std::string text = last_error();
  // The library leaves the text empty when the adapter's connection failed
  // under a request (closed, silent past its deadline, or out of step).
  if (text.empty())
    text = ref_.transport == Transport::eth
               ? "failed: the adapter's connection was lost or it stopped answering"
               : "failed (the library gave no reason)";
  return where_ + ": " + doing + ": " + text;
}

std::optional<bool> Camera::boolean(zelcam_bool_param index) const {
  bool v = false;
  if (zelcam_get_boolean_parameter(h_, index, &v) != 0) return std::nullopt;
  return v;
}

std::optional<int> Camera::integer(zelcam_int_param index) const {
  int v = 0;
  if (zelcam_get_integer_parameter(h_, index, &v) != 0) return std::nullopt;
  return v;
}

std::optional<std::string> Camera::text(zelcam_string_param index) const {
  char buf[256];
  if (zelcam_get_string_parameter(h_, index, buf, sizeof buf) != 0) return std::nullopt;
  std::string text = buf;
  return text.size() == sizeof buf - 1 ? utf8_trim_cut(text) : text;
}

std::optional<float> Camera::value(zelcam_value index) const {
  float v = 0;
  if (zelcam_get_value(h_, index, &v) != 0) return std::nullopt;
  return v;
}

std::vector<std::string> Camera::read_modes() const {
  std::vector<std::string> out;
  char buf[128];
  for (int i = 0; i < 64 && zelcam_enumerate_read_modes(h_, i, buf, sizeof buf) == 0; ++i)
    out.emplace_back(buf);
  return out;
}

std::vector<Camera::Filter> Camera::filters() const {
  std::vector<Filter> out;
  const int n = boolean(ZELCAM_BOOL_FILTERS).value_or(false)
                    ? integer(ZELCAM_INT_FILTER_COUNT).value_or(0)
                    : 0;
  for (int i = 0; i < n; ++i) {
    char name[64];
    int colour = 0, offset = 0;
    if (zelcam_enumerate_filters(h_, i, name, sizeof name, &colour, &offset) != 0) break;
    // A name the library cut to its 63 bytes may end in half a character.
    std::string text = name;
    if (text.size() == sizeof name - 1) text = utf8_trim_cut(text);
    out.push_back({text, colour, offset});
  }
  return out;
}

std::string Camera::model() const {
  return text(ZELCAM_STRING_DESCRIPTION).value_or("");
}

std::string Camera::firmware() const {
  const int major = integer(ZELCAM_INT_FIRMWARE_MAJOR).value_or(0);
  const int minor = integer(ZELCAM_INT_FIRMWARE_MINOR).value_or(0);
  const std::optional<int> build = integer(ZELCAM_INT_FIRMWARE_BUILD);
  char buf[64];
  if (boolean(ZELCAM_BOOL_FIRMWARE_MAJOR_HEX).value_or(false))
    std::snprintf(buf, sizeof buf, "%x.%d", major, minor);
  else
    std::snprintf(buf, sizeof buf, "%d.%d", major, minor);
  std::string s = buf;
  if (build) s += "." + std::to_string(*build);
  return s;
}

std::string Camera::key() const {
  return std::string(ref_.transport == Transport::usb ? "usb-" : "eth-") + std::to_string(id());
}

}  // namespace zelcmd
