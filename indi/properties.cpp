// Our own properties and the camera settings behind them: gain, read mode,
// fan, window heating, preflash, and the camera's description.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "zel_ccd.h"

namespace zelindi {

// Carries the driver's own settings between INDI clients and the camera. Properties are filled
// once with placeholder ranges, given the camera's limits and read modes at connection, and
// defined or deleted as the device connects or disconnects. Each handler then checks a request,
// sends it to the camera and publishes the outcome, storing a new value only once the camera has
// accepted it.
void ZelCCD::initOwnProperties() {
  const char *dev = getDeviceName();
  CoolerSP[COOLER_ON].fill("COOLER_ON", "On", ISS_OFF);
  CoolerSP[COOLER_OFF].fill("COOLER_OFF", "Off", ISS_ON);
  CoolerSP.fill(dev, "CCD_COOLER", "Cooler", MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 0, IPS_IDLE);
  CoolerPowerNP[COOLER_POWER_VALUE].fill("CCD_COOLER_VALUE", "Power (%)", "%.1f", 0, 100, 1, 0);
  CoolerPowerNP.fill(dev, "CCD_COOLER_POWER", "Cooler power", MAIN_CONTROL_TAB, IP_RO, 0, IPS_IDLE);
  GainNP[GAIN_VALUE].fill("GAIN", "Gain", "%.0f", 0, 240, 1, 0);
  GainNP.fill(dev, "CCD_GAIN", "Gain", MAIN_CONTROL_TAB, IP_RW, 60, IPS_IDLE);
  FanNP[FAN_SPEED].fill("SPEED", "Speed", "%.0f", 0, 1, 1, 0);
  FanNP.fill(dev, "ZEL_FAN", "Fan", kZelGroup, IP_RW, 60, IPS_IDLE);
  HeatingNP[HEATING_LEVEL].fill("LEVEL", "Level", "%.0f", 0, 1, 1, 0);
  HeatingNP.fill(dev, "ZEL_WINDOW_HEATING", "Window heating", kZelGroup, IP_RW, 60, IPS_IDLE);
  PreflashNP[PREFLASH_DURATION].fill("DURATION", "Duration (s)", "%.3f", 0, 10, 0.01, 0);
  PreflashNP[PREFLASH_CLEARS].fill("CLEARS", "Clears after it", "%.0f", 0, 16, 1, 0);
  PreflashNP.fill(dev, "ZEL_PREFLASH", "Preflash", kZelGroup, IP_RW, 60, IPS_IDLE);
  InfoTP[INFO_MODEL].fill("MODEL", "Model", "");
  InfoTP[INFO_CAMERA_ID].fill("CAMERA_ID", "Camera id", "");
  InfoTP[INFO_FIRMWARE].fill("FIRMWARE", "Firmware", "");
  InfoTP[INFO_TRANSPORT].fill("TRANSPORT", "Connection", "");
  InfoTP.fill(dev, "ZEL_INFO", "Camera", kZelGroup, IP_RO, 60, IPS_IDLE);
  // Has no elements yet; they depend on the camera and are made in setUpOwnProperties().
  ReadModeSP.fill(dev, "ZEL_READ_MODE", "Read mode", kZelGroup, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
}

void ZelCCD::setUpOwnProperties() {
  // A max_gain of -1 means the camera has no settable gain, while 0 still counts as one.
  if (caps_.max_gain >= 0) {
    GainNP[GAIN_VALUE].setMax(caps_.max_gain);
    GainNP[GAIN_VALUE].setValue(0);
  }
  FanNP[FAN_SPEED].setMax(caps_.max_fan);
  HeatingNP[HEATING_LEVEL].setMax(caps_.max_heating);
  FilterSlotN[0].min = 1;
  // Without a wheel filters is 0, and the maximum stays at 1 so that the range is never upside
  // down.
  FilterSlotN[0].max = std::max(1, caps_.filters);
  CurrentFilter = TargetFilter = 1;

  // Elements named after the library's mode index, which saved
  // configurations keep.
  ReadModeSP.resize(caps_.read_modes.size());
  // Position and library index can differ: a mode with index 3 at position 1 becomes MODE_3, while
  // default_read_mode and applyReadMode() count by position.
  for (size_t i = 0; i < caps_.read_modes.size(); ++i) {
    const std::string element = "MODE_" + std::to_string(caps_.read_modes[i].index);
    ReadModeSP[i].fill(element.c_str(), caps_.read_modes[i].name.c_str(),
                       static_cast<int>(i) == caps_.default_read_mode ? ISS_ON : ISS_OFF);
  }
  // Brings the camera in line with the switch just marked on. A refusal is logged and the
  // connection goes on.
  if (!caps_.read_modes.empty()) applyReadMode(caps_.default_read_mode);

  InfoTP[INFO_MODEL].setText(caps_.model);
  InfoTP[INFO_CAMERA_ID].setText(std::to_string(ref_.camera_id));
  InfoTP[INFO_FIRMWARE].setText(caps_.firmware);
  InfoTP[INFO_TRANSPORT].setText(ref_.transport == Transport::Usb ? "USB" : "Ethernet adapter");
}

void ZelCCD::defineOwnProperties() {
  if (caps_.cooler) {
    defineProperty(CoolerSP);
    if (caps_.cooler_power) defineProperty(CoolerPowerNP);
  }
  if (caps_.max_gain >= 0) defineProperty(GainNP);
  if (!caps_.read_modes.empty()) defineProperty(ReadModeSP);
  if (caps_.fan) defineProperty(FanNP);
  if (caps_.heating) defineProperty(HeatingNP);
  if (caps_.preflash) defineProperty(PreflashNP);
  // The base class shows the temperature of cameras with a cooler only.
  if (!caps_.cooler) defineProperty(&TemperatureNP);
  if (gps_) defineGpsProperties();
}

// Runs after the camera is closed, but caps_ still describes it, so the cooler test matches the
// one made when defining.
void ZelCCD::deleteOwnProperties() {
  if (!caps_.cooler) deleteProperty(TemperatureNP.name);
  for (const char *name :
       {InfoTP.getName(), CoolerSP.getName(), CoolerPowerNP.getName(), GainNP.getName(),
        ReadModeSP.getName(), FanNP.getName(), HeatingNP.getName(), PreflashNP.getName()})
    deleteProperty(name);
  deleteGpsProperties();
}

// The mode is a position in caps_.read_modes and is not range-checked here: callers pass the
// default of a non-empty list or a position found in ReadModeSP, which has the same order.
bool ZelCCD::applyReadMode(int mode) {
  const zelcam::client::ReadMode &m = caps_.read_modes[static_cast<size_t>(mode)];
  if (zelcam_set_read_mode(cam_, m.index) != 0) {
    LOGF_ERROR("Read mode %s refused: %s", m.name.c_str(), lastError().c_str());
    return false;
  }
  return true;
}

// Returns true even when it refuses, because the request has been dealt with and the answer lies
// in the property's state. With no matching name the current gain is sent again; with repeated
// names the last one counts.
bool ZelCCD::newGain(double values[], char *names[], int n) {
  if (!isConnected() || caps_.max_gain < 0 || n < 1) return true;
  double g = GainNP[GAIN_VALUE].getValue();
  for (int i = 0; i < n; ++i)
    if (GainNP[GAIN_VALUE].isNameMatch(names[i])) g = values[i];
  // Compares as double before the cast to an integer: 12.5 differs from its floor of 12 and is
  // refused instead of being cut. ISNewNumber() has already turned away NaN and infinity.
  if (g < 0 || g > caps_.max_gain || g != std::floor(g)) {
    GainNP.setState(IPS_ALERT);
    GainNP.apply("Gain must be a whole number from 0 to %d.", caps_.max_gain);
    return true;
  }
  if (zelcam_set_gain(cam_, static_cast<uint16_t>(g)) != 0) {
    GainNP.setState(IPS_ALERT);
    GainNP.apply("Gain refused: %s", lastError().c_str());
    // Comes after the client has its answer, since checkGone() may drop the connection, which
    // closes the camera and deletes this property.
    checkGone("Gain");
    return true;
  }
  GainNP[GAIN_VALUE].setValue(g);
  GainNP.setState(IPS_OK);
  GainNP.apply();
  return true;
}

// The fan's speed and the window heating's level: one whole number each.
bool ZelCCD::newLevel(INDI::PropertyNumber &property, int max, const char *what, double values[],
                      char *names[], int n) {
  // ISNewNumber() passes a max of 0 when the camera lacks the feature, so the request ends here.
  if (!isConnected() || max <= 0 || n < 1) return true;
  double v = property[0].getValue();
  for (int i = 0; i < n; ++i)
    if (property[0].isNameMatch(names[i])) v = values[i];
  if (v < 0 || v > max || v != std::floor(v)) {
    property.setState(IPS_ALERT);
    property.apply("%s must be a whole number from 0 to %d.", what, max);
    return true;
  }
  // Tells the two properties apart by address, so the caller must pass the member itself; anything
  // other than FanNP is sent as window heating.
  const bool fan = &property == &FanNP;
  const int rc = fan ? zelcam_set_fan(cam_, static_cast<uint8_t>(v))
                     : zelcam_set_window_heating(cam_, static_cast<uint8_t>(v));
  if (rc != 0) {
    property.setState(IPS_ALERT);
    property.apply("Refused: %s", lastError().c_str());
    checkGone(fan ? "Fan" : "Window heating");
    return true;
  }
  property[0].setValue(v);
  property.setState(IPS_OK);
  property.apply();
  return true;
}

bool ZelCCD::newPreflash(double values[], char *names[], int n) {
  if (!isConnected() || !caps_.preflash) return true;
  // Starts from the stored pair, so a client may send one element alone: with 0.5 s and 2 clears
  // stored, a message holding only CLEARS = 4 sends 0.5 s and 4 clears.
  double seconds = PreflashNP[PREFLASH_DURATION].getValue();
  double clears = PreflashNP[PREFLASH_CLEARS].getValue();
  for (int i = 0; i < n; ++i) {
    if (PreflashNP[PREFLASH_DURATION].isNameMatch(names[i])) seconds = values[i];
    if (PreflashNP[PREFLASH_CLEARS].isNameMatch(names[i])) clears = values[i];
  }
  const double max_s = PreflashNP[PREFLASH_DURATION].getMax();
  if (seconds < 0 || seconds > max_s || clears < 0 || clears > 16 || clears != std::floor(clears)) {
    PreflashNP.setState(IPS_ALERT);
    PreflashNP.apply("Preflash: 0 to %.0f s and 0 to 16 clears.", max_s);
    return true;
  }
  // Both values go in one call, so they are accepted or refused together and the stored pair stays
  // consistent.
  if (zelcam_set_preflash(cam_, seconds, static_cast<unsigned>(clears)) != 0) {
    PreflashNP.setState(IPS_ALERT);
    PreflashNP.apply("Preflash refused: %s", lastError().c_str());
    checkGone("Preflash");
    return true;
  }
  PreflashNP[PREFLASH_DURATION].setValue(seconds);
  PreflashNP[PREFLASH_CLEARS].setValue(clears);
  PreflashNP.setState(IPS_OK);
  PreflashNP.apply();
  return true;
}

bool ZelCCD::newReadMode(ISState *states, char *names[], int n) {
  if (!isConnected() || caps_.read_modes.empty()) return true;
  // Checked before the names are looked at, so even choosing the current mode again is refused
  // while exposing.
  if (exposing_) {
    ReadModeSP.setState(IPS_ALERT);
    ReadModeSP.apply("The read mode cannot change during an exposure.");
    return true;
  }
  // The element the client switched on, whatever else its message holds.
  int mode = -1;
  // Elements that are off or unknown are skipped, and if several known ones are on, the last wins.
  // The result is a position in ReadModeSP, or -1 if none matched.
  for (int i = 0; i < n; ++i)
    if (states[i] == ISS_ON && names[i] != nullptr)
      if (const int k = ReadModeSP.findWidgetIndexByName(names[i]); k >= 0) mode = k;
  if (mode < 0) {
    ReadModeSP.setState(IPS_ALERT);
    ReadModeSP.apply("Unknown read mode.");
    return true;
  }
  if (!applyReadMode(mode)) {
    ReadModeSP.setState(IPS_ALERT);
    // Sent without a text, as applyReadMode() has logged the reason. The switches are untouched
    // and still show the previous mode.
    ReadModeSP.apply();
    checkGone("Read mode");
    return true;
  }
  // Clears every switch first, so that exactly one is on afterwards, as the one-of-many rule
  // demands.
  ReadModeSP.reset();
  ReadModeSP[mode].setState(ISS_ON);
  ReadModeSP.setState(IPS_OK);
  ReadModeSP.apply();
  return true;
}

}  // namespace zelindi
