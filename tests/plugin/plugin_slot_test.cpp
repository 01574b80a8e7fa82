// The host calls a plug-in, and the plug-in calls the host, through virtual
// tables: only the slot number travels, never the method's name. These
// tables are the host's, written down here slot by slot with each method's
// exact type (return type, parameter passing, const-ness), independently of
// our declarations. Three checks come from them:
// - at compile time, every entry takes the address of our declared method as
//   a pointer-to-member of exactly that type, so a declaration whose return
//   or parameter types differ does not build (the symbol names below do not
//   record return types);
// - the slot our declaration gives each method, read from that
//   pointer-to-member (the Itanium ABI stores 1 + the table offset);
// - every slot of the real objects: the driver object each loaded plug-in
//   makes, through each interface view it hands the host, and the harness's
//   host services, read from the object's own table and named from the
//   symbol table of the file it lives in.
// A declaration that moves, drops or re-types a method fails here at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "elf_symbols.h"
#include "host_services.h"
#include "plugin_fixture.h"
#include "x2camera.h"

using namespace x2test;
using x2host::HostString;

namespace {

// "~D1" and "~D0": the complete-object and the deleting destructor.
struct Slot {
  int slot;
  std::string method;  // name(parameters)[ const], as the demangler writes it
  int declared = -1;   // the slot of our declaration's method; -1 for a destructor
};
using Table = std::vector<Slot>;

template <class C, class F>
using MemberFn = F C::*;

// The table slot a pointer to a virtual member function names, -1 if it
// names no virtual function of the class itself.
template <class C, class F>
int declaredSlot(MemberFn<C, F> method) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adjust;
  } raw;
  static_assert(sizeof raw == sizeof method);
  std::memcpy(&raw, &method, sizeof raw);
  if ((raw.ptr & 1) == 0 || raw.adjust != 0) return -1;
  return static_cast<int>((raw.ptr - 1) / sizeof(void *));
}

// "name(parameters)[ const]" for a method of type F, written as the
// demangler writes the symbol of such a method.
template <class C, class F>
std::string methodText(const char *name) {
  const std::string type = demangle(typeid(MemberFn<C, F>).name());  // "R (C::*)(…)[ const]"
  const size_t at = type.find("::*)");
  return at == std::string::npos ? type : name + type.substr(at + 4);
}

