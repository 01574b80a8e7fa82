// The Alpaca request and response rules: parameters (query or form body,
// bounded), value syntax, the transaction ids and the JSON envelope.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelalpaca {

// Alpaca error numbers.
enum AlpacaError : int {
  kNotImplemented = 0x400,
  kInvalidValue = 0x401,
  kNotConnected = 0x407,
  kInvalidOperation = 0x40B,
  kActionNotImplemented = 0x40C,
  kDriverError = 0x500,  // the camera or the library failed
};

// Limits on what a peer may send.
constexpr size_t kMaxParameters = 64;
constexpr size_t kMaxBodyBytes = 64 * 1024;
constexpr size_t kMaxHeaders = 100;

// A request the server cannot understand: answered 400 with the text.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A member that ran and failed: answered 200 with ErrorNumber/ErrorMessage.
struct DeviceError : std::runtime_error {
  DeviceError(int n, const std::string &text) : std::runtime_error(text), number(n) {}
  int number;
};

// Decoded name/value pairs. Query keys match without regard to case, form
// keys exactly (a client must spell PUT keys as the API does).
class Params {
 public:
  // Parses "a=1&b=2" (percent and '+' decoding); BadRequest past the limits
  // or on a broken escape.
  static Params parse(std::string_view text, bool case_sensitive);
  const std::string *find(std::string_view key) const;
  size_t size() const { return items_.size(); }

  // Required values: BadRequest when absent or malformed.
  std::string text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  int32_t integer(std::string_view key) const;
  double real(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
  bool case_sensitive_ = false;
};

// Value syntax, shared with the setup form.
std::optional<bool> parse_bool(std::string_view s);
std::optional<int64_t> parse_int(std::string_view s);
std::optional<double> parse_real(std::string_view s);

// The ids every response carries.
struct Transaction {
  uint32_t client_id = 0;
  uint32_t client_transaction = 0;
  uint32_t server_transaction = 0;
};
// Reads ClientID/ClientTransactionID (BadRequest when present but not a
// uint32) and takes the next server transaction number.
Transaction begin_transaction(const Params &p);

// {"Value":...,"ClientTransactionID":..,"ServerTransactionID":..,"ErrorNumber":..,"ErrorMessage":..}
// value_json: the serialized value, or "" for none.
std::string envelope(const Transaction &t, const std::string &value_json, int error_number = 0,
                     const std::string &message = "");

}  // namespace zelalpaca
