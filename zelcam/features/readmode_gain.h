// Read modes and gain: the read-mode command the exposures send before every
// start, beside the exported calls of readmode_gain.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/handle.h"

// Sends the camera's command for read mode `mode` (USB). A mode outside the
// family's row, or a family without read modes, resets current_read_mode to 0
// and gives -1 without a text; a reply of other than one byte gives -1;
// otherwise the command layer's result.
int send_read_mode(camera_handle *h, int mode);

// The name of read mode `index` into buf (buf non-null, size > 0): 0, or
// -1 past the family's modes ("Invalid index") or without read modes.
int read_mode_name(camera_handle *h, int index, char *buf, size_t size);
// The bit depth and noise rank of read mode `index` (non-null outputs):
// 0, or -1 as read_mode_name fails.
int read_mode_info(camera_handle *h, int index, int *bits, int *noise_rank);
// Gain setting to decibels and factor, for the cameras with a gain curve.
int convert_gain(camera_handle *h, uint16_t gain, double *db, double *factor);

// Entries of the USB transport table.
int usb_set_read_mode(camera_handle *h, int mode);
bool usb_read_mode_available(const camera_handle *h, int index);
int usb_set_gain(camera_handle *h, uint16_t gain);