// One method: its slot, its name and its exact type F (a function type,
// "R(parameters)[ const]").
#define X2M(cls, n, name, ...)                                                         \
  Slot {                                                                               \
    n, methodText<cls, __VA_ARGS__>(#name), declaredSlot<cls, __VA_ARGS__>(&cls::name) \
  }

#define DTOR    \
  {0, "~D1"}, { \
    1, "~D0"    \
  }

// ---- Interfaces the plug-in implements ----------------------------------------

const Table kCameraDriver = {
    DTOR,
    X2M(CameraDriverInterface, 2, deviceType, DriverRootInterface::DeviceType()),
    X2M(CameraDriverInterface, 3, queryAbstraction, int(char const *, void **)),
    X2M(CameraDriverInterface, 4, driverInfoDetailedInfo, void(BasicStringInterface &) const),
    X2M(CameraDriverInterface, 5, driverInfoVersion, double() const),
    X2M(CameraDriverInterface, 6, deviceInfoNameShort, void(BasicStringInterface &) const),
    X2M(CameraDriverInterface, 7, deviceInfoNameLong, void(BasicStringInterface &) const),
    X2M(CameraDriverInterface, 8, deviceInfoDetailedDescription,
        void(BasicStringInterface &) const),
    X2M(CameraDriverInterface, 9, deviceInfoFirmwareVersion, void(BasicStringInterface &)),
    X2M(CameraDriverInterface, 10, deviceInfoModel, void(BasicStringInterface &)),
    X2M(CameraDriverInterface, 11, cameraId, enumCameraIndex()),
    X2M(CameraDriverInterface, 12, setCameraId, void(enumCameraIndex)),
    X2M(CameraDriverInterface, 13, isLinked, bool()),
    X2M(CameraDriverInterface, 14, setLinked, void(bool)),
    X2M(CameraDriverInterface, 15, cameraDriverInterfaceVersion, int()),
    X2M(CameraDriverInterface, 16, readoutMode, CameraDriverInterface::ReadOutMode()),
    X2M(CameraDriverInterface, 17, pathTo_rm_FitsOnDisk, int(char *, int const &)),
    X2M(CameraDriverInterface, 18, CCSettings, int(enumCameraIndex const &, enumWhichCCD const &)),
    X2M(CameraDriverInterface, 19, CCEstablishLink,
        int(enumLPTPort, enumWhichCCD const &, enumCameraIndex, enumCameraIndex &, int, int &)),
    X2M(CameraDriverInterface, 20, CCDisconnect, int(bool)),
    X2M(CameraDriverInterface, 21, CCGetChipSize,
        int(enumCameraIndex const &, enumWhichCCD const &, int const &, int const &, bool const &,
            int &, int &, int &)),
    X2M(CameraDriverInterface, 22, CCGetNumBins,
        int(enumCameraIndex const &, enumWhichCCD const &, int &)),
    X2M(CameraDriverInterface, 23, CCGetBinSizeFromIndex,
        int(enumCameraIndex const &, enumWhichCCD const &, int const &, long &, long &)),
    X2M(CameraDriverInterface, 24, CCSetBinnedSubFrame,
        int(enumCameraIndex const &, enumWhichCCD const &, int const &, int const &, int const &,
            int const &)),
    X2M(CameraDriverInterface, 25, CCMakeExposureState,
        void(int *, enumCameraIndex, int, int, int, bool)),
    X2M(CameraDriverInterface, 26, CCStartExposure,
        int(enumCameraIndex const &, enumWhichCCD, double const &, enumPictureType, int const &,
            bool const &)),
    X2M(CameraDriverInterface, 27, CCIsExposureComplete,
        int(enumCameraIndex const &, enumWhichCCD, bool *, unsigned int *)),
    X2M(CameraDriverInterface, 28, CCEndExposure,
        int(enumCameraIndex const &, enumWhichCCD, bool const &, bool const &)),
    X2M(CameraDriverInterface, 29, CCReadoutLine,
        int(enumCameraIndex const &, enumWhichCCD const &, int const &, int const &, int const &,
            unsigned char *)),
    X2M(CameraDriverInterface, 30, CCDumpLines,
        int(enumCameraIndex const &, enumWhichCCD const &, int const &, unsigned int const &)),
    X2M(CameraDriverInterface, 31, CCReadoutImage,
        int(enumCameraIndex const &, enumWhichCCD const &, int const &, int const &, int const &,
            unsigned char *)),
    X2M(CameraDriverInterface, 32, CCRegulateTemp, int(bool const &, double const &)),
    X2M(CameraDriverInterface, 33, CCQueryTemperature,
        int(double &, double &, char *, int, bool &, double &)),
    X2M(CameraDriverInterface, 34, CCGetRecommendedSetpoint, int(double &)),
    X2M(CameraDriverInterface, 35, CCSetFan, int(bool const &)),
    X2M(CameraDriverInterface, 36, CCActivateRelays,
        int(int const &, int const &, int const &, int const &, bool const &, bool const &,
            bool const &)),
    X2M(CameraDriverInterface, 37, CCPulseOut, int(unsigned int, bool, enumCameraIndex const &)),
    X2M(CameraDriverInterface, 38, CCSetShutter, int(bool)),
    X2M(CameraDriverInterface, 39, CCUpdateClock, int()),
    X2M(CameraDriverInterface, 40, CCSetImageProps,
        int(enumCameraIndex const &, enumWhichCCD const &, int const &, void *)),
    X2M(CameraDriverInterface, 41, CCGetFullDynamicRange,
        int(enumCameraIndex const &, enumWhichCCD const &, unsigned long &)),
    X2M(CameraDriverInterface, 42, CCBeforeDownload,
        void(enumCameraIndex const &, enumWhichCCD const &)),
    X2M(CameraDriverInterface, 43, CCAfterDownload,
        void(enumCameraIndex const &, enumWhichCCD const &)),
};

const Table kHardwareInfo = {
    DTOR,
    X2M(HardwareInfoInterface, 2, deviceInfoNameShort, void(BasicStringInterface &) const),
    X2M(HardwareInfoInterface, 3, deviceInfoNameLong, void(BasicStringInterface &) const),
    X2M(HardwareInfoInterface, 4, deviceInfoDetailedDescription,
        void(BasicStringInterface &) const),
    X2M(HardwareInfoInterface, 5, deviceInfoFirmwareVersion, void(BasicStringInterface &)),
    X2M(HardwareInfoInterface, 6, deviceInfoModel, void(BasicStringInterface &)),
};

// The reverse of the camera's primary table.
const Table kDriverInfo = {
    DTOR,
    X2M(DriverInfoInterface, 2, driverInfoVersion, double() const),
    X2M(DriverInfoInterface, 3, driverInfoDetailedInfo, void(BasicStringInterface &) const),
};

const Table kSubframe = {
    DTOR,
    X2M(SubframeInterface, 2, CCSetBinnedSubFrame3,
        int(enumCameraIndex const &, enumWhichCCD const &, int const &, int const &, int const &,
            int const &)),
};

const Table kNoShutter = {DTOR, X2M(NoShutterInterface, 2, CCHasShutter,
                                    int(enumCameraIndex const &, enumWhichCCD const &, bool &))};

const Table kPixelSize = {
    DTOR,
    X2M(PixelSizeInterface, 2, PixelSize1x1InMicrons,
        int(enumCameraIndex const &, enumWhichCCD const &, double &, double &)),
};

// The destructor is declared last.
const Table kAddFITSKey = {
    X2M(AddFITSKeyInterface, 0, countOfIntegerFields, int(int &)),
    X2M(AddFITSKeyInterface, 1, valueForIntegerField,
        int(int, BasicStringInterface &, BasicStringInterface &, int &)),
    X2M(AddFITSKeyInterface, 2, countOfDoubleFields, int(int &)),
    X2M(AddFITSKeyInterface, 3, valueForDoubleField,
        int(int, BasicStringInterface &, BasicStringInterface &, double &)),
    X2M(AddFITSKeyInterface, 4, countOfStringFields, int(int &)),
    X2M(AddFITSKeyInterface, 5, valueForStringField,
        int(int, BasicStringInterface &, BasicStringInterface &, BasicStringInterface &)),
    {6, "~D1"},
    {7, "~D0"},
};

const Table kFilterWheelMoveTo = {
    DTOR,
    X2M(FilterWheelMoveToInterface, 2, filterCount, int(int &)),
    X2M(FilterWheelMoveToInterface, 3, startFilterWheelMoveTo, int(int const &)),
    X2M(FilterWheelMoveToInterface, 4, isCompleteFilterWheelMoveTo, int(bool &) const),
    X2M(FilterWheelMoveToInterface, 5, endFilterWheelMoveTo, int()),
    X2M(FilterWheelMoveToInterface, 6, abortFilterWheelMoveTo, int()),
    X2M(FilterWheelMoveToInterface, 7, defaultFilterName, int(int const &, BasicStringInterface &)),
    X2M(FilterWheelMoveToInterface, 8, embeddedFilterWheelInit, void(char const *)),
};

const Table kModalSettingsDialog = {
    DTOR, X2M(ModalSettingsDialogInterface, 2, initModalSettingsDialog, int()),
    X2M(ModalSettingsDialogInterface, 3, execModalSettingsDialog, int())};

// No virtual destructor.
const Table kX2GUIEvent = {
    X2M(X2GUIEventInterface, 0, uiEvent, void(X2GUIExchangeInterface *, char const *))};

// ---- Services the host hands to the plug-in ------------------------------------

const Table kBasicString = {
    DTOR, X2M(BasicStringInterface, 2, operator=, BasicStringInterface &(char const *)),
    X2M(BasicStringInterface, 3, operator+=, BasicStringInterface &(char const *))};

const Table kBasicIniUtil = {
    DTOR,
    X2M(BasicIniUtilInterface, 2, readInt, int(char const *, char const *, int const &)),
    X2M(BasicIniUtilInterface, 3, writeInt, int(char const *, char const *, int const &)),
    X2M(BasicIniUtilInterface, 4, readDouble, double(char const *, char const *, double const &)),
    X2M(BasicIniUtilInterface, 5, writeDouble, int(char const *, char const *, double const &)),
    X2M(BasicIniUtilInterface, 6, readString,
        void(char const *, char const *, char const *, char *, int)),
    X2M(BasicIniUtilInterface, 7, writeString, int(char const *, char const *, char const *)),
};

const Table kMutex = {DTOR, X2M(MutexInterface, 2, lock, void()),
                      X2M(MutexInterface, 3, unlock, void())};

const Table kFacade = {
    DTOR,
    X2M(TheSkyXFacadeForDriversInterface, 2, version, void(char *, int const &) const),
    X2M(TheSkyXFacadeForDriversInterface, 3, build, int() const),
    X2M(TheSkyXFacadeForDriversInterface, 4, latitude, double() const),
    X2M(TheSkyXFacadeForDriversInterface, 5, longitude, double() const),
    X2M(TheSkyXFacadeForDriversInterface, 6, timeZone, double() const),
    X2M(TheSkyXFacadeForDriversInterface, 7, elevation, double() const),
    X2M(TheSkyXFacadeForDriversInterface, 8, julianDate, double() const),
    X2M(TheSkyXFacadeForDriversInterface, 9, lst, double() const),
    X2M(TheSkyXFacadeForDriversInterface, 10, hourAngle, double(double const &) const),
    X2M(TheSkyXFacadeForDriversInterface, 11, localDateTime,
        int(int &, int &, int &, int &, int &, double &, int &) const),
    X2M(TheSkyXFacadeForDriversInterface, 12, utInISO8601, int(char *, int const &) const),
    X2M(TheSkyXFacadeForDriversInterface, 13, localDateTime, int(char *, int const &) const),
    X2M(TheSkyXFacadeForDriversInterface, 14, removeRefraction, int(double &, double &) const),
    X2M(TheSkyXFacadeForDriversInterface, 15, addRefraction, int(double &, double &) const),
    X2M(TheSkyXFacadeForDriversInterface, 16, EqNowToJ2K, int(double &, double &) const),
    X2M(TheSkyXFacadeForDriversInterface, 17, EqToHz,
        int(double const &, double const &, double &, double &) const),
    X2M(TheSkyXFacadeForDriversInterface, 18, HzToEq,
        int(double const &, double const &, double &, double &) const),
    X2M(TheSkyXFacadeForDriversInterface, 19, pathToWriteConfigFilesTo,
        void(char *, int const &) const),
    X2M(TheSkyXFacadeForDriversInterface, 20, doCommand, int(int const &, void *, void *) const),
};

const Table kX2GUI = {
    DTOR,
    X2M(X2GUIInterface, 2, loadUserInterface, int(char const *, int const &, int const &)),
    X2M(X2GUIInterface, 3, X2DX, X2GUIExchangeInterface *()),
    X2M(X2GUIInterface, 4, exec, int(bool &)),
};

const Table kX2GUIExchange = {
    DTOR,
    X2M(X2GUIExchangeInterface, 2, setText, void(char const *, char const *)),
    X2M(X2GUIExchangeInterface, 3, text, void(char const *, char *, int const &)),
    X2M(X2GUIExchangeInterface, 4, setEnabled, void(char const *, bool const &)),
    X2M(X2GUIExchangeInterface, 5, isEnabled, bool(char const *)),
    X2M(X2GUIExchangeInterface, 6, setCurrentIndex, void(char const *, int const &)),
    X2M(X2GUIExchangeInterface, 7, currentIndex, int(char const *)),
    X2M(X2GUIExchangeInterface, 8, setChecked, void(char const *, int const &)),
    X2M(X2GUIExchangeInterface, 9, isChecked, int(char const *)),
    X2M(X2GUIExchangeInterface, 10, comboBoxAppendString, void(char const *, char const *)),
    X2M(X2GUIExchangeInterface, 11, tableWidgetSetItem,
        void(char const *, int const &, int const &, char const *)),
    X2M(X2GUIExchangeInterface, 12, tableWidgetGetItem,
        void(char const *, int const &, int const &, char *, int const &)),
    X2M(X2GUIExchangeInterface, 13, tableWidgetCurrentRow, void(char const *, int &)),
    X2M(X2GUIExchangeInterface, 14, tableWidgetCurrentCol, void(char const *, int &)),
    X2M(X2GUIExchangeInterface, 15, tableWidgetRemoveRow, void(char const *, int const &)),
    X2M(X2GUIExchangeInterface, 16, tableWidgetRemoveCol, void(char const *, int const &)),
    X2M(X2GUIExchangeInterface, 17, messageBox, void(char const *, char const *)),
    X2M(X2GUIExchangeInterface, 18, invokeMethod,
        bool(char const *, char const *, char *, int const &, char const *)),
    X2M(X2GUIExchangeInterface, 19, setPropertyString,
        void(char const *, char const *, char const *)),
    X2M(X2GUIExchangeInterface, 20, propertyString,
        void(char const *, char const *, char *, int const &)),
    X2M(X2GUIExchangeInterface, 21, setPropertyInt, void(char const *, char const *, int const &)),
    X2M(X2GUIExchangeInterface, 22, propertyInt, void(char const *, char const *, int &)),
    X2M(X2GUIExchangeInterface, 23, setPropertyDouble,
        void(char const *, char const *, double const &)),
    X2M(X2GUIExchangeInterface, 24, propertyDouble, void(char const *, char const *, double &)),
};

#undef DTOR
#undef X2M

void *const *vtableOf(const void *object) {
  return *static_cast<void *const *const *>(object);
}

// "name(parameters)[ const]" of a mangled member function, or "~D1"/"~D0"
// for a destructor; thunks name the method they lead to.
std::string slotText(const std::string &mangled) {
  std::string d = demangle(mangled);
  for (const char *prefix : {"non-virtual thunk to ", "virtual thunk to "})
    if (d.rfind(prefix, 0) == 0) d.erase(0, std::strlen(prefix));
  const size_t paren = d.find('(');
  if (paren == std::string::npos) return d;
  const size_t scope = d.rfind("::", paren);
  const std::string method = d.substr(scope == std::string::npos ? 0 : scope + 2);
  if (method[0] == '~') {
    if (mangled.find("D1Ev") != std::string::npos) return "~D1";
    if (mangled.find("D0Ev") != std::string::npos) return "~D0";
  }
  return method;
}

// Checks every slot of one table on one object; returns false when the
// object's file has no symbols to name its entries by.
bool checkTable(const char *what, const void *object, const Table &table) {
  const void *const *entries = vtableOf(object);
  if (functionsAt(entries[table.front().slot]).empty()) return false;
  for (const Slot &s : table) {
    const std::vector<std::string> names = functionsAt(entries[s.slot]);
    bool found = false;
    std::string seen;
    for (const std::string &m : names) {
      const std::string text = slotText(m);
      found = found || text == s.method;
      seen += (seen.empty() ? "" : " | ") + demangle(m);
    }
    EXPECT_TRUE(found) << what << " slot " << s.slot << ": the host expects " << s.method
                       << ", the object has " << (seen.empty() ? "nothing named" : seen);
  }
  return true;
}

template <class R, class... A>
R callSlot(const void *object, int slot, A... args) {
  auto fn = reinterpret_cast<R (*)(const void *, A...)>(vtableOf(object)[slot]);
  return fn(object, args...);
}

const char *bytes(const void *p) {
  return static_cast<const char *>(p);
}

// Without a symbol table (a stripped build) the real objects' slots cannot be
// named and that check is skipped; CI's builds keep the table, so there it
// must run.
bool inCI() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace

TEST(DeclaredSlots, EveryDeclaredMethodSitsInTheHostsSlot) {
  const struct {
    const char *what;
    const Table &table;
  } tables[] = {
      {"CameraDriverInterface", kCameraDriver},
      {"HardwareInfoInterface", kHardwareInfo},
      {"DriverInfoInterface", kDriverInfo},
      {"SubframeInterface", kSubframe},
      {"NoShutterInterface", kNoShutter},
      {"PixelSizeInterface", kPixelSize},
      {"AddFITSKeyInterface", kAddFITSKey},
      {"FilterWheelMoveToInterface", kFilterWheelMoveTo},
      {"ModalSettingsDialogInterface", kModalSettingsDialog},
      {"X2GUIEventInterface", kX2GUIEvent},
      {"BasicStringInterface", kBasicString},
      {"BasicIniUtilInterface", kBasicIniUtil},
      {"MutexInterface", kMutex},
      {"TheSkyXFacadeForDriversInterface", kFacade},
      {"X2GUIInterface", kX2GUI},
      {"X2GUIExchangeInterface", kX2GUIExchange},
  };
  for (const auto &t : tables) {
    for (const Slot &s : t.table) {
      if (s.method[0] == '~') continue;  // no pointer to a destructor
      EXPECT_EQ(s.declared, s.slot) << t.what << "::" << s.method;
    }
  }
}

class PluginSlotTest : public PluginTest {};

TEST_P(PluginSlotTest, EveryViewOfTheDriverObjectHasTheHostsSlots) {
  x2host::Driver &d = make();
  CameraDriverInterface *camera = d.camera();
  X2Camera *self = static_cast<X2Camera *>(camera);
  const struct {
    const char *what;
    const void *view;
    const Table &table;
  } views[] = {
      {"CameraDriverInterface", camera, kCameraDriver},
      {"HardwareInfoInterface", static_cast<HardwareInfoInterface *>(camera), kHardwareInfo},
      {"DriverInfoInterface", static_cast<DriverInfoInterface *>(camera), kDriverInfo},
      {"SubframeInterface", static_cast<SubframeInterface *>(self), kSubframe},
      {"NoShutterInterface", d.noShutter(), kNoShutter},
      {"FilterWheelMoveToInterface", d.filterWheel(), kFilterWheelMoveTo},
      {"ModalSettingsDialogInterface", d.dialog(), kModalSettingsDialog},
      {"X2GUIEventInterface", d.guiEvents(), kX2GUIEvent},
      {"AddFITSKeyInterface", d.fitsKeys(), kAddFITSKey},
      {"PixelSizeInterface", d.pixelSize(), kPixelSize},
  };
  for (const auto &v : views) {
    ASSERT_NE(v.view, nullptr) << v.what;
    if (!checkTable(v.what, v.view, v.table)) {
      if (inCI()) FAIL() << GetParam().path << " has no symbol table: CI's builds keep it";
      GTEST_SKIP() << GetParam().path << " has no symbol table to name its slots";
    }
  }
}

// The layout the host relies on, and calls made the host's way: a plain
// function through the raw table, with the parameter passing the host uses.
TEST_P(PluginSlotTest, RawCallsReachTheMethodsWithTheHostsPassing) {
  x2host::Driver &d = make();
  CameraDriverInterface *camera = d.camera();
  const void *object = camera;
  const void *hardware = static_cast<HardwareInfoInterface *>(camera);
  const void *driverInfo = static_cast<DriverInfoInterface *>(camera);
  EXPECT_EQ(bytes(hardware) - bytes(object), 8);
  EXPECT_EQ(bytes(driverInfo) - bytes(object), 16);
  // m_bLinked at 24 and m_Camera at 28; a fresh object answers camera 10000.
  EXPECT_EQ(*reinterpret_cast<const int *>(bytes(object) + 28), 10000);

  // setLinked takes its bool by value: in a register, not as an address.
  callSlot<void>(object, 14, true);
  EXPECT_EQ(bytes(object)[24], 1);
  EXPECT_TRUE(callSlot<bool>(object, 13));
  callSlot<void>(object, 14, false);
  EXPECT_EQ(bytes(object)[24], 0);
  EXPECT_FALSE(callSlot<bool>(object, 13));
  callSlot<void>(object, 12, static_cast<enumCameraIndex>(3));
  EXPECT_EQ(callSlot<enumCameraIndex>(object, 11), 3);
  EXPECT_EQ(callSlot<int>(object, 2), 3);   // deviceType: a camera
  EXPECT_EQ(callSlot<int>(object, 15), 6);  // cameraDriverInterfaceVersion
  EXPECT_EQ(callSlot<int>(object, 16), 1);  // readoutMode: the whole image

  // The driver texts and version, through the primary and both secondary tables.
  const char *name = GetParam().ethernet ? "Zel ETH camera" : "Zel USB camera";
  HostString s;
  callSlot<void, BasicStringInterface &>(hardware, 2, s);
  EXPECT_EQ(s.value, name);
  callSlot<void, BasicStringInterface &>(object, 6, s);
  EXPECT_EQ(s.value, name);
  EXPECT_DOUBLE_EQ(callSlot<double>(object, 5), 4.2);
  EXPECT_DOUBLE_EQ(callSlot<double>(driverInfo, 2), 4.2);
  callSlot<void, BasicStringInterface &>(driverInfo, 3, s);
  EXPECT_NE(s.value.find("driver for TheSkyX"), std::string::npos);

  // 8-byte outputs are written whole: no upper half left over.
  const enumCameraIndex index = CI_PLUGIN;
  const enumWhichCCD ccd = CCD_IMAGER;
  const int mode = 1;
  long x = -1, y = -1;
  EXPECT_EQ(
      (callSlot<int, const enumCameraIndex &, const enumWhichCCD &, const int &, long &, long &>(
          object, 23, index, ccd, mode, x, y)),
      0);
  EXPECT_EQ(x, 2);
  EXPECT_EQ(y, 2);
  unsigned long range = ~0UL;
  EXPECT_EQ((callSlot<int, const enumCameraIndex &, const enumWhichCCD &, unsigned long &>(
                object, 41, index, ccd, range)),
            0);
  EXPECT_EQ(range, 65535UL);
  EXPECT_EQ(callSlot<int>(object, 20, false), 0);     // CCDisconnect, bool by value
  EXPECT_EQ(callSlot<int>(object, 38, true), 11000);  // CCSetShutter, bool by value

  // The views the host asks for answer at their first slots.
  int count = -1;
  EXPECT_EQ((callSlot<int, int &>(d.fitsKeys(), 0, count)), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ((callSlot<int, int &>(d.fitsKeys(), 2, count)), 0);
  EXPECT_EQ(count, 1);
  callSlot<void, X2GUIExchangeInterface *, const char *>(d.guiEvents(), 0, nullptr, "on_x_clicked");
  callSlot<void, const char *>(d.filterWheel(), 8, "Camera's Filter Wheel");  // nothing to do
  bool complete = false;
  EXPECT_EQ((callSlot<int, bool &>(d.filterWheel(), 4, complete)), 0);
  EXPECT_TRUE(complete);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, PluginSlotTest, ::testing::Values(kUsb, kEth),
                         deliverableName);

// The harness plays the host on the same declarations: its services must
// sit in the host's slots too, or every plug-in test would agree with a
// layout the host does not have.
TEST(HarnessSlots, HostServicesHaveTheHostsSlots) {
  auto forms = std::make_shared<x2host::FormHost>();
  forms->formsDir = X2_FORMS_DIR;
  x2host::HostString text;
  x2host::HostIniStore store(std::make_shared<x2host::SettingsFile>());
  x2host::HostMutex mutex(std::make_shared<x2host::MutexMonitor>());
  x2host::HostFacade facade(forms);
  x2host::HostForm form(nullptr, forms);
  const struct {
    const char *what;
    const void *object;
    const Table &table;
  } services[] = {
      {"BasicStringInterface", static_cast<BasicStringInterface *>(&text), kBasicString},
      {"BasicIniUtilInterface", static_cast<BasicIniUtilInterface *>(&store), kBasicIniUtil},
      {"MutexInterface", static_cast<MutexInterface *>(&mutex), kMutex},
      {"TheSkyXFacadeForDriversInterface", static_cast<TheSkyXFacadeForDriversInterface *>(&facade),
       kFacade},
      {"X2GUIInterface", static_cast<X2GUIInterface *>(&form), kX2GUI},
      {"X2GUIExchangeInterface", static_cast<X2GUIExchangeInterface *>(&form), kX2GUIExchange},
  };
  for (const auto &s : services)
    if (!checkTable(s.what, s.object, s.table)) {
      if (inCI()) FAIL() << "the test has no symbol table: CI's builds keep it";
      GTEST_SKIP() << "the test has no symbol table";
    }

  // The form request the plug-in's dialog makes, through the raw table.
  const void *f = static_cast<TheSkyXFacadeForDriversInterface *>(&facade);
  X2GUIInterface *made = nullptr;
  const int get = 101, unget = 102;
  EXPECT_EQ((callSlot<int, const int &, void *, void *>(f, 20, get, nullptr, &made)), 0);
  ASSERT_NE(made, nullptr);
  const int deviceType = 3, instance = 0;
  EXPECT_EQ((callSlot<int, const char *, const int &, const int &>(made, 2, "x2zelusb.ui",
                                                                   deviceType, instance)),
            0);
  X2GUIExchangeInterface *dx = callSlot<X2GUIExchangeInterface *>(made, 3);
  ASSERT_NE(dx, nullptr);
  EXPECT_TRUE((callSlot<bool, const char *, const char *, char *, const int &, const char *>(
      dx, 18, "comboBox", "clear", nullptr, 0, nullptr)));
  EXPECT_EQ((callSlot<int, const char *>(dx, 7, "comboBox")), -1);
  EXPECT_EQ((callSlot<int, const int &, void *, void *>(f, 20, unget, nullptr, &made)), 0);
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(forms->errors.empty()) << forms->errors.front();
}
