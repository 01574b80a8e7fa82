// Small state the command keeps per camera between runs (the library cannot
// read back a set-point or a filter position): key=value lines in
// $XDG_STATE_HOME/zelcam/<usb|eth>-<id>.state.
#pragma once

#include <optional>
#include <string>

#include "camera.h"

namespace zelcmd {

// The value of name, or nullopt when there is none. Only a regular file is
// read (never a FIFO or a device), without blocking and at most
// kStateFileLimit bytes; anything else is said on standard error and read
// as no state.
std::optional<std::string> load_state(const Camera &cam, const std::string &name);

// Sets name=value and writes the whole file anew: a temporary file beside
// it, written and flushed to the disk, then renamed over the old one. On
// any failure the old file stays as it was and standard error says so;
// returns false then.
bool save_state(const Camera &cam, const std::string &name, const std::string &value);

// The set-point zelcam cool remembered (degrees C); nullopt when there is
// none, it is "off", or the file holds no plausible temperature (said on
// standard error).
std::optional<double> load_setpoint(const Camera &cam);

constexpr size_t kStateFileLimit = 64 * 1024;

}  // namespace zelcmd
