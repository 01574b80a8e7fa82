#include "zel_ccd.h"

#include <indicom.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <tuple>

namespace zelindi {

namespace {

constexpr const char *kGroup = "Zel Camera";
constexpr const char *kGpsGroup = "GPS";
// Chip temperatures change slowly and USB cameras answer from a cache for
// 10 s anyway: poll often enough for a client's cooling graph, no more.
constexpr int kTemperaturePollMs = 2000;
constexpr int kGpsPollMs = 5000;
constexpr int kIdlePollMs = 1000;
// A frame may be late by its download and the camera's own overhead; past
// this margin the exposure is reported failed instead of waiting forever.
constexpr double kReadyMarginS = 60.0;
// The cooler has no off switch of its own: aim above the surroundings.
constexpr double kCoolerOffMargin = 5.0;
constexpr double kTemperatureMin = -60.0, kTemperatureMax = 50.0;
// Software binning, on cameras that bin none themselves: as far as the
// others bin in the library.
constexpr int kSoftwareBinMax = 4;

std::string utcNow() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  gmtime_r(&tv.tv_sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<long>(tv.tv_usec));
  return buf;
}

std::string isoStamp(int year, int month, int day, int hour, int minute, double second) {
  // Microseconds, without letting rounding produce second 60.
  long us = std::lround(second * 1e6);
  us = std::clamp(us, 0L, 59999999L);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02ld.%06ld", year, month, day, hour,
                minute, us / 1000000, us % 1000000);
  return buf;
}

// Software binning, in place: each output pixel the sum of its bx x by block,
// held at full scale as a camera binning in its own electronics does. Output
// pixel (r, c) lands at r * w + c, never after the first input of its block
// (r * by * in_w + c * bx, as w <= in_w), so no input is overwritten before
// it is read.
void binBlocksInPlace(uint16_t *pixels, size_t in_w, int bx, int by, size_t w, size_t h) {
  for (size_t r = 0; r < h; ++r)
    for (size_t c = 0; c < w; ++c) {
      uint32_t sum = 0;
      for (int i = 0; i < by; ++i) {
        const uint16_t *row = pixels + (r * by + i) * in_w + c * bx;
        for (int j = 0; j < bx; ++j) sum += row[j];
      }
      pixels[r * w + c] = static_cast<uint16_t>(std::min<uint32_t>(sum, 65535));
    }
}

// The mode a session starts in when the user chose none: full depth, not
// the preview. The preview index is left out unless the library names the
// same mode its default (a family without a preview mode of its own); then
// the deepest mode (a depth written in quotes, a scaled one, after a true
// one of that depth), the slow or low-noise variant, the library's default,
// the first.
int bestReadMode(const std::vector<std::string> &names, int library_default, int preview) {
  auto depth = [](const std::string &name) {
    const size_t at = name.find("-bit");
    if (at == std::string::npos) return 0;
    size_t from = at;
    while (from > 0 && std::isdigit(static_cast<unsigned char>(name[from - 1]))) --from;
    if (from == at) return 0;
    const int bits = std::atoi(name.substr(from, at - from).c_str());
    const bool quoted = from > 0 && name[from - 1] == '"';
    return bits * 2 - (quoted ? 1 : 0);
  };
  auto quiet = [](const std::string &name) {
    return name.find("Slow") != std::string::npos || name.find("Low Noise") != std::string::npos;
  };
  int best = -1;
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    if (i == preview && preview != library_default && names.size() > 1) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const auto rank = [&](int k) {
      return std::make_tuple(depth(names[k]), quiet(names[k]), k == library_default);
    };
    if (rank(i) > rank(best)) best = i;
  }
  return std::max(best, 0);
}

bool finite(const double *values, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

}  // namespace

ZelCCD::ZelCCD(const CameraRef &ref, const std::string &device_name)
    : INDI::FilterInterface(this), ref_(ref), name_(device_name) {
  setDeviceName(name_.c_str());
  setVersion(1, 0);
}

ZelCCD::~ZelCCD() {
  if (guide_ns_timer_ >= 0) IERmTimer(guide_ns_timer_);
  if (guide_we_timer_ >= 0) IERmTimer(guide_we_timer_);
  zelcam_release(cam_);
  for (int i = 0; i < filter_text_count_; ++i) std::free(filter_texts_[i].text);
  delete[] filter_texts_;
}

const char *ZelCCD::getDefaultName() {
  return "Zel CCD";
}

std::string ZelCCD::lastError() const {
  char buf[512] = {};
  zelcam_get_last_error(cam_, buf, sizeof buf);
  if (buf[0] != '\0') return buf;
  // The library leaves the text empty when the adapter's connection failed
  // under a request (closed, silent past its deadline, or out of step).
  return ref_.transport == Transport::Eth
             ? "the adapter's connection was lost or it stopped answering"
             : "Unknown error";
}

