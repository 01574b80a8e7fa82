// The device's life: connection, what the camera can do, dispatch of client
// requests to the hooks and handlers of the other files, and the poll timer.
#include "zel_ccd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
  reclaimFrameBuffer();  // the base class frees the chip's own buffer
  stopGuiding();
  for (IText &t : filter_texts_) std::free(t.text);
}

const char *ZelCCD::getDefaultName() {
  return "Zel CCD";
}

std::string ZelCCD::lastError() const {
  if (!camera_) return "the camera is not open";
  const zelcam::client::Error e = camera_->last_error();
  if (!e.text.empty()) return e.text;
  // The library leaves the text empty when the adapter's connection failed
  // under a request (closed, silent past its deadline, or out of step).
  if (ref_.transport == Transport::Eth)
    return "the adapter's connection was lost or it stopped answering";
  return e.code != ZELCAM_OK ? e.message() : "Unknown error";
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
  // What the client layer read once at the opening, and the few things an
  // INDI device needs besides.
  const zelcam::client::Capabilities &k = camera_->caps();
  Capabilities c;
  c.model = k.model.empty() ? std::string("camera") : k.model;
  c.firmware = k.firmware;
  c.chip_w = k.chip_width;
  c.chip_h = k.chip_height;
  c.pixel_w_um = k.pixel_width;
  c.pixel_h_um = k.pixel_height;
  c.max_bin_x = k.max_bin_x;
  c.max_bin_y = k.max_bin_y;
  c.bin_axes_differ = k.asymmetric_binning;
  c.subframe = k.subframe;
  c.shutter = k.shutter;
  c.cooler = k.cooler;
  c.cooler_power = k.cooler_power;
  c.fan = k.fan;
  c.max_fan = c.fan ? std::max(1, k.max_fan_speed) : 0;
  c.heating = k.window_heating;
  c.max_heating = c.heating ? std::max(1, k.max_window_heating) : 0;
  c.preflash = k.preflash;
  c.guide = k.guide_port;
  int guide_ms = -1;
  c.max_guide_ms = zelcam_get_integer_parameter(cam_, ZELCAM_INT_MAX_GUIDE_MOVE, &guide_ms) == 0
                       ? std::clamp(guide_ms, 1, 32767)
                       : 32767;
  c.filters = static_cast<int>(k.filters.size());
  c.max_gain = k.max_gain.value_or(-1);
  c.egain = k.gain_value;
  c.min_exposure_s = k.min_exposure > 0 ? k.min_exposure : 0.001;
  c.max_exposure_s = k.max_exposure.value_or(3600.0);
  // Only the modes that can be set (the count says whether any can), and
  // the camera's best full-depth one to start in.
  c.read_modes = k.read_modes;
  for (size_t i = 0; i < c.read_modes.size(); ++i)
    if (k.default_read_mode && c.read_modes[i].index == *k.default_read_mode)
      c.default_read_mode = static_cast<int>(i);
  // A receiver shows itself by satellites in view or a fix. One without
  // either yet (just powered, no sky) may get them later, so the cameras
  // that answer GPS queries at all are asked again while connected.
  c.gps_queries = k.gps;
  c.camera_timed = k.camera_timed;
  gps_ = false;
  if (c.gps_queries) {
    double lat = 0, lon = 0, alt = 0, sec = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sats = 0;
    bool fix = false;
    gps_ =
        zelcam_get_gps_data(cam_, &lat, &lon, &alt, &y, &mo, &d, &h, &mi, &sec, &sats, &fix) == 0 &&
        (fix || sats > 0);
  }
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
  zelcam::client::Error failure;
  camera_ = zelcam::client::Camera::open(
      {ref_.transport == Transport::Usb ? zelcam::client::Transport::usb
                                        : zelcam::client::Transport::eth,
       ref_.camera_id, true},
      false, &failure);
  if (!camera_) {
    if (failure.code == ZELCAM_ERROR_IN_USE)
      LOGF_ERROR("Camera %d is in use by another program; connect again once it is free.",
                 ref_.camera_id);
    else
      LOGF_ERROR("Cannot open camera %d: %s.", ref_.camera_id, failure.message().c_str());
    return false;
  }
  cam_ = camera_->handle();
  readCapabilities();
  if (caps_.chip_w <= 0 || caps_.chip_h <= 0) {
    LOG_ERROR("The camera reported no chip size.");
    camera_.reset();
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
  LOGF_INFO("Connected to %s (id %d, %dx%d).", caps_.model.c_str(), ref_.camera_id, caps_.chip_w,
            caps_.chip_h);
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
  camera_.reset();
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
    reclaimFrameBuffer();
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
      // A start that outlasted the exposure (a short one the camera exposes
      // and reads within the call) has the frame in already: look at once.
      const double late = -left;
      ms = !polled_ ? 0 : late < 0.25 ? 2 : late < 2.0 ? 10 : 50;
    }
  }
  timer_id_ = SetTimer(static_cast<uint32_t>(ms));
}

void ZelCCD::TimerHit() {
  timer_id_ = -1;
  if (!isConnected() || cam_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (exposing_) {
    polled_ = true;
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
