/*
 * Finds and opens cameras on USB or behind a network adapter, and turns each failed opening into
 * an exit status and a sentence for the user. open_camera decides which transports to try and in
 * what order, open_ref makes a single attempt, and the enumeration lists and probe_adapter serve
 * mainly to explain a failure. An opened Camera then wraps the client layer's object and answers
 * parameter queries with an empty optional when the library refuses. Code that takes the adapter's
 * address out of the context relies on its callers having checked that there is one.
 */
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

// The shared list is cleared before each scan and returned as a copy, so a USB result stays intact
// while the adapter is scanned next. Two scans must not run at the same time.
std::vector<int> enumerate(Transport t) {
  g_found.clear();
  if (t == Transport::usb)
    zelcam_enumerate_usb(collect);
  else
    zelcam_enumerate_eth(collect);
  return g_found;
}

// For Transport::eth the context must hold an adapter, because its address is read without a
// check.
std::string where_of(const Context &ctx, CameraRef ref) {
  if (ref.transport == Transport::usb) return "USB camera " + std::to_string(ref.id);
  return "camera " + std::to_string(ref.id) + " behind " + ctx.adapter->text();
}

std::string list_text(const std::vector<int> &ids) {
  if (ids.empty()) return "none";
  std::string s;
  for (int id : ids) s += (s.empty() ? "" : ", ") + std::to_string(id);
  return s;
}

}  // namespace

void configure_library(const Context &ctx) {
  // The last argument makes setenv replace a value already in the environment.
  if (ctx.verbose) setenv("ZELCAM_TRACE", "1", 1);
  if (!ctx.config.empty()) zelcam_configure(ctx.config.c_str());
  if (ctx.adapter) zelcam::client::use_adapter(*ctx.adapter);
}

std::vector<ListedCamera> list_cameras(const Context &ctx, std::vector<std::string> *notes) {
  zelcam::client::Error why;
  // Controllers waiting for firmware get it first, as zelcam_enumerate_usb
  // does, so that they are listed with their ids.
  std::optional<std::vector<ListedCamera>> out =
      zelcam::client::list_cameras(Transport::usb, true, &why);
  // A failed USB listing becomes a note and an empty list, so the adapter's cameras can still be
  // added and returned.
  if (!out) {
    notes->push_back("USB cannot be listed: " + why.message());
    out.emplace();
  }
  if (ctx.adapter) {
    std::optional<std::vector<ListedCamera>> eth =
        zelcam::client::list_cameras(Transport::eth, false, &why);
    // A missing or empty list has three possible causes. The probe comes first because a dead
    // connection explains either; only when the adapter accepts a connection does the note say
    // that the listing failed or that nothing is there.
    if (eth && !eth->empty()) {
      out->insert(out->end(), eth->begin(), eth->end());
    } else {
      // The connection's own words ("connection refused"), not the library's.
      const std::string reason = probe_adapter(*ctx.adapter);
      if (!reason.empty())
        notes->push_back("the adapter at " + ctx.adapter->text() + " cannot be reached: " + reason);
      else if (!eth)
        notes->push_back("the adapter at " + ctx.adapter->text() +
                         " gave no camera list: " + why.message());
      else
        notes->push_back("no camera behind the adapter at " + ctx.adapter->text());
    }
  }
  return std::move(*out);
}