bool ZelCCD::initProperties() {
  INDI::CCD::initProperties();
  INDI::FilterInterface::initProperties(FILTER_TAB);

  IUFillSwitch(&CoolerS[0], "COOLER_ON", "On", ISS_OFF);
  IUFillSwitch(&CoolerS[1], "COOLER_OFF", "Off", ISS_ON);
  IUFillSwitchVector(&CoolerSP, CoolerS, 2, getDeviceName(), "CCD_COOLER", "Cooler",
                     MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 0, IPS_IDLE);
  IUFillNumber(&CoolerPowerN[0], "CCD_COOLER_VALUE", "Power (%)", "%.1f", 0, 100, 1, 0);
  IUFillNumberVector(&CoolerPowerNP, CoolerPowerN, 1, getDeviceName(), "CCD_COOLER_POWER",
                     "Cooler power", MAIN_CONTROL_TAB, IP_RO, 0, IPS_IDLE);
  IUFillNumber(&GainN[0], "GAIN", "Gain", "%.0f", 0, 240, 1, 0);
  IUFillNumberVector(&GainNP, GainN, 1, getDeviceName(), "CCD_GAIN", "Gain", MAIN_CONTROL_TAB,
                     IP_RW, 60, IPS_IDLE);
  IUFillNumber(&FanN[0], "SPEED", "Speed", "%.0f", 0, 1, 1, 0);
  IUFillNumberVector(&FanNP, FanN, 1, getDeviceName(), "ZEL_FAN", "Fan", kGroup, IP_RW, 60,
                     IPS_IDLE);
  IUFillNumber(&HeatingN[0], "LEVEL", "Level", "%.0f", 0, 1, 1, 0);
  IUFillNumberVector(&HeatingNP, HeatingN, 1, getDeviceName(), "ZEL_WINDOW_HEATING",
                     "Window heating", kGroup, IP_RW, 60, IPS_IDLE);
  IUFillNumber(&PreflashN[0], "DURATION", "Duration (s)", "%.3f", 0, 10, 0.01, 0);
  IUFillNumber(&PreflashN[1], "CLEARS", "Clears after it", "%.0f", 0, 16, 1, 0);
  IUFillNumberVector(&PreflashNP, PreflashN, 2, getDeviceName(), "ZEL_PREFLASH", "Preflash", kGroup,
                     IP_RW, 60, IPS_IDLE);
  IUFillText(&InfoT[0], "MODEL", "Model", "");
  IUFillText(&InfoT[1], "CAMERA_ID", "Camera id", "");
  IUFillText(&InfoT[2], "FIRMWARE", "Firmware", "");
  IUFillText(&InfoT[3], "TRANSPORT", "Connection", "");
  IUFillTextVector(&InfoTP, InfoT, 4, getDeviceName(), "ZEL_INFO", "Camera", kGroup, IP_RO, 60,
                   IPS_IDLE);
  IUFillLight(&GpsFixL[0], "FIX", "Position fix", IPS_IDLE);
  IUFillLightVector(&GpsFixLP, GpsFixL, 1, getDeviceName(), "ZEL_GPS_FIX", "GPS fix", kGpsGroup,
                    IPS_IDLE);
  IUFillNumber(&GpsPosN[0], "LAT", "Latitude (dd:mm:ss)", "%010.6m", -90, 90, 0, 0);
  IUFillNumber(&GpsPosN[1], "LONG", "Longitude (dd:mm:ss)", "%010.6m", 0, 360, 0, 0);
  IUFillNumber(&GpsPosN[2], "ELEV", "Elevation (m)", "%g", -1000, 20000, 0, 0);
  IUFillNumberVector(&GpsPosNP, GpsPosN, 3, getDeviceName(), "GEOGRAPHIC_COORD", "Location",
                     kGpsGroup, IP_RO, 60, IPS_IDLE);
  IUFillText(&GpsTimeT[0], "UTC", "UTC time", "");
  IUFillText(&GpsTimeT[1], "OFFSET", "UTC offset", "0");
  IUFillTextVector(&GpsTimeTP, GpsTimeT, 2, getDeviceName(), "TIME_UTC", "GPS time", kGpsGroup,
                   IP_RO, 60, IPS_IDLE);
  IUFillText(&StampT[0], "UTC", "Start (UTC)", "");
  IUFillTextVector(&StampTP, StampT, 1, getDeviceName(), "ZEL_EXPOSURE_TIME_STAMP",
                   "Last exposure start", kGpsGroup, IP_RO, 60, IPS_IDLE);
  IUFillSwitchVector(&ReadModeSP, nullptr, 0, getDeviceName(), "ZEL_READ_MODE", "Read mode", kGroup,
                     IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

  // Frames are 16-bit monochrome on every model.
  addCaptureFormat({"INDI_MONO", "Mono 16", 16, true});

  // Capabilities are known only once connected. SetCCDCapability sends
  // DRIVER_INFO, which is not defined yet here: it waits for Connect().
  addDebugControl();
  return true;
}

void ZelCCD::readCapabilities() {
  Capabilities c;
  auto integer = [&](int index, int fallback) {
    int v = -1;
    return zelcam_get_integer_parameter(cam_, index, &v) == 0 ? v : fallback;
  };
  auto boolean = [&](int index) {
    bool v = false;
    return zelcam_get_boolean_parameter(cam_, index, &v) == 0 && v;
  };
  c.chip_w = integer(1, 0);
  c.chip_h = integer(2, 0);
  c.pixel_w_um = integer(3, 0) / 1000.0;
  c.pixel_h_um = integer(4, 0) / 1000.0;
  c.max_bin_x = std::max(1, integer(5, 1));
  c.max_bin_y = std::max(1, integer(6, 1));
  c.bin_axes_differ = boolean(10);
  c.subframe = boolean(1);
  c.shutter = boolean(3);
  c.cooler = boolean(4);
  c.cooler_power = boolean(12);
  c.fan = boolean(5);
  c.max_fan = c.fan ? std::max(1, integer(15, 1)) : 0;
  c.heating = boolean(8);
  c.max_heating = c.heating ? std::max(1, integer(14, 1)) : 0;
  c.preflash = boolean(9);
  c.guide = boolean(7);
  c.max_guide_ms = std::clamp(integer(11, 32767), 1, 32767);
  c.filters = boolean(6) ? std::max(0, integer(8, 0)) : 0;
  c.max_gain = integer(16, -1);
  c.egain = boolean(13);
  const int min_us = integer(9, 1000);
  c.min_exposure_s = std::max(min_us, 1) / 1e6;
  const int max_ms = integer(10, -1);
  c.max_exposure_s = max_ms > 0 ? max_ms / 1000.0 : 3600.0;
  // The count says whether a mode can be set at all: some cameras name
  // modes they take no choice of (camera-timed ones behind the adapter).
  const int mode_count = boolean(2) ? std::clamp(integer(7, 0), 0, 16) : 0;
  char mode[128];
  for (int i = 0; i < mode_count; ++i) {
    if (zelcam_enumerate_read_modes(cam_, i, mode, sizeof mode) != 0) break;
    c.read_modes.emplace_back(mode);
  }
  c.default_read_mode = bestReadMode(c.read_modes, integer(12, 0), integer(13, -1));
  // A receiver shows itself by satellites in view or a fix. One without
  // either yet (just powered, no sky) may get them later, so the cameras
  // that answer GPS queries at all are asked again while connected.
  double lat = 0, lon = 0, alt = 0, sec = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sats = 0;
  bool fix = false;
  const int rc =
      zelcam_get_gps_data(cam_, &lat, &lon, &alt, &y, &mo, &d, &h, &mi, &sec, &sats, &fix);
  // The library's own answer for cameras that cannot carry one.
  c.gps_queries = rc == 0 || lastError() != "Not implemented for this camera";
  gps_ = rc == 0 && (fix || sats > 0);
  if (c.max_bin_x == 1 && c.max_bin_y == 1) {
    c.software_binning = true;
    c.max_bin_x = c.max_bin_y = kSoftwareBinMax;
    c.bin_axes_differ = true;
  }
  caps_ = c;
}

bool ZelCCD::Connect() {
  if (cam_ != nullptr) return true;
  std::string why;
  if (ref_.transport == Transport::Eth && !prepareAdapter(ref_.camera_id, &why)) {
    LOGF_ERROR("Cannot open camera %d: %s.", ref_.camera_id, why.c_str());
    return false;
  }
  cam_ = ref_.transport == Transport::Usb ? zelcam_initialize_usb(ref_.camera_id)
                                          : zelcam_initialize_eth(ref_.camera_id);
  if (cam_ == nullptr) {
    LOGF_ERROR("Cannot open camera %d: it is not present or is in use by another program.",
               ref_.camera_id);
    return false;
  }
  readCapabilities();
  if (caps_.chip_w <= 0 || caps_.chip_h <= 0) {
    LOG_ERROR("The camera reported no chip size.");
    zelcam_release(cam_);
    cam_ = nullptr;
    return false;
  }

  uint32_t cap = CCD_CAN_ABORT;
  if (caps_.max_bin_x > 1 || caps_.max_bin_y > 1) cap |= CCD_CAN_BIN;
  if (caps_.subframe) cap |= CCD_CAN_SUBFRAME;
  if (caps_.shutter) cap |= CCD_HAS_SHUTTER;
  if (caps_.cooler) cap |= CCD_HAS_COOLER;
  if (caps_.guide) cap |= CCD_HAS_ST4_PORT;
  SetCCDCapability(cap);
  // Clients such as Ekos offer a wheel only on a device that declares one.
  uint16_t interfaces = getDriverInterface();
  if (caps_.filters > 0)
    interfaces |= FILTER_INTERFACE;
  else
    interfaces &= static_cast<uint16_t>(~FILTER_INTERFACE);
  setDriverInterface(interfaces);
  syncDriverInfo();
  // The chip's size and pixels go out in updateProperties(), once CCD_INFO
  // and CCD_FRAME are defined; the limits below are only stored here.
  PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", caps_.min_exposure_s,
                           caps_.max_exposure_s, 1, false);
  PrimaryCCD.setMinMaxStep("CCD_BINNING", "HOR_BIN", 1, caps_.max_bin_x, 1, false);
  PrimaryCCD.setMinMaxStep("CCD_BINNING", "VER_BIN", 1, caps_.max_bin_y, 1, false);
  TemperatureN[0].min = kTemperatureMin;
  TemperatureN[0].max = kTemperatureMax;
  // Without a cooler the chip temperature is still worth showing: read only.
  TemperatureNP.p = caps_.cooler ? IP_RW : IP_RO;
  TemperatureNP.s = IPS_IDLE;

  if (caps_.max_gain >= 0) {
    GainN[0].max = caps_.max_gain;
    GainN[0].value = 0;
  }
  FanN[0].max = caps_.max_fan;
  HeatingN[0].max = caps_.max_heating;
  FilterSlotN[0].min = 1;
  FilterSlotN[0].max = std::max(1, caps_.filters);
  CurrentFilter = TargetFilter = 1;

  ReadModeS.assign(caps_.read_modes.size(), ISwitch{});
  for (size_t i = 0; i < caps_.read_modes.size(); ++i) {
    const std::string element = "MODE_" + std::to_string(i);
    IUFillSwitch(&ReadModeS[i], element.c_str(), caps_.read_modes[i].c_str(),
                 static_cast<int>(i) == caps_.default_read_mode ? ISS_ON : ISS_OFF);
  }
  ReadModeSP.sp = ReadModeS.data();
  ReadModeSP.nsp = static_cast<int>(ReadModeS.size());
  if (!caps_.read_modes.empty()) applyReadMode(caps_.default_read_mode);

  char text[64];
  zelcam_get_string_parameter(cam_, 0, text, sizeof text);
  IUSaveText(&InfoT[0], text);
  IUSaveText(&InfoT[1], std::to_string(ref_.camera_id).c_str());
  int major = 0, minor = 0, build = 0;
  bool hex = false;
  zelcam_get_integer_parameter(cam_, 128, &major);
  zelcam_get_integer_parameter(cam_, 129, &minor);
  zelcam_get_integer_parameter(cam_, 135, &build);
  zelcam_get_boolean_parameter(cam_, 1024, &hex);
  std::snprintf(text, sizeof text, hex ? "%x.%d.%d" : "%d.%d.%d", major, minor, std::max(build, 0));
  IUSaveText(&InfoT[2], text);
  IUSaveText(&InfoT[3], ref_.transport == Transport::Usb ? "USB" : "Ethernet adapter");

  cooler_on_ = false;
  exposing_ = false;
  gps_fix_ = false;
  float t = 0;
  if (zelcam_get_value(cam_, 0, &t) == 0) {
    TemperatureN[0].value = t;
    exposure_temperature_ = t;
    setpoint_ = t;
  }
  next_temperature_ = next_gps_ = std::chrono::steady_clock::now();
  LOGF_INFO("Connected to %s (id %d, %dx%d).", InfoT[0].text ? InfoT[0].text : "camera",
            ref_.camera_id, caps_.chip_w, caps_.chip_h);
  scheduleTimer();
  return true;
}

