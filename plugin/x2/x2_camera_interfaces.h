// Our own declarations of the host's camera driver interfaces and the
// identifiers the host asks for them by. Each class lists every virtual
// method the host declares, in the host's order (the order is the binary
// layout: the host calls through slot numbers, not names), with its exact
// parameter passing, const-ness and inline default.
#pragma once

#include "x2_services.h"

// X2Camera::queryAbstraction compares these identifiers with strcmp, so the version suffix counts
// too: one changed character and the request matches no branch.
inline constexpr const char *kDriverRootInterfaceName =
    "com.bisque.TheSkyX.DriverRootInterface/1.0";
// X2Camera::queryAbstraction has no branch for the root, hardware info and driver info names.
// Those three are base classes of the camera driver itself.
inline constexpr const char *kHardwareInfoInterfaceName =
    "com.bisque.TheSkyX.HardwareInfoInterface/1.0";
inline constexpr const char *kDriverInfoInterfaceName =
    "com.bisque.TheSkyX.DriverInfoInterface/1.0";
// Unlike the other optional interfaces, this one is granted only while a camera is linked and
// reports that it can subframe.
inline constexpr const char *kSubframeInterfaceName = "com.bisque.TheSkyX.SubframeInterface/1.0";
inline constexpr const char *kNoShutterInterfaceName = "com.bisque.TheSkyX.NoShutterInterface/1.0";
inline constexpr const char *kPixelSizeInterfaceName = "com.bisque.TheSkyX.PixelSizeInterface/1.0";
inline constexpr const char *kAddFITSKeyInterfaceName =
    "com.bisque.TheSkyX.AddFITSKeyInterface/1.0";
inline constexpr const char *kFilterWheelMoveToInterfaceName =
    "com.bisque.TheSkyX.FilterWheelMoveToInterface/1.0";
inline constexpr const char *kModalSettingsDialogInterfaceName =
    "com.bisque.TheSkyX.ModalSettingsDialogInterface/1.0";

// Longest text the host's driver strings hold.
inline constexpr int DRIVER_MAX_STRING = 1000;

// The virtual destructor takes slots 0 and 1, so deviceType is slot 2 and queryAbstraction slot 3.
// A method inserted above either would shift every later slot in this table and in the camera's.
class DriverRootInterface {
 public:
  // The numbers are spelled out because they cross the binary boundary as plain ints; renumbering
  // would make a driver announce itself as another kind of device.
  enum DeviceType {
    DT_UNKNOWN = 0,
    DT_MOUNT = 1,
    DT_FOCUSER = 2,
    DT_CAMERA = 3,
    DT_FILTERWHEEL = 4,
    DT_DOME = 5,
    DT_ROTATOR = 6,
    DT_WEATHER = 7,
    DT_GPSTFP = 8,
    DT_VIDEO = 9,
    DT_OTA = 10,
    DT_AO = 11,
    DT_POWERCONTROL = 12,
    DT_PRIVATE_A = 13,
  };
  virtual ~DriverRootInterface() {}
  virtual DeviceType deviceType(void) = 0;
  // The answer travels through out, not the return value: X2Camera returns 0 for an unknown name
  // as well and leaves *out as it was.
  virtual int queryAbstraction(const char *name, void **out) = 0;
};

// The first three methods are const and the last two are not. Constness is part of the signature,
// so an override that differs in it does not override at all.
class HardwareInfoInterface {
 public:
  virtual ~HardwareInfoInterface() {}
  virtual void deviceInfoNameShort(BasicStringInterface &text) const = 0;
  virtual void deviceInfoNameLong(BasicStringInterface &text) const = 0;
  virtual void deviceInfoDetailedDescription(BasicStringInterface &text) const = 0;
  virtual void deviceInfoFirmwareVersion(BasicStringInterface &text) = 0;
  virtual void deviceInfoModel(BasicStringInterface &text) = 0;
};

// Here the version comes before the text. The camera class below re-declares the two the other way
// round, and both orders have to stay as they are.
class DriverInfoInterface {
 public:
  virtual ~DriverInfoInterface() {}
  virtual double driverInfoVersion(void) const = 0;
  virtual void driverInfoDetailedInfo(BasicStringInterface &text) const = 0;
};

