// Driver object: construction, interface views, identification, link.
#include "x2camera.h"

#include <cmath>
#include <cstring>

#include "camera_settings.h"

using namespace zelx2;

namespace {
// Both keys are stored under kTransport.section, so the USB and Ethernet builds remember their
// cameras separately.
constexpr const char *kLastId = "last_id";
constexpr const char *kLastIp = "last_ip";
constexpr const char *kDescription = "Zel series cooled camera";
constexpr double kDriverVersion = 4.2;
}  // namespace

// Only restores the remembered selection; no camera is opened before CCEstablishLink. The object
// takes ownership of facade, store and mutex, which its destructor deletes.
X2Camera::X2Camera(const char * /*selection*/, const int &instanceIndex,
                   TheSkyXFacadeForDriversInterface *facade, BasicIniUtilInterface *iniUtil,
                   MutexInterface *mutex)
    : facade(facade), iniUtil(iniUtil), mutex(mutex), instanceIndex(instanceIndex) {
  m_Camera = CI_PLUGIN;
  if (iniUtil == nullptr) return;
#if defined(ZELCAM_X2_ETH)
  iniUtil->readString(kTransport.section, kLastIp, kDefaultAdapterAddress, adapterAddress,
                      sizeof adapterAddress);
  // Ends the text inside the buffer whatever the store wrote, since it is next passed on as a C
  // string.
  adapterAddress[sizeof adapterAddress - 1] = '\0';
  zelcam_configure_eth(adapterAddress, 0);
#endif
  // -1 stands for no camera chosen yet; CCEstablishLink refuses to link on it, and the destructor
  // does not save it.
  selectedId = iniUtil->readInt(kTransport.section, kLastId, -1);
}

// The order matters: the settings are written while the store still exists, and the camera is
// released before the services go. The mutex is not locked here, because a scoped lock would
// unlock it after its deletion.
X2Camera::~X2Camera() {
  if (iniUtil != nullptr) {
#if defined(ZELCAM_X2_ETH)
    // An empty address is not written, so the stored one survives.
    if (adapterAddress[0] != '\0')
      iniUtil->writeString(kTransport.section, kLastIp, adapterAddress);
#endif
    if (selectedId != -1) iniUtil->writeInt(kTransport.section, kLastId, selectedId);
  }
  if (camera != nullptr) zelcam_release(camera);
  delete facade;
  delete iniUtil;
  delete mutex;
}

// Each branch casts to the requested base because every interface sits at its own offset in the
// object; storing plain this in a void pointer would give the host the wrong table.
int X2Camera::queryAbstraction(const char *id, void **out) {
  X2MutexLocker lock(mutex);
  if (id == nullptr || out == nullptr) return 0;
  if (std::strcmp(id, kSubframeInterfaceName) == 0) {
    bool canSubframe = false;
    // The link test comes first so that the camera is queried only through an open handle. If one
    // of the three conditions fails, *out is left untouched.
    if (isLinked() &&
        zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_SUBFRAME, &canSubframe) == 0 &&
        canSubframe)
      *out = static_cast<SubframeInterface *>(this);
  } else if (std::strcmp(id, kNoShutterInterfaceName) == 0) {
    *out = static_cast<NoShutterInterface *>(this);
  } else if (std::strcmp(id, kFilterWheelMoveToInterfaceName) == 0) {
    *out = static_cast<FilterWheelMoveToInterface *>(this);
  } else if (std::strcmp(id, kModalSettingsDialogInterfaceName) == 0) {
    *out = static_cast<ModalSettingsDialogInterface *>(this);
  } else if (std::strcmp(id, kX2GUIEventInterfaceName) == 0) {
    *out = static_cast<X2GUIEventInterface *>(this);
  } else if (std::strcmp(id, kAddFITSKeyInterfaceName) == 0) {
    *out = static_cast<AddFITSKeyInterface *>(this);
  } else if (std::strcmp(id, kPixelSizeInterfaceName) == 0) {
    *out = static_cast<PixelSizeInterface *>(this);
  }
  return 0;
}

void X2Camera::driverInfoDetailedInfo(BasicStringInterface &text) const {
  X2MutexLocker lock(mutex);
  text = kTransport.driverInfo;
}

double X2Camera::driverInfoVersion(void) const {
  X2MutexLocker lock(mutex);
  return kDriverVersion;
}

void X2Camera::deviceInfoNameShort(BasicStringInterface &text) const {
  X2MutexLocker lock(mutex);
  text = kTransport.deviceName;
}

void X2Camera::deviceInfoNameLong(BasicStringInterface &text) const {
  X2MutexLocker lock(mutex);
  text = kTransport.deviceName;
}

void X2Camera::deviceInfoDetailedDescription(BasicStringInterface &text) const {
  X2MutexLocker lock(mutex);
  text = kDescription;
}

enumCameraIndex X2Camera::cameraId() {
  X2MutexLocker lock(mutex);
  return m_Camera;
}

void X2Camera::setCameraId(enumCameraIndex index) {
  m_Camera = index;
}