bool ZelCCD::Disconnect() {
  if (cam_ != nullptr && exposing_) zelcam_abort_exposure(cam_, false);
  exposing_ = false;
  InExposure = false;
  if (timer_id_ >= 0) RemoveTimer(timer_id_);
  timer_id_ = -1;
  if (guide_ns_timer_ >= 0) IERmTimer(guide_ns_timer_);
  if (guide_we_timer_ >= 0) IERmTimer(guide_we_timer_);
  guide_ns_timer_ = guide_we_timer_ = -1;
  zelcam_release(cam_);
  cam_ = nullptr;
  return true;
}

void ZelCCD::dropConnection(const std::string &why) {
  LOGF_ERROR("Camera lost: %s. Connect again once it is back.", why.c_str());
  if (exposing_) {
    PrimaryCCD.setExposureFailed();
  }
  Disconnect();
  setConnected(false, IPS_ALERT);
  updateProperties();
}

bool ZelCCD::checkGone(const char *what) {
  const std::string why = lastError();
  bool up = true;
  if (cam_ == nullptr || zelcam_get_boolean_parameter(cam_, 0, &up) != 0 || !up) {
    dropConnection(std::string(what) + ": " + why);
    return true;
  }
  return false;
}

void ZelCCD::defineOwnProperties() {
  if (caps_.cooler) {
    defineProperty(&CoolerSP);
    if (caps_.cooler_power) defineProperty(&CoolerPowerNP);
  }
  if (caps_.max_gain >= 0) defineProperty(&GainNP);
  if (!caps_.read_modes.empty()) defineProperty(&ReadModeSP);
  if (caps_.fan) defineProperty(&FanNP);
  if (caps_.heating) defineProperty(&HeatingNP);
  if (caps_.preflash) defineProperty(&PreflashNP);
  // The base class shows the temperature of cameras with a cooler only.
  if (!caps_.cooler) defineProperty(&TemperatureNP);
  if (gps_) defineGpsProperties();
}

void ZelCCD::defineGpsProperties() {
  defineProperty(&GpsFixLP);
  defineProperty(&GpsPosNP);
  defineProperty(&GpsTimeTP);
  defineProperty(&StampTP);
}

void ZelCCD::deleteOwnProperties() {
  if (!caps_.cooler) deleteProperty(TemperatureNP.name);
  for (const char *name :
       {"ZEL_INFO", "CCD_COOLER", "CCD_COOLER_POWER", "CCD_GAIN", "ZEL_READ_MODE", "ZEL_FAN",
        "ZEL_WINDOW_HEATING", "ZEL_PREFLASH", "ZEL_GPS_FIX", "GEOGRAPHIC_COORD", "TIME_UTC",
        "ZEL_EXPOSURE_TIME_STAMP"})
    deleteProperty(name);
}

bool ZelCCD::updateProperties() {
  INDI::CCD::updateProperties();
  if (isConnected()) {
    // After the base class has defined CCD_INFO, CCD_FRAME and CCD_BINNING:
    // no client may see an update of a property it was never sent.
    SetCCDParams(caps_.chip_w, caps_.chip_h, 16, caps_.pixel_w_um, caps_.pixel_h_um);
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(caps_.chip_w) * caps_.chip_h * 2);
    defineOwnProperties();
    if (caps_.filters > 0) INDI::FilterInterface::updateProperties();
    // Last, so that a client seeing it has seen every property of the camera.
    defineProperty(&InfoTP);
    // Settings the user saved for this camera.
    for (const char *name : {"ZEL_READ_MODE", "CCD_GAIN", "CCD_TEMP_RAMP", "ZEL_FAN",
                             "ZEL_WINDOW_HEATING", "ZEL_PREFLASH", "FILTER_NAME"})
      loadConfig(true, name);
  } else {
    deleteOwnProperties();
    if (caps_.filters > 0) INDI::FilterInterface::updateProperties();
  }
  return true;
}

bool ZelCCD::applyReadMode(int mode) {
  if (zelcam_set_read_mode(cam_, mode) != 0) {
    LOGF_ERROR("Read mode %d refused: %s", mode, lastError().c_str());
    return false;
  }
  return true;
}

