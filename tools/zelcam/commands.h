// The subcommands of the zelcam command. Each returns the exit status.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "camera.h"
#include "cli.h"
#include "state.h"

namespace zelcmd {

// Set by SIGINT and SIGTERM; the commands stop at the next safe point.
extern std::atomic<int> g_interrupt;

int cmd_list(const Context &ctx, const std::vector<std::string> &args);
int cmd_info(const Context &ctx, const std::vector<std::string> &args);
int cmd_expose(const Context &ctx, const std::vector<std::string> &args);
int cmd_cool(const Context &ctx, const std::vector<std::string> &args);
int cmd_temp(const Context &ctx, const std::vector<std::string> &args);
int cmd_filter(const Context &ctx, const std::vector<std::string> &args);
int cmd_guide(const Context &ctx, const std::vector<std::string> &args);
int cmd_fan(const Context &ctx, const std::vector<std::string> &args);
int cmd_heating(const Context &ctx, const std::vector<std::string> &args);
int cmd_gps(const Context &ctx, const std::vector<std::string> &args);
int cmd_config(const Context &ctx, const std::vector<std::string> &args);

// Prints the failure and returns its status.
int fail(const Failure &f);
int usage_error(const std::string &command, const std::string &text);

// Sleeps up to seconds, in small steps; false when interrupted.
bool pause_for(double seconds);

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
