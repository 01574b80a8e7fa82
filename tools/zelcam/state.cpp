/*
 * Keeps name=value lines for a camera in a file under the user's state folder, so that they
 * outlast the program. load_state reads the file into a map and picks one name; save_state reads
 * it the same way, changes one entry and replaces the whole file through a temporary one.
 * load_setpoint adds a check of the stored number. A file that cannot be read brings a warning and
 * counts as empty.
 */
#include "state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "cli.h"

namespace zelcmd {

namespace {

// A relative XDG_STATE_HOME is passed over in favour of HOME. An empty result means no usable
// folder: nothing is loaded or saved then.
std::string state_dir() {
  if (const char *x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/')
    return std::string(x) + "/zelcam";
  if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::string(home) + "/.local/state/zelcam";
  return "";
}

std::string state_path(const Camera &cam) {
  const std::string dir = state_dir();
  return dir.empty() ? "" : dir + "/" + cam.key() + ".state";
}

// The file's lines as a map; false (and a warning) when it exists but is not
// a regular file of a sane size, or cannot be read.
bool read_state(const std::string &path, std::map<std::string, std::string> *out) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return true;  // no state yet
    warning("state file " + path + ": " + std::strerror(errno) + "; read as empty");
    return false;
  }
  // Asked of the open descriptor, so the checks concern the very file that is read below.
  struct stat st {};
  std::string text;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    warning("state file " + path + " is not a regular file; read as empty");
    ok = false;
  } else if (ok && static_cast<unsigned long long>(st.st_size) > kStateFileLimit) {
    warning("state file " + path + " is larger than " + std::to_string(kStateFileLimit / 1024) +
            " KiB; read as empty");
    ok = false;
  }
  if (ok) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        warning("state file " + path + ": " + std::strerror(errno) + "; read as empty");
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kStateFileLimit) {  // grew while being read
        warning("state file " + path + " is larger than " + std::to_string(kStateFileLimit / 1024) +
                " KiB; read as empty");
        ok = false;
        break;
      }
    }
  }
  close(fd);
  if (!ok) return false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const size_t eq = line.find('=');
    // The split is at the first equals sign: "a=b=c" stores "b=c" under "a". Lines without a name
    // are skipped, and a repeated name keeps its last value.
    if (eq != std::string::npos && eq > 0) (*out)[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  return true;
}

// Writes all of text to fd; 0 or the errno.
int write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is made an error, as trying again could loop for ever.
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::optional<std::string> load_state(const Camera &cam, const std::string &name) {
  const std::string path = state_path(cam);
  if (path.empty()) return std::nullopt;
  std::map<std::string, std::string> keys;
  // The result can be ignored: keys stays empty on failure, so the name is not found.
  read_state(path, &keys);
  const auto it = keys.find(name);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

std::optional<double> load_setpoint(const Camera &cam) {
  const std::optional<std::string> sp = load_state(cam, "setpoint");
  if (!sp || *sp == "off") return std::nullopt;
  char *end = nullptr;
  // end must reach the closing null, which refuses "5x". Empty text would pass that test, since
  // strtod stops where it began, and so has its own.
  const double v = std::strtod(sp->c_str(), &end);
  // What zelcam cool accepts; anything else was not written by it.
  if (sp->empty() || *end != '\0' || !std::isfinite(v) || v < -100 || v > 60) {
    warning("state file " + state_path(cam) + ": setpoint=" + *sp +
            " is not a temperature from -100 to 60 °C; the set-point is taken as unknown");
    return std::nullopt;
  }
  return v;
}

// Returns false without a warning when there is no state folder. The format has no escapes, so
// name and value must be free of newlines, and name of "=".
bool save_state(const Camera &cam, const std::string &name, const std::string &value) {
  const std::string dir = state_dir();
  if (dir.empty()) return false;
  const std::string path = dir + "/" + cam.key() + ".state";
  auto failed = [&](const std::string &why) {
    warning("could not save " + name + "=" + value + " in " + path + " (" + why +
            "); the file is left as it was");
    return false;
  };
  // mkdir -p, private to the user.
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
    mkdir(dir.substr(0, at).c_str(), 0700);
  // Failures on the parent folders are ignored above, since they surface here.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(std::strerror(errno));
  std::map<std::string, std::string> keys;
  if (!read_state(path, &keys)) keys.clear();
  keys[name] = value;
  std::string text;
  for (const auto &[k, v] : keys) text += k + "=" + v + "\n";

  // In the same folder, because rename replaces a file in one step only within one file system.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> templ(tmp.begin(), tmp.end());
  templ.push_back('\0');
  const int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  tmp = templ.data();
  int error = write_all(fd, text);
  // The data must be on disk before the rename, or a crash could leave the name on a file with
  // missing content.
  if (error == 0 && fsync(fd) != 0) error = errno;
  // close runs even after an error, so fd does not leak; the first error is the one reported.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(tmp.c_str());
    return failed(std::strerror(error));
  }
  return true;
}

}  // namespace zelcmd
