// The configuration file: which file applies to a camera, its INI syntax, the
// keys of section "driver", the filter definitions and the colour names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/internal.h"

namespace {

// Lines are read in pieces of this many characters at most; a longer line
// goes on as the next line.
constexpr size_t kPieceLength = 255;
constexpr size_t kSectionLength = 49;
constexpr size_t kFilterNameLength = sizeof(filter_definition::name) - 1;  // 63
constexpr size_t kColourTextLength = 31;
constexpr size_t kPathSize = 4096;

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  s = trim_left(s);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer at the start of s (white space and a sign allowed before
// the digits, anything after them ignored; no digits: 0). Saturates at the
// int range instead of overflowing. digits_found tells whether any digit was
// read.
int read_decimal(std::string_view s, bool *digits_found = nullptr) {
  s = trim_left(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int64_t magnitude = 0;
  bool any = false;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    any = true;
    magnitude = std::min<int64_t>(magnitude * 10 + (s.front() - '0'), int64_t{INT32_MAX} + 1);
    s.remove_prefix(1);
  }
  if (digits_found != nullptr) *digits_found = any;
  int64_t v = negative ? -magnitude : magnitude;
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

bool read_boolean(std::string_view s) {
  if (s.starts_with("true")) return true;
  if (s.starts_with("false")) return false;
  return read_decimal(s) != 0;
}

// The low 16 bits of a number, as the 16-bit keys keep them.
uint16_t low16(int v) { return static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu); }

// ---- Section "driver" --------------------------------------------------------

struct driver_key {
  const char *key;
  void (*apply)(camera_config *cfg, std::string_view value);
};

const driver_key kDriverKeys[] = {
    {"MicrometerFilterOffset",
     [](camera_config *c, std::string_view v) { c->micrometer_filter_offsets = read_boolean(v); }},
    {"MicrometerFilterOffsets",
     [](camera_config *c, std::string_view v) { c->micrometer_filter_offsets = read_boolean(v); }},
    {"ClockOverlapDelay",
     [](camera_config *c, std::string_view v) {
       c->clock_overlap_delay = static_cast<int16_t>(low16(read_decimal(v)));
     }},
    {"ClockDelay",
     [](camera_config *c, std::string_view v) {
       c->clock_delay = static_cast<int16_t>(low16(read_decimal(v)));
     }},
    {"ConnectTimeout", [](camera_config *c, std::string_view v) { c->connect_timeout = read_decimal(v); }},
    {"ConnectionTimeout", [](camera_config *c, std::string_view v) { c->connect_timeout = read_decimal(v); }},
    {"SendTimeout", [](camera_config *c, std::string_view v) { c->send_timeout = read_decimal(v); }},
    {"ReceiveTimeout", [](camera_config *c, std::string_view v) { c->receive_timeout = read_decimal(v); }},
    {"ClearTime", [](camera_config *c, std::string_view v) { c->clear_time = read_decimal(v); }},
    {"TarnOverscan", [](camera_config *c, std::string_view v) { c->tarn_overscan = read_boolean(v); }},
    {"TarnBothGains", [](camera_config *c, std::string_view v) { c->tarn_both_gains = read_boolean(v); }},
    {"HWBinning", [](camera_config *c, std::string_view v) { c->hw_binning = read_boolean(v); }},
    {"BinningSum",
     [](camera_config *c, std::string_view v) {
       c->binning_sum = read_boolean(v);
       c->binning_sum_given = true;
     }},
    {"BinningSaturate",
     [](camera_config *c, std::string_view v) {
       c->binning_saturate = read_boolean(v);
       c->binning_saturate_given = true;
     }},
    // Process-wide adapter settings.
    {"IP",
     [](camera_config *, std::string_view v) {
       size_t n = std::min(v.size(), sizeof g_adapter_address - 1);
       memcpy(g_adapter_address, v.data(), n);
       g_adapter_address[n] = '\0';
     }},
    {"Port", [](camera_config *, std::string_view v) { g_adapter_port = low16(read_decimal(v)); }},
};

void apply_driver_key(camera_config *cfg, std::string_view key, std::string_view value) {
  for (const driver_key &k : kDriverKeys)
    if (key == k.key) {
      k.apply(cfg, value);
      return;
    }
}

// ---- Section "filters" ---------------------------------------------------------

// "name[, colour[, offset]]" into the next filter definition.
void add_filter(camera_config *cfg, std::string_view text) {
  try {
    cfg->filter_definitions.emplace_back();
  } catch (const std::bad_alloc &) {
    return;  // the line is dropped
  }
  filter_definition &f = cfg->filter_definitions.back();
  size_t comma = text.find(',');
  std::string_view name = text.substr(0, comma);
  name = name.substr(0, kFilterNameLength);
  memcpy(f.name, name.data(), name.size());
  f.name[name.size()] = '\0';
  if (comma == std::string_view::npos) return;

  std::string_view rest = trim_left(text.substr(comma + 1));
  size_t second = rest.find(',');
  std::string_view colour_text = rest.substr(0, second).substr(0, kColourTextLength);
  char colour[kColourTextLength + 1];
  for (size_t i = 0; i < colour_text.size(); ++i)
    colour[i] = static_cast<char>(tolower(static_cast<unsigned char>(colour_text[i])));
  colour[colour_text.size()] = '\0';

  // A number only when a digit follows the optional sign right at the start.
  std::string_view c(colour);
  size_t digit_at = !c.empty() && (c.front() == '+' || c.front() == '-') ? 1 : 0;
  if (digit_at < c.size() && c[digit_at] >= '0' && c[digit_at] <= '9')
    f.colour = read_decimal(c);
  else
    f.colour = colour_from_name(colour);

  if (second != std::string_view::npos) f.offset = read_decimal(rest.substr(second + 1));
}

// ---- Lines ------------------------------------------------------------------------

struct parser {
  camera_config *cfg;
  char section[kSectionLength + 1] = "";
  bool first_line = true;

  void line(std::string_view s);
};

void parser::line(std::string_view s) {
  if (first_line) {
    first_line = false;
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  }
  s = trim(s);
  if (s.empty() || s.front() == ';' || s.front() == '#') return;

  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return;  // syntax error: ignored
    std::string_view name = s.substr(1, close - 1).substr(0, kSectionLength);
    memcpy(section, name.data(), name.size());
    section[name.size()] = '\0';
    return;
  }

  // An inline comment starts at a ';' that follows white space.
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] == ';' && is_space(s[i - 1])) {
      s = trim(s.substr(0, i));
      break;
    }

  size_t sep = s.find('=');
  if (sep == std::string_view::npos) sep = s.find(':');
  const std::string_view sec(section);
  if (sep == std::string_view::npos) {
    if (sec == "filters") add_filter(cfg, s);
    return;
  }
  std::string_view key = trim(s.substr(0, sep));
  std::string_view value = trim(s.substr(sep + 1));
  if (sec == "driver")
    apply_driver_key(cfg, key, value);
  else if (sec == "filters")
    add_filter(cfg, value);
}

