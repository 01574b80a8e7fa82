// Command-line pieces shared by the subcommands: option parsing, output
// (tables, JSON, messages) and the help texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camera.h"

namespace zelcmd {

// One option of a subcommand.
struct OptionSpec {
  const char *name;  // "--time"
  char letter;       // 't', or 0
  bool value;        // takes a value
};

struct Args {
  std::map<std::string, std::vector<std::string>> options;  // by long name
  std::vector<std::string> positional;
  bool has(const std::string &name) const { return options.count(name) != 0; }
  std::optional<std::string> get(const std::string &name) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
};

// Parses args against specs; false with *why on an unknown or incomplete
// option. "--" ends the options.
bool parse_args(const std::vector<std::string> &in, const std::vector<OptionSpec> &specs, Args *out,
                std::string *why);

// Numbers from the command line: the whole text, finite, in range.
std::optional<double> to_real(const std::string &s, double lo, double hi);
std::optional<long> to_int(const std::string &s, long lo, long hi);

// Messages: "zelcam: ..." on standard error.
void error(const std::string &text);
void warning(const std::string &text);

// A small JSON writer: values are written as they come.
class Json {
 public:
  Json &begin_object();
  Json &end_object();
  Json &begin_array();
  Json &end_array();
  Json &key(const std::string &k);
  Json &str(const std::string &v);
  Json &num(double v);
  Json &integer(long long v);
  Json &boolean(bool v);
  Json &null();
  std::string text() const { return out_ + "\n"; }

 private:
  void comma();
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// A JSON string: always valid UTF-8, bytes that are not replaced by U+FFFD.
std::string json_escape(const std::string &s);

// The length of the UTF-8 character at s[at], 0 when the bytes there are
// not one.
size_t utf8_length(const std::string &s, size_t at);

// s without a character cut off at its end (a text the library cut to its
// buffer's size).
std::string utf8_trim_cut(std::string s);

// Columns aligned on the widest cell.
void print_table(const std::vector<std::vector<std::string>> &rows, int indent = 2);

}  // namespace zelcmd
