// The device's life: connection, what the camera can do, dispatch of client
// requests to the hooks and handlers of the other files, and the poll timer.
#include "zel_ccd.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <tuple>

#include "zelcam_version.h"

namespace zelindi {

namespace {

// Chip temperatures change slowly and USB cameras answer from a cache for
// 10 s anyway: poll often enough for a client's cooling graph, no more.
constexpr int kTemperaturePollMs = 2000;
constexpr int kGpsPollMs = 5000;
constexpr int kIdlePollMs = 1000;
// Software binning, on cameras that bin none themselves: as far as the
// others bin in the library.
constexpr int kSoftwareBinMax = 4;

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
  auto rank = [&](int k) {
    return std::make_tuple(depth(names[k]), quiet(names[k]), k == library_default);
  };
  int best = -1;
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    if (i == preview && preview != library_default && names.size() > 1) continue;
    if (best < 0 || rank(i) > rank(best)) best = i;
  }
  return std::max(best, 0);
}

bool finite(const double *values, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

}  // namespace

void showProjectVersion(INDI::DefaultDevice &device) {
  if (ITextVectorProperty *info = device.getText("DRIVER_INFO"))
    if (IText *version = IUFindText(info, "DRIVER_VERSION")) IUSaveText(version, ZELCAM_VERSION);
}

ZelCCD::ZelCCD(const CameraRef &ref, const std::string &device_name)
    : INDI::FilterInterface(this), ref_(ref), name_(device_name) {
  setDeviceName(name_.c_str());
}

