// The settings dialog: camera choice and the per-camera settings form. Runs
// on the host's dialog thread without the host mutex.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera_settings.h"
#include "x2camera.h"

using namespace zelx2;

namespace {
// Widget object names of the form files.
constexpr const char *kCameraCombo = "comboBox";
constexpr const char *kReadModeCombo = "comboBox_2";
constexpr const char *kPreflashEdit = "lineEdit";
constexpr const char *kPreflashLabel = "label_3";
constexpr const char *kClearsEdit = "lineEdit_2";
constexpr const char *kClearsLabel = "label_4";
constexpr const char *kRampEdit = "lineEdit_3";
constexpr const char *kRampLabel = "label_5";
constexpr const char *kHeatingSpin = "spinBox";
constexpr const char *kHeatingLabel = "label_6";
constexpr const char *kFanSpin = "spinBox_2";
constexpr const char *kFanLabel = "label_7";
constexpr const char *kGainSpin = "spinBox_3";
constexpr const char *kGainLabel = "label_8";
[[maybe_unused]] constexpr const char *kAddressEdit = "lineEdit_4";

constexpr int kGetForm = TheSkyXFacadeForDriversInterface::GET_X2UI;
constexpr int kDisposeForm = TheSkyXFacadeForDriversInterface::UNGET_X2UI;

constexpr const char *kComboChanged = "on_comboBox_currentIndexChanged";
[[maybe_unused]] constexpr const char *kAddressButton = "on_pushButton_clicked";

void enable(X2GUIExchangeInterface *dx, const char *widget, bool on) {
  const bool value = on;
  dx->setEnabled(widget, value);
}

void setInt(X2GUIExchangeInterface *dx, const char *widget, const char *property, int v) {
  const int value = v;
  dx->setPropertyInt(widget, property, value);
}

// size counts the closing zero, so 16 yields at most 15 characters. It must be at least 1, because
// back() needs a non-empty string. Returning through c_str() drops the zero padding behind the
// text.
std::string readText(X2GUIExchangeInterface *dx, const char *widget, int size) {
  std::string buffer(static_cast<size_t>(size), '\0');
  dx->propertyString(widget, "text", buffer.data(), size);
  buffer.back() = '\0';  // the form may fill the buffer to the last byte
  return std::string(buffer.c_str());
}

// Leading decimal integer of a typed text, 0 when there is none.
int leadingInt(const std::string &text) {
  // strtol stops at the first character that does not fit, so "12abc" gives 12. Where long is
  // wider than int, the checks below saturate the value instead of letting the cast change it.
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Leading decimal number of a typed text, 0.0 when there is none (or when it
// is not a finite number). The host runs with the user's LC_NUMERIC: the
// number is read with a decimal point in every locale, as the form shows it,
// and a text without a point may use a decimal comma instead.
double leadingDouble(const std::string &typed) {
  // A decimal comma, as users of comma locales type it, reads as a point.
  std::string text = typed;
  // "2,5" becomes "2.5". In "1,234.5" the point is already there, so the comma stays and parsing
  // stops at it, giving 1.
  if (text.find('.') == std::string::npos) {
    const size_t comma = text.find(',');
    if (comma != std::string::npos) text[comma] = '.';
  }
  const char *p = text.c_str();
  const char *end = p + text.size();
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  // The sign is taken by hand because std::from_chars does not accept a leading plus.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // Requiring a digit or a point keeps out "inf" and "nan", which std::from_chars would parse, and
  // a second sign as in "+-3".
  if (p == end || !((*p >= '0' && *p <= '9') || *p == '.')) return 0.0;
  double v = 0.0;
  // A number out of range, such as "1e999", reports an error here and so also counts as 0.0.
  if (std::from_chars(p, end, v, std::chars_format::general).ec != std::errc()) return 0.0;
  return std::isfinite(v) ? (negative ? -v : v) : 0.0;
}

// "%f" (six decimals) with a decimal point, whatever the locale.
std::string sixDecimals(double v) {
  // The largest double has 309 digits before the point; with a sign, the point and six decimals
  // that is 317 characters. std::to_chars writes no closing zero, so the string is built from the
  // range.
  char text[400];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6);
  return ec == std::errc() ? std::string(text, end) : std::string("0.000000");
}

int propertyValue(X2GUIExchangeInterface *dx, const char *widget) {
  int value = 0;
  dx->propertyInt(widget, "value", value);
  return value;
}
}  // namespace

// Rebuilds cameraIds() and the combo box together. Both must keep the same order and length,
// because loadCameraAtComboIndex() and execModalSettingsDialog() use the combo index to look up
// the id.
void X2Camera::uiFillCamComboBox(X2GUIExchangeInterface *dx) {
  comboEventsEnabled = false;  // the filling raises selection events
  dx->invokeMethod(kCameraCombo, "clear");
  std::vector<int> &ids = cameraIds();
  ids.clear();
  // The linked camera goes in first, so it is the one execModalSettingsDialog() shows on opening.
  if (isLinked()) ids.push_back(selectedId);
  kTransport.enumerate(collectCameraId);
  for (const int id : ids) {
    std::string entry;
    if (isLinked() && id == selectedId) {
      entry = describeCamera(camera, id);
    } else if (camera_handle *probe = openCamera(id)) {
      // Cameras that are not linked are opened just long enough to read their description.
      entry = describeCamera(probe, id);
      zelcam_release(probe);
    } else {
      // A camera that cannot be opened still gets an entry; skipping it would shift the later
      // entries against cameraIds().
      entry = "Unknown camera, Id: " + std::to_string(id);
    }
    dx->comboBoxAppendString(kCameraCombo, entry.c_str());
  }
  comboEventsEnabled = true;
}

// Copies the form into the record of the shown camera and then into the store. A dialogCameraId of
// -1 means that no camera is shown, so there is nothing to save.
void X2Camera::uiSaveActiveCamera(X2GUIExchangeInterface *dx) {
  if (dialogCameraId == -1) return;
  cs &s = settingsFor(dialogCameraId);
  s.read_mode = dx->currentIndex(kReadModeCombo);
  s.preflash = leadingInt(readText(dx, kPreflashEdit, 16));
  s.num_clear = leadingInt(readText(dx, kClearsEdit, 16));
  s.max_temp_step = leadingDouble(readText(dx, kRampEdit, 16));
  s.heating = propertyValue(dx, kHeatingSpin);
  s.fan = propertyValue(dx, kFanSpin);
  s.gain = propertyValue(dx, kGainSpin);
  s.save(dialogCameraId, iniUtil);
}

// Switches the form to another camera: stores the entries of the one shown, fills the lists and
// limits from the new camera's capabilities, then puts in its saved values. Asking for the camera
// already shown, or for -1, does no more than the save.
int X2Camera::uiLoadCamId(int id, X2GUIExchangeInterface *dx) {
  // Must come first: the code below overwrites the widgets and changes dialogCameraId, which
  // decides whose record receives the entries.
  uiSaveActiveCamera(dx);
  if (id == dialogCameraId || id == -1) return kOk;
  releaseActiveCamera();

  camera_handle *handle = nullptr;
  bool temporary = false;
  if (isLinked()) {
    handle = camera;  // the settings shown are those of the linked camera
    enable(dx, kCameraCombo, false);
  } else {
    handle = openCamera(id);
    // A handle opened here is released at the end of the method. There is no return between the
    // null check and that release; one added there would leak the handle.
    temporary = true;
  }
  if (handle == nullptr) return kErrDialogCamera;
  dialogCameraId = id;

  dx->invokeMethod(kReadModeCombo, "clear");
  int modes = 0;
  // The number of modes is found by asking until the library refuses: with three modes, indices 0
  // to 2 succeed, 3 fails and modes ends as 3.
  for (;; ++modes) {
    char name[256] = {};
    if (zelcam_enumerate_read_modes(handle, modes, name, 255) != 0) break;
    name[sizeof name - 1] = '\0';
    dx->comboBoxAppendString(kReadModeCombo, name);
  }
  enable(dx, kReadModeCombo, modes > 0);
  if (modes > 0) {
    const int first = 0;
    dx->setCurrentIndex(kReadModeCombo, first);
  }

  bool has = false;
  // The result is not checked, so has is set to false before each such query. This one capability
  // governs both the preflash and the clears field.
  zelcam_get_boolean_parameter(handle, ZELCAM_BOOL_PREFLASH, &has);
  dx->setPropertyString(kPreflashEdit, "text", "0");
  enable(dx, kPreflashEdit, has);
  enable(dx, kPreflashLabel, has);
  dx->setPropertyString(kClearsEdit, "text", "0");
  enable(dx, kClearsEdit, has);
  enable(dx, kClearsLabel, has);

  has = false;
  zelcam_get_boolean_parameter(handle, ZELCAM_BOOL_COOLER, &has);
  dx->setPropertyString(kRampEdit, "text", "0.0");
  enable(dx, kRampEdit, has);
  enable(dx, kRampLabel, has);

  // Spin boxes: the capability enables them, the integer gives the maximum.
  struct Range {
    int boolean;  // -1: enabled when the integer query succeeds
    int integer;
    const char *spin;
    const char *label;
  };
  static constexpr Range kRanges[] = {
      {ZELCAM_BOOL_WINDOW_HEATING, ZELCAM_INT_MAX_WINDOW_HEATING, kHeatingSpin, kHeatingLabel},
      {ZELCAM_BOOL_FAN, ZELCAM_INT_MAX_FAN_SPEED, kFanSpin, kFanLabel},
      {-1, ZELCAM_INT_MAX_GAIN, kGainSpin, kGainLabel},
  };
  for (const Range &r : kRanges) {
    int maximum = -1;
    // Gain has no capability flag, so the success of this query decides. With a maximum of 480 the
    // box is enabled up to 480; if the query fails, it is disabled with a maximum of 0.
    const bool queried = zelcam_get_integer_parameter(handle, r.integer, &maximum) == 0;
    bool on = queried;
    if (r.boolean >= 0) {
      on = false;
      zelcam_get_boolean_parameter(handle, r.boolean, &on);
    }
    // The limit is set before the saved values are written further down, so the range is in place
    // when they arrive.
    setInt(dx, r.spin, "maximum", on ? maximum : 0);
    enable(dx, r.spin, on);
    enable(dx, r.label, on);
  }

  cs &s = settingsFor(id);
  // Replaces the record in memory with the stored one. Without a store load() returns at once, and
  // the record from the process-wide table is shown.
  s.load(id, iniUtil);
  if (!s.configured) {
    // For a camera never configured, only the ramp differs from the neutral values set above: 3
    // instead of 0.0.
    dx->setPropertyString(kRampEdit, "text", "3");
  } else {
    dx->setCurrentIndex(kReadModeCombo, s.read_mode);
    dx->setPropertyString(kPreflashEdit, "text", std::to_string(s.preflash).c_str());
    dx->setPropertyString(kClearsEdit, "text", std::to_string(s.num_clear).c_str());
    dx->setPropertyString(kRampEdit, "text", sixDecimals(s.max_temp_step).c_str());
    setInt(dx, kHeatingSpin, "value", s.heating);
    setInt(dx, kFanSpin, "value", s.fan);
    setInt(dx, kGainSpin, "value", s.gain);
  }
  if (temporary) zelcam_release(handle);
  return kOk;
}

// Puts the form into a state that belongs to no camera: empty modes, neutral texts and all fields
// enabled. uiLoadCamId() narrows the enabling again once a camera is shown.
void X2Camera::uiResetForm(X2GUIExchangeInterface *dx) {
  dx->invokeMethod(kReadModeCombo, "clear");
  struct Field {
    const char *widget;
    const char *label;
    const char *text;  // null: a spin box, whose maximum drops to 0
  };
  static constexpr Field kFields[] = {
      {kPreflashEdit, kPreflashLabel, "0"}, {kClearsEdit, kClearsLabel, "0"},
      {kRampEdit, kRampLabel, "0.0"},       {kHeatingSpin, kHeatingLabel, nullptr},
      {kFanSpin, kFanLabel, nullptr},       {kGainSpin, kGainLabel, nullptr},
  };
  for (const Field &f : kFields) {
    if (f.text != nullptr)
      dx->setPropertyString(f.widget, "text", f.text);
    else
      setInt(dx, f.widget, "maximum", 0);
    enable(dx, f.widget, true);
    enable(dx, f.label, true);
  }
}

void X2Camera::loadCameraAtComboIndex(X2GUIExchangeInterface *dx) {
  const int n = dx->currentIndex(kCameraCombo);
  const std::vector<int> &ids = cameraIds();
  // An index of -1 (nothing selected) or one past the list is ignored and the form stays as it is.
  if (n >= 0 && n < static_cast<int>(ids.size())) uiLoadCamId(ids[static_cast<size_t>(n)], dx);
}

void X2Camera::uiEvent(X2GUIExchangeInterface *dx, const char *event) {
  if (dx == nullptr || event == nullptr) return;
  if (std::strcmp(event, kComboChanged) == 0) {
    // False while uiFillCamComboBox() runs; without this check, each refill would load cameras
    // from a half-built list.
    if (comboEventsEnabled) loadCameraAtComboIndex(dx);
    return;
  }
#if defined(ZELCAM_X2_ETH)
  if (std::strcmp(event, kAddressButton) == 0) {
    const std::string address = readText(dx, kAddressEdit, sizeof adapterAddress);
    std::snprintf(adapterAddress, sizeof adapterAddress, "%s", address.c_str());
    // The new address has to be in force before the refill below enumerates cameras.
    zelcam_configure_eth(adapterAddress, 0);
    releaseActiveCamera();  // the shown camera's unsaved entries are dropped
    uiResetForm(dx);
    uiFillCamComboBox(dx);
    // The refill suppressed its selection events, so the camera now selected must be loaded
    // explicitly.
    loadCameraAtComboIndex(dx);
  }
#endif
}

// Runs the dialog from start to finish: gets a form from the host, fills it, lets the user work
// while uiEvent() handles the form's events, and on acceptance takes over the camera choice and
// the entries. A failure before that point returns with selectedId unchanged.
int X2Camera::execModalSettingsDialog(void) {
  void *view = nullptr;
  queryAbstraction(kX2GUIEventInterfaceName, &view);
  if (facade == nullptr) return kErrForm;

  X2GUIInterface *form = nullptr;
  if (facade->doCommand(kGetForm, view, &form) != 0) form = nullptr;
  if (form == nullptr) {
    // A failed first request is repeated once before giving up. The guard below is created only
    // when a form exists, so these early returns have nothing to dispose of.
    if (facade->doCommand(kGetForm, view, &form) != 0 || form == nullptr) return kErrForm;
  }
  // Disposes of the form object and forgets the shown camera on every path.
  struct FormGuard {
    TheSkyXFacadeForDriversInterface *facade;
    // A reference, so that the disposal command receives the address of the method's own form
    // pointer.
    X2GUIInterface *&form;
    X2Camera *self;
    bool filled = false;
    ~FormGuard() {
      if (filled) self->releaseActiveCamera();
      facade->doCommand(kDisposeForm, nullptr, &form);
    }
  } guard{facade, form, this};

  const int deviceKind = deviceType();
  const int loaded = form->loadUserInterface(kTransport.formFile, deviceKind, instanceIndex);
  if (loaded != 0) return loaded;
  X2GUIExchangeInterface *dx = form->X2DX();
  if (dx == nullptr) return kErrForm;
#if defined(ZELCAM_X2_ETH)
  dx->setPropertyString(kAddressEdit, "text", adapterAddress);
#endif
  uiFillCamComboBox(dx);
  // From here on the guard also releases the shown camera; earlier returns only dispose of the
  // form.
  guard.filled = true;
  if (!cameraIds().empty()) {
    const int shown = uiLoadCamId(cameraIds().front(), dx);
    // If the first camera cannot be opened, the dialog is not shown and the error goes to the
    // host.
    if (shown != kOk) return shown;
  }
  bool accepted = false;
  const int ran = form->exec(accepted);
  if (ran != 0) return ran;
  // Cancelling leaves selectedId alone and skips the final save. Entries of cameras the user
  // switched away from were already stored by uiLoadCamId().
  if (!accepted) return kOk;

  const int n = dx->currentIndex(kCameraCombo);
  const std::vector<int> &ids = cameraIds();
  // With no valid selection the id becomes -1, meaning no camera is chosen.
  selectedId = (n >= 0 && n < static_cast<int>(ids.size())) ? ids[static_cast<size_t>(n)] : -1;
#if defined(ZELCAM_X2_ETH)
  const std::string address = readText(dx, kAddressEdit, sizeof adapterAddress);
  std::snprintf(adapterAddress, sizeof adapterAddress, "%s", address.c_str());
#endif
  // The widgets must be read here, while the form still exists and the guard has not yet forgotten
  // the shown camera.
  uiSaveActiveCamera(dx);
  if (isLinked()) {
    // The host may be exposing on another thread: talk to the linked camera
    // under the host mutex like every other camera operation.
    X2MutexLocker lock(mutex);
    updateCameraSettings();
  }
  return kOk;
}
