// Our own declarations of the host's camera driver interfaces, in the order
// of their virtual slots, and the identifiers the host asks for them by.
#pragma once

#include "x2_services.h"

// The host passes these names to queryAbstraction to ask for an optional interface. They are
// compared as text, so a single changed character, version suffix included, makes the interface
// unavailable without any compile error.
inline constexpr const char* kSubframeInterfaceName = "com.bisque.TheSkyX.SubframeInterface/1.0";
inline constexpr const char* kNoShutterInterfaceName = "com.bisque.TheSkyX.NoShutterInterface/1.0";
inline constexpr const char* kFilterWheelMoveToInterfaceName =
    "com.bisque.TheSkyX.FilterWheelMoveToInterface/1.0";
inline constexpr const char* kModalSettingsDialogInterfaceName =
    "com.bisque.TheSkyX.ModalSettingsDialogInterface/1.0";
inline constexpr const char* kX2GUIEventInterfaceName = "com.bisque.TheSkyX.X2GUIEventInterface/1.0";
inline constexpr const char* kAddFITSKeyInterfaceName = "com.bisque.TheSkyX.AddFITSKeyInterface/1.0";
inline constexpr const char* kPixelSizeInterfaceName = "com.bisque.TheSkyX.PixelSizeInterface/1.0";

// Root of the driver object and the first base of CameraDriverInterface, so its virtual table is
// the one the camera interface extends. Adding, removing or moving a virtual function here shifts
// every slot after it, and the host would then call the wrong function.
class DriverRootInterface {
 public:
  virtual ~DriverRootInterface() {}
  // The settings dialog also passes this value to the form loader as the device kind.
  virtual int deviceType(void) { return 3; }
  // Returns an interface pointer through an untyped out parameter. With multiple inheritance each
  // base lies at its own address, so an implementation must convert to the requested interface
  // before storing the pointer as void*.
  virtual int queryAbstraction(const char* name, void** out) = 0;
};

// The texts for firmware and model are not const, unlike the names: answering them means locking
// the mutex and querying the camera. The const qualifiers are part of the signatures, so an
// override must repeat them exactly.
class HardwareInfoInterface {
 public:
  virtual ~HardwareInfoInterface() {}
  virtual void deviceInfoNameShort(BasicStringInterface& text) const = 0;
  virtual void deviceInfoNameLong(BasicStringInterface& text) const = 0;
  virtual void deviceInfoDetailedDescription(BasicStringInterface& text) const = 0;
  virtual void deviceInfoFirmwareVersion(BasicStringInterface& text) = 0;
  virtual void deviceInfoModel(BasicStringInterface& text) = 0;
};

class DriverInfoInterface {
 public:
  virtual ~DriverInfoInterface() {}
  virtual double driverInfoVersion(void) const = 0;
  virtual void driverInfoDetailedInfo(BasicStringInterface& text) const = 0;
};

