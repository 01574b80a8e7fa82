// zelcam: take frames, cool, move filters and check a set-up from the shell.
// Built on the library's public C interface only.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "commands.h"
#include "zelcam_version.h"

namespace zelcmd {

std::atomic<int> g_interrupt{0};

namespace {

void on_signal(int sig) {
  // A second Ctrl-C ends the program at once.
  if (g_interrupt.exchange(sig) != 0) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string yes_no(std::optional<bool> b) {
  if (!b) return "-";
  return *b ? "yes" : "no";
}

std::string opt_int(std::optional<int> v, const char *unit = "") {
  if (!v) return "-";
  return std::to_string(*v) + unit;
}

struct NamedIndex {
  int index;
  const char *name;  // as shown
  const char *key;   // in JSON
  const char *unit;
};

// Capabilities (boolean parameters) worth showing.
const NamedIndex kBooleans[] = {
    {1, "sub-frame readout", "subframe", ""},
    {2, "read mode selectable", "read_modes", ""},
    {3, "mechanical shutter", "shutter", ""},
    {4, "cooler", "cooler", ""},
    {5, "fan control", "fan", ""},
    {6, "filter wheel", "filter_wheel", ""},
    {7, "guide port", "guide_port", ""},
    {8, "window heating", "window_heating", ""},
    {9, "preflash", "preflash", ""},
    {10, "binning may differ between axes", "asymmetric_binning", ""},
    {11, "filter offsets in micrometres", "micrometer_filter_offsets", ""},
    {12, "cooler power reading", "cooler_power_reading", ""},
    {13, "gain reading", "gain_reading", ""},
    {16, "reads a frame while the next exposes", "read_while_exposing", ""},
    {17, "external trigger", "external_trigger", ""},
    {128, "colour sensor", "colour", ""},
};

const NamedIndex kIntegers[] = {
    {1, "chip width", "chip_width", " px"},
    {2, "chip height", "chip_height", " px"},
    {3, "pixel width", "pixel_width_nm", " nm"},
    {4, "pixel height", "pixel_height_nm", " nm"},
    {5, "largest binning x", "max_bin_x", ""},
    {6, "largest binning y", "max_bin_y", ""},
    {7, "read modes", "read_mode_count", ""},
    {8, "filter positions", "filter_positions", ""},
    {9, "shortest exposure", "shortest_exposure_us", " µs"},
    {10, "longest exposure", "longest_exposure_ms", " ms"},
    {11, "longest guide pulse", "longest_guide_ms", " ms"},
    {12, "default read mode", "default_read_mode", ""},
    {13, "preview read mode", "preview_read_mode", ""},
    {14, "largest window heating", "max_window_heating", ""},
    {15, "largest fan speed", "max_fan_speed", ""},
    {16, "largest gain setting", "max_gain", ""},
    {17, "largest pixel value", "max_pixel_value", ""},
    {128, "firmware major", "firmware_major", ""},
    {129, "firmware minor", "firmware_minor", ""},
    {130, "version word 2, high byte", "version2_high", ""},
    {134, "version word 3", "version3", ""},
    {135, "firmware build", "firmware_build", ""},
};

const NamedIndex kValues[] = {
    {0, "chip temperature", "chip_temperature_c", " °C"},
    {3, "ambient temperature", "ambient_temperature_c", " °C"},
    {10, "supply voltage", "supply_voltage_v", " V"},
    {11, "cooler power", "cooler_power", ""},
    {20, "gain", "gain_e_per_adu", " e-/ADU"},
};

bool has_gps(const Camera &cam) {
  GpsData g;
  std::string why;
  return gps_data(cam, &g, &why) || why.find("GPS") != std::string::npos;
}

std::vector<std::string> capabilities(const Camera &cam) {
  std::vector<std::string> caps;
  if (cam.boolean(4).value_or(false)) caps.push_back("cooler");
  if (cam.boolean(3).value_or(false)) caps.push_back("shutter");
  if (cam.boolean(6).value_or(false))
    caps.push_back("filter wheel (" + std::to_string(cam.integer(8).value_or(0)) + ")");
  if (cam.boolean(7).value_or(false)) caps.push_back("guide port");
  if (cam.boolean(5).value_or(false)) caps.push_back("fan");
  if (cam.boolean(8).value_or(false)) caps.push_back("window heating");
  if (cam.boolean(9).value_or(false)) caps.push_back("preflash");
  if (cam.boolean(17).value_or(false)) caps.push_back("trigger");
  if (cam.boolean(128).value_or(false)) caps.push_back("colour");
  if (has_gps(cam)) caps.push_back("GPS");
  return caps;
}

std::string join(const std::vector<std::string> &v, const char *sep) {
  std::string s;
  for (const std::string &x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

// The set-point zelcam cool set for this camera, as shown.
std::string setpoint_text(const Camera &cam) {
  const std::optional<std::string> sp = load_state(cam, "setpoint");
  if (sp && *sp == "off") return "off";
  const std::optional<double> t = load_setpoint(cam);
  return t ? fixed(*t, 1) + " °C" : "unknown";
}

}  // namespace

int fail(const Failure &f) {
  error(f.text);
  return f.status;
}

int usage_error(const std::string &command, const std::string &text) {
  error((command.empty() ? "" : command + ": ") + text + " (try zelcam " + command +
        (command.empty() ? "" : " ") + "--help)");
  return kUsage;
}

bool pause_for(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (g_interrupt.load() != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return g_interrupt.load() == 0;
}

int find_filter(const Camera &cam, const std::string &text, std::string *why) {
  const std::vector<Camera::Filter> filters = cam.filters();
  if (filters.empty()) {
    *why = cam.where() + " has no filter wheel";
    return -1;
  }
  if (std::optional<long> n = to_int(text, -2147483647L, 2147483647L)) {
    if (*n < 1 || *n > static_cast<long>(filters.size())) {
      *why = "filter position " + text + ": positions are 1 to " + std::to_string(filters.size()) +
             " (the wheel has " + std::to_string(filters.size()) + ")";
      return -1;
    }
    return static_cast<int>(*n) - 1;
  }
  for (size_t i = 0; i < filters.size(); ++i)
    if (strcasecmp(filters[i].name.c_str(), text.c_str()) == 0) return static_cast<int>(i);
  std::string names;
  for (const auto &f : filters) names += (names.empty() ? "" : ", ") + f.name;
  *why = "no filter named \"" + text + "\" (the wheel holds: " + names + ")";
  return -1;
}

bool image_time_stamp(const Camera &cam, TimeStamp *t) {
  return zelcam_get_image_time_stamp(cam.handle(), &t->year, &t->month, &t->day, &t->hour,
                                     &t->minute, &t->second) == 0 &&
         t->year > 0;
}

bool gps_data(const Camera &cam, GpsData *g, std::string *why) {
  TimeStamp &t = g->now;
  const int rc =
      zelcam_get_gps_data(cam.handle(), &g->latitude, &g->longitude, &g->altitude, &t.year,
                          &t.month, &t.day, &t.hour, &t.minute, &t.second, &g->satellites, &g->fix);
  if (rc != 0) *why = cam.last_error();
  return rc == 0;
}

// ---- list -------------------------------------------------------------------------

namespace {

// What list shows of one camera, gathered while it is open.
struct Listed {
  CameraRef ref;
  bool opened = false;
  Failure failure;
  std::string model, serial, sensor, firmware;
  int width = 0, height = 0;
  double pixel_w = 0, pixel_h = 0;
  std::vector<std::string> caps;
};

Listed list_one(const Context &ctx, CameraRef ref) {
  Listed l;
  l.ref = ref;
  std::unique_ptr<Camera> cam = open_ref(ctx, ref, &l.failure);
  if (!cam) return l;
  l.opened = true;
  l.ref.id = cam->id();
  l.model = cam->model();
  l.serial = cam->text(2).value_or("");
  l.sensor = cam->text(3).value_or("");
  l.firmware = cam->firmware();
  l.width = cam->integer(1).value_or(0);
  l.height = cam->integer(2).value_or(0);
  l.pixel_w = cam->integer(3).value_or(0) / 1000.0;
  l.pixel_h = cam->integer(4).value_or(0) / 1000.0;
  l.caps = capabilities(*cam);
  return l;
}

// Opens the cameras side by side: each opening spends most of its time
// timing the shutter, which the library lets cameras do in parallel. The
// adapter's cameras share one connection's worth of patience: one after
// another on a thread of their own.
std::vector<Listed> list_all(const Context &ctx, const std::vector<CameraRef> &refs) {
  std::vector<Listed> out(refs.size());
  std::vector<std::thread> threads;
  std::vector<size_t> eth;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (refs[i].transport == Transport::eth)
      eth.push_back(i);
    else
      threads.emplace_back([&, i] { out[i] = list_one(ctx, refs[i]); });
  }
  if (!eth.empty())
    threads.emplace_back([&] {
      for (size_t i : eth) out[i] = list_one(ctx, refs[i]);
    });
  for (std::thread &t : threads) t.join();
  return out;
}

}  // namespace

int cmd_list(const Context &ctx, const std::vector<std::string> &in) {
  Args a;
  std::string why;
  if (!parse_args(in, {{"--json", 0, false}}, &a, &why) || !a.positional.empty())
    return usage_error("list", why.empty() ? "takes no arguments" : why);
  std::vector<std::string> notes;
  const std::vector<CameraRef> refs = find_cameras(ctx, &notes);
  // Before any camera of ours is open: those would look held too.
  const bool held_elsewhere = usb_camera_in_use(refs);
  std::vector<Listed> listed = list_all(ctx, refs);
  if (held_elsewhere) {
    // Its id is known only to the program holding it (-1 here).
    Listed held;
    held.ref = {Transport::usb, -1};
    held.failure = {kInUse, ""};
    listed.push_back(held);
  }
  // Camera-id order, USB first; a camera whose id is not known last of its
  // transport.
  auto order = [](const CameraRef &r) {
    return std::pair(r.transport == Transport::usb ? 0 : 1,
                     r.id < 0 ? std::numeric_limits<long>::max() : long{r.id});
  };
  std::stable_sort(listed.begin(), listed.end(),
                   [&](const Listed &x, const Listed &y) { return order(x.ref) < order(y.ref); });
  Json j;
  j.begin_array();
  std::vector<std::vector<std::string>> rows = {
      {"ID", "WHERE", "MODEL", "SERIAL", "SENSOR", "CHIP", "PIXEL", "CAPABILITIES"}};
  int status = kOk;
  for (const Listed &l : listed) {
    const std::string where =
        l.ref.transport == Transport::usb ? "usb" : "eth " + ctx.adapter->text();
    if (!l.opened) {
      // Held by another program since it was listed: shown as such, no failure.
      const bool in_use = l.failure.status == kInUse;
      if (!in_use) {
        error(l.failure.text);
        status = l.failure.status;
      }
      rows.push_back({l.ref.id < 0 ? "-" : std::to_string(l.ref.id), where,
                      in_use ? "(in use by another program)" : "(could not be opened)", "", "", "",
                      "", ""});
      j.begin_object()
          .key("transport")
          .str(l.ref.transport == Transport::usb ? "usb" : "eth")
          .key("id");
      if (l.ref.id < 0)
        j.null();
      else
        j.integer(l.ref.id);
      j.key("state").str(in_use ? "in_use" : "failed").end_object();
      continue;
    }
    rows.push_back({std::to_string(l.ref.id), where, l.model, l.serial, l.sensor,
                    std::to_string(l.width) + "x" + std::to_string(l.height),
                    fixed(l.pixel_w, 2) + "x" + fixed(l.pixel_h, 2) + " µm", join(l.caps, ", ")});
    j.begin_object()
        .key("transport")
        .str(l.ref.transport == Transport::usb ? "usb" : "eth")
        .key("id")
        .integer(l.ref.id)
        .key("state")
        .str("free")
        .key("model")
        .str(l.model)
        .key("serial")
        .str(l.serial)
        .key("sensor")
        .str(l.sensor)
        .key("chip_width")
        .integer(l.width)
        .key("chip_height")
        .integer(l.height)
        .key("pixel_width_um")
        .num(l.pixel_w)
        .key("pixel_height_um")
        .num(l.pixel_h)
        .key("firmware")
        .str(l.firmware);
    if (l.ref.transport == Transport::eth) j.key("adapter").str(ctx.adapter->text());
    j.key("capabilities").begin_array();
    for (const std::string &c : l.caps) j.str(c);
    j.end_array().end_object();
  }
  j.end_array();
  for (const std::string &n : notes) warning(n);
  if (a.has("--json")) {
    std::fputs(j.text().c_str(), stdout);
  } else if (refs.empty() && !held_elsewhere) {
    std::printf(
        "no cameras found%s\n",
        ctx.adapter ? "" : " on USB (cameras behind the adapter need --eth ADDRESS[:PORT])");
  } else {
    print_table(rows, 0);
  }
  if (refs.empty() && status == kOk) {
    if (held_elsewhere) return kInUse;
    for (const std::string &n : notes)
      if (n.find("cannot be reached") != std::string::npos) return kAdapterUnreachable;
    return kNoCamera;
  }
  return status;
}

// ---- info ------------------------------------------------------------------------

int cmd_info(const Context &ctx, const std::vector<std::string> &in) {
  Args a;
  std::string why;
  if (!parse_args(in, {{"--json", 0, false}}, &a, &why) || !a.positional.empty())
    return usage_error("info", why.empty() ? "takes no arguments" : why);
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  const std::vector<std::string> modes = cam->read_modes();
  const std::vector<Camera::Filter> filters = cam->filters();
  GpsData gps;
  std::string gps_why;
  const bool gps_ok = gps_data(*cam, &gps, &gps_why);

  if (a.has("--json")) {
    Json j;
    j.begin_object()
        .key("transport")
        .str(cam->ref().transport == Transport::usb ? "usb" : "eth")
        .key("id")
        .integer(cam->id())
        .key("model")
        .str(cam->model())
        .key("manufacturer")
        .str(cam->text(1).value_or(""))
        .key("serial")
        .str(cam->text(2).value_or(""))
        .key("sensor")
        .str(cam->text(3).value_or(""))
        .key("firmware")
        .str(cam->firmware());
    j.key("capabilities").begin_object();
    for (const NamedIndex &b : kBooleans) {
      j.key(b.key);
      if (auto v = cam->boolean(b.index))
        j.boolean(*v);
      else
        j.null();
    }
    j.end_object().key("parameters").begin_object();
    for (const NamedIndex &i : kIntegers) {
      j.key(i.key);
      if (auto v = cam->integer(i.index))
        j.integer(*v);
      else
        j.null();
    }
    j.end_object().key("values").begin_object();
    for (const NamedIndex &v : kValues) {
      j.key(v.key);
      if (auto x = cam->value(v.index))
        j.num(*x);
      else
        j.null();
    }
    j.end_object().key("read_modes").begin_array();
    for (const std::string &m : modes) j.str(m);
    j.end_array().key("filters").begin_array();
    for (const auto &flt : filters)
      j.begin_object()
          .key("name")
          .str(flt.name)
          .key("colour")
          .integer(flt.colour)
          .key("offset")
          .integer(flt.offset)
          .end_object();
    j.end_array().key("gps");
    if (gps_ok)
      j.begin_object()
          .key("fix")
          .boolean(gps.fix)
          .key("satellites")
          .integer(gps.satellites)
          .key("latitude")
          .num(gps.latitude)
          .key("longitude")
          .num(gps.longitude)
          .key("altitude")
          .num(gps.altitude)
          .end_object();
    else
      j.null();
    j.end_object();
    std::fputs(j.text().c_str(), stdout);
    return kOk;
  }

  std::printf("%s\n", cam->where().c_str());
  print_table({{"model", cam->model()},
               {"manufacturer", cam->text(1).value_or("-")},
               {"serial", cam->text(2).value_or("-")},
               {"sensor", cam->text(3).value_or("-")},
               {"firmware", cam->firmware()}});
  std::printf("\ncapabilities\n");
  std::vector<std::vector<std::string>> rows;
  for (const NamedIndex &b : kBooleans) rows.push_back({b.name, yes_no(cam->boolean(b.index))});
  rows.push_back(
      {"GPS receiver", gps_ok || gps_why.find("GPS") != std::string::npos ? "yes" : "no"});
  print_table(rows);
  std::printf("\nparameters\n");
  rows.clear();
  for (const NamedIndex &i : kIntegers)
    rows.push_back({i.name, opt_int(cam->integer(i.index), i.unit)});
  print_table(rows);
  std::printf("\nmeasured\n");
  rows.clear();
  for (const NamedIndex &v : kValues) {
    const std::optional<float> x = cam->value(v.index);
    std::string text = "-";
    if (x && v.index == 11)
      text = *x < 0 ? "unknown" : fixed(*x * 100.0, 0) + " %";
    else if (x)
      text = fixed(*x, 2) + v.unit;
    rows.push_back({v.name, text});
  }
  rows.push_back({"set-point", setpoint_text(*cam)});
  print_table(rows);
  std::printf("\nread modes\n");
  rows.clear();
  const int def = cam->integer(12).value_or(-1), preview = cam->integer(13).value_or(-1);
  for (size_t i = 0; i < modes.size(); ++i) {
    std::string note = static_cast<int>(i) == def ? "default" : "";
    if (static_cast<int>(i) == preview) note += note.empty() ? "preview" : ", preview";
    rows.push_back({std::to_string(i), modes[i], note});
  }
  if (rows.empty()) rows.push_back({"(none: the camera has one way of reading)"});
  print_table(rows);
  std::printf("\nfilters\n");
  rows.clear();
  for (size_t i = 0; i < filters.size(); ++i) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "#%06X",
                  static_cast<unsigned>(filters[i].colour) & 0xFFFFFFu);
    rows.push_back({std::to_string(i + 1), filters[i].name, colour,
                    "offset " + std::to_string(filters[i].offset)});
  }
  if (rows.empty()) rows.push_back({"(no filter wheel)"});
  print_table(rows);
  if (gps_ok) {
    std::printf("\nGPS\n");
    print_table({{"fix", gps.fix ? "yes" : "no"},
                 {"satellites", std::to_string(gps.satellites)},
                 {"position", fixed(gps.latitude, 6) + ", " + fixed(gps.longitude, 6) + ", " +
                                  fixed(gps.altitude, 1) + " m"}});
  }
  return kOk;
}

// ---- cool / temp ---------------------------------------------------------------------

namespace {

struct Reading {
  std::optional<float> chip, ambient, power;
};

Reading read_temperatures(const Camera &cam) {
  Reading r;
  r.chip = cam.value(0);
  if (cam.boolean(4).value_or(false)) {
    r.ambient = cam.value(3);
    if (cam.boolean(12).value_or(false)) r.power = cam.value(11);
  }
  return r;
}

std::string reading_line(const Camera &cam, const Reading &r) {
  std::string s = "chip " + (r.chip ? fixed(*r.chip, 2) + " °C" : std::string("-"));
  s += "  ambient " + (r.ambient ? fixed(*r.ambient, 2) + " °C" : std::string("-"));
  s += "  set-point " + (cam.boolean(4).value_or(false) ? setpoint_text(cam) : std::string("-"));
  s += "  cooler " +
       (r.power ? (*r.power < 0 ? std::string("unknown") : fixed(*r.power * 100, 0) + " %")
                : std::string("-"));
  return s;
}

std::string reading_json(const Camera &cam, const Reading &r) {
  Json j;
  const std::optional<double> sp = load_setpoint(cam);
  j.begin_object().key("camera").integer(cam.id()).key("chip_c");
  if (r.chip)
    j.num(*r.chip);
  else
    j.null();
  j.key("ambient_c");
  if (r.ambient)
    j.num(*r.ambient);
  else
    j.null();
  j.key("setpoint_c");
  if (sp)
    j.num(*sp);
  else
    j.null();
  j.key("cooling").boolean(sp.has_value());
  j.key("cooler_power");
  if (r.power && *r.power >= 0)
    j.num(*r.power);
  else
    j.null();
  j.end_object();
  return j.text();
}

std::string now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Ramp rates zelcam cool takes, in degrees per minute.
constexpr double kSlowestRate = 0.01, kFastestRate = 100;
// How far below the ambient temperature a cooler usually gets the chip.
constexpr double kTypicalCoolerDelta = 40;

int cmd_cool(const Context &ctx, const std::vector<std::string> &in) {
  Args a;
  std::string why;
  if (!parse_args(in,
                  {{"--to", 0, true},
                   {"--rate", 0, true},
                   {"--wait", 0, false},
                   {"--tolerance", 0, true},
                   {"--timeout", 0, true},
                   {"--off", 0, false}},
                  &a, &why) ||
      !a.positional.empty())
    return usage_error("cool", why.empty() ? "unexpected argument " + a.positional[0] : why);
  if (a.has("--off") == a.has("--to")) return usage_error("cool", "give --to T or --off");
  std::optional<double> target, rate = 0.0, tolerance = 1.0, timeout = 3600.0;
  if (a.has("--to") && !(target = to_real(*a.get("--to"), -100, 60)))
    return usage_error("cool", "--to: a temperature from -100 to 60 degrees C");
  // The library walks any rate above 0, but one below kSlowestRate would take
  // weeks for a few degrees (and below about 1e-6 the library gives up the
  // walk and sets the target at once): refused rather than shown as a walk
  // that never ends.
  if (a.has("--rate") &&
      (!(rate = to_real(*a.get("--rate"), 0, kFastestRate)) || (*rate > 0 && *rate < kSlowestRate)))
    return usage_error("cool", "--rate: degrees per minute, from " + fixed(kSlowestRate, 2) +
                                   " to " + fixed(kFastestRate, 0) + " (0: at once)");
  if (a.has("--tolerance") && !(tolerance = to_real(*a.get("--tolerance"), 0.01, 50)))
    return usage_error("cool", "--tolerance: degrees, above 0");
  if (a.has("--timeout") && !(timeout = to_real(*a.get("--timeout"), 1, 1e7)))
    return usage_error("cool", "--timeout: seconds");
  if (a.has("--off") && (a.has("--rate") || a.has("--wait")))
    return usage_error("cool", "--off takes no --rate or --wait");
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  if (!cam->boolean(4).value_or(false))
    return fail({kCameraFailed, cam->where() + " has no cooler"});

  if (a.has("--off")) {
    double ambient = 45.0;
    if (std::optional<float> env = cam->value(3))
      ambient = *env;
    else
      warning(cam->where() + ": the ambient temperature cannot be read; taking 45 °C");
    if (zelcam_set_temperature_ramp(cam->handle(), 0.0f) != 0)
      return fail({kCameraFailed, cam->error("cooler off")});
    if (zelcam_set_temperature(cam->handle(), static_cast<float>(ambient + 5.0)) != 0)
      return fail({kCameraFailed, cam->error("cooler off")});
    save_state(*cam, "setpoint", "off");
    std::printf("%s: cooler off (target %s °C, ambient + 5)\n", cam->where().c_str(),
                fixed(ambient + 5.0, 1).c_str());
    return kOk;
  }

  if (zelcam_set_temperature_ramp(cam->handle(), static_cast<float>(*rate)) != 0)
    return fail({kCameraFailed, cam->error("set the cooling ramp")});
  const Reading start = read_temperatures(*cam);
  // A thermoelectric cooler holds the chip some tens of degrees below the
  // air around it, no further; a target beyond that is kept but not met.
  if (start.ambient && *target < *start.ambient - kTypicalCoolerDelta)
    std::fprintf(stderr,
                 "zelcam: note: a cooler reaches about the ambient temperature minus its delta "
                 "(usually %.0f to %.0f °C; the ambient is %s °C here): the chip may not reach "
                 "%s °C\n",
                 kTypicalCoolerDelta - 10, kTypicalCoolerDelta + 5,
                 fixed(*start.ambient, 1).c_str(), fixed(*target, 1).c_str());
  if (zelcam_set_temperature(cam->handle(), static_cast<float>(*target)) != 0)
    return fail({kCameraFailed, cam->error("set the temperature to " + fixed(*target, 1) + " °C")});
  save_state(*cam, "setpoint", fixed(*target, 1));
  std::printf("%s: set-point %s °C%s\n", cam->where().c_str(), fixed(*target, 1).c_str(),
              *rate > 0 ? (" at " + fixed(*rate, 1) + " °C per minute").c_str() : "");
  std::fflush(stdout);

  const bool tty = isatty(STDERR_FILENO) != 0;
  auto show = [&](const std::string &what) {
    const std::string line =
        "[" + now_text() + "] " + what + ": " + reading_line(*cam, read_temperatures(*cam));
    if (tty)
      std::fprintf(stderr, "\r\033[K%s", line.c_str());
    else
      std::fprintf(stderr, "%s\n", line.c_str());
  };
  // USB: the library walks the set-point from this process; stay until the
  // walk is over (one step every 10 s, steps sized to land on the target).
  if (*rate > 0 && cam->ref().transport == Transport::usb && start.chip) {
    const double minutes = std::ceil(std::fabs(*start.chip - *target) / *rate);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(minutes * 60 + 1);
    while (std::chrono::steady_clock::now() < end) {
      show("ramping");
      if (!pause_for(5)) {
        if (tty) std::fprintf(stderr, "\n");
        warning("interrupted: the walk stops where it stands; the camera keeps that set-point");
        return kInterrupted;
      }
    }
    if (tty) std::fprintf(stderr, "\n");
  }
  if (!a.has("--wait")) return kOk;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(*timeout);
  for (;;) {
    const Reading r = read_temperatures(*cam);
    if (r.chip && std::fabs(*r.chip - *target) <= *tolerance) {
      if (tty) std::fprintf(stderr, "\r\033[K");
      std::printf("%s: at set-point: %s\n", cam->where().c_str(), reading_line(*cam, r).c_str());
      return kOk;
    }
    show("waiting");
    if (std::chrono::steady_clock::now() >= give_up) {
      if (tty) std::fprintf(stderr, "\n");
      return fail({kCameraFailed, cam->where() + ": the chip did not reach " + fixed(*target, 1) +
                                      " °C within " + fixed(*timeout, 0) + " s"});
    }
    if (!pause_for(2)) {
      if (tty) std::fprintf(stderr, "\n");
      return kInterrupted;
    }
  }
}

int cmd_temp(const Context &ctx, const std::vector<std::string> &in) {
  Args a;
  std::string why;
  if (!parse_args(in, {{"--watch", 0, false}, {"--every", 0, true}, {"--json", 0, false}}, &a,
                  &why) ||
      !a.positional.empty())
    return usage_error("temp", why.empty() ? "takes no arguments" : why);
  std::optional<double> every = 5.0;
  if (a.has("--every") && !(every = to_real(*a.get("--every"), 0.1, 86400)))
    return usage_error("temp", "--every: seconds");
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  for (;;) {
    const Reading r = read_temperatures(*cam);
    if (!r.chip) return fail({kCameraFailed, cam->error("read the chip temperature")});
    if (a.has("--json"))
      std::fputs(reading_json(*cam, r).c_str(), stdout);
    else
      std::printf("%s%s\n", a.has("--watch") ? ("[" + now_text() + "] ").c_str() : "",
                  reading_line(*cam, r).c_str());
    std::fflush(stdout);
    if (!a.has("--watch")) return kOk;
    if (!pause_for(*every)) return kOk;  // Ctrl-C is how a watch ends
  }
}

// ---- filter, guide, fan, heating ------------------------------------------------------------

int cmd_filter(const Context &ctx, const std::vector<std::string> &in) {
  Args a;
  std::string why;
  if (!parse_args(in, {}, &a, &why) || a.positional.size() > 1)
    return usage_error("filter", why.empty() ? "takes at most one filter" : why);
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  const std::vector<Camera::Filter> filters = cam->filters();
  if (filters.empty()) return fail({kCameraFailed, cam->where() + " has no filter wheel"});
  if (a.positional.empty()) {
    const std::optional<std::string> last = load_state(*cam, "filter");
    std::vector<std::vector<std::string>> rows = {{"POSITION", "NAME", "COLOUR", "OFFSET", ""}};
    for (size_t i = 0; i < filters.size(); ++i) {
      char colour[16];
      std::snprintf(colour, sizeof colour, "#%06X",
                    static_cast<unsigned>(filters[i].colour) & 0xFFFFFFu);
      rows.push_back({std::to_string(i + 1), filters[i].name, colour,
                      std::to_string(filters[i].offset),
                      last && *last == std::to_string(i + 1) ? "(last moved to by zelcam)" : ""});
    }
    print_table(rows, 0);
    return kOk;
  }
  const int pos = find_filter(*cam, a.positional[0], &why);
  if (pos < 0) return fail({kUsage, why});
  if (zelcam_set_filter(cam->handle(), pos) != 0)
    return fail({kCameraFailed,
                 cam->error("move the filter wheel to position " + std::to_string(pos + 1))});
  save_state(*cam, "filter", std::to_string(pos + 1));
  std::printf("%s: filter %d (%s)\n", cam->where().c_str(), pos + 1,
              filters[static_cast<size_t>(pos)].name.c_str());
  return kOk;
}

int cmd_guide(const Context &ctx, const std::vector<std::string> &in) {
  Args a;
  std::string why;
  if (!parse_args(in, {{"--ra", 0, true}, {"--dec", 0, true}}, &a, &why) || !a.positional.empty())
    return usage_error("guide", why.empty() ? "unexpected argument " + a.positional[0] : why);
  if (!a.has("--ra") && !a.has("--dec"))
    return usage_error("guide", "give --ra MS and/or --dec MS");
  const std::optional<long> ra = to_int(a.get("--ra").value_or("0"), -32768, 32767);
  const std::optional<long> dec = to_int(a.get("--dec").value_or("0"), -32768, 32767);
  if (!ra || !dec) return usage_error("guide", "durations are whole milliseconds, -32767 to 32767");
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  if (!cam->boolean(7).value_or(false))
    return fail({kCameraFailed, cam->where() + " has no guide port"});
  const int longest = cam->integer(11).value_or(32767);
  if (std::labs(*ra) > longest || std::labs(*dec) > longest)
    return usage_error("guide",
                       "the longest pulse of this camera is " + std::to_string(longest) + " ms");
  if (zelcam_move_telescope(cam->handle(), static_cast<int16_t>(*ra), static_cast<int16_t>(*dec)) !=
      0)
    return fail({kCameraFailed, cam->error("guide")});
  // Wait for the pulse to end, so that a script's next step follows it.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(std::max(std::labs(*ra), std::labs(*dec)) + 5000);
  bool moving = true;
  while (moving && std::chrono::steady_clock::now() < end) {
    if (zelcam_move_in_progress(cam->handle(), &moving) != 0) break;  // no way to tell: done
    if (moving && !pause_for(0.01)) return kInterrupted;
  }
  std::printf("%s: guided RA %ld ms, Dec %ld ms\n", cam->where().c_str(), *ra, *dec);
  return kOk;
}

namespace {

int set_level(const Context &ctx, const std::vector<std::string> &in, const char *command,
              int capability, int largest_index, const char *what,
              int (*apply)(camera_handle *, uint8_t)) {
  Args a;
  std::string why;
  if (!parse_args(in, {}, &a, &why) || a.positional.size() != 1)
    return usage_error(command, why.empty() ? "give one setting" : why);
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  if (!cam->boolean(capability).value_or(false))
    return fail({kCameraFailed, cam->where() + " has no " + what});
  const int largest = cam->integer(largest_index).value_or(1);
  const std::string &arg = a.positional[0];
  std::optional<long> level;
  if (arg == "off")
    level = 0;
  else if (arg == "on")
    level = largest;
  else
    level = to_int(arg, 0, 255);
  if (!level || *level > largest)
    return usage_error(command, "a level from 0 to " + std::to_string(largest) + ", on or off");
  if (apply(cam->handle(), static_cast<uint8_t>(*level)) != 0)
    return fail({kCameraFailed, cam->error(std::string("set the ") + what)});
  save_state(*cam, command, std::to_string(*level));
  std::printf("%s: %s %ld of %d\n", cam->where().c_str(), what, *level, largest);
  return kOk;
}

}  // namespace

int cmd_fan(const Context &ctx, const std::vector<std::string> &in) {
  return set_level(ctx, in, "fan", 5, 15, "fan", zelcam_set_fan);
}

int cmd_heating(const Context &ctx, const std::vector<std::string> &in) {
  return set_level(ctx, in, "heating", 8, 14, "window heating", zelcam_set_window_heating);
}

// ---- gps -----------------------------------------------------------------------------

namespace {

std::string stamp_text(const TimeStamp &t) {
  char buf[64];
  const double sec = std::floor(t.second * 1e6 + 0.5) / 1e6;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%09.6f", t.year, t.month, t.day, t.hour,
                t.minute, sec);
  return buf;
}

}  // namespace

int cmd_gps(const Context &ctx, const std::vector<std::string> &in) {
  Args a;
  std::string why;
  if (!parse_args(in, {{"--json", 0, false}}, &a, &why) || !a.positional.empty())
    return usage_error("gps", why.empty() ? "takes no arguments" : why);
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  GpsData g;
  const bool ok = gps_data(*cam, &g, &why);
  if (!ok && why.find("GPS") == std::string::npos)
    return fail({kCameraFailed, cam->where() + ": no GPS receiver (" + why + ")"});
  TimeStamp last;
  const bool stamped = image_time_stamp(*cam, &last);
  if (a.has("--json")) {
    Json j;
    j.begin_object()
        .key("camera")
        .integer(cam->id())
        .key("fix")
        .boolean(ok && g.fix)
        .key("satellites")
        .integer(g.satellites);
    j.key("latitude");
    if (ok && g.fix)
      j.num(g.latitude);
    else
      j.null();
    j.key("longitude");
    if (ok && g.fix)
      j.num(g.longitude);
    else
      j.null();
    j.key("altitude_m");
    if (ok && g.fix)
      j.num(g.altitude);
    else
      j.null();
    j.key("utc");
    if (ok && g.now.year > 0)
      j.str(stamp_text(g.now));
    else
      j.null();
    j.key("last_exposure_start");
    if (stamped)
      j.str(stamp_text(last));
    else
      j.null();
    j.key("status").str(ok ? "ok" : why);
    j.end_object();
    std::fputs(j.text().c_str(), stdout);
    return kOk;
  }
  std::printf("%s\n", cam->where().c_str());
  print_table({{"fix", ok ? (g.fix ? "yes" : "no (position incomplete)") : why},
               {"satellites", std::to_string(g.satellites)},
               {"position", ok && g.fix ? fixed(g.latitude, 6) + ", " + fixed(g.longitude, 6) +
                                              ", " + fixed(g.altitude, 1) + " m"
                                        : "-"},
               {"UTC now", ok && g.now.year > 0 ? stamp_text(g.now) : "-"},
               {"last exposure start", stamped ? stamp_text(last) : "-"}});
  return kOk;
}

// ---- config ------------------------------------------------------------------------------

namespace {

struct ConfigReport {
  std::vector<zelcam_config_note> raw;  // pointers valid during the callback only
  struct Item {
    std::string file, section, key, value, problem, used;
    int line;
    bool setting;
  };
  std::vector<Item> items;
};

// What the loader did instead, as the end of a sentence. The library says
// either what it did ("ignored", "its lines are ignored", "line ignored; ...")
// or the value it took ("0", "black (0x000000)", "abc (connections to the
// adapter will fail)").
std::string instead(const std::string &used) {
  if (used.empty()) return "";
  if (used == "ignored") return "; the line is ignored";
  if (used.rfind("line ignored; ", 0) == 0) {
    std::string rest = used.substr(14);
    if (const size_t at = rest.find("in section []"); at != std::string::npos)
      rest.replace(at, 13, "outside any section");
    return "; the line is ignored and " + rest;
  }
  if (used.find("ignored") != std::string::npos) return "; " + used;
  // A remark in brackets after the value goes after the sentence.
  const size_t open = used.find(" (");
  if (open != std::string::npos && used.back() == ')' &&
      used.find(' ', open + 2) != std::string::npos)
    return "; " + used.substr(0, open) + " is used instead" + used.substr(open);
  return "; " + used + " is used instead";
}

// "FILE:LINE: [section] KEY = VALUE: problem; X is used instead"; a line that
// is a section of its own stands alone.
std::string config_warning(const ConfigReport::Item &n) {
  const bool section_line = n.key.empty() && !n.value.empty() && n.value.front() == '[';
  std::string text = n.file + ":" + std::to_string(n.line) + ": ";
  if (!section_line && !n.section.empty()) text += "[" + n.section + "] ";
  text += n.key.empty() ? n.value : n.key + " = " + n.value;
  return text + ": " + n.problem + instead(n.used);
}

void collect_note(const zelcam_config_note *n, void *user) {
  static_cast<ConfigReport *>(user)->items.push_back(
      {n->file, n->section, n->key, n->value, n->problem ? n->problem : "", n->used ? n->used : "",
       n->line, n->setting != 0});
}

}  // namespace

int cmd_config(const Context &ctx, const std::vector<std::string> &in) {
  Args a;
  std::string why;
  if (!parse_args(in, {{"--json", 0, false}}, &a, &why) || !a.positional.empty())
    return usage_error("config", why.empty() ? "takes no arguments" : why);
  int id = 0;
  if (ctx.camera) {
    std::string number = *ctx.camera;
    if (number.rfind("usb:", 0) == 0 || number.rfind("eth:", 0) == 0) number = number.substr(4);
    const std::optional<long> n = to_int(number, 0, 2147483647L);
    if (!n) return usage_error("config", "--camera: a camera id");
    id = static_cast<int>(*n);
  }
  ConfigReport report;
  char path[4096];
  const int rc = zelcam_check_config(id, path, sizeof path, collect_note, &report);
  int warnings = 0;
  for (const auto &n : report.items) {
    if (n.setting) continue;
    ++warnings;
    warning(config_warning(n));
  }
  if (!ctx.config.empty() && rc != 0 && std::string(path) != ctx.config)
    warning("--config " + ctx.config +
            " was refused (not readable); the file below applies instead");
  if (a.has("--json")) {
    Json j;
    j.begin_object().key("camera").integer(id).key("file");
    if (rc != 0)
      j.str(path);
    else
      j.null();
    j.key("opened").boolean(rc == 1).key("settings").begin_array();
    for (const auto &n : report.items)
      if (n.setting)
        j.begin_object()
            .key("section")
            .str(n.section)
            .key("key")
            .str(n.key)
            .key("value")
            .str(n.value)
            .key("line")
            .integer(n.line)
            .end_object();
    j.end_array().key("warnings").begin_array();
    for (const auto &n : report.items)
      if (!n.setting)
        j.begin_object()
            .key("file")
            .str(n.file)
            .key("line")
            .integer(n.line)
            .key("section")
            .str(n.section)
            .key("key")
            .str(n.key)
            .key("value")
            .str(n.value)
            .key("problem")
            .str(n.problem)
            .key("used")
            .str(n.used)
            .end_object();
    j.end_array().end_object();
    std::fputs(j.text().c_str(), stdout);
  } else if (rc == 0) {
    std::printf(
        "no configuration file applies to %s: every setting has its default\n",
        id == 0 ? "cameras without a file of their own" : ("camera " + std::to_string(id)).c_str());
    std::printf(
        "(looked for %s in ~/.config/ and next to the program)\n",
        id == 0 ? "zelcam.ini" : ("zelcam." + std::to_string(id) + ".ini and zelcam.ini").c_str());
  } else if (rc < 0) {
    std::printf("configuration file: %s (cannot be opened: every setting has its default)\n", path);
  } else {
    std::printf("configuration file: %s\n", path);
    std::vector<std::vector<std::string>> rows;
    for (const auto &n : report.items)
      if (n.setting)
        rows.push_back({n.section == "filters" ? "filter " + n.key : n.key, n.value,
                        n.line > 0 ? "line " + std::to_string(n.line)
                                   : (n.section == "filters" ? "" : "default")});
    print_table(rows);
    if (id == 0) std::printf("(a camera with its own zelcam.<id>.ini uses that file instead)\n");
  }
  return warnings > 0 ? kConfigWarnings : kOk;
}

}  // namespace zelcmd

using namespace zelcmd;

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Context ctx;
  std::string command;
  std::vector<std::string> rest;
  bool help = false;
  std::optional<std::string> eth;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const std::string &name, std::string *out) -> int {
      if (a == name) {
        if (i + 1 >= argc) return -1;
        *out = argv[++i];
        return 1;
      }
      if (a.rfind(name + "=", 0) == 0) {
        *out = a.substr(name.size() + 1);
        return 1;
      }
      return 0;
    };
    std::string v;
    int r;
    if (a == "--") {
      for (++i; i < argc; ++i) rest.push_back(argv[i]);
      break;
    }
    if ((r = value("--camera", &v)) != 0) {
      if (r < 0) return usage_error(command, "--camera needs a camera id");
      ctx.camera = v;
    } else if ((r = value("--eth", &v)) != 0) {
      if (r < 0) return usage_error(command, "--eth needs ADDRESS[:PORT]");
      eth = v;
    } else if ((r = value("--config", &v)) != 0) {
      if (r < 0) return usage_error(command, "--config needs a file");
      ctx.config = v;
    } else if (a == "--verbose" || a == "-v") {
      ctx.verbose = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version" && command.empty()) {
      std::printf("zelcam %s (libzelcam %s)\n", ZELCAM_VERSION, ZELCAM_VERSION);
      return kOk;
    } else if (command.empty() && (a.empty() || a[0] != '-')) {
      command = a;
    } else {
      rest.push_back(a);
    }
  }
  if (command == "help") {
    command = rest.empty() ? "" : rest[0];
    help = true;
  }
  if (help || command.empty()) {
    const char *text = help_text(command);
    if (text == nullptr) return usage_error("", "unknown command \"" + command + "\"");
    std::fputs(text, help ? stdout : stderr);
    return help ? kOk : kUsage;
  }
  if (help_text(command) == nullptr) return usage_error("", "unknown command \"" + command + "\"");

  if (!eth) {
    if (const char *env = std::getenv("ZELCAM_ETH"); env != nullptr && *env != '\0') eth = env;
  }
  if (eth) {
    std::string why;
    ctx.adapter = parse_adapter(*eth, &why);
    if (!ctx.adapter) return usage_error(command, "--eth " + *eth + ": " + why);
  }
  if (!ctx.config.empty() && access(ctx.config.c_str(), R_OK) != 0)
    return fail({kUsage, "--config " + ctx.config + ": " + std::strerror(errno)});

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  configure_library(ctx);

  // The file's IP and Port replace the adapter address at every load.
  if (ctx.adapter && command != "config") {
    struct Seen {
      std::string file, ip, port;
      int ip_line = 0, port_line = 0;
    } seen;
    zelcam_check_config(
        0, nullptr, 0,
        [](const zelcam_config_note *n, void *user) {
          auto *s = static_cast<Seen *>(user);
          if (!n->setting || n->line <= 0) return;
          s->file = n->file;
          if (std::strcmp(n->key, "IP") == 0) {
            s->ip = n->value;
            s->ip_line = n->line;
          } else if (std::strcmp(n->key, "Port") == 0) {
            s->port = n->value;
            s->port_line = n->line;
          }
        },
        &seen);
    if (seen.ip_line > 0 && seen.ip != ctx.adapter->host)
      warning(seen.file + ":" + std::to_string(seen.ip_line) + " sets IP = " + seen.ip +
              ", which the library uses instead of " + ctx.adapter->host);
    if (seen.port_line > 0 && seen.port != std::to_string(ctx.adapter->port))
      warning(seen.file + ":" + std::to_string(seen.port_line) + " sets Port = " + seen.port +
              ", which the library uses instead of " + std::to_string(ctx.adapter->port));
  }

  if (command == "list") return cmd_list(ctx, rest);
  if (command == "info") return cmd_info(ctx, rest);
  if (command == "expose") return cmd_expose(ctx, rest);
  if (command == "cool") return cmd_cool(ctx, rest);
  if (command == "temp") return cmd_temp(ctx, rest);
  if (command == "filter") return cmd_filter(ctx, rest);
  if (command == "guide") return cmd_guide(ctx, rest);
  if (command == "fan") return cmd_fan(ctx, rest);
  if (command == "heating") return cmd_heating(ctx, rest);
  if (command == "gps") return cmd_gps(ctx, rest);
  if (command == "config") return cmd_config(ctx, rest);
  return usage_error("", "unknown command \"" + command + "\"");
}
