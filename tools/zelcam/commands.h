// The subcommands of the zelcam command: one table (name, function, options,
// help) that the parser, the dispatcher and the help share, and the helpers
// the command groups have in common.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "camera.h"
#include "cli.h"
#include "state.h"

namespace zelcmd {

// Set by SIGINT and SIGTERM; the commands stop at the next safe point.
extern std::atomic<int> g_interrupt;

// Runs a command on its parsed options; returns the exit status.
using CommandFn = int (*)(const Context &ctx, const Args &args);

struct Command {
  const char *name;
  CommandFn run;  // null: "help", which the dispatcher answers itself
  const char *summary;
  std::vector<OptionSpec> options;
  size_t max_positional;         // arguments after the options
  size_t min_positional;         //
  const char *positional_error;  // null: "unexpected argument X"
  const char *help;              // the full text of --help ("" for the program's own)
};

// Every command, in the order the program's help lists them.
const std::vector<Command> &commands();
const Command *find_command(const std::string &name);
// The help of a command ("" for the program's own); none when unknown.
std::optional<std::string> help_text(const std::string &command);

// One file per group of commands.
int cmd_list(const Context &ctx, const Args &args);     // list.cpp
int cmd_info(const Context &ctx, const Args &args);     // list.cpp
int cmd_expose(const Context &ctx, const Args &args);   // expose.cpp
int cmd_cool(const Context &ctx, const Args &args);     // cooling.cpp
int cmd_temp(const Context &ctx, const Args &args);     // cooling.cpp
int cmd_filter(const Context &ctx, const Args &args);   // accessories.cpp
int cmd_guide(const Context &ctx, const Args &args);    // accessories.cpp
int cmd_fan(const Context &ctx, const Args &args);      // accessories.cpp
int cmd_heating(const Context &ctx, const Args &args);  // accessories.cpp
int cmd_gps(const Context &ctx, const Args &args);      // gps.cpp
int cmd_config(const Context &ctx, const Args &args);   // config_report.cpp

// Prints the failure and returns its status.
int fail(const Failure &f);
int usage_error(const std::string &command, const std::string &text);

// Sleeps up to seconds, in small steps; false when interrupted.
bool pause_for(double seconds);

// Texts shared by the reports.
std::string fixed(double v, int digits);
std::string join(const std::vector<std::string> &v, const char *sep);
std::string colour_text(int colour);  // "#7F0000"
// What a camera has, as list shows it ("cooler", "filter wheel (5)", ...).
std::vector<std::string> capabilities(const Camera &cam);
// The set-point zelcam cool set for this camera, as shown.
std::string setpoint_text(const Camera &cam);
// The current time of day, UTC, as progress lines show it.
std::string now_text();

// Matches a filter by position (1 = first) or name (case ignored); -1 and
// *why when it does not.
int find_filter(const Camera &cam, const std::string &text, std::string *why);

// The camera's GPS time stamp of the last exposure start, when it has one.
struct TimeStamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
};
bool image_time_stamp(const Camera &cam, TimeStamp *out);
struct GpsData {
  double latitude = 0, longitude = 0, altitude = 0;
  TimeStamp now;
  int satellites = 0;
  bool fix = false;
};
bool gps_data(const Camera &cam, GpsData *out, std::string *why);

}  // namespace zelcmd
