/*
 * Runs the INDI driver under a private indiserver and gives tests the means to drive it and judge
 * its answers. SimWorld reads the simulator's description and logs, which hold the sky parameters
 * that a delivered frame is compared with. A fixture starts Server, connects Client and waits for
 * the hub's property; TearDown disconnects the client before it stops the server. INDI callbacks
 * copy properties, messages and BLOBs into Client's maps under mu_ and signal cv_, while the test
 * thread sends requests and waits on that state. XmlWatcher reads the same protocol over a socket
 * of its own to check the order of definitions and updates, and Fits decodes the frames.
 */
#include "indi_session.h"

#include <arpa/inet.h>
#include <fitsio.h>
#include <indipropertynumber.h>
#include <indipropertyswitch.h>
#include <indipropertytext.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#ifndef ZELINDI_DRIVER
#error "ZELINDI_DRIVER names the driver under test"
#endif

namespace zelindi_test {

namespace {

// Returns the value of the first match, or "" when the key is absent, so a missing key and an
// empty text look alike. The key is matched with its quotes, so "seed" does not match inside a
// longer name. There must be exactly one space after the colon.
std::string field(const std::string &line, const std::string &key) {
  // Values of the runner's one-object-per-line JSON: "key": "text" or number/bool.
  const std::regex re("\"" + key + "\": (\"((?:[^\"\\\\]|\\\\.)*)\"|[-0-9.eE+a-z]+)");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return "";
  // Group 2 takes part only for a quoted value and leaves out the quotes; backslash escapes in it
  // stay as written. Bare words such as true or null come from group 1.
  return m[2].matched ? m[2].str() : m[1].str();
}

// A missing or non-numeric value gives 0, the same as a real zero.
int num(const std::string &line, const std::string &key) {
  return std::atoi(field(line, key).c_str());
}

}  // namespace

// Returns false when the variable is unset or the file cannot be read, which the fixture can take
// as a reason to skip. Each line is handled on its own, so an object must not be spread over
// several lines.
bool SimWorld::load() {
  const char *path = std::getenv("ZELCAM_SIM_CAMERAS");
  if (path == nullptr) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"frame_log\"") != std::string::npos) frame_log = field(line, "frame_log");
    if (line.find("\"request_log\"") != std::string::npos) request_log = field(line, "request_log");
    if (line.find("\"control\"") != std::string::npos) control = field(line, "control");
    // "adapter": "127.0.0.1:PORT", or null without one.
    if (const size_t at = line.find("\"adapter\": \""); at != std::string::npos) {
      // 12 is the length of the searched text "adapter": " with its three quotes, so the value
      // starts right after the opening quote. A null adapter does not match and leaves the string
      // as it was.
      const size_t from = at + 12, to = line.find('"', from);
      if (to != std::string::npos) adapter = line.substr(from, to - from);
    }
    // The paths above are looked for on every line before this test; only a line with a transport
    // describes a camera.
    if (line.find("\"transport\"") == std::string::npos) continue;
    SimCamera c;
    c.transport = field(line, "transport");
    c.family = field(line, "family");
    c.product_id = num(line, "product_id");
    c.camera_id = num(line, "camera_id");
    c.model = field(line, "model");
    c.chip_width = num(line, "chip_width");
    c.chip_height = num(line, "chip_height");
    c.pixel_width_nm = num(line, "pixel_width_nm");
    c.pixel_height_nm = num(line, "pixel_height_nm");
    c.filters = num(line, "filters");
    c.gps = field(line, "gps") == "true";
    c.seed = static_cast<uint32_t>(std::strtoul(field(line, "seed").c_str(), nullptr, 10));
    c.max_value = num(line, "max_value");
    cameras.push_back(c);
  }
  // Without a frame log there is no sky to compare with, so a description that lacks it, or has no
  // camera, counts as not loaded.
  return !frame_log.empty() && !cameras.empty();
}

// Both parts must match: the same id on another transport is a different entry. The pointer leads
// into cameras and lasts only while that vector is unchanged.
const SimCamera *SimWorld::find(const std::string &transport, int camera_id) const {
  for (const auto &c : cameras)
    if (c.transport == transport && c.camera_id == camera_id) return &c;
  return nullptr;
}

