// The setup pages: plain HTML (no scripts, no external files) listing the
// devices, with one form for the server's settings.
#pragma once

#include <string>

#include "protocol.h"
#include "registry.h"
#include "settings.h"

namespace zelalpaca {

// device: "" for the whole server, or "camera/N" / "filterwheel/N".
// adapter_fixed: the adapter was named on the command line or in ZELCAM_ETH.
std::string setup_page(Registry &registry, Settings &settings, bool adapter_fixed,
                       const std::string &device, const std::string &note);

// Saves the form's fields; returns the note shown above the form.
// BadRequest for a value that is not valid (nothing is saved then).
std::string apply_setup(Registry &registry, Settings &settings, const Params &form);

}  // namespace zelalpaca