bool ZelCCD::ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) {
  if (dev == nullptr || name_ != dev) return false;
  if (!finite(values, n)) {
    LOGF_ERROR("%s: values must be numbers.", name);
    return false;
  }
  const std::string prop = name;

  if (prop == "CCD_TEMPERATURE") {
    if (!isConnected() || !caps_.cooler) {
      LOG_ERROR("This camera has no temperature regulation.");
      TemperatureNP.s = IPS_ALERT;
      IDSetNumber(&TemperatureNP, nullptr);
      return true;
    }
    const double target = values[0];
    if (n < 1 || target < kTemperatureMin || target > kTemperatureMax) {
      TemperatureNP.s = IPS_ALERT;
      IDSetNumber(&TemperatureNP, "Set-point %.1f C is outside %.0f to %.0f C.", n < 1 ? 0 : target,
                  kTemperatureMin, kTemperatureMax);
      return true;
    }
    if (zelcam_set_temperature(cam_, static_cast<float>(target)) != 0) {
      TemperatureNP.s = IPS_ALERT;
      IDSetNumber(&TemperatureNP, "Set-point refused: %s", lastError().c_str());
      checkGone("Set-point");
      return true;
    }
    setpoint_ = target;
    m_TargetTemperature = target;
    cooler_on_ = true;
    IUResetSwitch(&CoolerSP);
    CoolerS[0].s = ISS_ON;
    CoolerSP.s = IPS_BUSY;
    IDSetSwitch(&CoolerSP, nullptr);
    TemperatureNP.s = IPS_BUSY;
    IDSetNumber(&TemperatureNP, "Cooling to %.1f C.", target);
    return true;
  }

  if (prop == "CCD_TEMP_RAMP") {
    if (!isConnected() || !caps_.cooler) return true;
    double slope = TemperatureRampNP[RAMP_SLOPE].getValue();
    double threshold = TemperatureRampNP[RAMP_THRESHOLD].getValue();
    for (int i = 0; i < n; ++i) {
      if (!std::strcmp(names[i], "RAMP_SLOPE")) slope = values[i];
      if (!std::strcmp(names[i], "RAMP_THRESHOLD")) threshold = values[i];
    }
    if (slope < 0 || slope > 60 || threshold < 0.1 || threshold > 10) {
      TemperatureRampNP.setState(IPS_ALERT);
      LOG_ERROR("Ramp: slope 0 to 60 C per minute (0 for none), threshold 0.1 to 10 C.");
      TemperatureRampNP.apply();
      return true;
    }
    // The library walks the set-point itself, on the camera's timer.
    if (zelcam_set_temperature_ramp(cam_, static_cast<float>(slope)) != 0) {
      TemperatureRampNP.setState(IPS_ALERT);
      LOGF_ERROR("Ramp refused: %s", lastError().c_str());
      TemperatureRampNP.apply();
      checkGone("Ramp");
      return true;
    }
    TemperatureRampNP[RAMP_SLOPE].setValue(slope);
    TemperatureRampNP[RAMP_THRESHOLD].setValue(threshold);
    TemperatureRampNP.setState(IPS_OK);
    TemperatureRampNP.apply();
    saveConfig(true, "CCD_TEMP_RAMP");
    return true;
  }

  if (prop == "CCD_GAIN") {
    if (!isConnected() || caps_.max_gain < 0 || n < 1) return true;
    const double g = values[0];
    if (g < 0 || g > caps_.max_gain || g != std::floor(g)) {
      GainNP.s = IPS_ALERT;
      IDSetNumber(&GainNP, "Gain must be a whole number from 0 to %d.", caps_.max_gain);
      return true;
    }
    if (zelcam_set_gain(cam_, static_cast<uint16_t>(g)) != 0) {
      GainNP.s = IPS_ALERT;
      IDSetNumber(&GainNP, "Gain refused: %s", lastError().c_str());
      checkGone("Gain");
      return true;
    }
    GainN[0].value = g;
    GainNP.s = IPS_OK;
    IDSetNumber(&GainNP, nullptr);
    return true;
  }

  if (prop == "ZEL_FAN" || prop == "ZEL_WINDOW_HEATING") {
    const bool fan = prop == "ZEL_FAN";
    INumberVectorProperty &np = fan ? FanNP : HeatingNP;
    const int max = fan ? caps_.max_fan : caps_.max_heating;
    if (!isConnected() || max <= 0 || n < 1) return true;
    const double v = values[0];
    if (v < 0 || v > max || v != std::floor(v)) {
      np.s = IPS_ALERT;
      IDSetNumber(&np, "%s must be a whole number from 0 to %d.", fan ? "Fan speed" : "Heating",
                  max);
      return true;
    }
    const int rc = fan ? zelcam_set_fan(cam_, static_cast<uint8_t>(v))
                       : zelcam_set_window_heating(cam_, static_cast<uint8_t>(v));
    if (rc != 0) {
      np.s = IPS_ALERT;
      IDSetNumber(&np, "Refused: %s", lastError().c_str());
      checkGone(fan ? "Fan" : "Window heating");
      return true;
    }
    np.np[0].value = v;
    np.s = IPS_OK;
    IDSetNumber(&np, nullptr);
    return true;
  }

  if (prop == "ZEL_PREFLASH") {
    if (!isConnected() || !caps_.preflash) return true;
    double seconds = PreflashN[0].value, clears = PreflashN[1].value;
    for (int i = 0; i < n; ++i) {
      if (!std::strcmp(names[i], "DURATION")) seconds = values[i];
      if (!std::strcmp(names[i], "CLEARS")) clears = values[i];
    }
    if (seconds < 0 || seconds > PreflashN[0].max || clears < 0 || clears > 16 ||
        clears != std::floor(clears)) {
      PreflashNP.s = IPS_ALERT;
      IDSetNumber(&PreflashNP, "Preflash: 0 to %.0f s and 0 to 16 clears.", PreflashN[0].max);
      return true;
    }
    if (zelcam_set_preflash(cam_, seconds, static_cast<unsigned>(clears)) != 0) {
      PreflashNP.s = IPS_ALERT;
      IDSetNumber(&PreflashNP, "Preflash refused: %s", lastError().c_str());
      checkGone("Preflash");
      return true;
    }
    PreflashN[0].value = seconds;
    PreflashN[1].value = clears;
    PreflashNP.s = IPS_OK;
    IDSetNumber(&PreflashNP, nullptr);
    return true;
  }

  if (prop == "FILTER_SLOT") {
    if (!isConnected() || caps_.filters <= 0) return true;
    if (n < 1 || values[0] < 1 || values[0] > caps_.filters || values[0] != std::floor(values[0])) {
      FilterSlotNP.s = IPS_ALERT;
      IDSetNumber(&FilterSlotNP, "Filter slot must be 1 to %d.", caps_.filters);
      return true;
    }
    return INDI::FilterInterface::processNumber(dev, name, values, names, n);
  }

  if (prop == "CCD_FRAME" && isConnected()) return newFrame(values, names, n);
  if (prop == "CCD_BINNING" && isConnected()) return newBinning(values, names, n);

  if (prop == "CCD_EXPOSURE") {
    if (!isConnected()) return true;
    if (exposing_) {
      LOG_ERROR("An exposure is already running; abort it first.");
      return true;
    }
    if (n < 1 || values[0] < 0 || values[0] > caps_.max_exposure_s) {
      PrimaryCCD.setExposureFailed();
      LOGF_ERROR("Exposure must be 0 to %g s.", caps_.max_exposure_s);
      return true;
    }
    // Frame types without light may ask for 0 s; the camera's shortest time is used then.
    if (values[0] < caps_.min_exposure_s) values[0] = caps_.min_exposure_s;
  }

  if ((prop == "TELESCOPE_TIMED_GUIDE_NS" || prop == "TELESCOPE_TIMED_GUIDE_WE") &&
      (!isConnected() || !caps_.guide))
    return true;

  return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

bool ZelCCD::ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n) {
  if (dev == nullptr || name_ != dev) return false;
  const std::string prop = name;

  if (prop == "CCD_COOLER") {
    if (!isConnected() || !caps_.cooler) return true;
    ISwitch *on = IUFindSwitch(&CoolerSP, "COOLER_ON");
    bool want_on = cooler_on_;
    for (int i = 0; i < n; ++i) {
      if (!std::strcmp(names[i], "COOLER_ON")) want_on = states[i] == ISS_ON;
      if (!std::strcmp(names[i], "COOLER_OFF") && states[i] == ISS_ON) want_on = false;
    }
    float target = static_cast<float>(setpoint_);
    if (!want_on) {
      float environment = 0;
      if (zelcam_get_value(cam_, 3, &environment) != 0)
        environment = static_cast<float>(TemperatureN[0].value);
      target = environment + static_cast<float>(kCoolerOffMargin);
    }
    if (zelcam_set_temperature(cam_, target) != 0) {
      CoolerSP.s = IPS_ALERT;
      IDSetSwitch(&CoolerSP, "Cooler: %s", lastError().c_str());
      checkGone("Cooler");
      return true;
    }
    cooler_on_ = want_on;
    IUResetSwitch(&CoolerSP);
    (want_on ? on : IUFindSwitch(&CoolerSP, "COOLER_OFF"))->s = ISS_ON;
    CoolerSP.s = want_on ? IPS_BUSY : IPS_IDLE;
    IDSetSwitch(&CoolerSP, want_on ? "Cooler on, set-point %.1f C." : "Cooler off.", setpoint_);
    if (want_on) {
      TemperatureNP.s = IPS_BUSY;
      IDSetNumber(&TemperatureNP, nullptr);
    }
    return true;
  }

  if (prop == "ZEL_READ_MODE") {
    if (!isConnected() || ReadModeS.empty()) return true;
    if (exposing_) {
      ReadModeSP.s = IPS_ALERT;
      IDSetSwitch(&ReadModeSP, "The read mode cannot change during an exposure.");
      return true;
    }
    // The element the client switched on, whatever else its message holds.
    int mode = -1;
    for (int i = 0; i < n; ++i)
      if (states[i] == ISS_ON)
        for (size_t k = 0; k < ReadModeS.size(); ++k)
          if (!std::strcmp(names[i], ReadModeS[k].name)) mode = static_cast<int>(k);
    if (mode < 0) {
      ReadModeSP.s = IPS_ALERT;
      IDSetSwitch(&ReadModeSP, "Unknown read mode.");
      return true;
    }
    if (!applyReadMode(mode)) {
      ReadModeSP.s = IPS_ALERT;
      IDSetSwitch(&ReadModeSP, nullptr);
      checkGone("Read mode");
      return true;
    }
    IUResetSwitch(&ReadModeSP);
    ReadModeS[mode].s = ISS_ON;
    ReadModeSP.s = IPS_OK;
    IDSetSwitch(&ReadModeSP, nullptr);
    return true;
  }

  return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

bool ZelCCD::ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) {
  if (dev == nullptr || name_ != dev) return false;
  if (!std::strcmp(name, "FILTER_NAME")) {
    if (!isConnected() || caps_.filters <= 0) return true;
    return INDI::FilterInterface::processText(dev, name, texts, names, n);
  }
  return INDI::CCD::ISNewText(dev, name, texts, names, n);
}

