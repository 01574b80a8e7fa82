// GPS time stamps and positions of cameras of types 20 to 22.
//
// The text parsers take any bytes (they are fuzzed): they never read past the
// view they are given, turn every malformed text (and a null output) into
// false, and leave the output untouched then. Texts longer than 64 bytes
// are refused: no reply can carry them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/handle.h"

namespace features {

struct gps_time {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0.0;
};

struct gps_position {
  double latitude = 0.0, longitude = 0.0, altitude = 0.0;
  int satellites = 0;
  bool fix = false;
};

// Longest text each message may carry.
inline constexpr size_t kMaxTimeText = 54;
inline constexpr size_t kMaxPositionText = 62;

// Body of a ZDA sentence without its name: "hhmmss.ss,dd,mm,yyyy...". The
// time, day, month and year must each parse and be non-zero.
bool parse_gps_time_text(std::string_view text, gps_time *out);

// Adds `offset` seconds and brings date and time back into range through a
// Julian day number (the day, month and year roll over; a time within a
// millisecond of midnight becomes midnight of the next day).
void normalize_gps_time(gps_time *t, double offset);

// Body of a GGA sentence without its name: "time,ddmm.mmmm,N,dddmm.mmmm,E,
// quality,satellites,dilution,altitude,...". Empty position fields clear
// `fix` (and zero the coordinate they belong to); false when a number does
// not parse or a comma is missing.
bool parse_gps_position(std::string_view text, gps_position *out);

// Tick count at and above which the receiver has no pulse-per-second.
uint32_t gps_tick_limit(const camera_handle *h);

// Seconds to add to the message time: whole seconds, the ticks since the
// pulse and, for an exposure time stamp, the sensor's row timing.
double gps_time_offset(const camera_handle *h, uint32_t ticks, uint32_t seconds, bool exposure);

// The whole time query (exposure flag: time stamp of the last exposure
// start, else the current time), calibration included. 0 or -1.
int gps_time_routine(camera_handle *h, bool exposure, gps_time *out);

}  // namespace features

// Entries of the USB transport table; every output non-null and zeroed.
int usb_get_image_time_stamp(camera_handle *h, int *year, int *month, int *day, int *hour,
                             int *minute, double *second);
int usb_get_gps_data(camera_handle *h, double *latitude, double *longitude, double *altitude,
                     int *year, int *month, int *day, int *hour, int *minute, double *second,
                     int *satellites, bool *fix);