// The order of the three bases fixes where each one's table pointer sits in the object. The
// plug-in factory converts its new object to this type before handing it out as void*, so the host
// can use the pointer as this interface directly.
class CameraDriverInterface : public DriverRootInterface,
                              public HardwareInfoInterface,
                              public DriverInfoInterface {
 public:
  virtual ~CameraDriverInterface() {}

  // These repeated declarations are not redundant. Under the Itanium C++ ABI, which GCC and Clang
  // follow on Unix-like systems, overriding a function of a base other than the first adds an
  // entry to this class's main table. Removing or reordering them would move every function
  // declared below.
  void driverInfoDetailedInfo(BasicStringInterface& text) const override = 0;
  double driverInfoVersion(void) const override = 0;

  void deviceInfoNameShort(BasicStringInterface& text) const override = 0;
  void deviceInfoNameLong(BasicStringInterface& text) const override = 0;
  void deviceInfoDetailedDescription(BasicStringInterface& text) const override = 0;
  void deviceInfoFirmwareVersion(BasicStringInterface& text) override = 0;
  void deviceInfoModel(BasicStringInterface& text) override = 0;

  virtual enumCameraIndex cameraId() = 0;
  virtual void setCameraId(enumCameraIndex index) = 0;
  virtual bool isLinked() = 0;
  virtual void setLinked(const bool& linked) = 0;

  // Not pure, so a driver that does not override it reports interface version 6.
  virtual int cameraDriverInterfaceVersion(void) { return 6; }
  virtual int readoutMode(void) = 0;
  // The default writes nothing to the path and returns 0, so drivers without such a file need not
  // override it.
  virtual int pathTo_rm_FitsOnDisk(char* /*path*/, const int& /*size*/) { return 0; }

  virtual int CCSettings(const enumCameraIndex& camera, const enumWhichCCD& ccd) = 0;
  virtual int CCEstablishLink(enumLPTPort port, const enumWhichCCD& ccd, enumCameraIndex camera,
                              enumCameraIndex& cameraOut, int count, int& flags) = 0;
  virtual int CCDisconnect(const bool shutDown) = 0;
  // Results come back through the trailing references, while the return value carries only the
  // status. X2Camera returns early on errors without writing them, so check the status before
  // using the size.
  virtual int CCGetChipSize(const enumCameraIndex& camera, const enumWhichCCD& ccd, const int& xBin,
                            const int& yBin, const bool& offChip, int& width, int& height,
                            int& readout) = 0;
  virtual int CCGetNumBins(const enumCameraIndex& camera, const enumWhichCCD& ccd, int& count) = 0;
  virtual int CCGetBinSizeFromIndex(const enumCameraIndex& camera, const enumWhichCCD& ccd,
                                    const int& index, long& xBin, long& yBin) = 0;
  // Takes inclusive edges, unlike CCSetBinnedSubFrame3 in SubframeInterface, which takes a width
  // and a height. Columns 0 to 9 are a left of 0 and a right of 9 here, but a width of 10 there.
  virtual int CCSetBinnedSubFrame(const enumCameraIndex& camera, const enumWhichCCD& ccd,
                                  const int& left, const int& top, const int& right,
                                  const int& bottom) = 0;
  virtual void CCMakeExposureState(int* state, enumCameraIndex camera, int xBin, int yBin,
                                   int antiBlooming, bool rapidAbort) = 0;
  // Zero means the exposure is under way. Any other result must mean that none was started,
  // because the host goes on to poll CCIsExposureComplete after a success.
  virtual int CCStartExposure(const enumCameraIndex& camera, enumWhichCCD ccd,
                              const double& seconds, enumPictureType type,
                              const int& antiBlooming, const bool& openShutter) = 0;
  // Two separate answers: the return value tells whether the query worked, and the flag behind the
  // pointer whether the frame is ready.
  virtual int CCIsExposureComplete(const enumCameraIndex& camera, enumWhichCCD ccd,
                                   bool* complete, unsigned int* status) = 0;
  virtual int CCEndExposure(const enumCameraIndex& camera, enumWhichCCD ccd, const bool& abort,
                            const bool& antiBlooming) = 0;
  // Row-by-row transfer, the alternative to fetching a complete frame with CCReadoutImage. It
  // stays pure virtual, so a driver that uses only the other way still has to define it.
  virtual int CCReadoutLine(const enumCameraIndex& camera, const enumWhichCCD& ccd,
                            const int& line, const int& left, const int& right, const int& bin,
                            unsigned char* buffer) = 0;
  virtual int CCDumpLines(const enumCameraIndex& camera, const enumWhichCCD& ccd,
                          const int& reason, const unsigned int& count) = 0;
  // The buffer belongs to the caller and must hold rowBytes times height bytes. A row may be
  // longer than its pixels need but not shorter: 100 pixels of 16 bits take at least 200 bytes.
  virtual int CCReadoutImage(const enumCameraIndex& camera, const enumWhichCCD& ccd,
                             const int& width, const int& height, const int& rowBytes,
                             unsigned char* buffer) = 0;
  virtual int CCRegulateTemp(const bool& on, const double& target) = 0;
  // The text goes into a caller's buffer of maxLen characters, so an implementation must keep its
  // output, terminator included, within that length.
  virtual int CCQueryTemperature(double& temperature, double& power, char* text, int maxLen,
                                 bool& regulating, double& setpoint) = 0;
  virtual int CCGetRecommendedSetpoint(double& setpoint) = 0;
  virtual int CCSetFan(const bool& on) = 0;
  virtual int CCActivateRelays(const int& xPlus, const int& xMinus, const int& yPlus,
                               const int& yMinus, const bool& synchronous, const bool& abort,
                               const bool& endThread) = 0;
  virtual int CCPulseOut(unsigned int count, bool on, int port, bool wait, bool edge,
                         bool polarity) = 0;
  virtual int CCSetShutter(bool open) = 0;
  virtual int CCUpdateClock(void) = 0;
  virtual int CCSetImageProps(const enumCameraIndex& camera, const enumWhichCCD& ccd,
                              void* properties, const char* fileName) = 0;
  virtual int CCGetFullDynamicRange(const enumCameraIndex& camera, const enumWhichCCD& ccd,
                                    unsigned long& range) = 0;
  virtual void CCBeforeDownload(const enumCameraIndex& camera, const enumWhichCCD& ccd) = 0;
  virtual void CCAfterDownload(const enumCameraIndex& camera, const enumWhichCCD& ccd) = 0;

 protected:
  // Room the host's interface keeps for the driver's link state.
  bool linked = false;
  enumCameraIndex cameraIndex = CAMERA_INDEX_PLUGIN;
};

