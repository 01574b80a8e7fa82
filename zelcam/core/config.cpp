// The configuration file: which file applies to a camera, its INI syntax, the
// keys of section "driver", the filter definitions and the colour names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/family.h"
#include "core/workers.h"

namespace {

// Lines are read in pieces of this many characters at most; a longer line
// goes on as the next line.
constexpr size_t kPieceLength = 255;
constexpr size_t kSectionLength = 49;
constexpr size_t kFilterNameLength = sizeof(filter_definition::name) - 1;  // 63
constexpr size_t kColourTextLength = 31;
constexpr size_t kPathSize = 4096;

bool is_space(char c) {
  return isspace(static_cast<unsigned char>(c)) != 0;
}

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
uint16_t low16(int v) {
  return static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu);
}

// ---- Reports (zelcam_check_config) ------------------------------------------------
// The loader's rules stay as they are; while a check runs, the parser also
// tells it every line it skipped or read otherwise than written.

struct config_sink {
  zelcam_config_callback callback = nullptr;
  void *user = nullptr;
  std::string file;  // the file the loader opened (or tried to)
  bool tried = false, opened = false;
  std::map<std::string, int, std::less<>> set_at;  // setting -> line that set it last
  std::map<int, int> filter_lines;                 // filter position -> its line
  int line = 0;                                    // line being parsed
  std::string_view section;                        // section in effect

  void note(int line, std::string_view section, std::string_view key, std::string_view value,
            const char *problem, const std::string &used, bool setting = false) const {
    if (callback == nullptr) return;
    const std::string sec(section), k(key), v(value);
    zelcam_config_note n{file.c_str(),
                         line,
                         sec.c_str(),
                         k.c_str(),
                         v.c_str(),
                         problem,
                         used.empty() ? nullptr : used.c_str(),
                         setting ? 1 : 0};
    callback(&n, user);
  }
};

// The sink goes down the parse as an argument: the library keeps no
// thread-local state, because the plug-ins carry it and are unloaded while
// the host's threads live on.
void report(config_sink &sink, std::string_view key, std::string_view value, const char *problem,
            const std::string &used) {
  sink.note(sink.line, sink.section, key, value, problem, used);
}

bool only_space(std::string_view s) {
  return trim(s).empty();
}

// What a number key makes of its value, when that is not what it says.
void check_number(config_sink &sink, std::string_view key, std::string_view v, int bits) {
  bool digits = false;
  const int n = read_decimal(v, &digits);
  if (!digits) {
    report(sink, key, v, "not a number", "0");
    return;
  }
  std::string_view rest = trim_left(v);
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  // 16: kept as an unsigned 16-bit number; -16: as a signed one.
  const bool fits =
      bits == 32 || (bits == 16 ? (n >= 0 && n <= 65535) : (n >= -32768 && n <= 32767));
  std::string used = std::to_string(n);
  if (bits == 16 && !fits) used = std::to_string(low16(n));
  if (bits == -16 && !fits) used = std::to_string(static_cast<int16_t>(low16(n)));
  if (!only_space(rest))
    report(sink, key, v, "text after the number is ignored", used);
  else if (!fits)
    report(sink, key, v, "out of range: only the low 16 bits are kept", used);
}

void check_boolean(config_sink &sink, std::string_view key, std::string_view v) {
  if (v == "true" || v == "false") return;
  bool digits = false;
  read_decimal(v, &digits);
  std::string_view rest = trim_left(v);
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  if (digits && only_space(rest)) return;
  report(sink, key, v, "not true, false or a number", read_boolean(v) ? "true" : "false");
}

void check_address(config_sink &sink, std::string_view key, std::string_view v) {
  const std::string kept(v.substr(0, sizeof g_adapter_address - 1));
  in_addr a{};
  if (v.size() > kept.size())
    report(sink, key, v, "too long: cut to 31 characters", kept);
  else if (inet_pton(AF_INET, kept.c_str(), &a) != 1)
    report(sink, key, v, "not an IPv4 address", kept + " (connections to the adapter will fail)");
}

void check_threads(config_sink &sink, std::string_view key, std::string_view v) {
  bool digits = false;
  const int n = read_decimal(v, &digits);
  if (!digits || n < 0)
    report(sink, key, v, digits ? "below 0" : "not a number", "the default");
  else if (n > workers::kMaxThreads)
    report(sink, key, v, "above the most threads", std::to_string(workers::kMaxThreads));
  else
    check_number(sink, key, v, 32);
}

