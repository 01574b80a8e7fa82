// What the command groups share: messages and exit statuses, pauses that
// Ctrl-C ends, the texts of the reports, filters and GPS.
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "commands.h"

namespace zelcmd {

// Rounds to the given number of decimals: fixed(12.345, 1) gives "12.3". The result is cut at 63
// characters if it is longer.
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string join(const std::vector<std::string> &v, const char *sep) {
  std::string s;
  // A separator goes in once s holds text, so one item comes out bare and an empty list gives an
  // empty string.
  for (const std::string &x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

std::string colour_text(int colour) {
  char buf[16];
  // The mask keeps the low 24 bits, so there are always six digits: 0x7F0000 gives "#7F0000", and
  // -1 gives "#FFFFFF".
  std::snprintf(buf, sizeof buf, "#%06X", static_cast<unsigned>(colour) & 0xFFFFFFu);
  return buf;
}

std::vector<std::string> capabilities(const Camera &cam) {
  const zelcam::client::Capabilities &c = cam.caps();
  std::vector<std::string> caps;
  if (c.cooler) caps.push_back("cooler");
  if (c.shutter) caps.push_back("shutter");
  if (!c.filters.empty()) caps.push_back("filter wheel (" + std::to_string(c.filters.size()) + ")");
  if (c.guide_port) caps.push_back("guide port");
  if (c.fan) caps.push_back("fan");
  if (c.window_heating) caps.push_back("window heating");
  if (c.preflash) caps.push_back("preflash");
  if (c.trigger) caps.push_back("trigger");
  if (c.colour) caps.push_back("colour");
  if (c.gps) caps.push_back("GPS");
  return caps;
}

std::string setpoint_text(const Camera &cam) {
  const std::optional<std::string> sp = load_state(cam, "setpoint");
  // cmd_cool saves either a number or the word "off" under this key; the word is looked for before
  // the value is read as a temperature.
  if (sp && *sp == "off") return "off";
  const std::optional<double> t = load_setpoint(cam);
  return t ? fixed(*t, 1) + " °C" : "unknown";
}

std::string now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

int fail(const Failure &f) {
  error(f.text);
  return f.status;
}

int usage_error(const std::string &command, const std::string &text) {
  // With "cool" the hint reads "(try zelcam cool --help)"; with an empty command the prefix and
  // the extra space drop out, leaving "(try zelcam --help)".
  error((command.empty() ? "" : command + ": ") + text + " (try zelcam " + command +
        (command.empty() ? "" : " ") + "--help)");
  return kUsage;
}

bool pause_for(double seconds) {
  // The steady clock keeps the length of the pause right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (g_interrupt.load() != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asks once more, for a signal that came during the last sleep or when seconds is zero or less
  // and the loop did not run.
  return g_interrupt.load() == 0;
}

int find_filter(const Camera &cam, const std::string &text, std::string *why) {
  const std::vector<Camera::Filter> filters = cam.filters();
  if (filters.empty()) {
    *why = cam.where() + " has no filter wheel";
    return -1;
  }
  // Numbers are tried before names, so "2" means position 2 even if a filter bears that name. The
  // result counts from 0: "2" returns 1.
  if (std::optional<long> n = to_int(text, -2147483647L, 2147483647L)) {
    if (*n < 1 || *n > static_cast<long>(filters.size())) {
      *why = "filter position " + text + ": positions are 1 to " + std::to_string(filters.size()) +
             " (the wheel has " + std::to_string(filters.size()) + ")";
      return -1;
    }
    return static_cast<int>(*n) - 1;
  }
  // When two filters share a name, the one at the lower position is taken.
  for (size_t i = 0; i < filters.size(); ++i)
    if (strcasecmp(filters[i].name.c_str(), text.c_str()) == 0) return static_cast<int>(i);
  std::string names;
  for (const auto &f : filters) names += (names.empty() ? "" : ", ") + f.name;
  *why = "no filter named \"" + text + "\" (the wheel holds: " + names + ")";
  return -1;
}

bool image_time_stamp(const Camera &cam, TimeStamp *t) {
  // A call that succeeds but leaves the year at 0 counts as no time stamp.
  return zelcam_get_image_time_stamp(cam.handle(), &t->year, &t->month, &t->day, &t->hour,
                                     &t->minute, &t->second) == 0 &&
         t->year > 0;
}

bool gps_data(const Camera &cam, GpsData *g, std::string *why) {
  TimeStamp &t = g->now;
  const int rc =
      zelcam_get_gps_data(cam.handle(), &g->latitude, &g->longitude, &g->altitude, &t.year,
                          &t.month, &t.day, &t.hour, &t.minute, &t.second, &g->satellites, &g->fix);
  // The error text is fetched right after the failed call; on success *why is left untouched.
  if (rc != 0) *why = cam.last_error();
  return rc == 0;
}

}  // namespace zelcmd
