// Temperature, filter wheel, guide relays and the FITS key of the driver.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "x2camera.h"

using namespace zelx2;

namespace {
constexpr const char *kCoolingOff = "Cooling off";
constexpr const char *kAtSetpoint = "OK (at setpoint)";
constexpr const char *kApproaching = "Approaching to setpoint";
constexpr double kNoValue = -100.0;  // what the host shows as "not available"
constexpr int kTemperatureHoldSeconds = 9;
constexpr float kUnreadableEnvironment = 45.0f;
constexpr float kRegulationOffMargin = 5.0f;

// One decimal, halves away from zero.
double oneDecimal(double value) {
  // For example, -10.25 scales to -102.5, rounds to -103 and comes back as -10.3.
  return std::round(value * 10.0) / 10.0;
}

// Cuts the text to fit and terminates it: with size 8, at most 7 characters and the closing zero
// are written. A null buffer or a size below 1 writes nothing.
void copyText(char *out, int size, const char *text) {
  if (out == nullptr || size <= 0) return;
  const size_t n = std::min(std::strlen(text), static_cast<size_t>(size - 1));
  std::memcpy(out, text, n);
  out[n] = '\0';
}

void stderrLine(const char *line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Guide durations: clamp to the library's 16-bit range so that a long pulse
// never wraps around into a pulse the other way.
int16_t guideDuration(int plus, int minus) {
  // Computed in 64 bits so that neither the subtraction nor the factor of 10 can overflow before
  // the clamp. Plus 50 and minus 0 give 500, minus 50 alone gives -500, and plus 4000 gives 40000,
  // which is cut to 32767.
  const int64_t ms = (static_cast<int64_t>(plus) - minus) * 10;
  return static_cast<int16_t>(std::clamp<int64_t>(ms, INT16_MIN, INT16_MAX));
}
}  // namespace

// Limits how often the chip sensor is read: between reads the last good value, kept in
// lastChipTemperature, is returned. Cooler power is not held back this way and is queried on each
// call when the camera has a readout.
int X2Camera::CCQueryTemperature(double &temperature, double &power, char *text, const int maxLen,
                                 bool &regulating, double &setpointOut) {
  X2MutexLocker lock(mutex);
  if (!isLinked()) return kErrNotLinked;
  regulating = regulationOn;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Whole seconds and a strict comparison: after a read at second 100, calls up to second 109 get
  // the held value and second 110 reads again.
  if (now - lastTemperatureTime > kTemperatureHoldSeconds) {
    // Stamped before reading, so a failing sensor is retried only later.
    lastTemperatureTime = now;
    float t = 0.0f;
    if (zelcam_get_value(camera, ZELCAM_VALUE_CHIP_TEMPERATURE, &t) == 0) {
      temperature = oneDecimal(t);
      lastChipTemperature = temperature;
    } else {
      stderrLine("CCQueryTemperature() error: Could not get CHIP_TEMP!");
    }
  } else {
    temperature = lastChipTemperature;
  }
  power = kNoValue;
  if (hasPowerReadout) {
    float p = 0.0f;
    // The fraction becomes a percentage with one decimal: 0.4567 gives 457, then 45.7. On failure
    // the "not available" value set above stays.
    if (zelcam_get_value(camera, ZELCAM_VALUE_COOLER_POWER, &p) == 0)
      power = std::round(p * 1000.0) / 10.0;
  }
  if (hasCooler) {
    setpointOut = setpoint;
    const char *status;
    // With a setpoint of -10, readings of -11.0 and below take the first text, those between -11
    // and -9 the second, and -9.0 and above the third.
    if (temperature <= setpoint - 1)
      status = kCoolingOff;
    else if (temperature > setpoint - 1 && temperature < setpoint + 1)
      status = kAtSetpoint;
    else
      status = kApproaching;  // also a temperature that does not compare
    copyText(text, maxLen, status);
  } else {
    setpointOut = kNoValue;
    // Overrides the copy of regulationOn taken above, since nothing can regulate without a cooler.
    regulating = false;
  }
  return kOk;
}

int X2Camera::CCRegulateTemp(const bool &on, const double &target) {
  X2MutexLocker lock(mutex);
  if (!isLinked()) return kErrNotLinked;
  // A camera without a cooler accepts the request and does nothing, so the host sees no error.
  if (!hasCooler) {
    regulationOn = false;
    return kOk;
  }
  regulationOn = on;
  if (on) {
    setpoint = target;
    zelcam_set_temperature(camera, static_cast<float>(target));
    return kOk;
  }
  // The cooler has no off switch of its own: aim above the surroundings.
  float environment = 0.0f;
  if (zelcam_get_value(camera, ZELCAM_VALUE_AMBIENT_TEMPERATURE, &environment) != 0) {
    stderrLine("CCRegulateTemp() error: Could not get ENVIRONMENT_TEMPERATURE!");
    environment = kUnreadableEnvironment;
  }
  // Surroundings of 20 degrees give a target of 25; when they cannot be read, 45 + 5 = 50 is sent.
  // The setpoint member is not touched here, so it still holds the last requested target.
  zelcam_set_temperature(camera, environment + kRegulationOffMargin);
  return kOk;
}

int X2Camera::CCGetRecommendedSetpoint(double &t) {
  X2MutexLocker lock(mutex);
  t = 100.0;
  return kOk;
}

int X2Camera::filterCount(int &count) {
  X2MutexLocker lock(mutex);
  // Each failing path below leaves the count at -1. A wheel that reports zero filters is treated
  // like no wheel at all.
  count = -1;
  if (!hasFilterWheel) return kErrNoFilterWheel;
  int n = -1;
  if (zelcam_get_integer_parameter(camera, ZELCAM_INT_FILTER_COUNT, &n) != 0) return kErrCommand;
  if (n <= 0) return kErrNoFilterWheel;
  count = n;
  return kOk;
}

int X2Camera::startFilterWheelMoveTo(const int &position) {
  X2MutexLocker lock(mutex);
  if (!hasFilterWheel) return kErrNotAvailable;
  return zelcam_set_filter(camera, position) == 0 ? kOk : kErrCommand;
}

int X2Camera::isCompleteFilterWheelMoveTo(bool &complete) const {
  X2MutexLocker lock(mutex);
  // Answers without asking the library, so a host that polls stops at its first call.
  complete = true;
  return kOk;
}

int X2Camera::endFilterWheelMoveTo(void) {
  X2MutexLocker lock(mutex);
  return kOk;
}

int X2Camera::abortFilterWheelMoveTo(void) {
  X2MutexLocker lock(mutex);
  return kErrNotAvailable;
}

int X2Camera::defaultFilterName(const int &index, BasicStringInterface &name) {
  X2MutexLocker lock(mutex);
  char buffer[64] = {};
  int colour = 0, offset = 0;
  // A filter that cannot be read gets an empty name and still kOk, so the host can go on through
  // its list.
  if (zelcam_enumerate_filters(camera, index, buffer, sizeof buffer, &colour, &offset) != 0)
    buffer[0] = '\0';
  buffer[sizeof buffer - 1] = '\0';
  name = buffer;
  return kOk;
}

int X2Camera::CCActivateRelays(const int &xPlus, const int &xMinus, const int &yPlus,
                               const int &yMinus, const bool &synchronous, const bool &,
                               const bool &) {
  X2MutexLocker lock(mutex);
  bool guidePort = false;
  if (zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_GUIDE_PORT, &guidePort) != 0)
    return kErrCommand;
  // Only a synchronous request on a camera with a guide port goes through; each axis is then sent
  // as one signed duration.
  if (!guidePort || !synchronous) return kErrNotAvailable;
  return zelcam_move_telescope(camera, guideDuration(xPlus, xMinus),
                               guideDuration(yPlus, yMinus)) == 0
             ? kOk
             : kErrCommand;
}

int X2Camera::countOfIntegerFields(int &count) {
  count = 0;
  return kOk;
}

int X2Camera::valueForIntegerField(int, BasicStringInterface &, BasicStringInterface &, int &) {
  return kOk;
}

int X2Camera::countOfDoubleFields(int &count) {
  count = 1;
  return kOk;
}

int X2Camera::valueForDoubleField(int index, BasicStringInterface &key,
                                  BasicStringInterface &comment, double &value) {
  X2MutexLocker lock(mutex);
  // Only index 0 exists, matching countOfDoubleFields(); for another index the outputs stay as the
  // caller passed them.
  if (index != 0) return kOk;
  key = "GAIN";
  comment = "Camera gain in e-/ADU";
  float gain = 0.0f;
  zelcam_get_value(camera, ZELCAM_VALUE_GAIN, &gain);
  value = gain;
  return kOk;
}

int X2Camera::countOfStringFields(int &count) {
  count = 0;
  return kOk;
}

int X2Camera::valueForStringField(int, BasicStringInterface &, BasicStringInterface &,
                                  BasicStringInterface &) {
  return kOk;
}