bool ZelCCD::saveConfigItems(FILE *fp) {
  INDI::CCD::saveConfigItems(fp);
  if (!isConnected()) return true;
  if (caps_.filters > 0) INDI::FilterInterface::saveConfigItems(fp);
  if (!ReadModeS.empty()) IUSaveConfigSwitch(fp, &ReadModeSP);
  if (caps_.max_gain >= 0) IUSaveConfigNumber(fp, &GainNP);
  if (caps_.fan) IUSaveConfigNumber(fp, &FanNP);
  if (caps_.heating) IUSaveConfigNumber(fp, &HeatingNP);
  if (caps_.preflash) IUSaveConfigNumber(fp, &PreflashNP);
  return true;
}

// ---- Frame geometry -------------------------------------------------------------------

bool ZelCCD::UpdateCCDFrame(int x, int y, int w, int h) {
  if (exposing_) {
    LOG_ERROR("The frame cannot change during an exposure; set it again once the frame is in.");
    return false;
  }
  // 64 bits: x + w of two ints may not fit in one.
  const int64_t right = int64_t{x} + w, bottom = int64_t{y} + h;
  if (x < 0 || y < 0 || w < 1 || h < 1 || right > caps_.chip_w || bottom > caps_.chip_h) {
    LOGF_ERROR("Frame %d,%d %dx%d does not fit the %dx%d chip.", x, y, w, h, caps_.chip_w,
               caps_.chip_h);
    return false;
  }
  if (!caps_.subframe && (x != 0 || y != 0 || w != caps_.chip_w || h != caps_.chip_h)) {
    LOG_ERROR("This camera reads whole frames only.");
    return false;
  }
  const int bx = PrimaryCCD.getBinX(), by = PrimaryCCD.getBinY();
  if (w / bx < 1 || h / by < 1) {
    LOG_ERROR("Frame smaller than one binned pixel.");
    return false;
  }
  PrimaryCCD.setFrame(x, y, w, h);
  return true;
}

