// Helpers every library test shares: the last error as a string, and a
// configuration file of the test's own.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zelcam.h"

namespace zeltest {

// The handle's last error text.
inline std::string last_error(camera_handle *h) {
  char text[512] = {};
  zelcam_get_last_error(h, text, sizeof text);
  return text;
}

// A temporary configuration file, named to the library (zelcam_configure)
// for as long as it lives: the setting is process-wide, so each test owns
// one and the destructor clears it again.
class config_file {
 public:
  // The whole file as given.
  explicit config_file(const std::string &text = "") {
    char name[] = "/tmp/zelcam-test-config-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    write(text);
  }
  // A file of one [driver] section with these lines.
  static std::string driver(const std::string &lines) { return "[driver]\n" + lines + "\n"; }
  ~config_file() {
    zelcam_configure(nullptr);
    unlink(path_.c_str());
  }
  config_file(const config_file &) = delete;
  config_file &operator=(const config_file &) = delete;

  // Replaces the content and names the file to the library again.
  void write(const std::string &text) {
    if (FILE *f = std::fopen(path_.c_str(), "w")) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    zelcam_configure(path_.c_str());
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zeltest
