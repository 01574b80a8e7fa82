// zelcam filter, guide, fan and heating: the camera's accessories.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "commands.h"

namespace zelcmd {

// With no argument this only lists the wheel; with one it moves it. The library and find_filter
// count positions from 0, while the user sees and the saved state holds numbers from 1: index 2 is
// printed and stored as 3.
int cmd_filter(const Context &ctx, const Args &a) {
  std::string why;
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  const std::vector<Camera::Filter> filters = cam->filters();
  if (filters.empty()) return fail({kCameraFailed, cam->where() + " has no filter wheel"});
  if (a.positional.empty()) {
    // This is the position stored after the last successful move by this command, not a reading
    // from the wheel, so it marks a row and decides nothing.
    const std::optional<std::string> last = load_state(*cam, "filter");
    std::vector<std::vector<std::string>> rows = {{"POSITION", "NAME", "COLOUR", "OFFSET", ""}};
    for (size_t i = 0; i < filters.size(); ++i) {
      rows.push_back({std::to_string(i + 1), filters[i].name, colour_text(filters[i].colour),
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
  // Saved only once the library has accepted the move, so a refused one leaves the earlier mark in
  // place.
  save_state(*cam, "filter", std::to_string(pos + 1));
  std::printf("%s: filter %d (%s)\n", cam->where().c_str(), pos + 1,
              filters[static_cast<size_t>(pos)].name.c_str());
  return kOk;
}

int cmd_guide(const Context &ctx, const Args &a) {
  std::string why;
  if (!a.has("--ra") && !a.has("--dec"))
    return usage_error("guide", "give --ra MS and/or --dec MS");
  // An axis that was not given reads as "0", which means no pulse on it. The bounds keep both
  // values inside int16_t, which the casts in the call below depend on.
  const std::optional<long> ra = to_int(a.get("--ra").value_or("0"), -32768, 32767);
  const std::optional<long> dec = to_int(a.get("--dec").value_or("0"), -32768, 32767);
  if (!ra || !dec) return usage_error("guide", "durations are whole milliseconds, -32767 to 32767");
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  if (!cam->boolean(ZELCAM_BOOL_GUIDE_PORT).value_or(false))
    return fail({kCameraFailed, cam->where() + " has no guide port"});
  // A camera that does not report its limit gets the largest int16_t value. The limit applies to
  // both directions: with 1000, a pulse of -1200 is refused before anything is sent.
  const int longest = cam->integer(ZELCAM_INT_MAX_GUIDE_MOVE).value_or(32767);
  if (std::labs(*ra) > longest || std::labs(*dec) > longest)
    return usage_error("guide",
                       "the longest pulse of this camera is " + std::to_string(longest) + " ms");
  if (zelcam_move_telescope(cam->handle(), static_cast<int16_t>(*ra), static_cast<int16_t>(*dec)) !=
      0)
    return fail({kCameraFailed, cam->error("guide")});
  // Wait for the pulse to end, so that a script's next step follows it.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(std::max(std::labs(*ra), std::labs(*dec)) + 5000);
  // Starts true so that the camera is asked at least once. The deadline above is the longer pulse
  // plus 5 s, as both axes are sent in one call: RA 200 and Dec -700 give 5700 ms.
  bool moving = true;
  while (moving && std::chrono::steady_clock::now() < end) {
    if (zelcam_move_in_progress(cam->handle(), &moving) != 0) break;  // no way to tell: done
    if (moving && !pause_for(0.01)) return kInterrupted;
  }
  std::printf("%s: guided RA %ld ms, Dec %ld ms\n", cam->where().c_str(), *ra, *dec);
  return kOk;
}

namespace {

// Shared body of the fan and heating commands. The caller must have made sure of one positional
// argument, since it is read unchecked. The capability is tested before the level, so a camera
// without the part says so whatever level was typed.
int set_level(const Context &ctx, const Args &a, const char *command, zelcam_bool_param capability,
              zelcam_int_param largest_index, const char *what,
              int (*apply)(camera_handle *, uint8_t)) {
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  if (!cam->boolean(capability).value_or(false))
    return fail({kCameraFailed, cam->where() + " has no " + what});
  // Without a reported maximum the part is treated as a plain switch: 0 or 1, with "on" meaning 1.
  const int largest = cam->integer(largest_index).value_or(1);
  const std::string &arg = a.positional[0];
  std::optional<long> level;
  if (arg == "off")
    level = 0;
  else if (arg == "on")
    level = largest;
  else
    level = to_int(arg, 0, 255);
  // to_int has already turned words and numbers outside 0 to 255 into an empty level; this adds
  // the camera's own limit. With a largest level of 3, "4" is refused and "on" becomes 3.
  if (!level || *level > largest)
    return usage_error(command, "a level from 0 to " + std::to_string(largest) + ", on or off");
  if (apply(cam->handle(), static_cast<uint8_t>(*level)) != 0)
    return fail({kCameraFailed, cam->error(std::string("set the ") + what)});
  // The command name is the key, so fan and heating levels are stored apart.
  save_state(*cam, command, std::to_string(*level));
  std::printf("%s: %s %ld of %d\n", cam->where().c_str(), what, *level, largest);
  return kOk;
}

}  // namespace

int cmd_fan(const Context &ctx, const Args &a) {
  return set_level(ctx, a, "fan", ZELCAM_BOOL_FAN, ZELCAM_INT_MAX_FAN_SPEED, "fan", zelcam_set_fan);
}

int cmd_heating(const Context &ctx, const Args &a) {
  return set_level(ctx, a, "heating", ZELCAM_BOOL_WINDOW_HEATING, ZELCAM_INT_MAX_WINDOW_HEATING,
                   "window heating", zelcam_set_window_heating);
}

}  // namespace zelcmd