namespace {

// A whole number that fits an int, as the INDI numbers of frames and
// binning must be; anything else (NaN, 1e12, 2.5) is refused, not cast.
bool wholeInt(double v, int *out) {
  if (!std::isfinite(v) || v != std::floor(v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

bool ZelCCD::newFrame(double values[], char *names[], int n) {
  INumberVectorProperty *frame = getNumber("CCD_FRAME");
  if (frame == nullptr) return true;
  // Elements the client left out keep their values.
  double v[4] = {
      static_cast<double>(PrimaryCCD.getSubX()), static_cast<double>(PrimaryCCD.getSubY()),
      static_cast<double>(PrimaryCCD.getSubW()), static_cast<double>(PrimaryCCD.getSubH())};
  static constexpr const char *kElements[4] = {"X", "Y", "WIDTH", "HEIGHT"};
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k)
      if (names[i] != nullptr && !std::strcmp(names[i], kElements[k])) v[k] = values[i];
  int x = 0, y = 0, w = 0, h = 0;
  bool ok = wholeInt(v[0], &x) && wholeInt(v[1], &y) && wholeInt(v[2], &w) && wholeInt(v[3], &h);
  if (!ok)
    LOGF_ERROR("Frame %g,%g %gx%g: whole numbers within the %dx%d chip, please.", v[0], v[1], v[2],
               v[3], caps_.chip_w, caps_.chip_h);
  else
    ok = UpdateCCDFrame(x, y, w, h);
  frame->s = ok ? IPS_OK : IPS_ALERT;
  IDSetNumber(frame, nullptr);
  return true;
}

bool ZelCCD::newBinning(double values[], char *names[], int n) {
  INumberVectorProperty *bin = getNumber("CCD_BINNING");
  if (bin == nullptr) return true;
  double v[2] = {static_cast<double>(PrimaryCCD.getBinX()),
                 static_cast<double>(PrimaryCCD.getBinY())};
  for (int i = 0; i < n; ++i) {
    if (names[i] == nullptr) continue;
    if (!std::strcmp(names[i], "HOR_BIN")) v[0] = values[i];
    if (!std::strcmp(names[i], "VER_BIN")) v[1] = values[i];
  }
  int hor = 0, ver = 0;
  bool ok = wholeInt(v[0], &hor) && wholeInt(v[1], &ver);
  if (!ok)
    LOGF_ERROR("Binning %gx%g: this camera bins 1 to %dx%d.", v[0], v[1], caps_.max_bin_x,
               caps_.max_bin_y);
  else
    ok = UpdateCCDBin(hor, ver);
  bin->s = ok ? IPS_OK : IPS_ALERT;
  IDSetNumber(bin, nullptr);
  return true;
}

bool ZelCCD::UpdateCCDBin(int hor, int ver) {
  if (exposing_) {
    LOG_ERROR("The binning cannot change during an exposure.");
    return false;
  }
  if (hor < 1 || ver < 1 || hor > caps_.max_bin_x || ver > caps_.max_bin_y) {
    LOGF_ERROR("Binning %dx%d: this camera bins 1 to %dx%d.", hor, ver, caps_.max_bin_x,
               caps_.max_bin_y);
    return false;
  }
  if (!caps_.bin_axes_differ && hor != ver) {
    LOG_ERROR("This camera bins both axes alike.");
    return false;
  }
  if (!caps_.software_binning && zelcam_set_binning(cam_, hor, ver) != 0) {
    LOGF_ERROR("Binning %dx%d could not be set: %s", hor, ver, lastError().c_str());
    checkGone("Binning");
    return false;
  }
  PrimaryCCD.setBin(hor, ver);
  return UpdateCCDFrame(PrimaryCCD.getSubX(), PrimaryCCD.getSubY(), PrimaryCCD.getSubW(),
                        PrimaryCCD.getSubH());
}

bool ZelCCD::UpdateCCDFrameType(INDI::CCDChip::CCD_FRAME type) {
  if (exposing_) {
    LOG_ERROR("The frame type cannot change during an exposure.");
    return false;
  }
  PrimaryCCD.setFrameType(type);
  return true;
}

// ---- Exposure -----------------------------------------------------------------------------

bool ZelCCD::StartExposure(float duration) {
  if (cam_ == nullptr) return false;
  const auto type = PrimaryCCD.getFrameType();
  const bool light = type == INDI::CCDChip::LIGHT_FRAME || type == INDI::CCDChip::FLAT_FRAME;
  double seconds = duration;
  if (type == INDI::CCDChip::BIAS_FRAME || seconds < caps_.min_exposure_s)
    seconds = caps_.min_exposure_s;
  const int bx = PrimaryCCD.getBinX(), by = PrimaryCCD.getBinY();
  // The library's window is in its binned pixels. With software binning it
  // reads the whole blocks unbinned (a camera without subframes: its chip).
  const bool software = caps_.software_binning;
  if (zelcam_set_binning(cam_, software ? 1 : bx, software ? 1 : by) != 0) {
    LOGF_ERROR("Binning %dx%d could not be set: %s", bx, by, lastError().c_str());
    checkGone("Binning");
    return false;
  }
  int x = PrimaryCCD.getSubX() / bx, y = PrimaryCCD.getSubY() / by;
  int w = PrimaryCCD.getSubW() / bx, h = PrimaryCCD.getSubH() / by;
  if (software) {
    x = PrimaryCCD.getSubX();
    y = PrimaryCCD.getSubY();
    w *= bx;
    h *= by;
    if (!caps_.subframe) {
      w = caps_.chip_w;
      h = caps_.chip_h;
    }
  }
  Shot shot;
  shot.x = PrimaryCCD.getSubX();
  shot.y = PrimaryCCD.getSubY();
  shot.w = PrimaryCCD.getSubW();
  shot.h = PrimaryCCD.getSubH();
  shot.bin_x = bx;
  shot.bin_y = by;
  shot.read_w = w;
  shot.read_h = h;
  // The frame is read into the buffer the base class sends from (binned in
  // place where the driver bins): one frame of our own, no second copy.
  PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(static_cast<size_t>(w) * h * 2));
  if (PrimaryCCD.getFrameBuffer() == nullptr) {
    LOG_ERROR("Exposure refused: no memory for the frame.");
    return false;
  }
  exposure_start_utc_ = utcNow();
  exposure_start_ = std::chrono::steady_clock::now();
  if (zelcam_start_exposure(cam_, seconds, light, x, y, w, h) != 0) {
    LOGF_ERROR("Exposure refused: %s", lastError().c_str());
    checkGone("Exposure");
    return false;
  }
  exposure_s_ = seconds;
  shot_ = shot;
  PrimaryCCD.setExposureDuration(seconds);
  exposing_ = true;
  InExposure = true;
  exposure_temperature_ = TemperatureN[0].value;
  LOGF_DEBUG("Exposure %.6f s, %s, window %d,%d %dx%d binned %dx%d.", seconds,
             light ? "light" : "dark", x, y, w, h, bx, by);
  if (timer_id_ >= 0) RemoveTimer(timer_id_);
  timer_id_ = -1;
  scheduleTimer();
  return true;
}

bool ZelCCD::AbortExposure() {
  if (!exposing_) return true;
  exposing_ = false;
  InExposure = false;
  if (zelcam_abort_exposure(cam_, false) != 0) {
    LOGF_WARN("Abort: %s", lastError().c_str());
    if (checkGone("Abort")) return false;
  }
  LOG_INFO("Exposure aborted.");
  return true;
}

void ZelCCD::failExposure(const std::string &why) {
  exposing_ = false;
  InExposure = false;
  if (checkGone("Exposure")) return;
  PrimaryCCD.setExposureFailed();
  LOGF_ERROR("Exposure failed: %s", why.c_str());
}

void ZelCCD::finishExposure() {
  // The geometry of the exposure's start, not what CCD_FRAME says now.
  const Shot &k = shot_;
  const int bx = k.bin_x, by = k.bin_y;
  const size_t w = static_cast<size_t>(k.w / bx);
  const size_t h = static_cast<size_t>(k.h / by);
  const size_t read_bytes = static_cast<size_t>(k.read_w) * static_cast<size_t>(k.read_h) * 2;
  // Downloading: the countdown is over but the exposure is still busy.
  PrimaryCCD.setExposureLeft(0);
  uint8_t *buffer = PrimaryCCD.getFrameBuffer();
  if (buffer == nullptr || static_cast<size_t>(PrimaryCCD.getFrameBufferSize()) < read_bytes) {
    failExposure("the frame buffer does not hold the frame");
    return;
  }
  if (zelcam_read_image(cam_, buffer, read_bytes) != 0) {
    failExposure(lastError());
    return;
  }
  if (!caps_.software_binning) {
    // The camera may make a smaller frame than the subframe asked for (a
    // family's own limits): the image takes the frame's own shape.
    int fw = 0, fh = 0;
    if (zelcam_get_frame_size(cam_, &fw, &fh) != 0) {
      failExposure(lastError());
      return;
    }
    if (fw <= 0 || fh <= 0 || static_cast<size_t>(fw) * static_cast<size_t>(fh) > w * h) {
      failExposure("the camera reported a frame that does not fit the subframe");
      return;
    }
    if (static_cast<size_t>(fw) != w || static_cast<size_t>(fh) != h) {
      LOGF_WARN("The frame is %dx%d, smaller than the %zux%zu asked for.", fw, fh, w, h);
      PrimaryCCD.setFrame(k.x, k.y, fw * bx, fh * by);
    }
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(fw) * static_cast<uint32_t>(fh) * 2, false);
  } else {
    // The frame as read, unbinned; its top left blocks make the binned frame.
    auto *pixels = reinterpret_cast<uint16_t *>(buffer);
    binBlocksInPlace(pixels, static_cast<size_t>(k.read_w), bx, by, w, h);
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(w * h * 2), false);
  }
  date_obs_ = exposure_start_utc_;
  date_obs_from_gps_ = false;
  if (gps_) {
    int y, mo, d, hh, mi;
    double s;
    if (zelcam_get_image_time_stamp(cam_, &y, &mo, &d, &hh, &mi, &s) == 0 && y >= 2000 && mo >= 1 &&
        mo <= 12 && d >= 1 && d <= 31 && hh >= 0 && hh < 24 && mi >= 0 && mi < 60 && s >= 0 &&
        s < 61) {
      date_obs_ = isoStamp(y, mo, d, hh, mi, s);
      date_obs_from_gps_ = true;
      IUSaveText(&StampT[0], date_obs_.c_str());
      StampTP.s = IPS_OK;
      IDSetText(&StampTP, nullptr);
    }
  }
  exposing_ = false;
  InExposure = false;
  LOGF_DEBUG("Frame read, %zux%zu.", w, h);
  ExposureComplete(&PrimaryCCD);
}

