// The top layer: the exported functions of zelcam.h and the choice of a
// handle's transport table.
#pragma once

#include "core/handle.h"
#include "core/transport.h"

// The table of a camera on the USB bus (its entries live in usb/,
// exposure/ and features/).
extern const transport_ops usb_transport;

// A handle on the USB table (not opened: the caller fills it in) or on the
// adapter's table, connected to the adapter (null when the connection
// fails). cfg: defaults when null. Null when out of memory.
camera_handle *create_handle(const camera_config *cfg, bool usb_attached);
