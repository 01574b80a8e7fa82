// The host calls a plug-in, and the plug-in calls the host, through virtual
// tables: only the slot number travels, never the method's name. These
// tables are the host's, written down here slot by slot (with each method's
// exact parameter passing), independently of our declarations. Each slot of
// every interface is checked on the real objects: the driver object made by
// each loaded plug-in, through each interface view it hands the host, and the
// harness's host services. A slot is read from the object's own table and
// named from the symbol table of the file it lives in, so a declaration that
// moves, drops or re-types a method fails here at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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
  const char *method;  // name(parameters)[ const], as the demangler writes it
};
using Table = std::vector<Slot>;

#define DTOR    \
  {0, "~D1"}, { \
    1, "~D0"    \
  }

// ---- Interfaces the plug-in implements ----------------------------------------

const Table kCameraDriver = {
    DTOR,
    {2, "deviceType()"},
    {3, "queryAbstraction(char const*, void**)"},
    {4, "driverInfoDetailedInfo(BasicStringInterface&) const"},
    {5, "driverInfoVersion() const"},
    {6, "deviceInfoNameShort(BasicStringInterface&) const"},
    {7, "deviceInfoNameLong(BasicStringInterface&) const"},
    {8, "deviceInfoDetailedDescription(BasicStringInterface&) const"},
    {9, "deviceInfoFirmwareVersion(BasicStringInterface&)"},
    {10, "deviceInfoModel(BasicStringInterface&)"},
    {11, "cameraId()"},
    {12, "setCameraId(enumCameraIndex)"},
    {13, "isLinked()"},
    {14, "setLinked(bool)"},
    {15, "cameraDriverInterfaceVersion()"},
    {16, "readoutMode()"},
    {17, "pathTo_rm_FitsOnDisk(char*, int const&)"},
    {18, "CCSettings(enumCameraIndex const&, enumWhichCCD const&)"},
    {19,
     "CCEstablishLink(enumLPTPort, enumWhichCCD const&, enumCameraIndex, enumCameraIndex&, "
     "int, int&)"},
    {20, "CCDisconnect(bool)"},
    {21,
     "CCGetChipSize(enumCameraIndex const&, enumWhichCCD const&, int const&, int const&, "
     "bool const&, int&, int&, int&)"},
    {22, "CCGetNumBins(enumCameraIndex const&, enumWhichCCD const&, int&)"},
    {23,
     "CCGetBinSizeFromIndex(enumCameraIndex const&, enumWhichCCD const&, int const&, long&, "
     "long&)"},
    {24,
     "CCSetBinnedSubFrame(enumCameraIndex const&, enumWhichCCD const&, int const&, int const&, "
     "int const&, int const&)"},
    {25, "CCMakeExposureState(int*, enumCameraIndex, int, int, int, bool)"},
    {26,
     "CCStartExposure(enumCameraIndex const&, enumWhichCCD, double const&, enumPictureType, "
     "int const&, bool const&)"},
    {27, "CCIsExposureComplete(enumCameraIndex const&, enumWhichCCD, bool*, unsigned int*)"},
    {28, "CCEndExposure(enumCameraIndex const&, enumWhichCCD, bool const&, bool const&)"},
    {29,
     "CCReadoutLine(enumCameraIndex const&, enumWhichCCD const&, int const&, int const&, "
     "int const&, unsigned char*)"},
    {30,
     "CCDumpLines(enumCameraIndex const&, enumWhichCCD const&, int const&, unsigned int const&)"},
    {31,
     "CCReadoutImage(enumCameraIndex const&, enumWhichCCD const&, int const&, int const&, "
     "int const&, unsigned char*)"},
    {32, "CCRegulateTemp(bool const&, double const&)"},
    {33, "CCQueryTemperature(double&, double&, char*, int, bool&, double&)"},
    {34, "CCGetRecommendedSetpoint(double&)"},
    {35, "CCSetFan(bool const&)"},
    {36,
     "CCActivateRelays(int const&, int const&, int const&, int const&, bool const&, "
     "bool const&, bool const&)"},
    {37, "CCPulseOut(unsigned int, bool, enumCameraIndex const&)"},
    {38, "CCSetShutter(bool)"},
    {39, "CCUpdateClock()"},
    {40, "CCSetImageProps(enumCameraIndex const&, enumWhichCCD const&, int const&, void*)"},
    {41, "CCGetFullDynamicRange(enumCameraIndex const&, enumWhichCCD const&, unsigned long&)"},
    {42, "CCBeforeDownload(enumCameraIndex const&, enumWhichCCD const&)"},
    {43, "CCAfterDownload(enumCameraIndex const&, enumWhichCCD const&)"},
};

const Table kHardwareInfo = {
    DTOR,
    {2, "deviceInfoNameShort(BasicStringInterface&) const"},
    {3, "deviceInfoNameLong(BasicStringInterface&) const"},
    {4, "deviceInfoDetailedDescription(BasicStringInterface&) const"},
    {5, "deviceInfoFirmwareVersion(BasicStringInterface&)"},
    {6, "deviceInfoModel(BasicStringInterface&)"},
};

// The reverse of the camera's primary table.
const Table kDriverInfo = {
    DTOR,
    {2, "driverInfoVersion() const"},
    {3, "driverInfoDetailedInfo(BasicStringInterface&) const"},
};

const Table kSubframe = {
    DTOR,
    {2,
     "CCSetBinnedSubFrame3(enumCameraIndex const&, enumWhichCCD const&, int const&, int const&, "
     "int const&, int const&)"},
};