// Optional interfaces like this one are separate classes rather than extra functions of the camera
// interface, so a driver can leave them out without disturbing the slots of CameraDriverInterface.
class SubframeInterface {
 public:
  virtual ~SubframeInterface() {}
  virtual int CCSetBinnedSubFrame3(const enumCameraIndex& camera, const enumWhichCCD& ccd,
                                   const int& left, const int& top, const int& width,
                                   const int& height) = 0;
};

class NoShutterInterface {
 public:
  virtual ~NoShutterInterface() {}
  // The answer lies in the reference and the status in the return value, so a failed query is not
  // the same as a camera without a shutter.
  virtual int CCHasShutter(const enumCameraIndex& camera, const enumWhichCCD& ccd,
                           bool& hasShutter) = 0;
};

class FilterWheelMoveToInterface {
 public:
  virtual ~FilterWheelMoveToInterface() {}
  virtual int filterCount(int& count) = 0;
  virtual int startFilterWheelMoveTo(const int& position) = 0;
  // The only const function among the moves, so an implementation cannot update plain members
  // while it is being polled.
  virtual int isCompleteFilterWheelMoveTo(bool& complete) const = 0;
  virtual int endFilterWheelMoveTo(void) = 0;
  virtual int abortFilterWheelMoveTo(void) = 0;
  virtual int defaultFilterName(const int& index, BasicStringInterface& name) = 0;
  // Has an empty body instead of being pure, so a filter wheel driver may ignore the notice.
  virtual void embeddedFilterWheelInit(const bool& /*embedded*/) {}
};

class ModalSettingsDialogInterface {
 public:
  virtual ~ModalSettingsDialogInterface() {}
  virtual int initModalSettingsDialog(void) = 0;
  virtual int execModalSettingsDialog(void) = 0;
};

// Three pairs of functions, one per value type: the count tells how many fields there are, and the
// matching function then delivers key, comment and value for one index.
class AddFITSKeyInterface {
 public:
  virtual int countOfIntegerFields(int& count) = 0;
  virtual int valueForIntegerField(int index, BasicStringInterface& key,
                                   BasicStringInterface& comment, int& value) = 0;
  virtual int countOfDoubleFields(int& count) = 0;
  virtual int valueForDoubleField(int index, BasicStringInterface& key,
                                  BasicStringInterface& comment, double& value) = 0;
  virtual int countOfStringFields(int& count) = 0;
  virtual int valueForStringField(int index, BasicStringInterface& key,
                                  BasicStringInterface& comment,
                                  BasicStringInterface& value) = 0;
  // Declared last on purpose of the slot order: the destructor's entries follow the six functions
  // here, while the other interfaces begin with them. Moving it to the top for uniformity would
  // shift all six.
  virtual ~AddFITSKeyInterface() {}
};

class PixelSizeInterface {
 public:
  virtual ~PixelSizeInterface() {}
  // Sizes are for unbinned pixels, so the factors set for an exposure must not be applied.
  // X2Camera converts from thousandths of a micron.
  virtual int PixelSize1x1InMicrons(const enumCameraIndex& camera, const enumWhichCCD& ccd,
                                    double& x, double& y) = 0;
};

// The two entry points every camera plug-in exports under plain names.
// The third, fifth, seventh and ninth services are the host's and unused here.
extern "C" {
// The plug-in assigns its exported functions to constants of these two types, so a signature that
// drifts away from them fails to compile instead of failing when the host calls it.
typedef int (*X2PlugInNameFn)(BasicStringInterface& name);
// The unused services are plain void pointers, which keeps the parameter positions right without
// declaring their types. On success the new object is returned through objectOut.
typedef int (*X2PlugInFactoryFn)(const char* selection, const int& instanceIndex, void* serial,
                                 TheSkyXFacadeForDriversInterface* facade, void* sleeper,
                                 BasicIniUtilInterface* store, void* logger, MutexInterface* mutex,
                                 void* tickCount, void** objectOut);
}
// Must equal the function names in the plug-in letter by letter. Those are declared extern "C", so
// their symbols carry no C++ name mangling and can be looked up by these texts.
inline constexpr const char* kPlugInNameSymbol = "sbPlugInName2";
inline constexpr const char* kPlugInFactorySymbol = "sbPlugInFactory2";