// The order of the tests matters: "in use" is recognised on both transports, then any other
// adapter failure is explained by a probe, and the remaining cases are USB ones. An id of -1 asks
// for whichever USB camera is free, which is why the texts have a form without a number.
std::unique_ptr<Camera> open_ref(const Context &ctx, CameraRef ref, Failure *why) {
  zelcam::client::Error err;
  std::optional<zelcam::client::Camera> cam =
      zelcam::client::Camera::open({ref.transport, ref.id, true}, false, &err);
  if (!cam) {
    if (err.code == ZELCAM_ERROR_IN_USE) {
      why->status = kInUse;
      why->text = ref.id >= 0 ? "camera " + std::to_string(ref.id) + " is in use by another program"
                              : "no free USB camera: one is in use by another program";
    } else if (ref.transport == Transport::eth) {
      // The probe separates the two exit statuses: if the adapter accepts a connection the fault
      // is put down to the camera, otherwise to the adapter.
      const std::string reason = probe_adapter(*ctx.adapter);
      why->status = reason.empty() ? kCameraFailed : kAdapterUnreachable;
      why->text = where_of(ctx, ref) + ": Connection failed" +
                  (reason.empty() ? " (the adapter answers; see the library's message above)"
                                  : " (" + reason + ")");
    } else if (err.code == ZELCAM_ERROR_NOT_FOUND) {
      why->status = kNoCamera;
      why->text = ref.id >= 0 ? "no USB camera " + std::to_string(ref.id) : "no USB camera";
    } else {
      why->status = kCameraFailed;
      why->text =
          where_of(ctx, ref) + ": could not be opened: " + err.message() +
          (err.code == ZELCAM_ERROR_NO_ACCESS ? " (may this user open it? see the udev rule)" : "");
    }
    return nullptr;
  }
  ref.id = cam->id();  // -1 asked: the one found
  // The id was copied into ref beforehand, so the location text does not depend on cam, which is
  // moved from in this same call.
  return std::make_unique<Camera>(std::move(*cam), where_of(ctx, ref));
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
    // An empty list may mean no cameras or no connection, so only then is the adapter probed. A
    // reason found here changes both the status and the wording.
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
  // Stays empty without --camera, which leads to the search at the end. A bare ID is tried on USB
  // and then behind the adapter; an ID with a prefix stays on the transport it names.
  std::optional<CameraRef> wanted;
  if (ctx.camera) {
    wanted = zelcam::client::parse_camera_ref(*ctx.camera);
    if (!wanted) {
      why->status = kUsage;
      why->text = "--camera: \"" + *ctx.camera + "\" is not a camera id (ID, usb:ID or eth:ID)";
      return nullptr;
    }
    const bool forced = wanted->forced;
    // From here on an eth: reference implies an adapter, which where_of and the messages below
    // need.
    if (forced && wanted->transport == Transport::eth && !ctx.adapter) {
      why->status = kUsage;
      why->text = "--camera " + *ctx.camera + ": name the adapter with --eth ADDRESS[:PORT]";
      return nullptr;
    }
    // Kept apart from *why, because a failure on USB is not final while the adapter may still have
    // the camera.
    Failure usb_why;
    if (!forced || wanted->transport == Transport::usb) {
      if (auto cam = open_ref(ctx, {Transport::usb, wanted->id}, &usb_why)) return cam;
      // Only "not found" lets a usb: reference go on, to the explanations below. A bare ID also
      // goes on after "in use", since the adapter may have a camera with that number; any other
      // failure is reported at once.
      if (usb_why.status != kNoCamera && (forced || usb_why.status != kInUse)) {
        *why = usb_why;
        return nullptr;
      }
    }
    if (!forced) {
      // Then behind the adapter.
      if (ctx.adapter && has(enumerate(Transport::eth), wanted->id))
        return open_ref(ctx, {Transport::eth, wanted->id}, why);
      // Being held by another program says more than "not found", but it counts only after the
      // adapter has turned out not to list the ID.
      if (usb_why.status == kInUse) {
        *why = usb_why;
        return nullptr;
      }
      return not_found(ctx, wanted->id, why);
    }
    // The prefix names one transport: a camera found on the other one is
    // named there rather than reported as failing to open.
    const std::vector<int> usb = enumerate(Transport::usb);
    // A usb: reference may come without an adapter; its list is then empty and the tests below
    // treat it as having no cameras.
    const std::vector<int> eth = ctx.adapter ? enumerate(Transport::eth) : std::vector<int>{};
    const std::string id = std::to_string(wanted->id);
    // The ID can be in eth only if an adapter was given, so reading its address here is sound.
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
    // An empty list proves nothing, as the connection itself may be down. That case falls through
    // to open_ref, whose failure text carries the result of the probe.
    if (wanted->transport == Transport::eth && !eth.empty() && !has(eth, wanted->id)) {
      why->status = kNoCamera;
      why->text = "no camera " + id + " behind the adapter at " + ctx.adapter->text() +
                  " (cameras there: " + list_text(eth) + ")";
      return nullptr;
    }
    // Reached by an eth: camera that is listed or whose list was empty, and by a usb: camera that
    // the first attempt missed but the later list shows, which gets a second try.
    return open_ref(ctx, *wanted, why);
  }
  Failure usb_why;
  if (auto cam = open_ref(ctx, {Transport::usb, -1}, &usb_why)) return cam;
  // Both "none" and "in use" on USB let the adapter be tried; anything else is reported straight
  // away.
  if (usb_why.status != kNoCamera && usb_why.status != kInUse) {
    *why = usb_why;
    return nullptr;
  }
  if (ctx.adapter) {
    const std::vector<int> eth = enumerate(Transport::eth);
    // Without --camera the first ID listed is the only one tried; if it fails to open, the others
    // are not attempted.
    if (!eth.empty()) return open_ref(ctx, {Transport::eth, eth.front()}, why);
    const std::string reason = probe_adapter(*ctx.adapter);
    // A busy USB camera takes precedence over an unreachable adapter, so that case goes on to the
    // test below.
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

// The socket is non-blocking so that the wait is bounded by poll rather than by the system's much
// longer connect timeout. Nothing is sent: the connection is closed as soon as its outcome is
// known.
std::string probe_adapter(const Adapter &a) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(a.port);
  inet_pton(AF_INET, a.host.c_str(), &peer.sin_addr);
  std::string reason;
  int rc = connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
  // EINPROGRESS is the normal answer of a non-blocking connect. Other errors are final at once,
  // and an immediate success leaves the reason empty.
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = poll(&p, 1, 3000);
    if (rc == 0) {
      reason = "no answer within 3 s";
    } else {
      // Being ready only means that the attempt has ended. SO_ERROR tells how: 0 for connected, or
      // a code such as ECONNREFUSED.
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

// filters_ is copied from the member cam_, not from the parameter, which has been moved from by
// then. Members are initialised in the order of their declaration, so cam_ must stay declared
// before filters_.
Camera::Camera(zelcam::client::Camera cam, std::string where)
    : cam_(std::move(cam)), where_(std::move(where)), filters_(cam_.caps().filters) {
  // A name the library cut to its 63 bytes may end in half a character.
  for (Filter &f : filters_)
    if (f.name.size() == 63) f.name = utf8_trim_cut(f.name);
}

std::string Camera::last_error() const {
  char buf[512];
  zelcam_get_last_error(handle(), buf, sizeof buf);
  return buf;
}

// The caller passes the action as a phrase that fits between two colons, as in "USB camera 101:
// set the fan: " followed by the reason.
std::string Camera::error(const std::string &doing) const {
  std::string text = last_error();
  // The library leaves the text empty when the adapter's connection failed
  // under a request (closed, silent past its deadline, or out of step).
  if (text.empty())
    text = cam_.transport() == Transport::eth
               ? "failed: the adapter's connection was lost or it stopped answering"
               : "failed (the library gave no reason)";
  return where_ + ": " + doing + ": " + text;
}

std::optional<bool> Camera::boolean(zelcam_bool_param index) const {
  bool v = false;
  if (zelcam_get_boolean_parameter(handle(), index, &v) != 0) return std::nullopt;
  return v;
}

std::optional<int> Camera::integer(zelcam_int_param index) const {
  int v = 0;
  if (zelcam_get_integer_parameter(handle(), index, &v) != 0) return std::nullopt;
  return v;
}

// A text of 255 bytes fills the buffer and may have been cut, so a broken last character is
// removed. Shorter texts are returned untouched.
std::optional<std::string> Camera::text(zelcam_string_param index) const {
  char buf[256];
  if (zelcam_get_string_parameter(handle(), index, buf, sizeof buf) != 0) return std::nullopt;
  std::string text = buf;
  return text.size() == sizeof buf - 1 ? utf8_trim_cut(text) : text;
}

std::optional<float> Camera::value(zelcam_value index) const {
  float v = 0;
  if (zelcam_get_value(handle(), index, &v) != 0) return std::nullopt;
  return v;
}

std::string Camera::firmware() const {
  std::string text = caps().firmware;
  // For example "1.2.-1" becomes "1.2". The length test keeps a text that is nothing but ".-1"
  // from becoming empty.
  if (text.size() > 3 && text.compare(text.size() - 3, 3, ".-1") == 0) text.resize(text.size() - 3);
  return text;
}

// The prefix keeps the files of a USB camera and an adapter camera with the same ID apart.
std::string Camera::key() const {
  return std::string(cam_.transport() == Transport::usb ? "usb-" : "eth-") + std::to_string(id());
}

}  // namespace zelcmd