enum class value_kind { number, number16, signed16, boolean, address, threads };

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
    {"ConnectTimeout",
     [](camera_config *c, std::string_view v) { c->connect_timeout = read_decimal(v); }},
    {"ConnectionTimeout",
     [](camera_config *c, std::string_view v) { c->connect_timeout = read_decimal(v); }},
    {"SendTimeout",
     [](camera_config *c, std::string_view v) { c->send_timeout = read_decimal(v); }},
    {"ReceiveTimeout",
     [](camera_config *c, std::string_view v) { c->receive_timeout = read_decimal(v); }},
    {"CommandTimeout",
     [](camera_config *c, std::string_view v) { c->command_timeout = read_decimal(v); }},
    {"ClearTime", [](camera_config *c, std::string_view v) { c->clear_time = read_decimal(v); }},
    {"TarnOverscan",
     [](camera_config *c, std::string_view v) { c->tarn_overscan = read_boolean(v); }},
    {"TarnBothGains",
     [](camera_config *c, std::string_view v) { c->tarn_both_gains = read_boolean(v); }},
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
    {"ConversionThreads",
     [](camera_config *c, std::string_view v) { c->conversion_threads = read_decimal(v); }},
    // Process-wide adapter settings.
    {"IP",
     [](camera_config *, std::string_view v) {
       size_t n = std::min(v.size(), sizeof g_adapter_address - 1);
       memcpy(g_adapter_address, v.data(), n);
       g_adapter_address[n] = '\0';
     }},
    {"Port", [](camera_config *, std::string_view v) { g_adapter_port = low16(read_decimal(v)); }},
};

// How a check reads each key of section "driver": the kind of its value and
// the setting it is reported under (aliases share one).
struct driver_key_report {
  const char *key;
  value_kind kind;
  const char *shown;
  std::string (*show)(const camera_config &cfg);
};

std::string yes_no(bool b) {
  return b ? "true" : "false";
}
std::string number(int v) {
  return std::to_string(v);
}

const driver_key_report kDriverKeyReports[] = {
    {"MicrometerFilterOffset", value_kind::boolean, "MicrometerFilterOffsets",
     [](const camera_config &c) { return yes_no(c.micrometer_filter_offsets); }},
    {"MicrometerFilterOffsets", value_kind::boolean, "MicrometerFilterOffsets",
     [](const camera_config &c) { return yes_no(c.micrometer_filter_offsets); }},
    {"ClockOverlapDelay", value_kind::signed16, "ClockOverlapDelay",
     [](const camera_config &c) { return number(c.clock_overlap_delay); }},
    {"ClockDelay", value_kind::signed16, "ClockDelay",
     [](const camera_config &c) { return number(c.clock_delay); }},
    {"ConnectTimeout", value_kind::number, "ConnectTimeout",
     [](const camera_config &c) { return number(c.connect_timeout); }},
    {"ConnectionTimeout", value_kind::number, "ConnectTimeout",
     [](const camera_config &c) { return number(c.connect_timeout); }},
    {"SendTimeout", value_kind::number, "SendTimeout",
     [](const camera_config &c) { return number(c.send_timeout); }},
    {"ReceiveTimeout", value_kind::number, "ReceiveTimeout",
     [](const camera_config &c) { return number(c.receive_timeout); }},
    {"CommandTimeout", value_kind::number, "CommandTimeout",
     [](const camera_config &c) { return number(c.command_timeout); }},
    {"ClearTime", value_kind::number, "ClearTime",
     [](const camera_config &c) { return number(c.clear_time); }},
    {"TarnOverscan", value_kind::boolean, "TarnOverscan",
     [](const camera_config &c) { return yes_no(c.tarn_overscan); }},
    {"TarnBothGains", value_kind::boolean, "TarnBothGains",
     [](const camera_config &c) { return yes_no(c.tarn_both_gains); }},
    {"HWBinning", value_kind::boolean, "HWBinning",
     [](const camera_config &c) { return yes_no(c.hw_binning); }},
    {"BinningSum", value_kind::boolean, "BinningSum",
     [](const camera_config &c) {
       return c.binning_sum_given ? yes_no(c.binning_sum) : std::string("the camera's default");
     }},
    {"BinningSaturate", value_kind::boolean, "BinningSaturate",
     [](const camera_config &c) { return yes_no(c.binning_saturate); }},
    {"ConversionThreads", value_kind::threads, "ConversionThreads",
     [](const camera_config &c) {
       const int n = workers::threads_for(c.conversion_threads);
       return c.conversion_threads > 0 ? number(n) : number(n) + " (the default)";
     }},
    {"IP", value_kind::address, "IP",
     [](const camera_config &) { return std::string(g_adapter_address); }},
    {"Port", value_kind::number16, "Port",
     [](const camera_config &) { return number(g_adapter_port); }},
};

