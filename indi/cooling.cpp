// Cooling: the set-point through the base class's SetTemperature() hook, the
// library's own ramp behind CCD_TEMP_RAMP, the cooler switch, and the chip's
// temperature and cooler power polled for clients.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "zel_ccd.h"

namespace zelindi {

namespace {

// The cooler has no off switch of its own: aim above the surroundings.
constexpr double kCoolerOffMargin = 5.0;
constexpr double kTemperatureMin = -60.0, kTemperatureMax = 50.0;

}  // namespace

void ZelCCD::setUpCooling() {
  TemperatureN[0].min = kTemperatureMin;
  TemperatureN[0].max = kTemperatureMax;
  // Without a cooler the chip temperature is still worth showing: read only.
  TemperatureNP.p = caps_.cooler ? IP_RW : IP_RO;
  TemperatureNP.s = IPS_IDLE;
  cooler_on_ = false;
  setpoint_requested_ = false;
  float t = 0;
  if (zelcam_get_value(cam_, ZELCAM_VALUE_CHIP_TEMPERATURE, &t) == 0) {
    TemperatureN[0].value = t;
    exposure_temperature_ = t;
    setpoint_ = t;
  }
}

// The base class has checked the range. With a slope set it passes the
// first step of a ramp of its own here, and later steps once a minute; the
// library ramps the set-point itself, so it gets the set-point the client
// asked for, once.
int ZelCCD::SetTemperature(double temperature) {
  if (cam_ == nullptr || !caps_.cooler) {
    LOG_ERROR("This camera has no temperature regulation.");
    return 0;
  }
  const double target = setpoint_requested_ ? requested_setpoint_ : temperature;
  const double threshold = std::max(0.1, TemperatureRampNP[RAMP_THRESHOLD].getValue());
  const int reached = std::fabs(TemperatureN[0].value - target) <= threshold ? 1 : 2;
  if (cooler_on_ && target == setpoint_) return reached;
  if (zelcam_set_temperature(cam_, static_cast<float>(target)) != 0) {
    LOGF_ERROR("Set-point refused: %s", lastError().c_str());
    checkGone("Set-point");
    return 0;
  }
  setpoint_ = target;
  cooler_on_ = true;
  CoolerSP.reset();
  CoolerSP[COOLER_ON].setState(ISS_ON);
  CoolerSP.setState(IPS_BUSY);
  CoolerSP.apply();
  LOGF_INFO("Cooling to %.1f C.", target);
  return reached;
}

bool ZelCCD::newRamp(double values[], char *names[], int n) {
  if (!isConnected() || !caps_.cooler) return true;
  double slope = TemperatureRampNP[RAMP_SLOPE].getValue();
  double threshold = TemperatureRampNP[RAMP_THRESHOLD].getValue();
  for (int i = 0; i < n; ++i) {
    if (TemperatureRampNP[RAMP_SLOPE].isNameMatch(names[i])) slope = values[i];
    if (TemperatureRampNP[RAMP_THRESHOLD].isNameMatch(names[i])) threshold = values[i];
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
  saveConfig(true, TemperatureRampNP.getName());
  return true;
}

bool ZelCCD::newCooler(ISState *states, char *names[], int n) {
  if (!isConnected() || !caps_.cooler) return true;
  bool want_on = cooler_on_;
  for (int i = 0; i < n; ++i) {
    if (CoolerSP[COOLER_ON].isNameMatch(names[i])) want_on = states[i] == ISS_ON;
    if (CoolerSP[COOLER_OFF].isNameMatch(names[i]) && states[i] == ISS_ON) want_on = false;
  }
  float target = static_cast<float>(setpoint_);
  if (!want_on) {
    float environment = 0;
    if (zelcam_get_value(cam_, ZELCAM_VALUE_AMBIENT_TEMPERATURE, &environment) != 0)
      environment = static_cast<float>(TemperatureN[0].value);
    target = environment + static_cast<float>(kCoolerOffMargin);
  }
  if (zelcam_set_temperature(cam_, target) != 0) {
    CoolerSP.setState(IPS_ALERT);
    CoolerSP.apply("Cooler: %s", lastError().c_str());
    checkGone("Cooler");
    return true;
  }
  cooler_on_ = want_on;
  CoolerSP.reset();
  CoolerSP[want_on ? COOLER_ON : COOLER_OFF].setState(ISS_ON);
  CoolerSP.setState(want_on ? IPS_BUSY : IPS_IDLE);
  if (want_on)
    CoolerSP.apply("Cooler on, set-point %.1f C.", setpoint_);
  else
    CoolerSP.apply("Cooler off.");
  if (want_on) {
    TemperatureNP.s = IPS_BUSY;
    IDSetNumber(&TemperatureNP, nullptr);
  }
  return true;
}

void ZelCCD::pollTemperature() {
  float t = 0;
  if (zelcam_get_value(cam_, ZELCAM_VALUE_CHIP_TEMPERATURE, &t) != 0) {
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
    if (cooler != CoolerSP.getState()) {
      CoolerSP.setState(cooler);
      CoolerSP.apply();
    }
  } else {
    TemperatureNP.s = IPS_IDLE;
  }
  if (std::fabs(previous - t) > 0.01 || TemperatureNP.s != IPS_IDLE)
    IDSetNumber(&TemperatureNP, nullptr);
  if (caps_.cooler_power) {
    float p = 0;
    if (zelcam_get_value(cam_, ZELCAM_VALUE_COOLER_POWER, &p) == 0 && std::isfinite(p) && p >= 0) {
      CoolerPowerNP[COOLER_POWER_VALUE].setValue(std::round(p * 1000.0) / 10.0);
      CoolerPowerNP.setState(IPS_OK);
    } else {
      CoolerPowerNP.setState(IPS_ALERT);
    }
    CoolerPowerNP.apply();
  }
}

}  // namespace zelindi
