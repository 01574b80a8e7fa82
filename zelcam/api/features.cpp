// Temperature, read modes and gain, filter wheel and accessories, GPS.
#include <algorithm>
#include <cmath>

#include "api/api.h"
#include "core/core.h"
#include "features/accessories.h"
#include "features/readmode_gain.h"

// ---- Temperature ----------------------------------------------------------------

extern "C" ZELCAM_API int zelcam_set_temperature(camera_handle *h, float temperature) {
  // The guard comes first, so on a handle that is not connected even a NaN is reported as the
  // connection failure.
  if (check_connected(h) != 0) return -1;
  // NaN would clamp to word 0, the coldest set-point there is.
  if (std::isnan(temperature)) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  return h->transport->set_temperature(h, temperature);
}

// The rate reaches the transport as given; this layer sets no range for it.
extern "C" ZELCAM_API int zelcam_set_temperature_ramp(camera_handle *h, float degrees_per_minute) {
  if (check_connected(h) != 0) return -1;
  return h->transport->set_temperature_ramp(h, degrees_per_minute);
}

// ---- Read modes and gain ----------------------------------------------------------

extern "C" ZELCAM_API int zelcam_enumerate_read_modes(camera_handle *h, int index, char *buf,
                                                      size_t size) {
  // Even without a handle the buffer is made an empty string, so a caller that prints it
  // regardless finds a terminator. There is no connected check in this call, nor in
  // zelcam_get_read_mode_info.
  if (h == nullptr) {
    if (buf != nullptr && size != 0) buf[0] = '\0';
    return -1;
  }
  if (buf == nullptr || size == 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  return read_mode_name(h, index, buf, size);
}

extern "C" ZELCAM_API int zelcam_get_read_mode_info(camera_handle *h, int index, int *bits,
                                                    int *noise_rank) {
  if (h == nullptr) return -1;
  // Both outputs are required. They are zeroed before the lookup, so a caller does not see
  // leftovers of an earlier call when the index is refused.
  if (bits == nullptr || noise_rank == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *bits = 0;
  *noise_rank = 0;
  return read_mode_info(h, index, bits, noise_rank);
}

extern "C" ZELCAM_API int zelcam_set_read_mode(camera_handle *h, int mode) {
  if (check_connected(h) != 0) return -1;
  int count = 0;
  // A failed query and a count of 0 both end as kNotImplemented, which replaces any error the
  // query itself recorded.
  if (integer_parameter(h, ZELCAM_INT_READ_MODE_COUNT, &count) != 0 || count <= 0) {
    set_error(h, kNotImplemented);
    return -1;
  }
  // Only the upper end is limited: with 5 modes, 7 becomes 4. A negative mode goes to the
  // transport unchanged.
  if (mode >= count) mode = count - 1;
  return h->transport->set_read_mode(h, mode);
}

extern "C" ZELCAM_API int zelcam_set_gain(camera_handle *h, uint16_t gain) {
  if (check_connected(h) != 0) return -1;
  return h->transport->set_gain(h, gain);
}

extern "C" ZELCAM_API int zelcam_convert_gain(camera_handle *h, uint16_t gain, double *db,
                                              double *factor) {
  if (check_connected(h) != 0) return -1;
  // Answered by convert_gain directly, not through the transport table; db and factor are passed
  // on without a check here.
  return convert_gain(h, gain, db, factor);
}

// ---- Filter wheel and accessories -----------------------------------------------------

extern "C" ZELCAM_API int zelcam_enumerate_filters(camera_handle *h, int index, char *name,
                                                   size_t size, int *colour, int *offset) {
  if (check_connected(h) != 0) return -1;
  // The colour and offset outputs are as mandatory as the name, and a zero size is refused because
  // name[0] is written next.
  if (name == nullptr || colour == nullptr || offset == nullptr || size == 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  // Defaults for the failures below: a caller that gets -1 from here on holds an empty name,
  // colour 0 and offset -1.
  name[0] = '\0';
  *colour = 0;
  *offset = -1;
  // Only the sign matters here: a negative result ends the call. The number of positions does not
  // limit the index.
  if (filter_positions(h) < 0) return -1;
  // The list comes from the handle's configuration, so its length decides where an enumeration
  // ends. With 5 definitions, indexes 0 to 4 succeed and 5 returns -1, however many positions the
  // wheel has.
  const auto &defs = h->config.filter_definitions;
  if (index < 0 || static_cast<size_t>(index) >= defs.size()) return -1;  // no new text
  const filter_definition &f = defs[static_cast<size_t>(index)];
  bounded_copy(name, size, f.name);
  *colour = f.colour;
  *offset = f.offset;
  return 0;
}

extern "C" ZELCAM_API int zelcam_set_filter(camera_handle *h, int position) {
  if (check_connected(h) != 0) return -1;
  // The count is needed for the upper limit. With 5 positions, -3 selects 0 and 9 selects 4, so a
  // position out of range moves the wheel instead of failing.
  const int n = filter_positions(h);
  if (n < 0) return -1;
  return h->transport->set_filter(h, std::clamp(position, 0, n - 1));
}

extern "C" ZELCAM_API int zelcam_reinit_filter_wheel(camera_handle *h, int *positions) {
  if (check_connected(h) != 0) return -1;
  // The count is optional. When wanted it starts at 0, and the pointer, null or not, is then
  // handed to the transport.
  if (positions != nullptr) *positions = 0;
  return h->transport->reinit_filter_wheel(h, positions);
}

extern "C" ZELCAM_API int zelcam_set_fan(camera_handle *h, uint8_t speed) {
  if (check_connected(h) != 0) return -1;
  return h->transport->set_fan(h, speed);
}

extern "C" ZELCAM_API int zelcam_set_window_heating(camera_handle *h, uint8_t level) {
  if (check_connected(h) != 0) return -1;
  return h->transport->set_window_heating(h, level);
}

extern "C" ZELCAM_API int zelcam_set_preflash(camera_handle *h, double seconds,
                                              unsigned clear_count) {
  if (check_connected(h) != 0) return -1;
  return h->transport->set_preflash(h, seconds, clear_count);
}

extern "C" ZELCAM_API int zelcam_move_telescope(camera_handle *h, int16_t ra_duration,
                                                int16_t dec_duration) {
  if (check_connected(h) != 0) return -1;
  return h->transport->move_telescope(h, ra_duration, dec_duration);
}

extern "C" ZELCAM_API int zelcam_move_in_progress(camera_handle *h, bool *moving) {
  if (check_connected(h) != 0) return -1;
  // Unlike zelcam_image_ready, this call does not preset the flag, so its value after a failure
  // depends on the transport.
  if (moving == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  return h->transport->move_in_progress(h, moving);
}

// ---- GPS and time stamps ------------------------------------------------------------------

extern "C" ZELCAM_API int zelcam_get_image_time_stamp(camera_handle *h, int *year, int *month,
                                                      int *day, int *hour, int *minute,
                                                      double *second) {
  if (check_connected(h) != 0) return -1;
  // No output is optional: one null pointer refuses the whole call before anything is written.
  if (!year || !month || !day || !hour || !minute || !second) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *year = *month = *day = *hour = *minute = 0;
  *second = 0.0;
  // The fields were zeroed just before, so whatever the transport does not fill in reads as 0 and
  // not as a stale time.
  return h->transport->get_image_time_stamp(h, year, month, day, hour, minute, second);
}

extern "C" ZELCAM_API int zelcam_get_gps_data(camera_handle *h, double *latitude, double *longitude,
                                              double *altitude, int *year, int *month, int *day,
                                              int *hour, int *minute, double *second,
                                              int *satellites, bool *fix) {
  if (check_connected(h) != 0) return -1;
  // The same all-or-nothing rule as for the time stamp, covering position, time, satellite count
  // and fix.
  if (!latitude || !longitude || !altitude || !year || !month || !day || !hour || !minute ||
      !second || !satellites || !fix) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *latitude = *longitude = *altitude = 0.0;
  *year = *month = *day = *hour = *minute = 0;
  *second = 0.0;
  *satellites = 0;
  *fix = false;
  // The outputs start as zeros with fix false, and latitude 0, longitude 0 is also a real place.
  // Callers should go by the return value and fix, not by the coordinates.
  return h->transport->get_gps_data(h, latitude, longitude, altitude, year, month, day, hour,
                                    minute, second, satellites, fix);
}
