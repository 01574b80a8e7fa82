// Model and firmware texts of the linked camera.
#include <cctype>
#include <cstdio>
#include <string>

#include "x2camera.h"

namespace {
constexpr const char *kNotConnected = "Camera not connected";
constexpr const char *kNoInformation = "No information";

bool isSpace(char c) {
  // std::isspace is undefined for negative values other than EOF, and a plain char above 127 may
  // be negative, hence the cast.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
}  // namespace

// Trims white space at both ends and appends the id: "  ZX 100 " with id 7 gives "ZX 100, Id: 7".
// Takes no lock itself; deviceInfoModel() calls it under the host mutex, the settings dialog
// without it.
std::string zelx2::describeCamera(camera_handle *handle, int id) {
  char buffer[64] = {};
  if (zelcam_get_string_parameter(handle, ZELCAM_STRING_DESCRIPTION, buffer, sizeof buffer) != 0)
    buffer[0] = '\0';
  buffer[sizeof buffer - 1] = '\0';
  std::string text(buffer);
  size_t first = 0;
  while (first < text.size() && isSpace(text[first])) ++first;
  size_t last = text.size();
  while (last > first && isSpace(text[last - 1])) --last;
  return text.substr(first, last - first) + ", Id: " + std::to_string(id);
}

void X2Camera::deviceInfoModel(BasicStringInterface &text) {
  X2MutexLocker lock(mutex);
  if (!isLinked()) {
    text = kNotConnected;
    return;
  }
  text = zelx2::describeCamera(camera, selectedId).c_str();
}

void X2Camera::deviceInfoFirmwareVersion(BasicStringInterface &text) {
  X2MutexLocker lock(mutex);
  if (!isLinked()) {
    text = kNotConnected;
    return;
  }
  bool hex = false;
  zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_FIRMWARE_MAJOR_HEX, &hex);
  int major = -1, minor = -1, build = -1;
  zelcam_get_integer_parameter(camera, ZELCAM_INT_FIRMWARE_MAJOR, &major);
  // Still -1 if the query did not fill it in, so an unread version and a major of 0 both end here.
  if (major < 1) {
    text = kNoInformation;
    return;
  }
  zelcam_get_integer_parameter(camera, ZELCAM_INT_FIRMWARE_MINOR, &minor);
  zelcam_get_integer_parameter(camera, ZELCAM_INT_FIRMWARE_BUILD, &build);
  char version[48];
  // The flag affects the major number alone: 18, 3, 7 prints as "12.3.7" with it and as "18.3.7"
  // without. Three ints of up to 11 characters plus two dots fit the 48 bytes.
  if (hex)
    std::snprintf(version, sizeof version, "%X.%d.%d", static_cast<unsigned>(major), minor, build);
  else
    std::snprintf(version, sizeof version, "%d.%d.%d", major, minor, build);
  text = version;
}