const Table kNoShutter = {DTOR,
                          {2, "CCHasShutter(enumCameraIndex const&, enumWhichCCD const&, bool&)"}};

const Table kPixelSize = {
    DTOR,
    {2, "PixelSize1x1InMicrons(enumCameraIndex const&, enumWhichCCD const&, double&, double&)"},
};

// The destructor is declared last.
const Table kAddFITSKey = {
    {0, "countOfIntegerFields(int&)"},
    {1, "valueForIntegerField(int, BasicStringInterface&, BasicStringInterface&, int&)"},
    {2, "countOfDoubleFields(int&)"},
    {3, "valueForDoubleField(int, BasicStringInterface&, BasicStringInterface&, double&)"},
    {4, "countOfStringFields(int&)"},
    {5,
     "valueForStringField(int, BasicStringInterface&, BasicStringInterface&, "
     "BasicStringInterface&)"},
    {6, "~D1"},
    {7, "~D0"},
};

const Table kFilterWheelMoveTo = {
    DTOR,
    {2, "filterCount(int&)"},
    {3, "startFilterWheelMoveTo(int const&)"},
    {4, "isCompleteFilterWheelMoveTo(bool&) const"},
    {5, "endFilterWheelMoveTo()"},
    {6, "abortFilterWheelMoveTo()"},
    {7, "defaultFilterName(int const&, BasicStringInterface&)"},
    {8, "embeddedFilterWheelInit(char const*)"},
};

const Table kModalSettingsDialog = {
    DTOR, {2, "initModalSettingsDialog()"}, {3, "execModalSettingsDialog()"}};

// No virtual destructor.
const Table kX2GUIEvent = {{0, "uiEvent(X2GUIExchangeInterface*, char const*)"}};

// ---- Services the host hands to the plug-in ------------------------------------

const Table kBasicString = {DTOR, {2, "operator=(char const*)"}, {3, "operator+=(char const*)"}};

const Table kBasicIniUtil = {
    DTOR,
    {2, "readInt(char const*, char const*, int const&)"},
    {3, "writeInt(char const*, char const*, int const&)"},
    {4, "readDouble(char const*, char const*, double const&)"},
    {5, "writeDouble(char const*, char const*, double const&)"},
    {6, "readString(char const*, char const*, char const*, char*, int)"},
    {7, "writeString(char const*, char const*, char const*)"},
};

const Table kMutex = {DTOR, {2, "lock()"}, {3, "unlock()"}};

const Table kFacade = {
    DTOR,
    {2, "version(char*, int const&) const"},
    {3, "build() const"},
    {4, "latitude() const"},
    {5, "longitude() const"},
    {6, "timeZone() const"},
    {7, "elevation() const"},
    {8, "julianDate() const"},
    {9, "lst() const"},
    {10, "hourAngle(double const&) const"},
    {11, "localDateTime(int&, int&, int&, int&, int&, double&, int&) const"},
    {12, "utInISO8601(char*, int const&) const"},
    {13, "localDateTime(char*, int const&) const"},
    {14, "removeRefraction(double&, double&) const"},
    {15, "addRefraction(double&, double&) const"},
    {16, "EqNowToJ2K(double&, double&) const"},
    {17, "EqToHz(double const&, double const&, double&, double&) const"},
    {18, "HzToEq(double const&, double const&, double&, double&) const"},
    {19, "pathToWriteConfigFilesTo(char*, int const&) const"},
    {20, "doCommand(int const&, void*, void*) const"},
};

const Table kX2GUI = {
    DTOR,
    {2, "loadUserInterface(char const*, int const&, int const&)"},
    {3, "X2DX()"},
    {4, "exec(bool&)"},
};

const Table kX2GUIExchange = {
    DTOR,
    {2, "setText(char const*, char const*)"},
    {3, "text(char const*, char*, int const&)"},
    {4, "setEnabled(char const*, bool const&)"},
    {5, "isEnabled(char const*)"},
    {6, "setCurrentIndex(char const*, int const&)"},
    {7, "currentIndex(char const*)"},
    {8, "setChecked(char const*, int const&)"},
    {9, "isChecked(char const*)"},
    {10, "comboBoxAppendString(char const*, char const*)"},
    {11, "tableWidgetSetItem(char const*, int const&, int const&, char const*)"},
    {12, "tableWidgetGetItem(char const*, int const&, int const&, char*, int const&)"},
    {13, "tableWidgetCurrentRow(char const*, int&)"},
    {14, "tableWidgetCurrentCol(char const*, int&)"},
    {15, "tableWidgetRemoveRow(char const*, int const&)"},
    {16, "tableWidgetRemoveCol(char const*, int const&)"},
    {17, "messageBox(char const*, char const*)"},
    {18, "invokeMethod(char const*, char const*, char*, int const&, char const*)"},
    {19, "setPropertyString(char const*, char const*, char const*)"},
    {20, "propertyString(char const*, char const*, char*, int const&)"},
    {21, "setPropertyInt(char const*, char const*, int const&)"},
    {22, "propertyInt(char const*, char const*, int&)"},
    {23, "setPropertyDouble(char const*, char const*, double const&)"},
    {24, "propertyDouble(char const*, char const*, double&)"},
};

#undef DTOR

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

}  // namespace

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
    if (!checkTable(v.what, v.view, v.table))
      GTEST_SKIP() << GetParam().path << " has no symbol table to name its slots";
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
    if (!checkTable(s.what, s.object, s.table)) GTEST_SKIP() << "the test has no symbol table";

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
