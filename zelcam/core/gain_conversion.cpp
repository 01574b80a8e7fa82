// The gain curves of the cameras that take an analogue gain setting.
#include "core/gain_conversion.h"

#include <algorithm>
#include <cmath>

#include "core/family.h"

int gain_to_db_and_factor(const camera_handle *h, uint16_t gain, double *db, double *factor) {
  if (db != nullptr) *db = 0.0;
  if (factor != nullptr) *factor = 0.0;
  if (h == nullptr) return -1;
  // The curve is the sensor's: the type decides it, whatever the family.
  const usb_family *f = usb_family_of_type(h->camera_type);
  const double g = gain;
  double decibels;
  switch (f != nullptr ? f->gain_curve : usb_gain_curve::none) {
    case usb_gain_curve::tenth_db:
      decibels = std::min(g, 240.0) / 10.0;  // 0.1 dB steps
      break;
    case usb_gain_curve::full_scale:
      decibels = -20.0 * std::log10(1.0 - std::min(g, static_cast<double>(f->gain_limit)) /
                                              f->gain_full_scale);
      break;
    case usb_gain_curve::none:
    default:
      trace("convert_gain: invalid camera type 0x%x\n", static_cast<unsigned>(h->camera_type));
      return -1;
  }
  if (db != nullptr) *db = decibels;
  if (factor != nullptr) *factor = std::pow(10.0, decibels / 20.0);
  return 0;
}
