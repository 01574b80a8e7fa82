// The camera driver object the host creates through sbPlugInFactory2. A thin
// adapter from the host's camera interfaces to the zelcam C library; built
// twice, once per transport (transport.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "transport.h"
#include "x2/x2_camera_interfaces.h"
#include "zelcam.h"

namespace zelx2 {

// Host result codes.
enum : int {
  kOk = 0,
  kErrDialogCamera = 203,  // the dialog cannot open the chosen camera
  kErrCommand = 206,       // a library call failed, or an unhandled request
  kErrForm = 211,          // the settings form cannot be created or shown
  // CCEstablishLink returns this both when no camera has been chosen and when neither the chosen
  // nor the first listed camera can be opened.
  kErrNotLinked = 215,
  kErrNotAvailable = 228,
  kErrNoFilterWheel = 1166,
  kErrNotProvided = 11000,
};

// Description line of a camera: its trimmed description, ", Id: ", the id.
std::string describeCamera(camera_handle *handle, int id);

// Opens camera id with the deliverable's transport; null when it cannot be
// opened or is not usable (released then).
camera_handle *openCamera(int id);

}  // namespace zelx2

class X2Camera : public CameraDriverInterface,
                 public SubframeInterface,
                 public NoShutterInterface,
                 public FilterWheelMoveToInterface,
                 public ModalSettingsDialogInterface,
                 public X2GUIEventInterface,
                 public AddFITSKeyInterface,
                 public PixelSizeInterface {
 public:
  X2Camera(const char *selection, const int &instanceIndex,
           TheSkyXFacadeForDriversInterface *facade, BasicIniUtilInterface *iniUtil,
           MutexInterface *mutex);
  ~X2Camera() override;
  X2Camera(const X2Camera &) = delete;
  X2Camera &operator=(const X2Camera &) = delete;

  // DriverRootInterface
  int queryAbstraction(const char *id, void **out) override;

  // DriverInfoInterface
  void driverInfoDetailedInfo(BasicStringInterface &text) const override;
  double driverInfoVersion(void) const override;

  // HardwareInfoInterface
  void deviceInfoNameShort(BasicStringInterface &text) const override;
  void deviceInfoNameLong(BasicStringInterface &text) const override;
  void deviceInfoDetailedDescription(BasicStringInterface &text) const override;
  void deviceInfoFirmwareVersion(BasicStringInterface &text) override;
  void deviceInfoModel(BasicStringInterface &text) override;

  // CameraDriverInterface
  enumCameraIndex cameraId() override;
  void setCameraId(enumCameraIndex index) override;
  bool isLinked() override { return m_bLinked; }
  void setLinked(const bool value) override { m_bLinked = value; }
  ReadOutMode readoutMode(void) override;

  int CCSettings(const enumCameraIndex &camera, const enumWhichCCD &ccd) override;
  int CCEstablishLink(enumLPTPort port, const enumWhichCCD &ccd, enumCameraIndex camera,
                      enumCameraIndex &cameraOut, const int filterWheel,
                      int &filterWheelOut) override;
  int CCDisconnect(const bool shutDown) override;
  int CCGetChipSize(const enumCameraIndex &camera, const enumWhichCCD &ccd, const int &xBin,
                    const int &yBin, const bool &offChip, int &width, int &height,
                    int &readout) override;
  int CCGetNumBins(const enumCameraIndex &camera, const enumWhichCCD &ccd, int &count) override;
  int CCGetBinSizeFromIndex(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                            const int &index, long &xBin, long &yBin) override;
  int CCSetBinnedSubFrame(const enumCameraIndex &camera, const enumWhichCCD &ccd, const int &left,
                          const int &top, const int &right, const int &bottom) override;
  void CCMakeExposureState(int *state, enumCameraIndex camera, int xBin, int yBin, int antiBlooming,
                           bool rapidAbort) override;
  int CCStartExposure(const enumCameraIndex &camera, const enumWhichCCD ccd, const double &seconds,
                      enumPictureType type, const int &antiBlooming,
                      const bool &openShutter) override;
  int CCIsExposureComplete(const enumCameraIndex &camera, const enumWhichCCD ccd, bool *complete,
                           unsigned int *status) override;
  int CCEndExposure(const enumCameraIndex &camera, const enumWhichCCD ccd, const bool &abort,
                    const bool &antiBlooming) override;
  int CCReadoutLine(const enumCameraIndex &camera, const enumWhichCCD &ccd, const int &firstPixel,
                    const int &pixelCount, const int &readoutMode,
                    unsigned char *destination) override;
  int CCDumpLines(const enumCameraIndex &camera, const enumWhichCCD &ccd, const int &reason,
                  const unsigned int &count) override;
  int CCReadoutImage(const enumCameraIndex &camera, const enumWhichCCD &ccd, const int &width,
                     const int &height, const int &rowBytes, unsigned char *buffer) override;
  int CCRegulateTemp(const bool &on, const double &target) override;
  int CCQueryTemperature(double &temperature, double &power, char *text, const int maxLen,
                         bool &regulating, double &setpointOut) override;
  int CCGetRecommendedSetpoint(double &setpoint) override;
  int CCSetFan(const bool &on) override;
  int CCActivateRelays(const int &xPlus, const int &xMinus, const int &yPlus, const int &yMinus,
                       const bool &synchronous, const bool &abort, const bool &endThread) override;
  int CCPulseOut(unsigned int pulse, bool adjust, const enumCameraIndex &camera) override;
  int CCSetShutter(bool open) override;
  int CCUpdateClock(void) override;
  int CCSetImageProps(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                      const int &readoutMode, void *image) override;
  int CCGetFullDynamicRange(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                            unsigned long &range) override;
  void CCBeforeDownload(const enumCameraIndex &camera, const enumWhichCCD &ccd) override;
  void CCAfterDownload(const enumCameraIndex &camera, const enumWhichCCD &ccd) override;

  virtual int GetVersion(void) { return 6; }

  // SubframeInterface
  int CCSetBinnedSubFrame3(const enumCameraIndex &camera, const enumWhichCCD &ccd, const int &left,
                           const int &top, const int &width, const int &height) override;
  // NoShutterInterface
  int CCHasShutter(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                   bool &hasShutter) override;
  // FilterWheelMoveToInterface
  int filterCount(int &count) override;
  int startFilterWheelMoveTo(const int &position) override;
  int isCompleteFilterWheelMoveTo(bool &complete) const override;
  int endFilterWheelMoveTo(void) override;
  int abortFilterWheelMoveTo(void) override;
  int defaultFilterName(const int &index, BasicStringInterface &name) override;
  // ModalSettingsDialogInterface
  int initModalSettingsDialog(void) override { return 0; }
  int execModalSettingsDialog(void) override;
  // X2GUIEventInterface
  void uiEvent(X2GUIExchangeInterface *dx, const char *event) override;
  // AddFITSKeyInterface
  int countOfIntegerFields(int &count) override;
  int valueForIntegerField(int index, BasicStringInterface &key, BasicStringInterface &comment,
                           int &value) override;
  int countOfDoubleFields(int &count) override;
  int valueForDoubleField(int index, BasicStringInterface &key, BasicStringInterface &comment,
                          double &value) override;
  int countOfStringFields(int &count) override;
  int valueForStringField(int index, BasicStringInterface &key, BasicStringInterface &comment,
                          BasicStringInterface &value) override;
  // PixelSizeInterface
  int PixelSize1x1InMicrons(const enumCameraIndex &camera, const enumWhichCCD &ccd, double &x,
                            double &y) override;

  // Dialog helpers (run without the host mutex).
  void uiFillCamComboBox(X2GUIExchangeInterface *dx);
  int uiLoadCamId(int id, X2GUIExchangeInterface *dx);
  void uiSaveActiveCamera(X2GUIExchangeInterface *dx);
  void uiResetForm(X2GUIExchangeInterface *dx);
  void releaseActiveCamera() { dialogCameraId = -1; }

  // Applies the stored settings of selectedId to the open camera.
  void updateCameraSettings();

 private:
  // Drops the link and releases the camera; callers hold the host mutex.
  void dropLink();
  // Loads the camera at the combo box's current index into the form.
  void loadCameraAtComboIndex(X2GUIExchangeInterface *dx);

  TheSkyXFacadeForDriversInterface *facade;
  BasicIniUtilInterface *iniUtil;
  MutexInterface *mutex;
  int instanceIndex;
  bool comboEventsEnabled = true;
#if defined(ZELCAM_X2_ETH)
  char adapterAddress[32] = {};
#endif
  camera_handle *camera = nullptr;
  // The camera that the next link opens, with -1 for none. It comes from the settings store, can
  // be replaced by the first listed camera when linking, and is written back by the destructor
  // unless it is -1.
  int selectedId = -1;
  // This flag and the next two are read from the camera once per link and cleared by dropLink, so
  // they can be tested without another transfer.
  bool hasCooler = false;
  bool hasPowerReadout = false;
  bool hasFilterWheel = false;
  double setpoint = 0.0;
  double lastChipTemperature = 20.0;
  // Zero means that no reading has been taken yet under the current link.
  int64_t lastTemperatureTime = 0;
  bool regulationOn = false;
  // Kept apart from selectedId, which the link uses; -1 stands for no camera.
  int dialogCameraId = -1;
  // Linking changes neither the binning nor the subframe below, so these starting values are not
  // fitted to the chip of the camera that was opened.
  int binX = 1, binY = 1;
  int subframeLeft = 0, subframeTop = 0;
  int subframeWidth = 640, subframeHeight = 480;
};
