// Read modes and gain: the read-mode command the exposures send before every
// start, beside the exported calls of readmode_gain.cpp.
#pragma once

#include <cstdint>

#include "core/handle.h"

// Sends the camera's command for read mode `mode` (USB). A mode outside the
// family's row, or a family without read modes, resets current_read_mode to 0
// and gives -1 without a text; a reply of other than one byte gives -1;
// otherwise the command layer's result.
int send_read_mode(camera_handle *h, int mode);