// Rereads the whole log on each call and keeps the last matching entry. The optional frames count
// covers all matching entries, so a test can call this before and after an exposure and expect the
// count to rise by one. With no match the result is empty and the count 0.
std::optional<zelsim::SkyParams> lastSky(const SimWorld &w, const std::string &transport,
                                         int camera_id, size_t *frames) {
  std::ifstream in(w.frame_log);
  std::string line;
  std::optional<zelsim::SkyParams> sky;
  size_t count = 0;
  while (std::getline(in, line)) {
    if (field(line, "transport") != transport || num(line, "camera_id") != camera_id) continue;
    zelsim::SkyParams p;
    p.seed = static_cast<uint32_t>(std::strtoul(field(line, "seed").c_str(), nullptr, 10));
    p.exposure_s = std::strtod(field(line, "exposure_s").c_str(), nullptr);
    p.temperature_c = std::strtod(field(line, "temperature_c").c_str(), nullptr);
    p.light = field(line, "light") == "true";
    p.max_value = static_cast<uint16_t>(num(line, "max_value"));
    p.frame = static_cast<uint32_t>(num(line, "frame"));  // a dark's noise follows it
    sky = p;
    ++count;
  }
  if (frames != nullptr) *frames = count;
  return sky;
}

std::vector<Request> requests(const SimWorld &w) {
  std::vector<Request> out;
  std::ifstream in(w.request_log);
  std::string line;
  while (std::getline(in, line)) {
    Request r;
    r.transport = field(line, "transport");
    r.camera_id = num(line, "camera_id");
    r.endpoint = num(line, "endpoint");
    const std::string hex = field(line, "bytes");
    // Two hex digits make a byte, and an odd digit at the end is dropped: "a1b" gives the single
    // byte 0xa1.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      r.bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    out.push_back(std::move(r));
  }
  return out;
}

// ---- Client ------------------------------------------------------------------------------

void Client::record(INDI::Property p) {
  // Properties of all devices share one map, keyed as device|name; peek() and removeProperty()
  // must build the key the same way.
  const std::string key = std::string(p.getDeviceName()) + "|" + p.getName();
  // Callbacks run on the client's listener thread, so everything below changes under the lock that
  // the test thread's readers take.
  std::lock_guard<std::mutex> g(mu_);
  Prop &out = props_[key];
  out.state = p.getState();
  out.perm = p.getPermission();
  // Counts definitions and updates alike, so a repeat that changes no value can still be noticed.
  ++out.updates;
  switch (p.getType()) {
    case INDI_NUMBER: {
      out.type = "number";
      auto *v = p.getNumber();
      for (int i = 0; i < static_cast<int>(v->count()); ++i) {
        out.numbers[v->at(i)->getName()] = v->at(i)->getValue();
        out.labels[v->at(i)->getName()] = v->at(i)->getLabel();
      }
      break;
    }
    case INDI_SWITCH: {
      out.type = "switch";
      auto *v = p.getSwitch();
      for (int i = 0; i < static_cast<int>(v->count()); ++i) {
        out.switches[v->at(i)->getName()] = v->at(i)->getState() == ISS_ON;
        out.labels[v->at(i)->getName()] = v->at(i)->getLabel();
      }
      break;
    }
    case INDI_TEXT: {
      out.type = "text";
      auto *v = p.getText();
      for (int i = 0; i < static_cast<int>(v->count()); ++i) {
        const char *t = v->at(i)->getText();
        out.texts[v->at(i)->getName()] = t ? t : "";
        out.labels[v->at(i)->getName()] = v->at(i)->getLabel();
      }
      break;
    }
    case INDI_LIGHT: {
      out.type = "light";
      auto *v = p.getLight();
      // A light has no value of its own, so its state is stored as a number.
      for (int i = 0; i < static_cast<int>(v->count()); ++i)
        out.numbers[v->at(i)->getName()] = v->at(i)->getState();
      break;
    }
    case INDI_BLOB: {
      out.type = "blob";
      auto *v = p.getBLOB();
      for (int i = 0; i < static_cast<int>(v->count()); ++i) {
        auto *b = v->at(i);
        // An element without data, as in a definition, is not a delivered frame and must not raise
        // blobCount().
        if (b->getBlobLen() <= 0 || b->getBlob() == nullptr) continue;
        Blob blob;
        blob.device = p.getDeviceName();
        blob.format = b->getFormat();
        const auto *bytes = static_cast<const uint8_t *>(b->getBlob());
        // Copied out here because the buffer belongs to the INDI property, which the next frame
        // may overwrite.
        blob.bytes.assign(bytes, bytes + b->getBlobLen());
        blobs_.push_back(std::move(blob));
      }
      break;
    }
    default:
      break;
  }
  // Wakes every waiter whatever the property was; each one checks its own predicate again.
  cv_.notify_all();
}

