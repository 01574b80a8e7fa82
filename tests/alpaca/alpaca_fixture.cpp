/*
 * Runs the Alpaca server as a child process and lets GoogleTest tests drive it over HTTP on the
 * loopback address. Set-up first loads the JSON description of the simulated cameras, whose path
 * comes from the environment, then starts the server and waits until it answers. Tests send
 * requests through the fixture's helpers, which record non-fatal failures, and compare the replies
 * with the frame and request logs, read afresh from disk on each call. Tear-down stops the server
 * and fails the test unless it exits with status 0.
 */
#include "alpaca_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef ZELALPACA_SERVER
#error "ZELALPACA_SERVER names the server under test"
#endif

namespace zelalpaca_test {

namespace {

// A file that cannot be opened gives an empty string, which callers see as invalid JSON or an
// empty log.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool World::load() {
  const char *path = std::getenv("ZELCAM_SIM_CAMERAS");
  if (path == nullptr) return false;
  // The false turns off parse exceptions, so bad or empty input comes back as a discarded value.
  const json j = json::parse(slurp(path), nullptr, false);
  if (j.is_discarded()) return false;
  frame_log = j.value("frame_log", "");
  request_log = j.value("request_log", "");
  control = j.value("control", "");
  if (j.contains("adapter") && j["adapter"].is_string()) adapter = j["adapter"];
  for (const json &c : j["cameras"]) {
    SimCamera s;
    s.transport = c["transport"];
    s.family = c["family"];
    s.camera_id = c["camera_id"];
    s.chip_width = c["chip_width"];
    s.chip_height = c["chip_height"];
    s.filters = c["filters"];
    s.gps = c["gps"];
    cameras.push_back(s);
  }
  return !frame_log.empty() && !cameras.empty();
}

const SimCamera &World::find(const std::string &transport, const std::string &family) const {
  for (const SimCamera &c : cameras)
    if (c.transport == transport && c.family == family) return c;
  // Static because the function returns a reference, which must outlive the call; the recorded
  // failure does not stop the test, so the caller goes on with this empty camera.
  static const SimCamera none;
  ADD_FAILURE() << "no " << transport << " camera of " << family;
  return none;
}

// Scans the whole frame log and keeps overwriting the result, so the last matching line wins;
// `frames`, if given, receives the number of matches. Without a match the result is empty and the
// count 0.
std::optional<zelsim::SkyParams> World::last_sky(const std::string &transport, int camera_id,
                                                 size_t *frames) const {
  std::ifstream in(frame_log);
  std::string line;
  std::optional<zelsim::SkyParams> sky;
  size_t n = 0;
  while (std::getline(in, line)) {
    const json j = json::parse(line, nullptr, false);
    // A half-written last line does not parse and is skipped, so the log can be read while it
    // still grows.
    if (j.is_discarded() || j.value("transport", "") != transport ||
        j.value("camera_id", 0) != camera_id)
      continue;
    zelsim::SkyParams p;
    p.seed = j.value("seed", 0u);
    p.exposure_s = j.value("exposure_s", 0.0);
    p.temperature_c = j.value("temperature_c", 0.0);
    p.light = j.value("light", true);
    p.max_value = static_cast<uint16_t>(j.value("max_value", 65535));
    p.frame = j.value("frame", 0u);  // a dark's noise follows it
    p.panel = j.value("panel", false);
    p.chip_width = static_cast<uint16_t>(j.value("chip_width", 0));
    p.chip_height = static_cast<uint16_t>(j.value("chip_height", 0));
    p.cheap = j.value("cheap", false);
    sky = p;
    ++n;
  }
  if (frames != nullptr) *frames = n;
  return sky;
}

std::vector<std::string> World::requests(const std::string &transport, int camera_id) const {
  std::vector<std::string> out;
  std::ifstream in(request_log);
  std::string line;
  while (std::getline(in, line)) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("transport", "") != transport ||
        j.value("camera_id", 0) != camera_id)
      continue;
    out.push_back(j.value("bytes", ""));
  }
  return out;
}

void World::control_line(const std::string &line) const {
  // The temporary stream closes at the end of the statement, so the line has been handed to the
  // system before this returns.
  std::ofstream(control, std::ios::app) << line << "\n";
}

// ---- the server process -----------------------------------------------------------------

bool ServerProcess::start(const std::string &ini, std::string *why,
                          const std::vector<std::string> &extra) {
  // The home directory is made once per object: a later start reuses it with its zelcam.ini,
  // ignoring `ini`, and appends to the same log.
  if (home_.empty()) {
    char tmpl[] = "/tmp/zelalpaca-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      *why = "mkdtemp";
      return false;
    }
    home_ = tmpl;
    std::ofstream(home_ + "/zelcam.ini") << ini;
  }
  log_ = home_ + "/server.log";
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    *why = "fork";
    return false;
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; if it died earlier, the child
    // has already been re-parented and must leave by itself.
    if (getppid() != parent) _exit(127);
    // A process group of its own lets stop() kill the server together with any children it has
    // left in that group.
    setpgid(0, 0);
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    std::vector<std::string> args = {ZELALPACA_SERVER, "--port",   std::to_string(kPort), "--bind",
                                     "127.0.0.1",      "--config", home_ + "/zelcam.ini"};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers refer to the strings in `args`, which must not change from here until execv.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit avoids running the test process's exit handlers and
    // flushing its copied stdio buffers a second time.
    _exit(127);
  }
  // Up when the management API answers.
  httplib::Client c("127.0.0.1", kPort);
  c.set_connection_timeout(1, 0);
  c.set_read_timeout(2, 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = c.Get("/management/apiversions"); r && r->status == 200) return true;
    // A server that dies early ends the wait at once instead of using up the 30 s.
    if (!running()) break;
    std::this_thread::sleep_for(100ms);
  }
  *why = "the server did not come up:\n" + log();
  return false;
}