void check_driver_value(config_sink &sink, std::string_view key, std::string_view value) {
  for (const driver_key_report &k : kDriverKeyReports)
    if (key == k.key) {
      sink.set_at[k.shown] = sink.line;
      switch (k.kind) {
        case value_kind::number:
          check_number(sink, key, value, 32);
          break;
        case value_kind::number16:
          check_number(sink, key, value, 16);
          break;
        case value_kind::signed16:
          check_number(sink, key, value, -16);
          break;
        case value_kind::boolean:
          check_boolean(sink, key, value);
          break;
        case value_kind::address:
          check_address(sink, key, value);
          break;
        case value_kind::threads:
          check_threads(sink, key, value);
          break;
      }
      return;
    }
  report(sink, key, value, "unknown key", "ignored");
}

void apply_driver_key(camera_config *cfg, std::string_view key, std::string_view value,
                      config_sink *sink) {
  if (sink != nullptr) check_driver_value(*sink, key, value);
  for (const driver_key &k : kDriverKeys)
    if (key == k.key) {
      k.apply(cfg, value);
      return;
    }
}

// ---- Section "filters" ---------------------------------------------------------

// What the filter line at position n (1, 2, ...) makes of its text, when
// that is not what it says.
void check_filter(config_sink &sink, size_t n, std::string_view text, std::string_view colour_text,
                  size_t second, std::string_view rest) {
  sink.filter_lines[static_cast<int>(n)] = sink.line;
  const std::string key = std::to_string(n);
  if (text.substr(0, text.find(',')).size() > kFilterNameLength)
    report(sink, key, text, "filter name too long: cut to 63 characters",
           std::string(text.substr(0, kFilterNameLength)));
  if (text.find(',') == std::string_view::npos) return;
  std::string lower;
  for (const char ch : colour_text)
    lower += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  const size_t digit_at = !lower.empty() && (lower.front() == '+' || lower.front() == '-') ? 1 : 0;
  const bool numeric = digit_at < lower.size() && lower[digit_at] >= '0' && lower[digit_at] <= '9';
  if (!numeric && lower != "black" && colour_from_name(lower.c_str()) == 0)
    report(sink, key, text, "unknown colour", "black (0x000000)");
  if (second != std::string_view::npos) {
    bool digits = false;
    read_decimal(rest.substr(second + 1), &digits);
    if (!digits) report(sink, key, text, "focus offset is not a number", "0");
  }
}

// "name[, colour[, offset]]" into the next filter definition.
void add_filter(camera_config *cfg, std::string_view text, config_sink *sink) {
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
  if (sink != nullptr)
    check_filter(*sink, cfg->filter_definitions.size(), text, colour_text, second, rest);
}

// ---- Lines ------------------------------------------------------------------------

struct parser {
  camera_config *cfg;
  config_sink *sink;  // null unless a check runs
  char section[kSectionLength + 1] = "";
  bool first_line = true;
  // Reports only: the line of the file and whether the last piece ended it.
  int line_no = 0;
  bool line_ended = true;

  void line(std::string_view s);
  void count(std::string_view raw);
  void report(std::string_view key, std::string_view value, const char *problem,
              const std::string &used) {
    if (sink != nullptr) ::report(*sink, key, value, problem, used);
  }
};

// Reports only: keeps the line number in step (a piece that does not end in
// a newline continues its line) and tells a check about long lines.
void parser::count(std::string_view raw) {
  if (sink == nullptr) return;
  if (line_ended) ++line_no;
  sink->line = line_no;
  sink->section = section;
  const bool cut = !line_ended;
  line_ended = !raw.empty() && raw.back() == '\n';
  if (cut && !only_space(raw))
    report("", trim(raw), "line longer than 255 characters: the rest is read as a line of its own",
           "");
}

