// zelcam cool and zelcam temp: the cooler's target, its ramp, and the
// temperatures.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "commands.h"

namespace zelcmd {

namespace {

// A field without a value was not asked for or could not be read. The power is a fraction, 0.5 for
// 50 %, and a negative one means unknown.
struct Reading {
  std::optional<float> chip, ambient, power;
};

Reading read_temperatures(const Camera &cam) {
  Reading r;
  r.chip = cam.value(ZELCAM_VALUE_CHIP_TEMPERATURE);
  // Ambient temperature and power are asked for when the camera reports a cooler, and power needs
  // its own capability too. A capability that cannot be read counts as absent.
  if (cam.boolean(ZELCAM_BOOL_COOLER).value_or(false)) {
    r.ambient = cam.value(ZELCAM_VALUE_AMBIENT_TEMPERATURE);
    if (cam.boolean(ZELCAM_BOOL_COOLER_POWER).value_or(false))
      r.power = cam.value(ZELCAM_VALUE_COOLER_POWER);
  }
  return r;
}

// A dash marks a value that is missing, while "unknown" marks a negative power. The set-point
// comes from the saved state, not from the camera.
std::string reading_line(const Camera &cam, const Reading &r) {
  std::string s = "chip " + (r.chip ? fixed(*r.chip, 2) + " °C" : std::string("-"));
  s += "  ambient " + (r.ambient ? fixed(*r.ambient, 2) + " °C" : std::string("-"));
  s += "  set-point " +
       (cam.boolean(ZELCAM_BOOL_COOLER).value_or(false) ? setpoint_text(cam) : std::string("-"));
  s += "  cooler " +
       (r.power ? (*r.power < 0 ? std::string("unknown") : fixed(*r.power * 100, 0) + " %")
                : std::string("-"));
  return s;
}

// The power stays a fraction here, 0.5 where reading_line shows 50 %, and a negative one becomes
// null. "cooling" follows from whether a set-point is saved; the camera is not asked.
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

}  // namespace

// Ramp rates zelcam cool takes, in degrees per minute.
constexpr double kSlowestRate = 0.01, kFastestRate = 100;
// How far below the ambient temperature a cooler usually gets the chip.
constexpr double kTypicalCoolerDelta = 40;

// Checks every option before opening the camera, so a bad command line sends nothing to it. Then
// come the ramp, the target and the saved state, in that order, and after them the two optional
// waits: for the walk on USB, and for the chip with --wait.
int cmd_cool(const Context &ctx, const Args &a) {
  std::string why;
  // Equal means both given or neither, and both cases are refused. Past this point, without --off,
  // target holds a value.
  if (a.has("--off") == a.has("--to")) return usage_error("cool", "give --to T or --off");
  // Defaults for options not given. Each check below overwrites its value with the parsed one, and
  // a failed parse leaves it empty and ends in a usage error, so the later dereferences find a
  // value.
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
  if (!cam->boolean(ZELCAM_BOOL_COOLER).value_or(false))
    return fail({kCameraFailed, cam->where() + " has no cooler"});

  if (a.has("--off")) {
    // Stands in when the ambient cannot be read: 45 plus the 5 added below gives the 50 °C the
    // help text names.
    double ambient = 45.0;
    if (std::optional<float> env = cam->value(ZELCAM_VALUE_AMBIENT_TEMPERATURE))
      ambient = *env;
    else
      warning(cam->where() + ": the ambient temperature cannot be read; taking 45 °C");
    // The ramp is cleared first, so that the warm target applies at once and is not walked to at
    // an earlier rate.
    if (zelcam_set_temperature_ramp(cam->handle(), 0.0f) != 0)
      return fail({kCameraFailed, cam->error("cooler off")});
    if (zelcam_set_temperature(cam->handle(), static_cast<float>(ambient + 5.0)) != 0)
      return fail({kCameraFailed, cam->error("cooler off")});
    // Saved after the camera has accepted both calls, so a failure leaves the earlier state in
    // place.
    save_state(*cam, "setpoint", "off");
    std::printf("%s: cooler off (target %s °C, ambient + 5)\n", cam->where().c_str(),
                fixed(ambient + 5.0, 1).c_str());
    return kOk;
  }

  // Must come before the target, which is then walked at this rate. A rate of 0 is sent too, to
  // clear a ramp set earlier.
  if (zelcam_set_temperature_ramp(cam->handle(), static_cast<float>(*rate)) != 0)
    return fail({kCameraFailed, cam->error("set the cooling ramp")});
  // Taken before the target is set: the chip temperature here is the start from which the length
  // of the walk is worked out.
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
  // Brings the set-point line out before the long waits, even when standard output is a pipe.
  std::fflush(stdout);

  const bool tty = isatty(STDERR_FILENO) != 0;
  // Takes a fresh reading at each call. On a terminal it goes back to the line start and clears
  // it, so one line is updated in place; otherwise each reading gets its own line.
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
    // Rounded up to whole minutes, plus a second of margin: from 20 to -10 °C at 4 degrees per
    // minute is 7.5, so 8 minutes, or 481 s. Without a start temperature the length is not known
    // and this wait is skipped.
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
  // The timeout starts here, so time spent on the walk does not count against it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(*timeout);
  for (;;) {
    const Reading r = read_temperatures(*cam);
    // The limit itself counts as reached: with a target of -10 and a tolerance of 1, -9 passes. A
    // missing chip reading is no failure; the loop tries again until the timeout.
    if (r.chip && std::fabs(*r.chip - *target) <= *tolerance) {
      if (tty) std::fprintf(stderr, "\r\033[K");
      std::printf("%s: at set-point: %s\n", cam->where().c_str(), reading_line(*cam, r).c_str());
      return kOk;
    }
    show("waiting");
    // Tested after the reading, so a chip that arrives during the last pause still counts as a
    // success.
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

int cmd_temp(const Context &ctx, const Args &a) {
  std::string why;
  std::optional<double> every = 5.0;
  // At least 0.1 s and at most a day. Without --watch the value is checked but has no effect.
  if (a.has("--every") && !(every = to_real(*a.get("--every"), 0.1, 86400)))
    return usage_error("temp", "--every: seconds");
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  for (;;) {
    const Reading r = read_temperatures(*cam);
    // A failed chip reading ends a watch as well, with the camera's error; a missing ambient or
    // power is just shown as such.
    if (!r.chip) return fail({kCameraFailed, cam->error("read the chip temperature")});
    if (a.has("--json"))
      std::fputs(reading_json(*cam, r).c_str(), stdout);
    else
      std::printf("%s%s\n", a.has("--watch") ? ("[" + now_text() + "] ").c_str() : "",
                  reading_line(*cam, r).c_str());
    // Lets a program reading through a pipe get each line as it is taken.
    std::fflush(stdout);
    if (!a.has("--watch")) return kOk;
    if (!pause_for(*every)) return kOk;  // Ctrl-C is how a watch ends
  }
}

}  // namespace zelcmd
