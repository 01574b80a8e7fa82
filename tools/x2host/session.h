// The harness's verbs: one line of a script ("link", "expose 2 light m31",
// "settings select:comboBox=1 accept", ...) drives the loaded plug-in the way
// the host would. Each step is timed for the closing table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "imaging.h"
#include "plugin_host.h"

namespace x2host {

struct SessionOptions {
  std::string plugin;        // path of libx2zelusb.so or libx2zeleth.so
  std::string store;         // INI file of the settings store ("" keeps it in memory)
  std::string formsDir;      // where the .ui files are
  std::string outDir = ".";  // FITS and PNG files
  bool progress = true;      // progress lines while exposing and downloading
  // Handed to the plug-in's own copy of the library before the driver is
  // made: the adapter's port (0 keeps the library's) and a configuration file.
  uint16_t adapterPort = 0;
  std::string configFile;
};

struct Step {
  std::string command;
  int result = 0;  // 0 ok, else the host result code or 1 for a harness error
  double seconds = 0.0;
  std::string note;
};

class Session {
 public:
  Session(SessionOptions options, FILE *out = stdout);
  ~Session();
  bool open(std::string &error);  // loads the plug-in and makes the driver
  // Runs one command line; returns 0 on success.
  int run(const std::string &line);
  // Runs a script: one command per line, '#' starts a comment.
  int runScript(const std::string &path);
  void printSummary() const;
  const std::vector<Step> &steps() const { return steps_; }
  HostServices &services() { return services_; }
  Driver *driver() { return driver_.get(); }

 private:
  int dispatch(const std::vector<std::string> &args, std::string &note);
  int expose(const std::vector<std::string> &args, std::string &note);
  int settings(const std::vector<std::string> &args, std::string &note);

  SessionOptions options_;
  FILE *out_;
  HostServices services_;
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<Driver> driver_;
  FrameRequest next_;  // binning and subframe of the next exposure
  std::vector<Step> steps_;
  int frames_ = 0;
};

}  // namespace x2host