void parser::line(std::string_view s) {
  count(s);
  if (first_line) {
    first_line = false;
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  }
  s = trim(s);
  if (s.empty() || s.front() == ';' || s.front() == '#') return;

  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) {  // syntax error: ignored
      report("", s, "unclosed section",
             std::string("line ignored; the lines after it stay in section [") + section + "]");
      return;
    }
    std::string_view name = s.substr(1, close - 1).substr(0, kSectionLength);
    memcpy(section, name.data(), name.size());
    section[name.size()] = '\0';
    if (sink != nullptr && name != "driver" && name != "filters") {
      sink->section = section;
      report("", s, "unknown section", "its lines are ignored");
    }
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
    if (sec == "filters")
      add_filter(cfg, s, sink);
    else if (sec == "driver")
      report("", s, "no key (key = value)", "ignored");
    else if (sec.empty())
      report("", s, "outside any section", "ignored");
    return;
  }
  std::string_view key = trim(s.substr(0, sep));
  std::string_view value = trim(s.substr(sep + 1));
  if (sec == "driver")
    apply_driver_key(cfg, key, value, sink);
  else if (sec == "filters")
    add_filter(cfg, value, sink);
  else if (sec.empty())
    report(key, value, "outside any section", "ignored");
}

// Bytes up to a NUL count as the piece, as they would from a C line reader.
std::string_view piece_view(const char *p, size_t n) {
  return {p, strnlen(p, n)};
}

}  // namespace

// ---- Interfaces -----------------------------------------------------------------------

int colour_from_name(const char *name) {
  struct colour_row {
    const char *name;
    int value;
  };
  static constexpr colour_row kColours[] = {
      {"black", 0x000000},   {"blue", 0x00007F},    {"green", 0x007F00},  {"cyan", 0x007F7F},
      {"red", 0x7F0000},     {"magenta", 0x7F007F}, {"yellow", 0x7F7F00}, {"white", 0xFFFFFF},
      {"lgray", 0xBFBFBF},   {"gray", 0x7F7F7F},    {"dgray", 0x7F7F7F},  {"lblue", 0x0000FF},
      {"lgreen", 0x00FF00},  {"lcyan", 0x00FFFF},   {"lred", 0xFF0000},   {"lmagenta", 0xFF00FF},
      {"lyellow", 0xFFFF00},
  };
  if (name == nullptr) return 0;
  for (const colour_row &c : kColours)
    if (strcmp(name, c.name) == 0) return c.value;
  return 0;
}

namespace {

bool parse_text(camera_config *cfg, const char *text, size_t length, config_sink *sink) {
  if (cfg == nullptr || (text == nullptr && length != 0)) return false;
  parser p{cfg, sink};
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

bool parse_file(camera_config *cfg, const char *path, config_sink *sink) {
  if (cfg == nullptr || path == nullptr) return false;
  if (sink != nullptr) {
    sink->file = path;
    sink->tried = true;
  }
  const int fd = open_regular(path);
  if (fd < 0) return false;
  if (sink != nullptr) sink->opened = true;
  std::string text;
  char chunk[4096];
  bool more = false;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = kMaxConfigBytes - text.size();
    text.append(chunk, std::min(static_cast<size_t>(n), room));
    if (static_cast<size_t>(n) > room ||
        (text.size() == kMaxConfigBytes && read(fd, chunk, 1) > 0)) {
      more = true;
      break;
    }
  }
  close(fd);
  if (more)
    log_warning("init_and_load_config(): File '%s' is longer than %zu bytes, the rest is ignored",
                path, kMaxConfigBytes);
  return parse_text(cfg, text.data(), text.size(), sink);
}

}  // namespace

bool parse_config_text(camera_config *cfg, const char *text, size_t length) {
  return parse_text(cfg, text, length, nullptr);
}

bool parse_config_file(camera_config *cfg, const char *path) {
  return parse_file(cfg, path, nullptr);
}