// Bytes up to a NUL count as the piece, as they would from a C line reader.
std::string_view piece_view(const char *p, size_t n) { return {p, strnlen(p, n)}; }

}  // namespace

// ---- Interfaces -----------------------------------------------------------------------

int colour_from_name(const char *name) {
  struct colour_row {
    const char *name;
    int value;
  };
  static constexpr colour_row kColours[] = {
      {"black", 0x000000},   {"blue", 0x00007F},    {"green", 0x007F00},
      {"cyan", 0x007F7F},    {"red", 0x7F0000},     {"magenta", 0x7F007F},
      {"yellow", 0x7F7F00},  {"white", 0xFFFFFF},   {"lgray", 0xBFBFBF},
      {"gray", 0x7F7F7F},    {"dgray", 0x7F7F7F},   {"lblue", 0x0000FF},
      {"lgreen", 0x00FF00},  {"lcyan", 0x00FFFF},   {"lred", 0xFF0000},
      {"lmagenta", 0xFF00FF}, {"lyellow", 0xFFFF00},
  };
  if (name == nullptr) return 0;
  for (const colour_row &c : kColours)
    if (strcmp(name, c.name) == 0) return c.value;
  return 0;
}

bool parse_config_text(camera_config *cfg, const char *text, size_t length) {
  if (cfg == nullptr || (text == nullptr && length != 0)) return false;
  parser p{cfg};
  size_t pos = 0;
  while (pos < length) {
    // One piece: up to and including a newline, at most kPieceLength bytes.
    size_t n = 0;
    while (n < kPieceLength && pos + n < length) {
      if (text[pos + n++] == '\n') break;
    }
    p.line(piece_view(text + pos, n));
    pos += n;
  }
  return true;
}