// The camera driver. DriverRootInterface is the primary base (offset 0);
// HardwareInfoInterface and DriverInfoInterface keep their own tables at +8
// and +16. The re-declared methods below get new entries in the primary
// table, in this order (driverInfoDetailedInfo before driverInfoVersion).
class CameraDriverInterface : public DriverRootInterface,
                              public HardwareInfoInterface,
                              public DriverInfoInterface {
 public:
  enum ReadOutMode { rm_Line = 0, rm_Image = 1, rm_FitsOnDisk = 2 };

  CameraDriverInterface() {}
  virtual ~CameraDriverInterface() {}

  // This and queryAbstraction override the primary base, so they reuse slots 2 and 3 and add no
  // entries. The first new entry is therefore slot 4, driverInfoDetailedInfo.
  DeviceType deviceType(void) override { return DT_CAMERA; }
  int queryAbstraction(const char *name, void **out) override = 0;

  void driverInfoDetailedInfo(BasicStringInterface &text) const override = 0;
  double driverInfoVersion(void) const override = 0;

  void deviceInfoNameShort(BasicStringInterface &text) const override = 0;
  void deviceInfoNameLong(BasicStringInterface &text) const override = 0;
  void deviceInfoDetailedDescription(BasicStringInterface &text) const override = 0;
  void deviceInfoFirmwareVersion(BasicStringInterface &text) override = 0;
  void deviceInfoModel(BasicStringInterface &text) override = 0;

  // The four accessors have working bodies on the protected fields below and take no lock.
  // X2Camera overrides cameraId to read the field under the host's mutex.
  virtual enumCameraIndex cameraId() { return m_Camera; }
  virtual void setCameraId(enumCameraIndex camera) { m_Camera = camera; }
  virtual bool isLinked() { return m_bLinked; }
  virtual void setLinked(const bool linked) { m_bLinked = linked; }

  virtual int cameraDriverInterfaceVersion(void) { return 6; }
  // A driver that does not override this delivers its image line by line, through CCReadoutLine;
  // rm_Image goes with CCReadoutImage instead.
  virtual ReadOutMode readoutMode(void) { return rm_Line; }
  // The default returns 0 without writing a path, which is enough for a driver that never reports
  // rm_FitsOnDisk.
  virtual int pathTo_rm_FitsOnDisk(char * /*path*/, const int & /*size*/) { return 0; }

  virtual int CCSettings(const enumCameraIndex &camera, const enumWhichCCD &ccd) = 0;
  // Port and desired camera come by value, the CCD by reference, and the two non-const references
  // are outputs. X2Camera names none of these parameters and links by its own stored camera id
  // instead.
  virtual int CCEstablishLink(enumLPTPort port, const enumWhichCCD &ccd,
                              enumCameraIndex desiredCamera, enumCameraIndex &cameraFound,
                              const int desiredFilterWheel, int &filterWheelFound) = 0;
  virtual int CCDisconnect(const bool shutDownCooling) = 0;
  virtual int CCGetChipSize(const enumCameraIndex &camera, const enumWhichCCD &ccd, const int &xBin,
                            const int &yBin, const bool &offChipBinning, int &width, int &height,
                            int &readoutMode) = 0;
  virtual int CCGetNumBins(const enumCameraIndex &camera, const enumWhichCCD &ccd, int &count) = 0;
  // The bin factors are long, 8 bytes each, while CCGetChipSize takes its bins as int. Narrowing
  // these to int would leave half of the caller's variable unwritten.
  virtual int CCGetBinSizeFromIndex(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                                    const int &index, long &xBin, long &yBin) = 0;
  // The last two values are edges, not sizes. With 100, 100, 300, 300 the area ends at 300 here,
  // while CCSetBinnedSubFrame3 would read a 300 by 300 area that reaches 400.
  virtual int CCSetBinnedSubFrame(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                                  const int &left, const int &top, const int &right,
                                  const int &bottom) = 0;
  virtual void CCMakeExposureState(int *state, enumCameraIndex camera, int xBin, int yBin,
                                   int antiBlooming, bool rapidReadout) = 0;
  // From here to CCEndExposure the CCD is passed by value though the camera is a reference. Making
  // it match its neighbours would still compile, but the callee would then treat an enum value as
  // an address.
  virtual int CCStartExposure(const enumCameraIndex &camera, const enumWhichCCD ccd,
                              const double &seconds, enumPictureType type, const int &antiBlooming,
                              const bool &leaveShutterAlone) = 0;
  virtual int CCIsExposureComplete(const enumCameraIndex &camera, const enumWhichCCD ccd,
                                   bool *complete, unsigned int *status) = 0;
  virtual int CCEndExposure(const enumCameraIndex &camera, const enumWhichCCD ccd,
                            const bool &aborted, const bool &leaveShutterAlone) = 0;
  // The buffer's size is not passed, so an implementation has to stay within pixelCount pixels.
  // The pointer is to bytes, while firstPixel and pixelCount count pixels.
  virtual int CCReadoutLine(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                            const int &firstPixel, const int &pixelCount, const int &readoutMode,
                            unsigned char *destination) = 0;
  virtual int CCDumpLines(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                          const int &readoutMode, const unsigned int &lines) = 0;
  // The row length in bytes comes separately from the width, so step between rows by rowBytes. For
  // example, 1000 two-byte pixels fill 2000 bytes, and a rowBytes of 2048 would leave 48 bytes of
  // padding.
  virtual int CCReadoutImage(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                             const int &width, const int &height, const int &rowBytes,
                             unsigned char *destination) = 0;
  virtual int CCRegulateTemp(const bool &on, const double &setpoint) = 0;
  // The power text goes into a caller's buffer of powerTextSize bytes, which has to hold the
  // terminating NUL too. The other results are written through references.
  virtual int CCQueryTemperature(double &temperature, double &coolerPower, char *powerText,
                                 const int powerTextSize, bool &regulating, double &setpoint) = 0;
  virtual int CCGetRecommendedSetpoint(double &setpoint) = 0;
  virtual int CCSetFan(const bool &on) = 0;
  virtual int CCActivateRelays(const int &xPlus, const int &xMinus, const int &yPlus,
                               const int &yMinus, const bool &synchronous, const bool &abort,
                               const bool &endThread) = 0;
  virtual int CCPulseOut(unsigned int pulse, bool adjust, const enumCameraIndex &camera) = 0;
  virtual int CCSetShutter(bool open) = 0;
  virtual int CCUpdateClock(void) = 0;
  virtual int CCSetImageProps(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                              const int &readoutMode, void *image) = 0;
  // The range is an unsigned long, so 8 bytes are written through the reference; the size
  // assertion at the end of this header guards that width.
  virtual int CCGetFullDynamicRange(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                                    unsigned long &range) = 0;
  // Both download hooks return void, so a failure in them has to be kept and reported by a later
  // call that returns a code.
  virtual void CCBeforeDownload(const enumCameraIndex &camera, const enumWhichCCD &ccd) = 0;
  virtual void CCAfterDownload(const enumCameraIndex &camera, const enumWhichCCD &ccd) = 0;

 protected:
  // Room the host's interface keeps for the driver's link state.
  bool m_bLinked = false;
  // It has to stay after the link flag: the three table pointers fill bytes 0 to 23, the flag sits
  // at 24 and this enum is aligned to 28. X2Camera's constructor replaces CI_NONE with CI_PLUGIN.
  enumCameraIndex m_Camera = CI_NONE;
};