void set_config_path(const char *path) {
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

bool readable(const char *path) {
  return access(path, R_OK) == 0;
}

// Reads the file that applies to camera_id in directory dir (ending in '/'):
// the per-camera file, else the general one. False when neither is there or
// the one found does not open.
bool load_from_directory(camera_config *cfg, char *path, const char *dir, int camera_id,
                         config_sink *sink) {
  int n = -1;
  if (camera_id != 0) {
    n = snprintf(path, kPathSize, "%szelcam.%d.ini", dir, camera_id);
    if (n < 0 || static_cast<size_t>(n) >= kPathSize || !readable(path)) n = -1;
  }
  if (n < 0) {
    n = snprintf(path, kPathSize, "%szelcam.ini", dir);
    if (n < 0 || static_cast<size_t>(n) >= kPathSize || !readable(path)) return false;
  }
  if (!parse_file(cfg, path, sink)) {
    log_warning("init_and_load_config(): Can't access file '%s'", path);
    return false;
  }
  return true;
}

// The loader; sink is null unless a check runs.
void load_config(camera_config *cfg, int camera_id, config_sink *sink) {
  if (cfg == nullptr) return;
  *cfg = camera_config{};
  if (g_config_path[0] != '\0') {
    if (!parse_file(cfg, g_config_path, sink))
      log_warning("init_and_load_config(): Can't access file '%s'", g_config_path);
    return;
  }

  std::unique_ptr<char[]> path(new (std::nothrow) char[kPathSize]);
  std::unique_ptr<char[]> dir(new (std::nothrow) char[kPathSize]);
  if (!path || !dir) {
    log_error("init_and_load_config(): %s", kOutOfMemory.text);
    return;
  }

  // The user's configuration directory first.
  const char *home = getenv("HOME");
  if (home != nullptr) {
    int n = snprintf(dir.get(), kPathSize, "%s/.config/", home);
    if (n >= 0 && static_cast<size_t>(n) < kPathSize &&
        load_from_directory(cfg, path.get(), dir.get(), camera_id, sink))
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
  load_from_directory(cfg, path.get(), dir.get(), camera_id, sink);
}

}  // namespace

void init_and_load_config(camera_config *cfg, int camera_id) {
  load_config(cfg, camera_id, nullptr);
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
    log_warning("check_filters(): %s", kOutOfMemory.text);
    return -1;
  }
  return 0;
}

void apply_config_camera_defaults(camera_config *cfg, int camera_type, int camera_class) {
  if (cfg == nullptr) return;
  const usb_family *family = usb_family_of(camera_class, camera_type);
  if (!cfg->binning_sum_given) cfg->binning_sum = family != nullptr && family->binning_sum_default;
  if (!cfg->binning_saturate_given) cfg->binning_saturate = false;
}

bool clock_timing_configured(const camera_config &cfg) {
  const int16_t overlap = cfg.clock_overlap_delay;
  const int16_t delay = cfg.clock_delay;
  return static_cast<uint16_t>(overlap) < 256 && delay > 2 && delay < 256;
}

int check_config(int camera_id, char *path, size_t size, zelcam_config_callback callback,
                 void *user) {
  if (path != nullptr && size > 0) path[0] = '\0';
  config_sink sink;
  sink.callback = callback;
  sink.user = user;
  // The file's IP and Port are process-wide: report them, keep the caller's.
  char address[sizeof g_adapter_address];
  memcpy(address, g_adapter_address, sizeof address);
  const uint16_t port = g_adapter_port;
  camera_config cfg;
  try {
    load_config(&cfg, camera_id, &sink);
    if (sink.opened) {
      for (const driver_key_report &k : kDriverKeyReports) {
        if (std::string_view(k.key) != k.shown) continue;  // an alias
        auto at = sink.set_at.find(k.shown);
        sink.note(at != sink.set_at.end() ? at->second : 0, "driver", k.shown, k.show(cfg), nullptr,
                  "", true);
      }
      for (size_t i = 0; i < cfg.filter_definitions.size(); ++i) {
        const filter_definition &f = cfg.filter_definitions[i];
        char text[128];
        snprintf(text, sizeof text, "%s, 0x%06X, %d", f.name, static_cast<unsigned>(f.colour),
                 f.offset);
        const int n = static_cast<int>(i + 1);
        auto at = sink.filter_lines.find(n);
        sink.note(at != sink.filter_lines.end() ? at->second : 0, "filters", std::to_string(n),
                  text, nullptr, "", true);
      }
    }
  } catch (...) {
    // Out of memory in a report: what was reported stands.
  }
  memcpy(g_adapter_address, address, sizeof address);
  g_adapter_port = port;
  if (!sink.tried) return 0;
  if (path != nullptr) bounded_copy(path, size, sink.file.c_str());
  return sink.opened ? 1 : -1;
}
