/*
 * Provides the text handling of the command: splitting arguments into options and positionals,
 * reading bounded numbers, and writing messages, JSON and aligned tables. The number readers
 * return nothing unless the whole text is valid and in range, leaving the wording of the error to
 * the caller. The UTF-8 helpers build on utf8_length, which both the trimming of cut names and the
 * JSON escaping use to recognise a damaged character. Json appends to one string and places its
 * own separators, so its calls must follow the nesting of the document.
 */
#include "cli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zelcmd {

// Values are appended per option, so a repeated option keeps them all in order. On failure *out
// may already hold the arguments read before the bad one.
bool parse_args(const std::vector<std::string> &in, const std::vector<OptionSpec> &specs, Args *out,
                std::string *why) {
  bool options_end = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string &a = in[i];
    // A lone "-" is positional as well, being shorter than two characters. Since "-5" and "-.5"
    // are values, a digit or a dot cannot serve as an option letter.
    if (options_end || a.size() < 2 || a[0] != '-' ||
        (a.size() > 1 && (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.'))) {
      out->positional.push_back(a);  // negative numbers are values, not options
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    const OptionSpec *spec = nullptr;
    std::string value;
    bool inline_value = false;
    if (a[1] == '-') {
      const size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      for (const OptionSpec &s : specs)
        if (name == s.name) spec = &s;
      // Without "=" the name above is the whole argument. "--ra=-200" gives the value "-200", and
      // "--ra=" gives an empty value that still counts as given.
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        inline_value = true;
      }
    } else {
      for (const OptionSpec &s : specs)
        if (s.letter == a[1]) spec = &s;
      // The rest of the word is the value, so "-n5" means "5". Flags cannot be bundled: the second
      // letter would be taken as a value and refused below.
      if (a.size() > 2) {
        value = a.substr(2);
        inline_value = true;
      }
    }
    if (spec == nullptr) {
      *why = "unknown option " + a;
      return false;
    }
    if (!spec->value) {
      if (inline_value) {
        *why = std::string(spec->name) + " takes no value";
        return false;
      }
      // The empty entry records that the flag was present.
      out->options[spec->name].push_back("");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= in.size()) {
        *why = std::string(spec->name) + " needs a value";
        return false;
      }
      // The next word is taken whatever it starts with, so "--ra -200" works, and the increment
      // keeps it from being read again as an argument.
      value = in[++i];
    }
    out->options[spec->name].push_back(value);
  }
  return true;
}

std::optional<double> to_real(const std::string &s, double lo, double hi) {
  if (s.empty()) return std::nullopt;
  char *end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The end pointer must have reached the terminator, so "1.5x" is refused. isfinite rejects
  // "nan", "inf" and numbers too large for a double, which strtod returns as infinity.
  if (*end != '\0' || !std::isfinite(v) || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<long> to_int(const std::string &s, long lo, long hi) {
  // strtol would read an empty text as 0 with nothing left over, so it has to be refused here.
  if (s.empty()) return std::nullopt;
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number fail.
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < lo || v > hi) return std::nullopt;
  return v;
}

void error(const std::string &text) {
  std::fprintf(stderr, "zelcam: %s\n", text.c_str());
}
void warning(const std::string &text) {
  std::fprintf(stderr, "zelcam: warning: %s\n", text.c_str());
}

// Returns the byte length of the character starting at the given place, or 0 if it is malformed or
// incomplete. The place must lie inside the string.
size_t utf8_length(const std::string &s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(at);
  if (c < 0x80) return 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the bytes that follow are read: E2 82 at the very end needs three bytes, has
  // two, and yields 0.
  if (at + n > s.size()) return 0;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  return n;
}

std::string utf8_trim_cut(std::string s) {
  // At most three bytes of a character can hang over the end.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // With "a" E2 82 the loop skips 82, finds the lead byte E2 two from the end, and cuts the text
    // to "a". A complete last character has a nonzero length and stays.
    if (c >= 0xC0 && utf8_length(s, s.size() - back) == 0) s.resize(s.size() - back);
    break;
  }
  return s;
}

// The result includes the surrounding quotes, so callers add none.
std::string json_escape(const std::string &s) {
  std::string o = "\"";
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (c == '\n') {
      o += "\\n";
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      o += buf;
    } else if (u >= 0x80) {
      // Valid UTF-8 passes as it is; any other byte (Latin-1 text, a
      // character cut in half) becomes U+FFFD, so the output stays UTF-8.
      const size_t n = utf8_length(s, i);
      if (n == 0) {
        o += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      o.append(s, i, n);
      i += n;
      continue;
    } else {
      o += c;
    }
    ++i;
  }
  return o + "\"";
}

// Runs before each key, value or opening bracket. The top of first_ is true while the innermost
// container is empty. A value after a key takes no comma, as the key has already placed it: key a,
// 1, key b gives "a": 1, "b": inside the braces.
void Json::comma() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ", ";
    first_.back() = false;
  }
}
Json &Json::begin_object() {
  comma();
  out_ += "{";
  first_.push_back(true);
  return *this;
}
// Each end call needs its matching begin, since it pops the entry pushed there. No separator is
// due before a closing bracket.
Json &Json::end_object() {
  out_ += "}";
  first_.pop_back();
  return *this;
}
Json &Json::begin_array() {
  comma();
  out_ += "[";
  first_.push_back(true);
  return *this;
}
Json &Json::end_array() {
  out_ += "]";
  first_.pop_back();
  return *this;
}
Json &Json::key(const std::string &k) {
  comma();
  out_ += json_escape(k) + ": ";
  after_key_ = true;
  return *this;
}
Json &Json::str(const std::string &v) {
  comma();
  out_ += json_escape(v);
  return *this;
}
Json &Json::num(double v) {
  comma();
  // JSON has no notation for NaN or infinity. Nine significant digits below are enough to restore
  // any float exactly.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  out_ += buf;
  return *this;
}
Json &Json::integer(long long v) {
  comma();
  out_ += std::to_string(v);
  return *this;
}
Json &Json::boolean(bool v) {
  comma();
  out_ += v ? "true" : "false";
  return *this;
}
Json &Json::null() {
  comma();
  out_ += "null";
  return *this;
}

namespace {

// Display width of UTF-8 text (every code point one column).
size_t columns(const std::string &s) {
  size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// The first pass finds the widest cell of each column, the second prints. Rows may differ in
// length, so the list of widths grows as longer ones appear.
void print_table(const std::vector<std::vector<std::string>> &rows, int indent) {
  std::vector<size_t> width;
  for (const auto &r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], columns(r[i]));
    }
  for (const auto &r : rows) {
    std::string line(static_cast<size_t>(indent), ' ');
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Padding is computed from columns, not bytes: in a column 8 wide, "é" gets 7 spaces and 2
      // more as the gap. The last cell gets none, and the loop below removes what an empty last
      // cell leaves behind.
      if (i + 1 < r.size()) line += std::string(width[i] - columns(r[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace zelcmd