// The optional interfaces from here on are separate classes with their own tables. A driver
// inherits those it supports and hands out the matching base pointer from queryAbstraction.
class SubframeInterface {
 public:
  virtual ~SubframeInterface() {}
  // Width and height, not right and bottom (binned pixels).
  virtual int CCSetBinnedSubFrame3(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                                   const int &left, const int &top, const int &width,
                                   const int &height) = 0;
};

class NoShutterInterface {
 public:
  virtual ~NoShutterInterface() {}
  virtual int CCHasShutter(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                           bool &hasShutter) = 0;
};

class PixelSizeInterface {
 public:
  virtual ~PixelSizeInterface() {}
  virtual int PixelSize1x1InMicrons(const enumCameraIndex &camera, const enumWhichCCD &ccd,
                                    double &x, double &y) = 0;
};

// The destructor comes last here, so it takes slots 6 and 7.
class AddFITSKeyInterface {
 public:
  // With no destructor in front, this is slot 0 and the six methods fill slots 0 to 5. Each count
  // method tells how many indexes the value method after it has to answer for.
  virtual int countOfIntegerFields(int &count) = 0;
  virtual int valueForIntegerField(int index, BasicStringInterface &key,
                                   BasicStringInterface &comment, int &value) = 0;
  virtual int countOfDoubleFields(int &count) = 0;
  virtual int valueForDoubleField(int index, BasicStringInterface &key,
                                  BasicStringInterface &comment, double &value) = 0;
  virtual int countOfStringFields(int &count) = 0;
  virtual int valueForStringField(int index, BasicStringInterface &key,
                                  BasicStringInterface &comment, BasicStringInterface &value) = 0;
  virtual ~AddFITSKeyInterface() {}
};

