// The gain curves of the cameras that take an analogue gain setting.
#include "core/gain_conversion.h"

#include <algorithm>
#include <cmath>

int gain_to_db_and_factor(const camera_handle *h, uint16_t gain, double *db, double *factor) {
  if (db != nullptr) *db = 0.0;
  if (factor != nullptr) *factor = 0.0;
  if (h == nullptr) return -1;
  const double g = gain;
  double decibels;
  switch (h->camera_type) {
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
      decibels = std::min(g, 240.0) / 10.0;  // 0.1 dB steps
      break;
    case 20:
      decibels = -20.0 * std::log10(1.0 - std::min(g, 4030.0) / 4095.0);
      break;
    case 21:
      decibels = -20.0 * std::log10(1.0 - std::min(g, 1957.0) / 2048.0);
      break;
    default:
      trace("convert_gain: invalid camera type 0x%x\n", static_cast<unsigned>(h->camera_type));
      return -1;
  }
  if (db != nullptr) *db = decibels;
  if (factor != nullptr) *factor = std::pow(10.0, decibels / 20.0);
  return 0;
}
