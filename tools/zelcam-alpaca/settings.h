// The server's own settings, kept in one key=value file:
// $XDG_CONFIG_HOME/zelcam/alpaca.conf (~/.config/zelcam/alpaca.conf).
// Thread-safe; every change is written at once (atomically, by rename).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zelalpaca {

class Settings {
 public:
  // Loads the file (a missing one is empty); path "" picks the default.
  explicit Settings(std::string path = "");
  const std::string &path() const { return path_; }

  std::string adapter() const;     // "" for none
  int conversion_threads() const;  // 0: the library's default
  // Per camera, by its UniqueID.
  std::optional<std::string> read_mode(const std::string &unique_id) const;
  double ramp(const std::string &unique_id) const;  // degrees per minute

  // Each returns false with *why when the file cannot be written.
  bool set_adapter(const std::string &text, std::string *why);
  bool set_conversion_threads(int n, std::string *why);
  bool set_read_mode(const std::string &unique_id, const std::string &name, std::string *why);
  bool set_ramp(const std::string &unique_id, double rate, std::string *why);

  static constexpr double kDefaultRamp = 5.0;
  static constexpr int kMaxConversionThreads = 16;

 private:
  std::optional<std::string> get(const std::string &key) const;
  bool put(const std::string &key, const std::string &value, std::string *why);
  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;  // guarded by mu_
};

}  // namespace zelalpaca