bool ServerProcess::running() const {
  if (pid_ <= 0) return false;
  // With WNOHANG, waitpid returns 0 while the child exists and has not ended.
  return waitpid(pid_, nullptr, WNOHANG) == 0;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 100 rounds of 100 ms give the server about 10 s to end.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A crash, or a sanitizer's report at exit, fails the test.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the server ended badly (status " << status << "):\n"
          << log();
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "the server did not stop on SIGTERM within 10 s";
  // The negative pid addresses the whole process group set up in start().
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ServerProcess::log() const {
  return slurp(log_);
}

// ---- HTTP ---------------------------------------------------------------------------------

Http::Http() : c_("127.0.0.1", kPort) {
  c_.set_connection_timeout(5, 0);
  c_.set_read_timeout(30, 0);
  c_.set_write_timeout(10, 0);
  c_.set_keep_alive(true);
}

namespace {
Reply reply_of(const httplib::Result &r) {
  Reply out;
  // Without an HTTP response, for example after a time-out, the caller gets a default Reply.
  if (!r) return out;
  out.status = r->status;
  out.content_type = r->get_header_value("Content-Type");
  out.body = r->body;
  // Compares only the prefix, so a suffix such as "; charset=utf-8" is accepted.
  if (out.content_type.rfind("application/json", 0) == 0)
    out.j = json::parse(out.body, nullptr, false);
  return out;
}
}  // namespace

Reply Http::get(const std::string &path, const httplib::Headers &h) {
  return reply_of(c_.Get(path.c_str(), h));
}

Reply Http::put(const std::string &path, const std::string &form) {
  return reply_of(c_.Put(path.c_str(), form, "application/x-www-form-urlencoded"));
}

// ---- fixture ------------------------------------------------------------------------------

void AlpacaTest::SetUp() {
  if (!world.load()) GTEST_SKIP() << "not run under zelcam-sim";
  std::string why;
  ASSERT_TRUE(server.start(kZelcamIni, &why)) << why;
}

void AlpacaTest::TearDown() {
  // GoogleTest runs this even when SetUp skipped or failed, so a failed start shows its log too.
  if (HasFailure()) std::cerr << "---- server log ----\n" << server.log();
  server.stop();
}

int AlpacaTest::device_number(const char *type, const std::string &transport, int camera_id) {
  // The closing parenthesis keeps ids apart: "(usb:1)" is not found in a name containing
  // "(usb:12)".
  const std::string key = "(" + transport + ":" + std::to_string(camera_id) + ")";
  for (const json &d : value("/management/v1/configureddevices"))
    if (d["DeviceType"] == type &&
        d["DeviceName"].get<std::string>().find(key) != std::string::npos)
      return d["DeviceNumber"];
  ADD_FAILURE() << "no " << type << " device for " << key;
  return -1;
}

json AlpacaTest::value(const std::string &path) {
  const Reply r = http.get(path);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  EXPECT_EQ(r.error(), 0) << path << ": " << r.body;
  // A reply without "Value" gives a null JSON value, so callers can still compare it.
  return r.j.is_object() && r.j.contains("Value") ? r.j["Value"] : json();
}

void AlpacaTest::ok(const std::string &path, const std::string &form) {
  const Reply r = http.put(path, form);
  EXPECT_EQ(r.status, 200) << path << " " << form << ": " << r.body;
  EXPECT_EQ(r.error(), 0) << path << " " << form << ": " << r.body;
}

void AlpacaTest::connect(const std::string &device) {
  ok("/api/v1/" + device + "/connected", "Connected=True");
  EXPECT_EQ(value("/api/v1/" + device + "/connected"), true);
}

// Polls every 50 ms and treats HTTP or Alpaca errors as "not yet". A time-out only returns false,
// so the caller must check it; one slow request can overrun `t`, as the deadline is tested between
// requests.
bool AlpacaTest::wait_value(const std::string &path, const json &want,
                            std::chrono::milliseconds t) {
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    const Reply r = http.get(path);
    if (r.status == 200 && r.error() == 0 && r.value() == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool AlpacaTest::expose(const std::string &device, double seconds, bool light,
                        std::chrono::milliseconds t) {
  // std::to_string writes six decimals, so 0.5 is sent as "Duration=0.500000".
  ok("/api/v1/" + device + "/startexposure",
     "Duration=" + std::to_string(seconds) + "&Light=" + (light ? "True" : "False"));
  return wait_value("/api/v1/" + device + "/imageready", true, t);
}

}  // namespace zelalpaca_test