void Client::newDevice(INDI::BaseDevice dp) {
  std::lock_guard<std::mutex> g(mu_);
  devices_.push_back(dp.getDeviceName());
  cv_.notify_all();
}
// Only the list of names changes here; the properties leave the map through removeProperty().
void Client::removeDevice(INDI::BaseDevice dp) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase(devices_, std::string(dp.getDeviceName()));
  cv_.notify_all();
}
void Client::newProperty(INDI::Property p) {
  record(p);
}
void Client::updateProperty(INDI::Property p) {
  // A BLOB arrives as an update; a property seen before its definition is
  // still worth keeping.
  record(p);
}
// After this peek() returns null, so a predicate that needs the property stops holding.
void Client::removeProperty(INDI::Property p) {
  std::lock_guard<std::mutex> g(mu_);
  props_.erase(std::string(p.getDeviceName()) + "|" + p.getName());
  cv_.notify_all();
}
void Client::newMessage(INDI::BaseDevice dp, int id) {
  std::lock_guard<std::mutex> g(mu_);
  // Messages are only appended, so a test can note the size of the list and later look only at
  // what was said from that index on.
  messages_[dp.getDeviceName()].push_back(dp.messageQueue(static_cast<size_t>(id)));
  cv_.notify_all();
}

// The predicate runs with mu_ held. It may use peek(), but prop(), messages(), blobs() and the
// like lock the same non-recursive mutex and would deadlock. On time-out the result is the
// predicate's last value, and a predicate that is always false makes this a plain pause.
bool Client::waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, timeout, pred);
}

// Takes no lock itself: call it with mu_ held, as inside a waitFor() predicate, and do not keep
// the pointer afterwards, since the listener thread may change or erase the entry. Elsewhere use
// prop(), which returns a copy.
const Prop *Client::peek(const std::string &dev, const std::string &name) const {
  auto it = props_.find(dev + "|" + name);
  return it == props_.end() ? nullptr : &it->second;
}

std::optional<Prop> Client::prop(const std::string &dev, const std::string &name) {
  std::lock_guard<std::mutex> g(mu_);
  const Prop *p = peek(dev, name);
  if (p == nullptr) return std::nullopt;
  return *p;
}

std::vector<std::string> Client::devices() {
  std::lock_guard<std::mutex> g(mu_);
  return devices_;
}

std::vector<std::string> Client::messages(const std::string &dev) {
  std::lock_guard<std::mutex> g(mu_);
  return messages_[dev];
}

std::vector<Blob> Client::blobs() {
  std::lock_guard<std::mutex> g(mu_);
  return blobs_;
}

size_t Client::blobCount() {
  std::lock_guard<std::mutex> g(mu_);
  return blobs_.size();
}

bool Client::waitProp(const std::string &dev, const std::string &name,
                      std::chrono::milliseconds timeout) {
  return waitFor([&] { return peek(dev, name) != nullptr; }, timeout);
}

// The state is tested before the first wait, so a property that is already in it returns true at
// once.
bool Client::waitState(const std::string &dev, const std::string &name, IPState state,
                       std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        const Prop *p = peek(dev, name);
        return p != nullptr && p->state == state;
      },
      timeout);
}

// The time-out applies to each of the two waits, so a call with 5 s can take about 10 s.
bool Client::connectDevice(const std::string &dev, std::chrono::milliseconds timeout) {
  if (!waitProp(dev, "CONNECTION", timeout)) return false;
  setSwitch(dev, "CONNECTION", "CONNECT");
  return waitFor(
      [&] {
        const Prop *p = peek(dev, "CONNECTION");
        // An OK state alone is not enough: CONNECT must be on, and ZEL_INFO must have been
        // defined, before the device counts as connected. The count() test keeps at() from
        // throwing inside the predicate.
        return p != nullptr && p->state == IPS_OK && p->switches.count("CONNECT") &&
               p->switches.at("CONNECT") && peek(dev, "ZEL_INFO") != nullptr;
      },
      timeout);
}

