/*
 * Builds a frame's file name from a pattern and tells whether the file system can take a path.
 * expand fills in the {fields}; name_problem judges a finished path part by part, against a limit
 * that name_max finds by climbing with folder_of to a folder that exists. Nothing is created or
 * kept between calls.
 */
#include "names.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "cli.h"

namespace zelcmd {

namespace {

// A field's text as it may stand in a file name: no folder separators.
std::string file_safe(std::string s) {
  // A filter called "Ha/OIII" would otherwise add a folder to the path; it becomes "Ha_OIII".
  for (char &c : s)
    if (c == '/' || c == '\0') c = '_';
  if (s.empty()) s = "none";
  if (s == "." || s == "..") s = "_";
  return s;
}

}  // namespace

bool expand(const std::string &pattern, const NameFields &f, std::string *out, std::string *why) {
  std::string s;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      s += pattern[i];
      continue;
    }
    const size_t close = pattern.find('}', i);
    if (close == std::string::npos) {
      *why = "-o: unclosed { in \"" + pattern + "\"";
      return false;
    }
    const std::string field = pattern.substr(i + 1, close - i - 1);
    char buf[64];
    if (field == "n") {
      s += std::to_string(f.n);
    } else if (field.rfind("n:", 0) == 0) {
      std::string width = field.substr(2);
      // For {n:03} and frame 7 the result is "007". The width is a minimum: frame 1234 keeps its
      // four digits. The cap of 12 keeps the text well within buf.
      const std::optional<long> digits = to_int(width, 1, 12);
      if (!digits) {
        *why = "-o: {" + field + "}: use {n:03} for 3 digits";
        return false;
      }
      std::snprintf(buf, sizeof buf, "%0*d", static_cast<int>(*digits), f.n);
      s += buf;
    } else if (field == "date") {
      std::strftime(buf, sizeof buf, "%Y%m%d", &f.utc);
      s += buf;
    } else if (field == "time") {
      std::strftime(buf, sizeof buf, "%H%M%S", &f.utc);
      s += buf;
    } else if (field == "filter") {
      s += file_safe(f.filter);
    } else if (field == "type") {
      s += f.type;
    } else if (field == "camera") {
      s += std::to_string(f.camera);
    } else {
      *why = "-o: unknown field {" + field + "} (n, n:03, date, time, filter, type, camera)";
      return false;
    }
    // The loop's own step then moves past the brace.
    i = close;
  }
  *out = s;
  return true;
}

// "a/b.fits" gives "a", "/b.fits" gives "/" and a bare "b.fits" gives "", which stands for the
// current folder.
std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

long name_max(const std::string &dir) {
  std::string at = dir.empty() ? "." : dir;
  for (;;) {  // up to the nearest folder that exists
    // pathconf also returns -1 where there is no limit and then leaves errno alone, so a stale
    // ENOENT would look like a missing folder.
    errno = 0;
    const long n = pathconf(at.c_str(), _PC_NAME_MAX);
    if (n > 0) return n;
    if (errno != ENOENT || at == "." || at == "/") return NAME_MAX;
    const std::string up = folder_of(at);
    at = up.empty() ? "." : up;
  }
}

std::optional<std::string> name_problem(const std::string &path) {
  if (path.empty()) return "-o: the file name is empty";
  const std::string base = base_of(path);
  if (base.empty() || base == "." || base == "..")
    return "-o " + path + ": names a folder, not a file (give a file name, e.g. " +
           (path.back() == '/' ? path : path + "/") + "m31-{n:03}.fits)";
  // PATH_MAX counts the closing null byte, so a path of exactly that length is already too long.
  if (path.size() >= PATH_MAX)
    return "-o: the name is " + std::to_string(path.size()) +
           " bytes long, more than the system takes (" + std::to_string(PATH_MAX - 1) + ")";
  const long longest = name_max(folder_of(path));
  size_t at = 0;
  // Folder names are measured too, not just the last part.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const size_t length = end - at;
    if (static_cast<long>(length) > longest)
      return "-o: \"" + path.substr(at, 40) + "...\" is " + std::to_string(length) +
             " bytes long; the file system takes names of at most " + std::to_string(longest);
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace zelcmd