// A move is split into start, a completion poll and end, so that the start call need not block
// until the wheel has stopped; abort is the other way out.
class FilterWheelMoveToInterface {
 public:
  virtual ~FilterWheelMoveToInterface() {}
  virtual int filterCount(int &count) = 0;
  virtual int startFilterWheelMoveTo(const int &position) = 0;
  // This poll is const, unlike its neighbours, so an implementation that caches anything while
  // polling needs a mutable member or a pointer to the state.
  virtual int isCompleteFilterWheelMoveTo(bool &complete) const = 0;
  virtual int endFilterWheelMoveTo(void) = 0;
  virtual int abortFilterWheelMoveTo(void) = 0;
  // Writing nothing lets the host make up the names.
  virtual int defaultFilterName(const int & /*index*/, BasicStringInterface & /*name*/) {
    // Returns 0 although no name was written, so the code alone does not say whether the driver
    // supplied one.
    return 0;
  }
  // The filter wheel the user selected, just before the camera links.
  virtual void embeddedFilterWheelInit(const char * /*selection*/) {}
};

class ModalSettingsDialogInterface {
 public:
  virtual ~ModalSettingsDialogInterface() {}
  virtual int initModalSettingsDialog(void) = 0;
  virtual int execModalSettingsDialog(void) = 0;
};

// The two entry points every camera plug-in exports under plain names.
// The third, fifth, seventh and ninth services are the host's and unused here.
extern "C" {
typedef int (*X2PlugInNameFn)(BasicStringInterface &name);
// The void pointers keep the places of services this plug-in does not use; removing one would
// shift each argument after it. The instance index is a reference, so the host passes an address.
typedef int (*X2PlugInFactoryFn)(const char *selection, const int &instanceIndex, void *serial,
                                 TheSkyXFacadeForDriversInterface *facade, void *sleeper,
                                 BasicIniUtilInterface *store, void *logger, MutexInterface *mutex,
                                 void *tickCount, void **objectOut);
}
// These strings have to equal the exported function names exactly. C linkage keeps the exported
// names unmangled, so they can be looked up as written.
inline constexpr const char *kPlugInNameSymbol = "sbPlugInName2";
inline constexpr const char *kPlugInFactorySymbol = "sbPlugInFactory2";

// The layout the host's tables assume (LP64): 4-byte enums, 8-byte longs,
// a camera base of 32 bytes with its link state at 24 and 28, and every other
// interface a bare table pointer.
static_assert(sizeof(enumCameraIndex) == 4 && sizeof(enumWhichCCD) == 4 &&
              sizeof(enumPictureType) == 4 && sizeof(enumLPTPort) == 4 &&
              sizeof(DriverRootInterface::DeviceType) == 4 &&
              sizeof(CameraDriverInterface::ReadOutMode) == 4);
// Stops a build where long is 4 bytes, as on 64-bit Windows, since the bin factors and dynamic
// range above would then have the wrong width.
static_assert(sizeof(long) == 8 && sizeof(unsigned long) == 8);
// Three table pointers make 24 bytes, then 1 for the flag, 3 of padding and 4 for the enum: 32. A
// small field placed in the padding would not change this sum, so the check cannot notice it.
static_assert(sizeof(CameraDriverInterface) == 32);
// Eight bytes means one table pointer and no data, so an added field fails here. Reordered, added
// or changed virtual methods keep the size and pass unnoticed.
static_assert(sizeof(DriverRootInterface) == 8 && sizeof(HardwareInfoInterface) == 8 &&
              sizeof(DriverInfoInterface) == 8 && sizeof(SubframeInterface) == 8 &&
              sizeof(NoShutterInterface) == 8 && sizeof(PixelSizeInterface) == 8 &&
              sizeof(AddFITSKeyInterface) == 8 && sizeof(FilterWheelMoveToInterface) == 8 &&
              sizeof(ModalSettingsDialogInterface) == 8 && sizeof(X2GUIEventInterface) == 8 &&
              sizeof(X2GUIInterface) == 8 && sizeof(X2GUIExchangeInterface) == 8 &&
              sizeof(TheSkyXFacadeForDriversInterface) == 8 && sizeof(BasicStringInterface) == 8 &&
              sizeof(BasicIniUtilInterface) == 8 && sizeof(MutexInterface) == 8);