// Sends the whole vector: elements not named in values go out with their current value, and names
// the property does not have are ignored. If the property is unknown nothing is sent and the
// caller is not told, so wait for it first.
void Client::setNumbers(const std::string &dev, const std::string &name,
                        const std::map<std::string, double> &values) {
  auto device = getDevice(dev.c_str());
  auto p = device.getNumber(name.c_str());
  if (!p) return;
  // A copy of its own: the listener thread writes the driver's updates into
  // the device's property meanwhile, and would mix them into this request.
  INDI::PropertyNumber request(static_cast<size_t>(p->count()));
  request.fill(dev.c_str(), name.c_str(), "", "", IP_RW, 60, IPS_IDLE);
  for (int i = 0; i < p->count(); ++i) {
    const auto &w = p->at(i);
    request[i].fill(w->getName(), w->getLabel(), w->getFormat(), w->getMin(), w->getMax(),
                    w->getStep(), w->getValue());
    if (auto it = values.find(w->getName()); it != values.end()) request[i].setValue(it->second);
  }
  sendNewNumber(request);
}

void Client::setSwitch(const std::string &dev, const std::string &name,
                       const std::string &element) {
  auto device = getDevice(dev.c_str());
  auto p = device.getSwitch(name.c_str());
  if (!p) return;
  // A copy of its own, as in setNumbers. One of many: only the wanted
  // element on, as a GUI client sends it.
  INDI::PropertySwitch request(static_cast<size_t>(p->count()));
  request.fill(dev.c_str(), name.c_str(), "", "", IP_RW, p->getRule(), 60, IPS_IDLE);
  // Under a one-of-many or at-most-one rule the other elements are sent off; under any-of-many
  // they keep their present state. The named element is always sent on.
  const bool only = p->getRule() != ISR_NOFMANY;
  for (int i = 0; i < p->count(); ++i) {
    const auto &w = p->at(i);
    const bool wanted = element == w->getName();
    request[i].fill(w->getName(), w->getLabel(),
                    wanted ? ISS_ON : (only ? ISS_OFF : w->getState()));
  }
  sendNewSwitch(request);
}

// Works like setNumbers(): elements not named keep their text, and a null text is sent as an empty
// one.
void Client::setTexts(const std::string &dev, const std::string &name,
                      const std::map<std::string, std::string> &values) {
  auto device = getDevice(dev.c_str());
  auto p = device.getText(name.c_str());
  if (!p) return;
  INDI::PropertyText request(static_cast<size_t>(p->count()));
  request.fill(dev.c_str(), name.c_str(), "", "", IP_RW, 60, IPS_IDLE);
  for (int i = 0; i < p->count(); ++i) {
    const auto &w = p->at(i);
    const auto it = values.find(w->getName());
    request[i].fill(w->getName(), w->getLabel(),
                    it != values.end() ? it->second.c_str() : (w->getText() ? w->getText() : ""));
  }
  sendNewText(request);
}

// ---- Server ------------------------------------------------------------------------------

