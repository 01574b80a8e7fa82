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

std::unique_ptr<Camera> open_ref(const Context &ctx, CameraRef ref, Failure *why) {
  camera_handle *h = ref.transport == Transport::usb ? zelcam_initialize_usb(ref.id)
                                                     : zelcam_initialize_eth(ref.id);
  if (h == nullptr) {
    if (ref.transport == Transport::eth) {
      const std::string reason = probe_adapter(*ctx.adapter);
      why->status = reason.empty() ? kCameraFailed : kAdapterUnreachable;
      why->text = where_of(ctx, ref) + ": Connection failed" +
                  (reason.empty() ? " (the adapter answers; see the library's message above)"
                                  : " (" + reason + ")");
    } else {
      why->status = kCameraFailed;
      why->text = where_of(ctx, ref) +
                  ": could not be opened (see the library's message above; is another program "
                  "using it, or may this user not open it?)";
    }
    return nullptr;
  }
  int id = 0;
  if (zelcam_get_integer_parameter(h, 0, &id) == 0) ref.id = id;  // -1 asked: the one found
  return std::make_unique<Camera>(h, ref, where_of(ctx, ref));
}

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
    if (!forced) {
      // USB first, then behind the adapter.
      const std::vector<int> usb = enumerate(Transport::usb);
      if (std::find(usb.begin(), usb.end(), wanted->id) != usb.end())
        return open_ref(ctx, {Transport::usb, wanted->id}, why);
      std::vector<int> eth;
      std::string reason;
      if (ctx.adapter) {
        eth = enumerate(Transport::eth);
        if (std::find(eth.begin(), eth.end(), wanted->id) != eth.end())
          return open_ref(ctx, {Transport::eth, wanted->id}, why);
        if (eth.empty()) reason = probe_adapter(*ctx.adapter);
      }
      why->status = reason.empty() ? kNoCamera : kAdapterUnreachable;
      why->text =
          "camera " + std::to_string(wanted->id) + " not found: USB cameras: " + list_text(usb);
      if (ctx.adapter)
        why->text += "; behind " + ctx.adapter->text() + ": " +
                     (reason.empty() ? list_text(eth) : "unreachable (" + reason + ")");
      else
        why->text += " (cameras behind the adapter need --eth ADDRESS[:PORT])";
      return nullptr;
    }
    // The prefix names one transport: a camera found on the other one is
    // named there rather than reported as failing to open.
    const std::vector<int> usb = enumerate(Transport::usb);
    const std::vector<int> eth = ctx.adapter ? enumerate(Transport::eth) : std::vector<int>{};
    auto has = [](const std::vector<int> &ids, int id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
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
  const std::vector<int> usb = enumerate(Transport::usb);
  if (!usb.empty()) return open_ref(ctx, {Transport::usb, usb.front()}, why);
  if (ctx.adapter) {
    const std::vector<int> eth = enumerate(Transport::eth);
    if (!eth.empty()) return open_ref(ctx, {Transport::eth, eth.front()}, why);
    const std::string reason = probe_adapter(*ctx.adapter);
    if (!reason.empty()) {
      why->status = kAdapterUnreachable;
      why->text = "no USB camera, and the adapter at " + ctx.adapter->text() +
                  " cannot be reached: Connection failed (" + reason + ")";
      return nullptr;
    }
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
  return integer(0).value_or(ref_.id);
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

std::optional<bool> Camera::boolean(int index) const {
  bool v = false;
  if (zelcam_get_boolean_parameter(h_, index, &v) != 0) return std::nullopt;
  return v;
}

std::optional<int> Camera::integer(int index) const {
  int v = 0;
  if (zelcam_get_integer_parameter(h_, index, &v) != 0) return std::nullopt;
  return v;
}

std::optional<std::string> Camera::text(int index) const {
  char buf[256];
  if (zelcam_get_string_parameter(h_, index, buf, sizeof buf) != 0) return std::nullopt;
  std::string text = buf;
  return text.size() == sizeof buf - 1 ? utf8_trim_cut(text) : text;
}

std::optional<float> Camera::value(int index) const {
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
  const int n = boolean(6).value_or(false) ? integer(8).value_or(0) : 0;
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
  return text(0).value_or("");
}

std::string Camera::firmware() const {
  const int major = integer(128).value_or(0), minor = integer(129).value_or(0);
  const std::optional<int> build = integer(135);
  char buf[64];
  if (boolean(1024).value_or(false))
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
