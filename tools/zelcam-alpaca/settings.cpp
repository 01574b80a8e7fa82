/*
 * Keeps the settings as a map of text to text, read once from the file by the constructor. From
 * then on the typed getters go through get() and the setters through put(), which both take mu_,
 * so neither may be called with it held. Range checks sit in the getters, since the file may hold
 * any text.
 */
#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "protocol.h"

namespace zelalpaca {

namespace {

// Only absolute values count: XDG_CONFIG_HOME=/x gives /x/zelcam/alpaca.conf, while a relative one
// falls through to HOME.
std::string default_path() {
  std::string dir;
  if (const char *x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/')
    dir = x;
  else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    dir = std::string(home) + "/.config";
  else
    dir = ".";
  return dir + "/zelcam/alpaca.conf";
}

// Creates each folder above the file: /a/b/c.conf makes /a, then /a/b. The search starts at 1 to
// skip the root slash, and a folder that exists already is no error.
bool make_dirs(const std::string &file) {
  for (size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1)) {
    const std::string d = file.substr(0, at);
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Values are single lines of printable text.
std::string clean(const std::string &s) {
  std::string out;
  for (char c : s.substr(0, 200))
    if (c >= 0x20 && c != 0x7F) out.push_back(c);
  return out;
}

}  // namespace

Settings::Settings(std::string path) : path_(path.empty() ? default_path() : std::move(path)) {
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The first '=' splits the line, so a value may contain more of them; a repeated key keeps its
    // last value.
    values_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

std::optional<std::string> Settings::get(const std::string &key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool Settings::put(const std::string &key, const std::string &value, std::string *why) {
  std::lock_guard<std::mutex> g(mu_);
  // Changes go into a copy, so a failed write leaves values_ matching the old file.
  std::map<std::string, std::string> next = values_;
  next[key] = clean(value);
  const std::string tmp = path_ + ".new";
  if (!make_dirs(path_)) {
    *why = "cannot create the folder of " + path_ + ": " + std::strerror(errno);
    return false;
  }
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "# zelcam-alpaca settings (written by the server's setup page)\n";
    for (const auto &[k, v] : next) out << k << '=' << v << '\n';
    // Flushing first brings buffered write errors into the check below.
    out.flush();
    if (!out) {
      *why = "cannot write " + tmp;
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    *why = "cannot replace " + path_ + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  values_ = std::move(next);
  return true;
}

std::string Settings::adapter() const {
  return get("adapter").value_or("");
}

int Settings::conversion_threads() const {
  std::optional<int64_t> n = parse_int(get("conversion_threads").value_or("0"));
  // Out of range means the default, not the nearest limit: a stored 40 gives 0, not 16.
  return n && *n >= 0 && *n <= kMaxConversionThreads ? static_cast<int>(*n) : 0;
}

std::optional<std::string> Settings::read_mode(const std::string &unique_id) const {
  return get("camera." + unique_id + ".read_mode");
}

double Settings::ramp(const std::string &unique_id) const {
  std::optional<double> r = parse_real(get("camera." + unique_id + ".ramp").value_or(""));
  // A stored 0 is kept; 75 gives kDefaultRamp.
  return r && *r >= 0 && *r <= 60 ? *r : kDefaultRamp;
}

bool Settings::set_adapter(const std::string &text, std::string *why) {
  return put("adapter", text, why);
}
bool Settings::set_conversion_threads(int n, std::string *why) {
  return put("conversion_threads", std::to_string(n), why);
}
bool Settings::set_read_mode(const std::string &unique_id, const std::string &name,
                             std::string *why) {
  return put("camera." + unique_id + ".read_mode", name, why);
}
bool Settings::set_ramp(const std::string &unique_id, double rate, std::string *why) {
  char buf[32];
  // Three significant digits are stored, so 12.345 reads back as 12.3.
  std::snprintf(buf, sizeof buf, "%.3g", rate);
  return put("camera." + unique_id + ".ramp", buf, why);
}

}  // namespace zelalpaca