namespace {

// A configuration is a few lines; more than this is no configuration file,
// and reading on would only hold up the initialization.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Opens a regular file for reading, or fails (-1). Without blocking: a FIFO
// would wait for a writer in open(), and a device never ends its data.
int open_regular(const char *path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool parse_config_file(camera_config *cfg, const char *path) {
  if (cfg == nullptr || path == nullptr) return false;
  const int fd = open_regular(path);
  if (fd < 0) return false;
  std::string text;
  char chunk[4096];
  bool more = false;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = kMaxConfigBytes - text.size();
    text.append(chunk, std::min(static_cast<size_t>(n), room));
    if (static_cast<size_t>(n) > room || (text.size() == kMaxConfigBytes && read(fd, chunk, 1) > 0)) {
      more = true;
      break;
    }
  }
  close(fd);
  if (more)
    log_warning("init_and_load_config(): File '%s' is longer than %zu bytes, the rest is ignored",
                path, kMaxConfigBytes);
  return parse_config_text(cfg, text.data(), text.size());
}

extern "C" ZELCAM_API void zelcam_configure(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    g_config_path[0] = '\0';
    return;
  }
  // A longer path cannot be kept whole; cutting it would name another file.
  const int fd = strlen(path) < sizeof g_config_path ? open_regular(path) : -1;
  if (fd < 0) {
    log_warning("zelcam_configure(): Can't access file '%s'", path);
    return;
  }
  close(fd);
  bounded_copy(g_config_path, sizeof g_config_path, path);
}

namespace {

bool readable(const char *path) { return access(path, R_OK) == 0; }

// Reads the file that applies to camera_id in directory dir (ending in '/'):
// the per-camera file, else the general one. False when neither is there or
// the one found does not open.
bool load_from_directory(camera_config *cfg, char *path, const char *dir, int camera_id) {
  int n = -1;
  if (camera_id != 0) {
    n = snprintf(path, kPathSize, "%szelcam.%d.ini", dir, camera_id);
    if (n < 0 || static_cast<size_t>(n) >= kPathSize || !readable(path)) n = -1;
  }
  if (n < 0) {
    n = snprintf(path, kPathSize, "%szelcam.ini", dir);
    if (n < 0 || static_cast<size_t>(n) >= kPathSize || !readable(path)) return false;
  }
  if (!parse_config_file(cfg, path)) {
    log_warning("init_and_load_config(): Can't access file '%s'", path);
    return false;
  }
  return true;
}

}  // namespace

void init_and_load_config(camera_config *cfg, int camera_id) {
  if (cfg == nullptr) return;
  *cfg = camera_config{};
  if (g_config_path[0] != '\0') {
    if (!parse_config_file(cfg, g_config_path))
      log_warning("init_and_load_config(): Can't access file '%s'", g_config_path);
    return;
  }

  std::unique_ptr<char[]> path(new (std::nothrow) char[kPathSize]);
  std::unique_ptr<char[]> dir(new (std::nothrow) char[kPathSize]);
  if (!path || !dir) {
    log_error("init_and_load_config(): %s", kOutOfMemory);
    return;
  }

  // The user's configuration directory first.
  const char *home = getenv("HOME");
  if (home != nullptr) {
    int n = snprintf(dir.get(), kPathSize, "%s/.config/", home);
    if (n >= 0 && static_cast<size_t>(n) < kPathSize &&
        load_from_directory(cfg, path.get(), dir.get(), camera_id))
      return;
  }

  // Then the directory of the running executable.
  char link[32];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(getpid()));
  ssize_t len = readlink(link, dir.get(), kPathSize - 1);
  if (len <= 0 || static_cast<size_t>(len) >= kPathSize - 1) return;  // failed or cut
  dir[len] = '\0';
  char *slash = strrchr(dir.get(), '/');
  if (slash == nullptr) return;
  slash[1] = '\0';
  load_from_directory(cfg, path.get(), dir.get(), camera_id);
}

int check_filters(camera_config *cfg, int n) {
  if (cfg == nullptr) return -1;
  const size_t wanted = n > 0 ? static_cast<size_t>(n) : 0;
  std::vector<filter_definition> &list = cfg->filter_definitions;
  if (list.size() > wanted) {
    list.resize(wanted);
    return 0;
  }
  try {
    list.resize(wanted);  // new positions get the default definition
  } catch (const std::bad_alloc &) {
    log_warning("check_filters(): %s", kOutOfMemory);
    return -1;
  }
  return 0;
}

void apply_config_camera_defaults(camera_config *cfg, int camera_type, int camera_class) {
  if (cfg == nullptr) return;
  if (!cfg->binning_sum_given)
    cfg->binning_sum = camera_type == 21 || (camera_type == 20 && (camera_class == 6 || camera_class == 7));
  if (!cfg->binning_saturate_given) cfg->binning_saturate = false;
}
