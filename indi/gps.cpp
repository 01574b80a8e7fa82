// The camera's GPS receiver: position and time published once a receiver
// shows itself, and the frames stamped with the camera's own start time.
#include <algorithm>
#include <cmath>

#include "zel_ccd.h"

namespace zelindi {

namespace {

constexpr const char *kGpsGroup = "GPS";

// Splits whole microseconds into seconds and fraction: 7.25 s becomes 7250000, printed as
// 07.250000. A value of 59.9999996 would round to 60000000 and is held at 59.999999.
std::string isoStamp(int year, int month, int day, int hour, int minute, double second) {
  // Microseconds, without letting rounding produce second 60.
  long us = std::lround(second * 1e6);
  us = std::clamp(us, 0L, 59999999L);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02ld.%06ld", year, month, day, hour,
                minute, us / 1000000, us % 1000000);
  return buf;
}

// The year test also turns away a date still at the zeros pollGps starts from.
bool validDate(int y, int mo, int d) {
  return y >= 2000 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31;
}

}  // namespace

void ZelCCD::initGpsProperties() {
  const char *dev = getDeviceName();
  GpsFixLP[GPS_FIX].fill("FIX", "Position fix", IPS_IDLE);
  GpsFixLP.fill(dev, "ZEL_GPS_FIX", "GPS fix", kGpsGroup, IPS_IDLE);
  GpsPosNP[GPS_LAT].fill("LAT", "Latitude (dd:mm:ss)", "%010.6m", -90, 90, 0, 0);
  // Longitude runs 0 to 360 here, so pollGps shifts negative values before publishing them.
  GpsPosNP[GPS_LONG].fill("LONG", "Longitude (dd:mm:ss)", "%010.6m", 0, 360, 0, 0);
  GpsPosNP[GPS_ELEV].fill("ELEV", "Elevation (m)", "%g", -1000, 20000, 0, 0);
  GpsPosNP.fill(dev, "GEOGRAPHIC_COORD", "Location", kGpsGroup, IP_RO, 60, IPS_IDLE);
  GpsTimeTP[GPS_UTC].fill("UTC", "UTC time", "");
  GpsTimeTP[GPS_UTC_OFFSET].fill("OFFSET", "UTC offset", "0");
  GpsTimeTP.fill(dev, "TIME_UTC", "GPS time", kGpsGroup, IP_RO, 60, IPS_IDLE);
  StampTP[STAMP_UTC].fill("UTC", "Start (UTC)", "");
  StampTP.fill(dev, "ZEL_EXPOSURE_TIME_STAMP", "Last exposure start", kGpsGroup, IP_RO, 60,
               IPS_IDLE);
}

void ZelCCD::defineGpsProperties() {
  defineProperty(GpsFixLP);
  defineProperty(GpsPosNP);
  defineProperty(GpsTimeTP);
  defineProperty(StampTP);
}

void ZelCCD::deleteGpsProperties() {
  for (const char *name :
       {GpsFixLP.getName(), GpsPosNP.getName(), GpsTimeTP.getName(), StampTP.getName()})
    deleteProperty(name);
}

// The GPS properties stay undefined until a reading shows a fix or at least one satellite. From
// then on gps_ stays set here, and a failed reading raises an alert instead of passing silently.
void ZelCCD::pollGps() {
  double lat = 0, lon = 0, alt = 0, sec = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sats = 0;
  bool fix = false;
  if (zelcam_get_gps_data(cam_, &lat, &lon, &alt, &y, &mo, &d, &h, &mi, &sec, &sats, &fix) != 0) {
    if (checkGone("GPS") || !gps_) return;
    GpsFixLP.setState(IPS_ALERT);
    GpsFixLP.apply();
    return;
  }
  if (!gps_) {
    if (!fix && sats <= 0) return;
    gps_ = true;
    LOGF_INFO("GPS receiver found (%d satellites).", sats);
    defineGpsProperties();
  }
  const bool valid = fix && std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 &&
                     std::fabs(lon) <= 360;
  // Compared before gps_fix_ is overwritten, so the log gets a line on a change, not on each poll.
  if (valid != gps_fix_) LOGF_INFO("GPS %s (%d satellites).", valid ? "fix" : "no fix", sats);
  gps_fix_ = valid;
  GpsFixLP[GPS_FIX].setState(valid ? IPS_OK : IPS_ALERT);
  GpsFixLP.setState(valid ? IPS_OK : IPS_BUSY);
  GpsFixLP.apply();
  if (valid) {
    // The signed longitude is kept for the SITELONG key, while clients get 0 to 360: -70.5 is
    // published as 289.5.
    gps_lat_ = lat;
    gps_lon_ = lon;
    gps_alt_ = alt;
    GpsPosNP[GPS_LAT].setValue(lat);
    GpsPosNP[GPS_LONG].setValue(lon < 0 ? lon + 360.0 : lon);
    GpsPosNP[GPS_ELEV].setValue(std::isfinite(alt) ? alt : 0);
    GpsPosNP.setState(IPS_OK);
    GpsPosNP.apply();
  }
  // Needs no position fix, only a plausible date.
  if (validDate(y, mo, d)) {
    GpsTimeTP[GPS_UTC].setText(isoStamp(y, mo, d, h, mi, sec));
    GpsTimeTP.setState(IPS_OK);
    GpsTimeTP.apply();
  }
}

// Callers first set date_obs_ to the host clock's start time, so each early return leaves that in
// place. deliverInFits calls this before it marks the handoff Filled, because the upload thread
// then writes date_obs_ into the header.
void ZelCCD::stampFrame() {
  if (!gps_) return;
  int y, mo, d, hh, mi;
  double s;
  // Seconds up to 61 admit a leap second, which isoStamp holds at 59.999999. The negated range
  // also refuses NaN.
  if (zelcam_get_image_time_stamp(cam_, &y, &mo, &d, &hh, &mi, &s) != 0 || !validDate(y, mo, d) ||
      hh < 0 || hh >= 24 || mi < 0 || mi >= 60 || !(s >= 0 && s < 61))
    return;
  date_obs_ = isoStamp(y, mo, d, hh, mi, s);
  date_obs_from_gps_ = true;
  StampTP[STAMP_UTC].setText(date_obs_);
  StampTP.setState(IPS_OK);
  StampTP.apply();
}

}  // namespace zelindi
