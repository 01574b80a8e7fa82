/*
 * Turns the text of a request into checked values and wraps results for the answer.
 * Params::parse() splits and decodes the text, the typed getters look up a key and convert it
 * through the parse_* functions, and whatever is malformed leaves as BadRequest.
 * begin_transaction() reads the client's ids from the same Params and draws the server's number
 * from a process-wide counter, and envelope() writes those ids beside the value or error.
 */
#include "protocol.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace zelalpaca {

namespace {

std::atomic<uint32_t> g_server_transaction{0};

// Folds only ASCII letters, so the result does not depend on the locale.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%20b+c" into "a b c". Decoded bytes are not checked for valid UTF-8 here.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Two characters must follow the '%'. In "%4" i + 2 equals the size and is refused; in "%41"
      // it is still an index into the text.
      if (i + 2 >= s.size()) throw BadRequest("Broken % escape in the parameters");
      const int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h < 0 || l < 0) throw BadRequest("Broken % escape in the parameters");
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string shown(std::string_view s) {
  // A peer's text echoed in an answer: bounded and printable.
  std::string out;
  // Bytes of 0x80 and above become '?' whether char is signed or not, because they fall outside
  // one end of the range or the other.
  for (char c : s.substr(0, 40)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  if (s.size() > 40) out += "...";
  return out;
}

}  // namespace

Params Params::parse(std::string_view text, bool case_sensitive) {
  Params p;
  p.case_sensitive_ = case_sensitive;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (item.empty()) continue;
    if (p.items_.size() >= kMaxParameters)
      throw BadRequest("Too many parameters (at most " + std::to_string(kMaxParameters) + ")");
    // The text is split at '&' and '=' before decoding, so a value may contain %26 or %3D. An item
    // without '=' becomes a key with an empty value.
    const size_t eq = item.find('=');
    std::string key = decode(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : decode(item.substr(eq + 1));
    p.items_.emplace_back(std::move(key), std::move(value));
  }
  return p;
}

// The first match wins when a key is repeated. The pointer refers into items_ and lasts no longer
// than the Params object.
const std::string *Params::find(std::string_view key) const {
  for (const auto &[k, v] : items_)
    if (case_sensitive_ ? k == key : iequal(k, key)) return &v;
  return nullptr;
}

std::string Params::text(std::string_view key) const {
  const std::string *v = find(key);
  if (v == nullptr) throw BadRequest("Missing parameter " + std::string(key));
  return *v;
}

bool Params::boolean(std::string_view key) const {
  const std::string v = text(key);
  std::optional<bool> b = parse_bool(v);
  if (!b)
    throw BadRequest(std::string(key) + ": \"" + shown(v) + "\" is not a boolean (True or False)");
  return *b;
}

int32_t Params::integer(std::string_view key) const {
  const std::string v = text(key);
  std::optional<int64_t> n = parse_int(v);
  if (!n || *n < INT32_MIN || *n > INT32_MAX)
    throw BadRequest(std::string(key) + ": \"" + shown(v) + "\" is not an integer");
  return static_cast<int32_t>(*n);
}

double Params::real(std::string_view key) const {
  const std::string v = text(key);
  std::optional<double> d = parse_real(v);
  if (!d) throw BadRequest(std::string(key) + ": \"" + shown(v) + "\" is not a number");
  return *d;
}

std::optional<bool> parse_bool(std::string_view s) {
  s = trim(s);
  if (iequal(s, "true")) return true;
  if (iequal(s, "false")) return false;
  return std::nullopt;
}

std::optional<int64_t> parse_int(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Twenty characters are enough for the smallest 64-bit number, a sign and 19 digits. A leading
  // '+' was dropped above because from_chars does not accept one.
  if (s.empty() || s.size() > 20) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x", which from_chars would otherwise read as
  // 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_real(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 64) return std::nullopt;
  // Digits, sign, '.', exponent only: no "inf", "nan" or hexadecimal.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value too large for a double, such as 1e999, comes back as an error code, and "1.5.2" fails
  // the end check.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

Transaction begin_transaction(const Params &p) {
  Transaction t;
  auto id = [&p](const char *key) -> uint32_t {
    const std::string *v = p.find(key);
    if (v == nullptr) return 0;
    std::optional<int64_t> n = parse_int(*v);
    // parse_int() trims blanks, so they are looked for separately: "7 " is accepted by integer()
    // but not as an id.
    if (!n || *n < 0 || *n > UINT32_MAX || v->find_first_of(" \t") != std::string::npos)
      throw BadRequest(std::string(key) + ": \"" + shown(*v) +
                       "\" is not an unsigned 32-bit integer");
    return static_cast<uint32_t>(*n);
  };
  t.client_id = id("ClientID");
  t.client_transaction = id("ClientTransactionID");
  uint32_t n = g_server_transaction.fetch_add(1, std::memory_order_relaxed) + 1;
  // 0 is skipped when the counter wraps: after 4294967295 the sum is 0, and the second draw gives
  // 1.
  if (n == 0) n = g_server_transaction.fetch_add(1, std::memory_order_relaxed) + 1;
  t.server_transaction = n;
  return t;
}

// With an empty value_json there is no "Value" member and the text starts with
// {"ClientTransactionID". The image download relies on this when it cuts off the brace. Invalid
// UTF-8 in the message is replaced instead of making dump() throw.
std::string envelope(const Transaction &t, const std::string &value_json, int error_number,
                     const std::string &message) {
  std::string out = "{";
  if (!value_json.empty()) out += "\"Value\":" + value_json + ",";
  out += "\"ClientTransactionID\":" + std::to_string(t.client_transaction) +
         ",\"ServerTransactionID\":" + std::to_string(t.server_transaction) +
         ",\"ErrorNumber\":" + std::to_string(error_number) + ",\"ErrorMessage\":" +
         nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}";
  return out;
}

}  // namespace zelalpaca