void ZelCCD::addFITSKeywords(INDI::CCDChip *chip) {
  INDI::CCD::addFITSKeywords(chip);
  fitsfile *f = *chip->fitsFilePointer();
  if (f == nullptr) return;
  // The base class writes INSTRUME, EXPTIME, binning and binned pixel size
  // from what the driver gave it; these are the keys it cannot know. Two of
  // them replace its own: DATE-OBS from the camera's GPS (or the host clock)
  // to the microsecond, and CCD-TEMP read at the start, on every camera (the
  // base writes it only with a cooler, read after the download).
  int status = 0;
  char text[80];
  std::snprintf(text, sizeof text, "%s", date_obs_.c_str());
  fits_update_key_str(f, "DATE-OBS", text,
                      date_obs_from_gps_ ? "UTC start of exposure, camera GPS"
                                         : "UTC start of exposure, host clock",
                      &status);
  double temperature = exposure_temperature_;
  fits_update_key_fixdbl(f, "CCD-TEMP", temperature, 3, "CCD Temperature (Celsius)", &status);
  if (caps_.cooler) {
    double set = cooler_on_ ? setpoint_ : TemperatureN[0].value;
    if (cooler_on_)
      fits_update_key_fixdbl(f, "SET-TEMP", set, 3, "CCD set-point (Celsius)", &status);
  }
  if (caps_.max_gain >= 0) {
    long g = std::lround(GainN[0].value);
    fits_update_key_lng(f, "GAIN", g, "Gain setting", &status);
  }
  float egain = 0;
  if (caps_.egain && zelcam_get_value(cam_, 20, &egain) == 0 && egain > 0) {
    double e = egain;
    fits_update_key_dbl(f, "EGAIN", e, 4, "Electrons per ADU", &status);
  }
  const int mode = IUFindOnSwitchIndex(&ReadModeSP);
  if (mode >= 0 && mode < static_cast<int>(caps_.read_modes.size())) {
    std::snprintf(text, sizeof text, "%s", caps_.read_modes[mode].c_str());
    fits_update_key_str(f, "READMODE", text, "Read mode", &status);
  }
  if (caps_.filters > 0 && filter_texts_ != nullptr && CurrentFilter >= 1 &&
      CurrentFilter <= filter_text_count_) {
    const char *name = filter_texts_[CurrentFilter - 1].text;
    std::snprintf(text, sizeof text, "%s", name ? name : "");
    fits_update_key_str(f, "FILTER", text, "Filter", &status);
  }
  if (gps_ && gps_fix_) {
    double lat = gps_lat_, lon = gps_lon_;
    fits_update_key_dbl(f, "SITELAT", lat, 8, "Site latitude (degrees), camera GPS", &status);
    fits_update_key_dbl(f, "SITELONG", lon, 8, "Site longitude (degrees east), camera GPS",
                        &status);
  }
  if (status != 0) {
    char err[32] = {};
    fits_get_errstatus(status, err);
    LOGF_WARN("FITS header: %s", err);
  }
}

// ---- Polling ------------------------------------------------------------------------------

void ZelCCD::scheduleTimer() {
  if (timer_id_ >= 0) return;
  int ms = kIdlePollMs;
  if (exposing_) {
    const double left =
        exposure_s_ -
        std::chrono::duration<double>(std::chrono::steady_clock::now() - exposure_start_).count();
    if (left > 0) {
      // The countdown in half seconds, then one wake-up at the very end.
      ms = std::clamp(static_cast<int>(std::ceil(left * 1000)), 1, 500);
    } else {
      // Past the end the frame is usually a download away: ask the library
      // often at first (a short frame is then sent within milliseconds of
      // being read), less often for the long downloads of big frames.
      const double late = -left;
      ms = late < 0.25 ? 2 : late < 2.0 ? 10 : 50;
    }
  }
  timer_id_ = SetTimer(static_cast<uint32_t>(ms));
}

