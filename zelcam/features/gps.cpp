// GPS time stamps and positions (types 20 to 22).

#include "features/gps.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "core/family.h"
#include "features/exchange.h"

namespace features {
namespace {

constexpr error_text kCorrupted{ZELCAM_ERROR_GPS_CORRUPTED, "GPS packet corrupted"};
constexpr error_text kWaitingForFix{ZELCAM_ERROR_GPS_NO_FIX, "Waiting for GPS fix"};

constexpr uint8_t kExposureTimeStamp = code_of(usb_op::gps_exposure_time);
constexpr uint8_t kCurrentTime = code_of(usb_op::gps_current_time);
constexpr uint8_t kPosition = code_of(usb_op::gps_position);
constexpr uint8_t kClockCalibration = code_of(usb_op::gps_clock_calibration);

constexpr size_t kMaxReply = 64;
constexpr size_t kMinTimeReply = 20;
constexpr size_t kMinPositionReply = 10;
constexpr size_t kMinText = 11;
// Ticks added to an exposure time stamp: the camera latches the count that
// many ticks after the exposure really starts.
constexpr uint32_t kLatchTicks = 6;
// Under a millisecond before midnight, in days.
constexpr double kMillisecondDays = 0.000000011574074074074074;

// Bounds that keep every later conversion to int defined; real texts stay
// far inside them.
constexpr double kMaxTimeNumber = 1e9;
constexpr long kMaxDateNumber = 1000000;

// Receivers write a decimal point whatever locale the host process set.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// A finite real number at p; false when no character was consumed.
bool parse_real(const char *p, const char **end, double *out) {
  char *e = nullptr;
  const double v = c_locale() ? strtod_l(p, &e, c_locale()) : strtod(p, &e);
  if (e == p || !std::isfinite(v)) return false;
  *end = e;
  *out = v;
  return true;
}

// A base-10 integer at p within +-limit; false when no digit was consumed.
bool parse_integer(const char *p, const char **end, long limit, long *out) {
  char *e = nullptr;
  errno = 0;
  const long v = strtol(p, &e, 10);
  if (e == p || errno == ERANGE || v > limit || v < -limit) return false;
  *end = e;
  *out = v;
  return true;
}

// Copies the view into a terminated buffer; false when it cannot hold it.
template <size_t N>
bool terminated_copy(std::string_view text, char (&buf)[N]) {
  if (text.size() >= N) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

bool empty_field(const char *p) {
  return *p == ',' || *p == '\0';
}

// Start of the field after the next comma at or after p; null when none.
const char *next_field(const char *p) {
  const char *comma = std::strchr(p, ',');
  return comma ? comma + 1 : nullptr;
}

int corrupted(camera_handle *h) {
  set_error(h, kCorrupted);
  return -1;
}

// One GPS command with a reply of up to 64 bytes. 0 with the count, or the
// failing result (a command turned away by a frame transfer is -1).
int gps_exchange(camera_handle *h, uint8_t code, std::span<uint8_t> reply, size_t *received) {
  const uint8_t request[1] = {code};
  *received = 0;
  const int rc = command_transfer(h, request, reply, received);
  if (rc == 1) return -1;
  return rc;
}

// Refines tick_period from the ticks counted in the last second. A failed
// query, a count at the limit or a count of 0 (which would make the period
// infinite) keeps the period in use.
void calibrate_clock(camera_handle *h, uint32_t limit) {
  uint8_t reply[5] = {};
  const uint8_t request[1] = {kClockCalibration};
  if (exchange_exact(h, request, reply) != 0) return;
  const uint32_t count = le32(reply, 1);
  if (count > 0 && count < limit) h->tick_period = 1.0 / count;
}

}  // namespace

bool parse_gps_time_text(std::string_view text, gps_time *out) {
  char buf[kMaxReply + 1];
  if (out == nullptr || !terminated_copy(text, buf)) return false;
  const char *p = buf;
  double hms = 0;
  if (!parse_real(p, &p, &hms) || hms == 0 || std::fabs(hms) >= kMaxTimeNumber) return false;
  long date[3] = {};  // day, month, year
  for (long &v : date) {
    if (*p == '\0') return false;  // the separator to skip is missing
    ++p;
    if (!parse_integer(p, &p, kMaxDateNumber, &v) || v == 0) return false;
  }
  gps_time t;
  t.day = static_cast<int>(date[0]);
  t.month = static_cast<int>(date[1]);
  t.year = static_cast<int>(date[2]);
  t.hour = static_cast<int>(std::trunc(hms / 10000));
  t.minute = static_cast<int>(std::trunc((hms - t.hour * 10000.0) / 100));
  t.second = hms - t.hour * 10000.0 - t.minute * 100.0;
  *out = t;
  return true;
}

void normalize_gps_time(gps_time *t, double offset) {
  // Julian day number after Meeus (Astronomical Formulae for Calculators);
  // January and February count as months 13 and 14 of the year before, and
  // `gregorian` is the calendar's correction from 15 October 1582 on.
  double year = t->year, month = t->month + 1.0;
  if (t->month <= 2) {
    year = t->year - 1.0;
    month = t->month + 13.0;
  }
  double gregorian = 0;
  if (year > 1582 || (year == 1582 && (t->month > 10 || (t->month == 10 && t->day > 14))))
    gregorian = 2 - std::trunc(year / 100) + std::trunc(year / 400);
  const double year_term = year >= 0 ? std::trunc(365.25 * year) : std::trunc(365.25 * year - 0.75);
  const double julian_day = year_term + std::trunc(30.6001 * month) + t->day + gregorian +
                            1720994.5 + t->hour / 24.0 + t->minute / 1440.0 + t->second / 86400.0 +
                            offset / 86400.0 + 0.5;
  if (!std::isfinite(julian_day) || std::fabs(julian_day) > 1e9)
    return;  // out of any calendar: leave it

  double day_number = std::trunc(julian_day);
  const double day_fraction = julian_day - day_number;
  if (1 - day_fraction < kMillisecondDays) {
    day_number += 1;
    t->hour = t->minute = 0;
    t->second = 0.0;
  } else {
    const double hours = 24 * day_fraction;
    t->hour = static_cast<int>(std::trunc(hours));
    const double minutes = 60 * (hours - t->hour);
    t->minute = static_cast<int>(std::trunc(minutes));
    t->second = 60 * (minutes - t->minute);
  }
  if (day_number > 2299160) {
    const double alpha = std::trunc((day_number - 1867216.25) / 36524.25);
    day_number = day_number + 1 + alpha - std::trunc(alpha / 4);
  }
  // Back to the calendar (Meeus's B, C, D and E: days since a March epoch,
  // the year, its days, and the month counted from March).
  const double b = day_number + 1524;
  const double c = std::trunc((b - 122.1) / 365.25);
  const double d = std::trunc(365.25 * c);
  const double e = std::trunc((b - d) / 30.6001);
  t->day = static_cast<int>(std::trunc(b - d - std::trunc(30.6001 * e)));
  t->month = static_cast<int>(e > 13 ? e - 13 : e - 1);
  t->year = static_cast<int>(t->month > 2 ? c - 4716 : c - 4715);
}

bool parse_gps_position(std::string_view text, gps_position *out) {
  char buf[kMaxReply + 1];
  if (out == nullptr || !terminated_copy(text, buf)) return false;
  gps_position pos;
  pos.fix = true;

  // One coordinate and its hemisphere; `negative` is the letter that
  // negates it.
  auto coordinate = [&pos](const char *&p, double *value, char negative) {
    *value = 0;
    const char *after = p;
    if (empty_field(p)) {
      pos.fix = false;
    } else {
      double n = 0;
      if (!parse_real(p, &after, &n)) return false;
      const double degrees = std::trunc(n / 100);
      *value = degrees + (n - 100 * degrees) / 60;
    }
    if (!(p = next_field(after))) return false;
    if (empty_field(p)) {
      pos.fix = false;
      *value = 0;
    } else if (*p == negative) {
      *value = -*value;
    }
    return (p = next_field(p)) != nullptr;
  };

  const char *p = next_field(buf);  // the message's own time is not used
  if (!p || !coordinate(p, &pos.latitude, 'S') || !coordinate(p, &pos.longitude, 'W')) return false;
  if (empty_field(p)) pos.fix = false;  // fix quality: only its presence counts
  if (!(p = next_field(p))) return false;
  const char *after = p;
  if (!empty_field(p)) {
    long n = 0;
    if (!parse_integer(p, &after, INT_MAX, &n)) return false;
    pos.satellites = static_cast<int>(n);
  }
  if (!(p = next_field(after))) return false;  // horizontal dilution, not used
  if (!(p = next_field(p))) return false;
  if (!empty_field(p) && !parse_real(p, &after, &pos.altitude)) return false;
  *out = pos;
  return true;
}

uint32_t gps_tick_limit(const camera_handle *h) {
  // The tick counter belongs to the sensor type's clock.
  const usb_family *f = usb_family_of_type(h->camera_type);
  return f != nullptr ? f->gps_tick_limit : usb_family{}.gps_tick_limit;
}

double gps_time_offset(const camera_handle *h, uint32_t ticks, uint32_t seconds, bool exposure) {
  double seconds_total = seconds;
  double count = ticks;
  if (exposure) {
    count += kLatchTicks;
    // The camera latches at the start of the readout of the first rows;
    // move back to the start of the exposure of the window's first row.
    if (const sensor_timing *timing = sensor_timing_for(h)) {
      const double row_seconds = timing->row_time * h->tick_period;
      const double lead_seconds = (timing->lead_rows + h->transfer_height -
                                   static_cast<int>(h->camera_info.chip_height) - 4) *
                                  row_seconds;
      const double exposure_seconds = h->actual_exposure;
      if (4 * row_seconds > exposure_seconds)
        seconds_total += lead_seconds - 4 * row_seconds;
      else if (lead_seconds > exposure_seconds)
        seconds_total += lead_seconds - std::trunc(exposure_seconds / row_seconds) * row_seconds;
      seconds_total += timing->trailing_rows * row_seconds;
    }
  }
  return seconds_total + count * h->tick_period;
}

int gps_time_routine(camera_handle *h, bool exposure, gps_time *out) {
  if (!camera_timed(h)) {
    set_error(h, kNotImplemented);
    return -1;
  }
  uint8_t reply[kMaxReply] = {};
  size_t received = 0;
  const int rc = gps_exchange(h, exposure ? kExposureTimeStamp : kCurrentTime, reply, &received);
  if (rc != 0) return rc;
  if (received < kMinTimeReply) return corrupted(h);
  const std::span<const uint8_t> bytes(reply, received);
  const uint32_t ticks = le32(bytes, 1);
  const uint32_t seconds = le32(bytes, 5);
  const uint32_t limit = gps_tick_limit(h);
  if (ticks >= limit) {
    set_error(h, kWaitingForFix);
    return -1;
  }
  calibrate_clock(h, limit);
  const double offset = gps_time_offset(h, ticks, seconds, exposure);

  const size_t length = bytes[9];
  if (length < kMinText || length > kMaxTimeText || 10 + length > received) return corrupted(h);
  gps_time t;
  if (!parse_gps_time_text({reinterpret_cast<const char *>(reply + 10), length}, &t))
    return corrupted(h);
  normalize_gps_time(&t, offset);
  *out = t;
  return 0;
}

}  // namespace features

using namespace features;

int usb_get_image_time_stamp(camera_handle *h, int *year, int *month, int *day, int *hour,
                             int *minute, double *second) {
  gps_time t;
  const int rc = gps_time_routine(h, true, &t);
  if (rc != 0) return rc;
  *year = t.year, *month = t.month, *day = t.day, *hour = t.hour, *minute = t.minute;
  *second = t.second;
  return 0;
}

int usb_get_gps_data(camera_handle *h, double *latitude, double *longitude, double *altitude,
                     int *year, int *month, int *day, int *hour, int *minute, double *second,
                     int *satellites, bool *fix) {
  // Other cameras have no position command either: do not send them one.
  if (!camera_timed(h)) {
    set_error(h, kNotImplemented);
    return -1;
  }
  // A failed time query leaves the zeros and its text; the position goes on.
  gps_time t;
  if (gps_time_routine(h, false, &t) == 0) {
    *year = t.year, *month = t.month, *day = t.day, *hour = t.hour, *minute = t.minute;
    *second = t.second;
  }

  uint8_t reply[kMaxReply] = {};
  size_t received = 0;
  const int rc = gps_exchange(h, kPosition, reply, &received);
  if (rc != 0) return rc;
  if (received < kMinPositionReply) return corrupted(h);
  const size_t length = reply[1];
  if (length < kMinText || length > kMaxPositionText || 2 + length > received) return corrupted(h);
  gps_position pos;
  if (!parse_gps_position({reinterpret_cast<const char *>(reply + 2), length}, &pos))
    return corrupted(h);
  *latitude = pos.latitude, *longitude = pos.longitude, *altitude = pos.altitude;
  *satellites = pos.satellites;
  *fix = pos.fix;
  return 0;
}
