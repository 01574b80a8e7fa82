// Gain register value -> decibels and linear factor: the one conversion used
// by zelcam_convert_gain and by the computed gain value (value 20) of the
// camera-timed cameras.
#pragma once

#include <cstdint>

#include "core/handle.h"

// Converts gain setting g by the handle's camera_type: types 7 to 14 in
// 0.1 dB steps up to 24 dB, types 20 and 21 by their amplifier curves (the
// setting clamped to its largest value). Both outputs are set (0.0 first);
// 0 on success, -1 for a type without a gain curve (no error text written:
// the caller reports "Not implemented for this camera"). Either output may be
// null when the caller needs only the other.
int gain_to_db_and_factor(const camera_handle *h, uint16_t gain, double *db, double *factor);