void ZelCCD::TimerHit() {
  timer_id_ = -1;
  if (!isConnected() || cam_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (exposing_) {
    const double elapsed = std::chrono::duration<double>(now - exposure_start_).count();
    const double left = exposure_s_ - elapsed;
    if (left > 0) {
      PrimaryCCD.setExposureLeft(left);
    } else {
      bool ready = false;
      if (zelcam_image_ready(cam_, &ready) != 0) {
        failExposure(lastError());
      } else if (ready) {
        finishExposure();
      } else if (-left > kReadyMarginS + exposure_s_ * 0.1) {
        zelcam_abort_exposure(cam_, false);
        failExposure("the camera did not deliver the frame");
      } else {
        PrimaryCCD.setExposureLeft(0);
      }
    }
  } else {
    if (now >= next_temperature_) {
      next_temperature_ = now + std::chrono::milliseconds(kTemperaturePollMs);
      pollTemperature();
    }
    if (isConnected() && caps_.gps_queries && now >= next_gps_) {
      next_gps_ = now + std::chrono::milliseconds(kGpsPollMs);
      pollGps();
    }
  }
  if (isConnected()) scheduleTimer();
}

void ZelCCD::pollTemperature() {
  float t = 0;
  if (zelcam_get_value(cam_, 0, &t) != 0) {
    if (checkGone("Temperature")) return;
    TemperatureNP.s = IPS_ALERT;
    IDSetNumber(&TemperatureNP, nullptr);
    return;
  }
  const double previous = TemperatureN[0].value;
  TemperatureN[0].value = t;
  if (!caps_.cooler) {
    const bool news = std::fabs(previous - t) > 0.01 || TemperatureNP.s != IPS_OK;
    TemperatureNP.s = IPS_OK;
    if (news) IDSetNumber(&TemperatureNP, nullptr);
    return;
  }
  if (cooler_on_) {
    const double threshold = std::max(0.1, TemperatureRampNP[RAMP_THRESHOLD].getValue());
    TemperatureNP.s = std::fabs(t - setpoint_) <= threshold ? IPS_OK : IPS_BUSY;
    const IPState cooler = TemperatureNP.s == IPS_OK ? IPS_OK : IPS_BUSY;
    if (cooler != CoolerSP.s) {
      CoolerSP.s = cooler;
      IDSetSwitch(&CoolerSP, nullptr);
    }
  } else {
    TemperatureNP.s = IPS_IDLE;
  }
  if (std::fabs(previous - t) > 0.01 || TemperatureNP.s != IPS_IDLE)
    IDSetNumber(&TemperatureNP, nullptr);
  if (caps_.cooler_power) {
    float p = 0;
    if (zelcam_get_value(cam_, 11, &p) == 0 && p >= 0) {
      CoolerPowerN[0].value = std::round(p * 1000.0) / 10.0;
      CoolerPowerNP.s = IPS_OK;
    } else {
      CoolerPowerNP.s = IPS_ALERT;
    }
    IDSetNumber(&CoolerPowerNP, nullptr);
  }
}

void ZelCCD::pollGps() {
  double lat = 0, lon = 0, alt = 0, sec = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sats = 0;
  bool fix = false;
  if (zelcam_get_gps_data(cam_, &lat, &lon, &alt, &y, &mo, &d, &h, &mi, &sec, &sats, &fix) != 0) {
    if (checkGone("GPS") || !gps_) return;
    GpsFixLP.s = IPS_ALERT;
    IDSetLight(&GpsFixLP, nullptr);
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
  if (valid != gps_fix_) LOGF_INFO("GPS %s (%d satellites).", valid ? "fix" : "no fix", sats);
  gps_fix_ = valid;
  GpsFixL[0].s = valid ? IPS_OK : IPS_ALERT;
  GpsFixLP.s = valid ? IPS_OK : IPS_BUSY;
  IDSetLight(&GpsFixLP, nullptr);
  if (valid) {
    gps_lat_ = lat;
    gps_lon_ = lon;
    gps_alt_ = alt;
    GpsPosN[0].value = lat;
    GpsPosN[1].value = lon < 0 ? lon + 360.0 : lon;
    GpsPosN[2].value = std::isfinite(alt) ? alt : 0;
    GpsPosNP.s = IPS_OK;
    IDSetNumber(&GpsPosNP, nullptr);
  }
  if (y >= 2000 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31) {
    IUSaveText(&GpsTimeT[0], isoStamp(y, mo, d, h, mi, sec).c_str());
    GpsTimeTP.s = IPS_OK;
    IDSetText(&GpsTimeTP, nullptr);
  }
}

// ---- Filter wheel -------------------------------------------------------------------------

int ZelCCD::QueryFilter() {
  return CurrentFilter;
}

bool ZelCCD::SelectFilter(int position) {
  if (cam_ == nullptr || position < 1 || position > caps_.filters) return false;
  if (zelcam_set_filter(cam_, position - 1) != 0) {
    LOGF_ERROR("Filter %d: %s", position, lastError().c_str());
    checkGone("Filter");
    return false;
  }
  // The library returns once the wheel has reported the move; report it
  // after the caller has marked the slot busy, so that it ends done.
  CurrentFilter = position;
  IEAddTimer(0, &ZelCCD::filterDone, this);
  return true;
}

void ZelCCD::filterDone(void *p) {
  auto *self = static_cast<ZelCCD *>(p);
  if (self->isConnected()) self->SelectFilterDone(self->CurrentFilter);
}

bool ZelCCD::GetFilterNames() {
  if (cam_ == nullptr || caps_.filters <= 0) return false;
  // The vector belongs to FilterInterface; its texts are ours.
  if (filter_texts_ != nullptr) {
    deleteProperty("FILTER_NAME");
    for (int i = 0; i < filter_text_count_; ++i) std::free(filter_texts_[i].text);
    delete[] filter_texts_;
  }
  filter_text_count_ = caps_.filters;
  filter_texts_ = new IText[filter_text_count_]{};
  for (int i = 0; i < filter_text_count_; ++i) {
    char name[64] = {};
    int colour = 0, offset = 0;
    if (zelcam_enumerate_filters(cam_, i, name, sizeof name, &colour, &offset) != 0 || !name[0])
      std::snprintf(name, sizeof name, "Filter %d", i + 1);
    char element[MAXINDINAME], label[MAXINDILABEL];
    std::snprintf(element, sizeof element, "FILTER_SLOT_NAME_%d", i + 1);
    std::snprintf(label, sizeof label, "Filter #%d", i + 1);
    IUFillText(&filter_texts_[i], element, label, name);
  }
  FilterNameT = filter_texts_;
  IUFillTextVector(FilterNameTP, filter_texts_, filter_text_count_, getDeviceName(), "FILTER_NAME",
                   "Filter", FILTER_TAB, IP_RW, 0, IPS_IDLE);
  return true;
}

bool ZelCCD::SetFilterNames() {
  return saveConfig(true, "FILTER_NAME");
}

// ---- Guiding --------------------------------------------------------------------------------

IPState ZelCCD::guide(int16_t ra_ms, int16_t dec_ms, INDI_EQ_AXIS axis) {
  if (cam_ == nullptr || !caps_.guide) return IPS_ALERT;
  const auto now = std::chrono::steady_clock::now();
  auto remaining = [&](std::chrono::steady_clock::time_point end, int16_t dir) -> int16_t {
    if (dir == 0 || end <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    return static_cast<int16_t>(dir * std::clamp<long>(ms, 1, caps_.max_guide_ms));
  };
  // Keep a pulse still running on the other axis.
  if (axis == AXIS_DE)
    ra_ms = remaining(guide_we_end_, guide_we_dir_);
  else
    dec_ms = remaining(guide_ns_end_, guide_ns_dir_);
  if (zelcam_move_telescope(cam_, ra_ms, dec_ms) != 0) {
    LOGF_ERROR("Guide pulse: %s", lastError().c_str());
    checkGone("Guide pulse");
    return IPS_ALERT;
  }
  const int16_t own = axis == AXIS_DE ? dec_ms : ra_ms;
  const int ms = std::abs(static_cast<int>(own));
  const auto end = now + std::chrono::milliseconds(ms);
  if (axis == AXIS_DE) {
    guide_ns_dir_ = own > 0 ? 1 : -1;
    guide_ns_end_ = end;
    if (guide_ns_timer_ >= 0) IERmTimer(guide_ns_timer_);
    guide_ns_timer_ = IEAddTimer(ms, &ZelCCD::guideTimerNS, this);
  } else {
    guide_we_dir_ = own > 0 ? 1 : -1;
    guide_we_end_ = end;
    if (guide_we_timer_ >= 0) IERmTimer(guide_we_timer_);
    guide_we_timer_ = IEAddTimer(ms, &ZelCCD::guideTimerWE, this);
  }
  return IPS_BUSY;
}

void ZelCCD::guideTimerNS(void *p) {
  static_cast<ZelCCD *>(p)->guideDone(AXIS_DE);
}
void ZelCCD::guideTimerWE(void *p) {
  static_cast<ZelCCD *>(p)->guideDone(AXIS_RA);
}

void ZelCCD::guideDone(INDI_EQ_AXIS axis) {
  if (axis == AXIS_DE) {
    guide_ns_timer_ = -1;
    guide_ns_dir_ = 0;
  } else {
    guide_we_timer_ = -1;
    guide_we_dir_ = 0;
  }
  GuideComplete(axis);
}

// North and West drive the positive side of each axis of the guide port.
IPState ZelCCD::GuideNorth(uint32_t ms) {
  if (ms < 1 || ms > static_cast<uint32_t>(caps_.max_guide_ms)) {
    LOGF_ERROR("Guide pulses are 1 to %d ms.", caps_.max_guide_ms);
    return IPS_ALERT;
  }
  return guide(0, static_cast<int16_t>(ms), AXIS_DE);
}
IPState ZelCCD::GuideSouth(uint32_t ms) {
  if (ms < 1 || ms > static_cast<uint32_t>(caps_.max_guide_ms)) {
    LOGF_ERROR("Guide pulses are 1 to %d ms.", caps_.max_guide_ms);
    return IPS_ALERT;
  }
  return guide(0, static_cast<int16_t>(-static_cast<int>(ms)), AXIS_DE);
}
IPState ZelCCD::GuideEast(uint32_t ms) {
  if (ms < 1 || ms > static_cast<uint32_t>(caps_.max_guide_ms)) {
    LOGF_ERROR("Guide pulses are 1 to %d ms.", caps_.max_guide_ms);
    return IPS_ALERT;
  }
  return guide(static_cast<int16_t>(-static_cast<int>(ms)), 0, AXIS_RA);
}
IPState ZelCCD::GuideWest(uint32_t ms) {
  if (ms < 1 || ms > static_cast<uint32_t>(caps_.max_guide_ms)) {
    LOGF_ERROR("Guide pulses are 1 to %d ms.", caps_.max_guide_ms);
    return IPS_ALERT;
  }
  return guide(static_cast<int16_t>(ms), 0, AXIS_RA);
}

}  // namespace zelindi