ZelCCD::~ZelCCD() {
  stopGuiding();
  zelcam_release(cam_);
  for (IText &t : filter_texts_) std::free(t.text);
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
  showProjectVersion(*this);
  INDI::FilterInterface::initProperties(FILTER_TAB);
  initOwnProperties();
  initGpsProperties();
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
  c.chip_w = integer(ZELCAM_INT_CHIP_WIDTH, 0);
  c.chip_h = integer(ZELCAM_INT_CHIP_HEIGHT, 0);
  c.pixel_w_um = integer(ZELCAM_INT_PIXEL_WIDTH, 0) / 1000.0;
  c.pixel_h_um = integer(ZELCAM_INT_PIXEL_HEIGHT, 0) / 1000.0;
  c.max_bin_x = std::max(1, integer(ZELCAM_INT_MAX_BIN_X, 1));
  c.max_bin_y = std::max(1, integer(ZELCAM_INT_MAX_BIN_Y, 1));
  c.bin_axes_differ = boolean(ZELCAM_BOOL_ASYMMETRIC_BINNING);
  c.subframe = boolean(ZELCAM_BOOL_SUBFRAME);
  c.shutter = boolean(ZELCAM_BOOL_SHUTTER);
  c.cooler = boolean(ZELCAM_BOOL_COOLER);
  c.cooler_power = boolean(ZELCAM_BOOL_COOLER_POWER);
  c.fan = boolean(ZELCAM_BOOL_FAN);
  c.max_fan = c.fan ? std::max(1, integer(ZELCAM_INT_MAX_FAN_SPEED, 1)) : 0;
  c.heating = boolean(ZELCAM_BOOL_WINDOW_HEATING);
  c.max_heating = c.heating ? std::max(1, integer(ZELCAM_INT_MAX_WINDOW_HEATING, 1)) : 0;
  c.preflash = boolean(ZELCAM_BOOL_PREFLASH);
  c.guide = boolean(ZELCAM_BOOL_GUIDE_PORT);
  c.max_guide_ms = std::clamp(integer(ZELCAM_INT_MAX_GUIDE_MOVE, 32767), 1, 32767);
  c.filters = boolean(ZELCAM_BOOL_FILTERS) ? std::max(0, integer(ZELCAM_INT_FILTER_COUNT, 0)) : 0;
  c.max_gain = integer(ZELCAM_INT_MAX_GAIN, -1);
  c.egain = boolean(ZELCAM_BOOL_GAIN_VALUE);
  const int min_us = integer(ZELCAM_INT_MIN_EXPOSURE_US, 1000);
  c.min_exposure_s = std::max(min_us, 1) / 1e6;
  const int max_ms = integer(ZELCAM_INT_MAX_EXPOSURE_MS, -1);
  c.max_exposure_s = max_ms > 0 ? max_ms / 1000.0 : 3600.0;
  // The count says whether a mode can be set at all: some cameras name
  // modes they take no choice of (camera-timed ones behind the adapter).
  const int mode_count = boolean(ZELCAM_BOOL_READ_MODES)
                             ? std::clamp(integer(ZELCAM_INT_READ_MODE_COUNT, 0), 0, 16)
                             : 0;
  char mode[128];
  for (int i = 0; i < mode_count; ++i) {
    if (zelcam_enumerate_read_modes(cam_, i, mode, sizeof mode) != 0) break;
    c.read_modes.emplace_back(mode);
  }
  c.default_read_mode = bestReadMode(c.read_modes, integer(ZELCAM_INT_DEFAULT_READ_MODE, 0),
                                     integer(ZELCAM_INT_PREVIEW_READ_MODE, -1));
  // A receiver shows itself by satellites in view or a fix. One without
  // either yet (just powered, no sky) may get them later, so the cameras
  // that answer GPS queries at all are asked again while connected.
  double lat = 0, lon = 0, alt = 0, sec = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sats = 0;
  bool fix = false;
  const int rc =
      zelcam_get_gps_data(cam_, &lat, &lon, &alt, &y, &mo, &d, &h, &mi, &sec, &sats, &fix);
  // The library's own answer for cameras that cannot carry one.
  c.gps_queries = rc == 0 || zelcam_get_last_error_code(cam_) != ZELCAM_ERROR_NOT_IMPLEMENTED;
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
  zelcam_error code = ZELCAM_OK;
  char text[512] = {};
  cam_ = ref_.transport == Transport::Usb
             ? zelcam_open_usb(ref_.camera_id, &code, text, sizeof text)
             : zelcam_open_eth(ref_.camera_id, &code, text, sizeof text);
  if (cam_ == nullptr) {
    if (code == ZELCAM_ERROR_IN_USE)
      LOGF_ERROR("Camera %d is in use by another program; connect again once it is free.",
                 ref_.camera_id);
    else
      LOGF_ERROR("Cannot open camera %d: %s.", ref_.camera_id,
                 text[0] ? text : "it is not present");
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
  setUpCooling();
  setUpOwnProperties();

  exposing_ = false;
  gps_fix_ = false;
  next_temperature_ = next_gps_ = std::chrono::steady_clock::now();
  LOGF_INFO("Connected to %s (id %d, %dx%d).", InfoTP[INFO_MODEL].getText(), ref_.camera_id,
            caps_.chip_w, caps_.chip_h);
  scheduleTimer();
  return true;
}

bool ZelCCD::Disconnect() {
  if (cam_ != nullptr && exposing_) zelcam_abort_exposure(cam_, false);
  exposing_ = false;
  InExposure = false;
  if (timer_id_ >= 0) RemoveTimer(timer_id_);
  timer_id_ = -1;
  stopGuiding();
  zelcam_release(cam_);
  cam_ = nullptr;
  return true;
}

void ZelCCD::dropConnection(const std::string &why) {
  LOGF_ERROR("Camera lost: %s. Connect again once it is back.", why.c_str());
  if (exposing_) PrimaryCCD.setExposureFailed();
  Disconnect();
  setConnected(false, IPS_ALERT);
  updateProperties();
}

bool ZelCCD::checkGone(const char *what) {
  const std::string why = lastError();
  bool up = true;
  if (cam_ == nullptr || zelcam_get_boolean_parameter(cam_, ZELCAM_BOOL_CONNECTED, &up) != 0 ||
      !up) {
    dropConnection(std::string(what) + ": " + why);
    return true;
  }
  return false;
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
    defineProperty(InfoTP);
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

bool ZelCCD::saveConfigItems(FILE *fp) {
  INDI::CCD::saveConfigItems(fp);
  if (!isConnected()) return true;
  if (caps_.filters > 0) INDI::FilterInterface::saveConfigItems(fp);
  if (!caps_.read_modes.empty()) ReadModeSP.save(fp);
  if (caps_.max_gain >= 0) GainNP.save(fp);
  if (caps_.fan) FanNP.save(fp);
  if (caps_.heating) HeatingNP.save(fp);
  if (caps_.preflash) PreflashNP.save(fp);
  return true;
}

// ---- Dispatch: our own properties, or the base class's with checks first ----

bool ZelCCD::ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) {
  if (dev == nullptr || name_ != dev) return false;
  if (!finite(values, n)) {
    LOGF_ERROR("%s: values must be numbers.", name);
    return false;
  }
  if (isConnected()) {
    if (!std::strcmp(name, "CCD_FRAME")) return newFrame(values, names, n);
    if (!std::strcmp(name, "CCD_BINNING")) return newBinning(values, names, n);
    if (!std::strcmp(name, "CCD_EXPOSURE") && !newExposure(values, n)) return true;
    if (!std::strcmp(name, "CCD_TEMPERATURE") && n >= 1) {
      // The library ramps to the set-point itself (see SetTemperature).
      requested_setpoint_ = values[0];
      setpoint_requested_ = true;
    }
  } else if (!std::strcmp(name, "CCD_EXPOSURE")) {
    return true;
  }
  if (TemperatureRampNP.isNameMatch(name)) return newRamp(values, names, n);
  if (GainNP.isNameMatch(name)) return newGain(values, names, n);
  if (FanNP.isNameMatch(name))
    return newLevel(FanNP, caps_.fan ? caps_.max_fan : 0, "Fan speed", values, names, n);
  if (HeatingNP.isNameMatch(name))
    return newLevel(HeatingNP, caps_.heating ? caps_.max_heating : 0, "Heating", values, names, n);
  if (PreflashNP.isNameMatch(name)) return newPreflash(values, names, n);
  if (!std::strcmp(name, FilterSlotNP.name)) return newFilterSlot(dev, name, values, names, n);
  if ((!std::strcmp(name, "TELESCOPE_TIMED_GUIDE_NS") ||
       !std::strcmp(name, "TELESCOPE_TIMED_GUIDE_WE")) &&
      (!isConnected() || !caps_.guide))
    return true;
  return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

bool ZelCCD::ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n) {
  if (dev == nullptr || name_ != dev) return false;
  if (CoolerSP.isNameMatch(name)) return newCooler(states, names, n);
  if (ReadModeSP.isNameMatch(name)) return newReadMode(states, names, n);
  return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

bool ZelCCD::ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) {
  if (dev == nullptr || name_ != dev) return false;
  if (FilterNameTP != nullptr && !std::strcmp(name, FilterNameTP->name)) {
    if (!isConnected() || caps_.filters <= 0) return true;
    return INDI::FilterInterface::processText(dev, name, texts, names, n);
  }
  return INDI::CCD::ISNewText(dev, name, texts, names, n);
}

// ---- The poll timer: the exposure's end, else temperature and GPS ----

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
    pollExposure(now);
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

}  // namespace zelindi