// A start-up command whose transfer failed leaves the handle disconnected
// (boolean parameter 0 false) though it is returned, and a camera whose
// identification came back empty reports id 0: linking to either would
// report a link over a camera that cannot answer. The link, the dialog's
// camera list and the dialog's camera loading all open cameras here.
camera_handle *zelx2::openCamera(int id) {
  camera_handle *camera = kTransport.initialize(id);
  if (camera == nullptr) return nullptr;
  bool connected = false;
  int reported = 0;
  // Both values start out as failures, and the return codes are checked as well, so an unanswered
  // query counts the same as a bad answer.
  if (zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_CONNECTED, &connected) != 0 || !connected ||
      zelcam_get_integer_parameter(camera, ZELCAM_INT_CAMERA_ID, &reported) != 0 || reported == 0) {
    // The handle exists even though it is unusable, so it is released here; the caller gets null
    // and has nothing to clean up. On success the caller owns the handle.
    zelcam_release(camera);
    return nullptr;
  }
  return camera;
}

// Takes no lock itself: both callers in this file already hold the mutex. Clearing the pointer
// keeps the destructor from releasing the handle a second time.
void X2Camera::dropLink() {
  setLinked(false);
  zelcam_release(camera);
  camera = nullptr;
  hasCooler = hasPowerReadout = hasFilterWheel = false;
}

int X2Camera::CCEstablishLink(enumLPTPort, const enumWhichCCD &, enumCameraIndex, enumCameraIndex &,
                              const int, int &) {
  X2MutexLocker lock(mutex);
  // A second link would otherwise overwrite (and leak) the open handle, and
  // a USB camera still held by it could not be opened again.
  if (isLinked()) dropLink();
  if (selectedId == -1) {
    setLinked(false);
    return kErrNotLinked;
  }
  camera = openCamera(selectedId);
  if (camera == nullptr) {
    // The enumeration callback delivers its ids through this shared list, so it is emptied first;
    // otherwise front() could return an id from an earlier search.
    cameraIds().clear();
    kTransport.enumerate(collectCameraId);
    if (cameraIds().empty()) return kErrNotLinked;
    // The first camera found replaces the remembered one. If id 5 does not open and the search
    // finds 7 and 9, then 7 is selected, and the destructor later saves it as last_id.
    selectedId = cameraIds().front();
    camera = openCamera(selectedId);
    if (camera == nullptr) return kErrNotLinked;
  }
  // Needs both selectedId and camera in place, and runs before the link is announced, so the
  // stored settings are applied first.
  updateCameraSettings();
  // The results of the three queries are not checked, so the flags start at false and a feature
  // counts as absent unless the camera reports it.
  hasCooler = hasPowerReadout = hasFilterWheel = false;
  zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_COOLER, &hasCooler);
  zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_COOLER_POWER, &hasPowerReadout);
  zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_FILTERS, &hasFilterWheel);
  setLinked(true);
  lastTemperatureTime = 0;  // the first query after a link reads the chip
  return kOk;
}

// Disconnecting without a link is not an error and also returns kOk. The cooling argument is
// ignored.
int X2Camera::CCDisconnect(const bool) {
  X2MutexLocker lock(mutex);
  if (isLinked()) dropLink();
  return kOk;
}

// Reloads the settings of the selected camera and sends them to it. If none were ever configured,
// it returns before the first setter and the camera keeps its own state.
void X2Camera::updateCameraSettings() {
  if (selectedId == -1 || camera == nullptr) return;
  cs &s = settingsFor(selectedId);
  s.load(selectedId, iniUtil);
  if (!s.configured) return;
  // A negative read mode means it was never set, so the camera's current mode is left alone.
  if (s.read_mode >= 0) zelcam_set_read_mode(camera, s.read_mode);
  bool has = false;
  // Negative values become 0 before the cast: a num_clear of -1 turned directly into unsigned
  // would ask for 4294967295 clears.
  if (zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_PREFLASH, &has) == 0 && has)
    zelcam_set_preflash(camera, s.preflash < 0 ? 0.0 : static_cast<double>(s.preflash),
                        s.num_clear < 0 ? 0u : static_cast<unsigned>(s.num_clear));
  // A ramp that is negative (never set) or not a number means "no ramp".
  const bool rampValid = std::isfinite(s.max_temp_step) && s.max_temp_step >= 0.0;
  // Sent even when the stored ramp is not valid, so that 0 replaces a ramp the camera may still
  // hold.
  zelcam_set_temperature_ramp(camera, rampValid ? static_cast<float>(s.max_temp_step) : 0.0f);
  has = false;
  if (zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_WINDOW_HEATING, &has) == 0 && has)
    zelcam_set_window_heating(camera, static_cast<uint8_t>(s.heating));
  has = false;
  if (zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_FAN, &has) == 0 && has)
    zelcam_set_fan(camera, static_cast<uint8_t>(s.fan));
  // Gain is sent without asking for a capability first. As with the other setters here, the result
  // is ignored, so a refused setting does not stop the link.
  zelcam_set_gain(camera, static_cast<uint16_t>(s.gain));
}