namespace {

// Binding to port 0 lets the kernel choose a free port, which getsockname() then reads back. The
// port is released before indiserver binds it, so another process can take it in between;
// Server::start() therefore tries again with a new one. Returns 0 on failure.
int freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// The probe is a real connection, closed at once, so the server briefly sees a client that says
// nothing.
bool listening(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace

bool Server::start(const std::string &zelcam_ini, std::string *error,
                   const std::map<std::string, std::string> &per_camera) {
  // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
  // literal.
  char pattern[] = "/tmp/zelindi-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  home_ = pattern;
  // The configuration has to be in place before the fork, because the driver may read it as soon
  // as it starts.
  if (!zelcam_ini.empty() || !per_camera.empty()) {
    std::system(("mkdir -p '" + home_ + "/.config'").c_str());
    if (!zelcam_ini.empty()) std::ofstream(home_ + "/.config/zelcam.ini") << zelcam_ini;
    for (const auto &[name, text] : per_camera) std::ofstream(home_ + "/.config/" + name) << text;
  }
  // Up to five tries, each on a new port but in the same home directory.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      *error = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      // Set here and again in the parent, so the group exists whichever process runs first and
      // kill(-pid_) reaches the driver too.
      setpgid(0, 0);
      // indiserver and its driver must not outlive the test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl() took effect no death signal would come; the child has
      // then been given another parent, and it leaves.
      if (getppid() != parent) _exit(127);
      // Inherited through exec by indiserver and the driver, so their ~/.config is the one written
      // above and not the user's.
      setenv("HOME", home_.c_str(), 1);
      const std::string logfile = home_ + "/indiserver.log";
      // Everything on stderr goes to the file that log() reads. Mode "w" empties it, so it holds
      // the last attempt only.
      FILE *log = std::freopen(logfile.c_str(), "w", stderr);
      (void)log;
      std::freopen("/dev/null", "w", stdout);
      const std::string port = std::to_string(port_);
      // Its own local socket, so that servers of parallel tests do not meet;
      // no restarts, so that a driver that dies fails the test.
      const std::string local = home_ + "/indiserver";
      execlp("indiserver", "indiserver", "-v", "-r", "0", "-u", local.c_str(), "-p", port.c_str(),
             ZELINDI_DRIVER, static_cast<char *>(nullptr));
      // Reached only if exec fails. _exit() keeps the child from running the test process's exit
      // handlers or flushing its copied buffers.
      _exit(127);
    }
    setpgid(pid_, pid_);
    // 100 tries 50 ms apart give the server about 5 s to accept a connection.
    for (int i = 0; i < 100; ++i) {
      if (listening(port_)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process has ended and been reaped here, so its pid must not be signalled again; -1
        // turns the stop() below into a no-op.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    stop();
  }
  *error = "indiserver did not start: " + log();
  return false;
}

void Server::stop() {
  // Makes a second call harmless, and guards the negated pid: kill(-pid_) with 0 would signal the
  // test's own group, and with -1 it would address process 1.
  if (pid_ <= 0) return;
  // The whole group: indiserver and the driver it started.
  kill(-pid_, SIGTERM);
  // Waits up to about 2 s (100 times 20 ms) for an orderly end; the last round kills the group and
  // then blocks until indiserver is reaped.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(20ms);
    if (i == 99) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // A driver that missed the signal ends at the end of its input; make sure.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

// Reads the file afresh, so it also works after stop(), when the log is complete. If there is no
// file the result is empty.
std::string Server::log() const {
  std::ifstream in(home_ + "/indiserver.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- The raw watcher -----------------------------------------------------------------------

bool XmlWatcher::start(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Reads end within a bounded time, so that stop() never waits forever.
  timeval tv{0, 200000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  // Without a device attribute this asks for the properties of every device; the server then goes
  // on to send their updates.
  const std::string hello = "<getProperties version=\"1.7\"/>\n";
  if (send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
    return false;
  // Started last, because the thread uses fd_ without a lock: the descriptor must stay unchanged
  // until stop() has joined it.
  thread_ = std::thread([this] { reader(); });
  return true;
}

// The order matters: shutdown() ends a pending recv(), join() waits for the reader, and only then
// is the descriptor closed. Closed earlier, its number could be reused while the reader still held
// it.
void XmlWatcher::stop() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::vector<std::string> XmlWatcher::violations() {
  std::lock_guard<std::mutex> lock(mu_);
  return violations_;
}

// Counts the definitions, updates and deletions taken in, so a test can tell an empty list of
// violations from a stream that carried nothing.
size_t XmlWatcher::seen() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

namespace {

// An attribute of a start tag: name='v' or name="v" (INDI writes both).
std::string attribute(const std::string &attributes, const std::string &name) {
  for (size_t at = attributes.find(name); at != std::string::npos;
       at = attributes.find(name, at + 1)) {
    const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(attributes[at - 1]));
    size_t i = at + name.size();
    while (i < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
    // The name must start a word and be followed by an equals sign. Looking for name in rename='a'
    // name='b', the first hit follows an e and is passed over, and the second gives b.
    if (!starts || i >= attributes.size() || attributes[i] != '=') continue;
    ++i;
    while (i < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[i]))) ++i;
    if (i >= attributes.size() || (attributes[i] != '\'' && attributes[i] != '"')) continue;
    const char quote = attributes[i];
    const size_t end = attributes.find(quote, i + 1);
    if (end == std::string::npos) return "";
    return attributes.substr(i + 1, end - i - 1);
  }
  return "";
}

}  // namespace

void XmlWatcher::take(const std::string &tag, const std::string &attributes) {
  static const std::set<std::string> defs = {"defNumberVector", "defSwitchVector", "defTextVector",
                                             "defLightVector", "defBLOBVector"};
  static const std::set<std::string> sets = {"setNumberVector", "setSwitchVector", "setTextVector",
                                             "setLightVector", "setBLOBVector"};
  const bool def = defs.count(tag) != 0, set = sets.count(tag) != 0;
  // Element tags, messages and end tags say nothing about the order of definitions and are not
  // counted.
  if (!def && !set && tag != "delProperty") return;
  const std::string device = attribute(attributes, "device");
  const std::string name = attribute(attributes, "name");
  std::lock_guard<std::mutex> lock(mu_);
  ++seen_;
  if (def) {
    defined_.insert(device + "|" + name);
  } else if (set) {
    // An update does not define the property, so each further one before the definition adds
    // another violation.
    if (defined_.count(device + "|" + name) == 0)
      violations_.push_back(tag + " " + device + "." + name + " before its definition");
  } else if (name.empty()) {
    // A deletion without a name removes the whole device. The bar in the prefix keeps similar
    // names apart: deleting Cam removes Cam|X but not Cam 2|X.
    for (auto it = defined_.begin(); it != defined_.end();)
      it = it->rfind(device + "|", 0) == 0 ? defined_.erase(it) : std::next(it);
  } else {
    defined_.erase(device + "|" + name);
  }
}

void XmlWatcher::reader() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return;
    if (n < 0) {
      // The receive time-out set in start() ends up here; the loop goes on until shutdown() makes
      // recv() return 0.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    // Start tags only: the vectors' own and delProperty. Their attribute
    // values are escaped, so the first '>' ends a tag.
    size_t done = 0;
    for (size_t lt = buffer.find('<'); lt != std::string::npos; lt = buffer.find('<', lt + 1)) {
      const size_t gt = buffer.find('>', lt);
      // The tag is cut off by the end of the chunk. It stays in the buffer, as done still marks
      // the end of the last whole tag: from <a/><setNum the first 4 characters are erased and
      // <setNum waits for more.
      if (gt == std::string::npos) break;
      size_t name_end = lt + 1;
      // An end tag has its slash first, so its name comes out empty and take() ignores it.
      while (name_end < gt && !std::isspace(static_cast<unsigned char>(buffer[name_end])) &&
             buffer[name_end] != '/')
        ++name_end;
      take(buffer.substr(lt + 1, name_end - lt - 1), buffer.substr(name_end, gt - name_end));
      done = gt + 1;
      lt = gt;
    }
    // Text with no tag in it can be dropped at once, which keeps a long run of content from piling
    // up in the buffer.
    if (done == 0 && buffer.find('<') == std::string::npos) done = buffer.size();
    buffer.erase(0, done);
  }
}

// ---- FITS ----------------------------------------------------------------------------------

bool Fits::parse(const std::vector<uint8_t> &bytes, std::string *error) {
  // CFITSIO wants a non-const buffer that stays in place until the file is closed, so it works on
  // a copy.
  std::vector<uint8_t> copy = bytes;
  void *mem = copy.data();
  size_t size = copy.size();
  fitsfile *f = nullptr;
  int status = 0;
  if (fits_open_memfile(&f, "blob", READONLY, &mem, &size, 0, nullptr, &status) != 0) {
    *error = "not a FITS file";
    return false;
  }
  int nkeys = 0;
  fits_get_hdrspace(f, &nkeys, nullptr, &status);
  // Header records count from 1. Values are kept as written, quotes included, and a keyword that
  // occurs twice keeps its last value.
  for (int i = 1; i <= nkeys; ++i) {
    char key[FLEN_KEYWORD] = {}, value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
    if (fits_read_keyn(f, i, key, value, comment, &status) == 0) keys[key] = value;
  }
  int naxis = 0;
  long axes[2] = {0, 0};
  fits_get_img_param(f, 2, &bitpix, &naxis, axes, &status);
  width = static_cast<int>(axes[0]);
  height = static_cast<int>(axes[1]);
  // Sized from the header before reading; an image with no axes leaves it empty and skips the
  // read.
  pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  // FITS pixel coordinates start at 1, not 0.
  long first[2] = {1, 1};
  if (status == 0 && !pixels.empty())
    fits_read_pix(f, TUSHORT, first, static_cast<long>(pixels.size()), nullptr, pixels.data(),
                  nullptr, &status);
  fits_close_file(f, &status);
  // CFITSIO calls do nothing once status is set, so this one test catches a failure in any step
  // since the file was opened.
  if (status != 0) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    *error = text;
    return false;
  }
  return true;
}

// A missing key gives NaN, which compares equal to nothing, so an equality check on it fails
// instead of passing on a made-up 0.
double Fits::number(const std::string &key) const {
  auto it = keys.find(key);
  return it == keys.end() ? std::nan("") : std::strtod(it->second.c_str(), nullptr);
}

std::string Fits::text(const std::string &key) const {
  auto it = keys.find(key);
  if (it == keys.end()) return "";
  std::string v = it->second;
  // Takes what lies between the first and last quote; the loop below then removes the padding, so
  // 'Light   ' becomes Light.
  if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.rfind('\'') - 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// Collects standard output only; a command that wants its errors in the result adds 2>&1 itself.
// If the shell cannot be started the result is empty and status is left untouched.
std::string run(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  // An exit through a signal has no exit code and is reported as -1.
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// A failed ASSERT leaves only this function, so a caller that must not go on has to check for a
// fatal failure itself.
void IndiServerTest::startServer(const std::string &zelcam_ini,
                                 const std::map<std::string, std::string> &per_camera) {
  std::string error;
  ASSERT_TRUE(server.start(zelcam_ini, &error, per_camera)) << error;
  ASSERT_TRUE(connectClient(client, server)) << server.log();
  ASSERT_TRUE(client.waitProp("Zel Cameras", "ZEL_CAMERAS", std::chrono::seconds(60)))
      << server.log();
}

// Tries for about 5 s, 50 times 100 ms apart, not counting the time the attempts take.
bool connectClient(Client &client, const Server &server) {
  client.setServer("127.0.0.1", static_cast<unsigned>(server.port()));
  for (int i = 0; i < 50; ++i) {
    if (client.connectServer()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void IndiServerTest::TearDown() {
  if (client.isServerConnected()) client.disconnectServer();
  server.stop();
  // Printed after stop(), so the log includes what the server and driver wrote while shutting
  // down.
  if (HasFailure()) std::fprintf(stderr, "--- indiserver log ---\n%s\n", server.log().c_str());
}

// Returns the first match. If there is none the test is marked failed but keeps running with a
// blank camera, so callers check camera_id for 0; the blank one is static because a reference to
// it is returned.
const SimCamera &IndiServerTest::camera(const std::string &transport, const std::string &family) {
  for (const auto &c : world.cameras)
    if (c.transport == transport && c.family == family) return c;
  ADD_FAILURE() << "no " << transport << " camera of " << family;
  static SimCamera none;
  return none;
}

// Has to give the same name as the driver does. For example model AB1.5 with id 3 on eth becomes
// Zel AB1_5 3 (adapter). Dots are replaced because indi_getprop uses them to separate device,
// property and element.
std::string deviceName(const SimCamera &c) {
  std::string m = c.model.empty() ? "Zel camera" : c.model;
  for (char &ch : m)
    if (ch == '.') ch = '_';
  if (m.rfind("Zel", 0) != 0) m = "Zel " + m;
  std::string name = m + " " + std::to_string(c.camera_id);
  if (c.transport == "eth") name += " (adapter)";
  return name;
}

// Chooses the mode by the start of its label, since the element names are not known to the test,
// and waits up to 10 s for the driver to confirm it. Returns false if no label matches.
bool IndiServerTest::readMode(const std::string &dev, const std::string &prefix) {
  auto modes = client.prop(dev, "ZEL_READ_MODE");
  if (!modes) return false;
  for (const auto &[element, label] : modes->labels) {
    if (label.rfind(prefix, 0) != 0) continue;
    client.setSwitch(dev, "ZEL_READ_MODE", element);
    const std::string e = element;
    return client.waitFor(
        [&] {
          const Prop *p = client.peek(dev, "ZEL_READ_MODE");
          return p && p->state == IPS_OK && p->switches.at(e);
        },
        std::chrono::seconds(10));
  }
  return false;
}

std::string IndiServerTest::lastMessages(const std::string &dev) {
  std::string out;
  const auto m = client.messages(dev);
  // Starts at most four from the end; the size test comes first because the unsigned subtraction
  // would wrap. Six messages start at index 2, three at 0.
  for (size_t i = m.size() > 4 ? m.size() - 4 : 0; i < m.size(); ++i) out += "\n  " + m[i];
  return out;
}

}  // namespace zelindi_test
