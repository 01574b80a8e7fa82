// The driver object without a camera: entry points, interface views, fixed
// texts and answers, the unlinked behaviour of every operation, the settings
// kept at construction and destruction, and the host mutex discipline.
#include <cstdio>
#include <cstring>
#include <functional>

#include "plugin_fixture.h"
#include "x2camera.h"  // GetVersion, which only the driver itself declares

using namespace x2test;
using x2host::HostString;

// Runs the driver object of a deliverable with no camera linked and pins what the host gets back:
// return codes, output arguments, texts, stored settings and lock counts. A test typically calls
// make() first, then reaches the object through the harness wrapper, cam(), or a cast to the
// driver class for operations the camera interface lacks. The harness services belong to the
// fixture and outlive the driver, so settings and mutex counters can still be read after the
// driver is destroyed. Output variables are often preloaded with a value the driver would not
// write, which separates "left alone" from "written".
class PluginObjectTest : public PluginTest {};

TEST_P(PluginObjectTest, NamesItselfAndMakesADriverObject) {
  EXPECT_EQ(plugin->name(), "Zel Camera USB");  // the same text from both
  x2host::Driver &d = make();
  EXPECT_EQ(d.factoryResult(), 0);
  EXPECT_FALSE(d->isLinked());
  // A new object starts with id 10000; setCameraId then replaces it, as the 3 read back shows.
  EXPECT_EQ(d->cameraId(), 10000);
  d->setCameraId(static_cast<enumCameraIndex>(3));
  EXPECT_EQ(d->cameraId(), 3);
  EXPECT_EQ(d->deviceType(), 3);
  EXPECT_EQ(d->cameraDriverInterfaceVersion(), 6);
  // Preloaded so the check below shows that the call returns 0 yet leaves the caller's buffer as
  // it was.
  char path[8] = "x";
  EXPECT_EQ(d->pathTo_rm_FitsOnDisk(path, 8), 0);
  EXPECT_STREQ(path, "x");
  EXPECT_EQ(static_cast<X2Camera *>(d.camera())->GetVersion(), 6);

  // A factory call with nowhere to put the object takes nothing over.
  auto *store = new x2host::HostIniStore(services.settings);
  // The last argument is the place for the new object. With null there the factory must report
  // failure and leave the store with the caller.
  EXPECT_NE(plugin->factory()("", 0, nullptr, nullptr, nullptr, store, nullptr, nullptr, nullptr,
                              nullptr),
            0);
  // The test still owns the store after the refused call. If the factory had kept or deleted it,
  // this would be a double delete or leave a dangling pointer.
  delete store;
}

TEST_P(PluginObjectTest, IdentifiesTheDeliverable) {
  x2host::Driver &d = make();
  const bool eth = GetParam().ethernet;
  const char *device = eth ? "Zel ETH camera" : "Zel USB camera";
  // text() hands the lambda the driver and a host string, then returns what the driver wrote into
  // that string.
  EXPECT_EQ(d.text([](auto &c, auto &s) { c.deviceInfoNameShort(s); }), device);
  EXPECT_EQ(d.text([](auto &c, auto &s) { c.deviceInfoNameLong(s); }), device);
  EXPECT_EQ(d.text([](auto &c, auto &s) { c.deviceInfoDetailedDescription(s); }),
            "Zel series cooled camera");
  EXPECT_EQ(d.text([](auto &c, auto &s) { c.driverInfoDetailedInfo(s); }),
            eth ? "Zel ETH camera driver for TheSkyX" : "Zel USB camera driver for TheSkyX");
  EXPECT_DOUBLE_EQ(d->driverInfoVersion(), 4.2);
  EXPECT_EQ(d.text([](auto &c, auto &s) { c.deviceInfoModel(s); }), "Camera not connected");
  EXPECT_EQ(d.text([](auto &c, auto &s) { c.deviceInfoFirmwareVersion(s); }),
            "Camera not connected");
}

TEST_P(PluginObjectTest, OffersEveryViewButTheSubframeWhileUnlinked) {
  x2host::Driver &d = make();
  // Each interface is a separate base of the driver class and can sit at its own address inside
  // the object. Casting to the base applies that offset, so the comparisons below prove that a
  // query returns the matching base and not just the object's own address.
  X2Camera *self = static_cast<X2Camera *>(d.camera());
  EXPECT_EQ(d.subframe(), nullptr);
  EXPECT_EQ(d.noShutter(), static_cast<NoShutterInterface *>(self));
  EXPECT_EQ(d.filterWheel(), static_cast<FilterWheelMoveToInterface *>(self));
  EXPECT_EQ(d.dialog(), static_cast<ModalSettingsDialogInterface *>(self));
  EXPECT_EQ(d.guiEvents(), static_cast<X2GUIEventInterface *>(self));
  EXPECT_EQ(d.fitsKeys(), static_cast<AddFITSKeyInterface *>(self));
  EXPECT_EQ(d.pixelSize(), static_cast<PixelSizeInterface *>(self));

  // A real address as the starting value shows that an id that yields no view leaves the pointer
  // alone, neither nulled nor replaced.
  int marker = 0;
  void *out = &marker;
  for (const char *id : {"com.bisque.TheSkyX.SubframeInterface/1.0",
                         "com.bisque.TheSkyX.NoShutterInterface/2.0", "", "x"}) {
    // The return value is 0 here too, so a caller can't learn from it whether a view was offered;
    // it has to look at the pointer.
    EXPECT_EQ(d->queryAbstraction(id, &out), 0) << id;
    EXPECT_EQ(out, &marker) << id;
  }
  // A null id and a null output pointer are both tolerated and answered with 0.
  EXPECT_EQ(d->queryAbstraction(nullptr, &out), 0);
  EXPECT_EQ(d->queryAbstraction(kNoShutterInterfaceName, nullptr), 0);
}

TEST_P(PluginObjectTest, AnswersWithoutACamera) {
  x2host::Driver &d = make();
  CameraDriverInterface &c = cam();
  int w = -5, h = -5, readout = -5;
  // 215 is the answer of the operations here that need a linked camera, from the chip size to
  // temperature regulation.
  EXPECT_EQ(c.CCGetChipSize(kIndex, CCD_IMAGER, 1, 1, false, w, h, readout), 215);
  EXPECT_EQ(c.CCStartExposure(kIndex, CCD_IMAGER, 1.0, PT_LIGHT, 0, true), 215);
  bool complete = false;
  EXPECT_EQ(c.CCIsExposureComplete(kIndex, CCD_IMAGER, &complete, nullptr), 215);
  EXPECT_EQ(c.CCEndExposure(kIndex, CCD_IMAGER, true, false), 215);
  unsigned char buffer[8] = {};
  EXPECT_EQ(c.CCReadoutImage(kIndex, CCD_IMAGER, 2, 2, 4, buffer), 215);
  double t = 1, power = 1, setpoint = 1;
  bool regulating = true;
  // Preloaded to show that the failing temperature query does not write to the caller's text.
  char text[32] = "untouched";
  EXPECT_EQ(c.CCQueryTemperature(t, power, text, sizeof text, regulating, setpoint), 215);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(c.CCRegulateTemp(true, -10.0), 215);
  EXPECT_EQ(c.CCDisconnect(false), 0);  // nothing to drop
  EXPECT_FALSE(c.isLinked());

  int count = 0;
  // The bin count is available without a link and matches the 16 rows checked in BinningTable.
  EXPECT_EQ(c.CCGetNumBins(kIndex, CCD_IMAGER, count), 0);
  EXPECT_EQ(count, 16);
  // Starting at 9 proves that the zeros are written by the call: it succeeds and reports 0.0 for
  // both sizes while unlinked.
  double x = 9, y = 9;
  EXPECT_EQ(d.pixelSize()->PixelSize1x1InMicrons(kIndex, CCD_IMAGER, x, y), 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 0.0);
  bool has = true;
  EXPECT_EQ(d.noShutter()->CCHasShutter(kIndex, CCD_IMAGER, has), 206);
  unsigned long range = 0;
  EXPECT_EQ(c.CCGetFullDynamicRange(kIndex, CCD_IMAGER, range), 0);
  EXPECT_EQ(range, 65535u);
  double recommended = 0;
  EXPECT_EQ(c.CCGetRecommendedSetpoint(recommended), 0);
  EXPECT_EQ(recommended, 100.0);
  EXPECT_EQ(c.CCActivateRelays(10, 0, 0, 0, true, false, false), 206);

  FilterWheelMoveToInterface *fw = d.filterWheel();
  int filters = 5;
  // The call fails and still writes its output: the 5 becomes -1, so the count must not be used
  // without checking for that.
  EXPECT_EQ(fw->filterCount(filters), 1166);
  EXPECT_EQ(filters, -1);
  EXPECT_EQ(fw->startFilterWheelMoveTo(1), 228);
  bool done = false;
  // With no move under way, completion is reported at once, so a host polling for the end of a
  // move does not wait forever. Starting and aborting a move are refused with 228, while ending
  // one succeeds.
  EXPECT_EQ(fw->isCompleteFilterWheelMoveTo(done), 0);
  EXPECT_TRUE(done);
  EXPECT_EQ(fw->endFilterWheelMoveTo(), 0);
  EXPECT_EQ(fw->abortFilterWheelMoveTo(), 228);
  HostString name;
  name = "old";
  EXPECT_EQ(fw->defaultFilterName(0, name), 0);
  EXPECT_EQ(name.value, "");
}

TEST_P(PluginObjectTest, FixedAnswers) {
  // The returned reference is not needed, but the call is: cam() dereferences the driver that
  // make() creates.
  make();
  CameraDriverInterface &c = cam();
  EXPECT_EQ(c.CCSettings(kIndex, CCD_IMAGER), 11000);
  EXPECT_EQ(c.CCSetShutter(true), 11000);
  EXPECT_EQ(c.CCSetFan(true), 0);
  EXPECT_EQ(c.readoutMode(), 1);
  EXPECT_EQ(c.CCUpdateClock(), 0);
  EXPECT_EQ(c.CCPulseOut(1, true, kIndex), 0);
  // Non-zero contents show that the line readout reports success without storing a pixel in the
  // first byte.
  unsigned char line[4] = {1, 2, 3, 4};
  EXPECT_EQ(c.CCReadoutLine(kIndex, CCD_IMAGER, 0, 1, 0, line), 0);
  EXPECT_EQ(line[0], 1);
  EXPECT_EQ(c.CCDumpLines(kIndex, CCD_IMAGER, 0, 10), 0);
  EXPECT_EQ(c.CCSetImageProps(kIndex, CCD_IMAGER, 0, nullptr), 0);
}

TEST_P(PluginObjectTest, BinningTable) {
  make();
  // Symmetric modes first, then by horizontal, then vertical factor.
  const long expected[16][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 1},
                                {2, 3}, {2, 4}, {3, 1}, {3, 2}, {3, 4}, {4, 1}, {4, 2}, {4, 3}};
  // The order is part of the contract, since the host picks a mode by index: index 4 is 1x2, index
  // 7 is 2x1 and index 15 is 4x3.
  for (int i = 0; i < 16; ++i) {
    long x = 0, y = 0;
    EXPECT_EQ(cam().CCGetBinSizeFromIndex(kIndex, CCD_IMAGER, i, x, y), 0);
    EXPECT_EQ(x, expected[i][0]) << i;
    EXPECT_EQ(y, expected[i][1]) << i;
  }
  // 16 is the first index past the table. An index outside 0 to 15 falls back to 1x1, and because
  // x and y start at 0, the 1s must have been written by the call.
  for (int outside : {16, -1, 1000}) {
    long x = 0, y = 0;
    cam().CCGetBinSizeFromIndex(kIndex, CCD_IMAGER, outside, x, y);
    EXPECT_EQ(x, 1) << outside;
    EXPECT_EQ(y, 1) << outside;
  }
}

TEST_P(PluginObjectTest, FitsKeys) {
  x2host::Driver &d = make();
  AddFITSKeyInterface *keys = d.fitsKeys();
  // Starts at -1 so that a count of 0 has to come from the driver.
  int n = -1;
  EXPECT_EQ(keys->countOfIntegerFields(n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(keys->countOfDoubleFields(n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(keys->countOfStringFields(n), 0);
  EXPECT_EQ(n, 0);

  HostString key, comment, value;
  double number = 7.5;
  // There is one double field, so index 1 is already past the end. The call still returns 0, but
  // it assigns neither string and keeps the 7.5.
  EXPECT_EQ(keys->valueForDoubleField(1, key, comment, number), 0);
  EXPECT_EQ(key.assignments + comment.assignments, 0);
  EXPECT_EQ(number, 7.5);
  // Unlinked, the key and comment are still written, with gain 0.
  EXPECT_EQ(keys->valueForDoubleField(0, key, comment, number), 0);
  EXPECT_EQ(key.value, "GAIN");
  EXPECT_EQ(comment.value, "Camera gain in e-/ADU");
  EXPECT_EQ(number, 0.0);
  int integer = 3;
  EXPECT_EQ(keys->valueForIntegerField(0, key, comment, integer), 0);
  EXPECT_EQ(integer, 3);
  // The gain query above assigned the key, so its counter is cleared before checking that the
  // string field call assigns nothing. The value string has not been passed to any call yet and
  // still counts 0.
  key.assignments = 0;
  EXPECT_EQ(keys->valueForStringField(0, key, comment, value), 0);
  EXPECT_EQ(key.assignments + value.assignments, 0);
}

TEST_P(PluginObjectTest, RemembersTheCameraAndAddressInTheStore) {
  // Nothing stored: nothing remembered is written back.
  make();
  // Destroys the driver now, so that anything it stores on the way out is present before the
  // checks. It also keeps two drivers from overlapping: make() builds the new object before the
  // assignment releases the old one, whose late writes could then land on top of newer settings.
  driver.reset();
  EXPECT_FALSE(services.settings->get(section(), "last_id"));
  if (GetParam().ethernet) {
    // The built-in address is kept for the next start.
    EXPECT_EQ(services.settings->get("zeleth", "last_ip").value_or(""), "192.168.0.100");
  } else {
    EXPECT_FALSE(services.settings->get(section(), "last_ip"));
  }

  // The id goes into the deliverable's own section, the address always into the Ethernet one. For
  // the USB run the address check therefore shows that the other deliverable's section is left
  // alone.
  services.settings->set(section(), "last_id", "4321");
  services.settings->set("zeleth", "last_ip", "10.1.2.3");
  // A full life of a driver, built and destroyed without linking, must hand back both stored
  // values unchanged.
  make();
  driver.reset();
  EXPECT_EQ(services.settings->get(section(), "last_id").value_or(""), "4321");
  EXPECT_EQ(services.settings->get("zeleth", "last_ip").value_or(""), "10.1.2.3");
}

TEST_P(PluginObjectTest, StorePersistsAcrossHarnessRuns) {
  // The section word in the name gives each deliverable its own file, so the two runs can't
  // disturb each other.
  const std::string path = ::testing::TempDir() + "x2store_" + GetParam().section + ".ini";
  // Removes a file left by an interrupted run, whose old values could make the checks pass
  // wrongly.
  std::remove(path.c_str());
  {
    // The inner scope ends this object before the file is opened again, so the values read below
    // must have come from disk.
    x2host::SettingsFile file(path);
    file.set(section(), "last_id", "77");
    // Values for a single camera live in a section made of the section word, a bar and the id, for
    // example "zelusb|77".
    file.set(section() + "|77", "max_temp_step", "2.5");
  }
  x2host::SettingsFile again(path);
  EXPECT_EQ(again.get(section(), "last_id").value_or(""), "77");
  EXPECT_EQ(again.get(section() + "|77", "max_temp_step").value_or(""), "2.5");
  x2host::HostIniStore store(std::make_shared<x2host::SettingsFile>(path));
  // The store reads the same file through the typed calls the driver uses: the text "77" comes
  // back as the number 77, and a missing key gives the default passed in.
  EXPECT_EQ(store.readInt(GetParam().section, "last_id", -1), 77);
  EXPECT_EQ(store.readInt(GetParam().section, "missing", -1), -1);
  // Four bytes hold three characters and the terminator, so the eight-character default is cut to
  // "abc" instead of running past the buffer.
  char small[4];
  store.readString("nowhere", "k", "abcdefgh", small, sizeof small);
  EXPECT_STREQ(small, "abc");
  // The EXPECT checks above do not stop the test, so the file is removed even when one of them
  // fails.
  std::remove(path.c_str());
}

// Which operations take the host mutex: one lock and unlock each for the
// locked ones, none for the others, and never twice.
TEST_P(PluginObjectTest, MutexDiscipline) {
  // Building the driver may lock the mutex too, which is why the loop below compares counts before
  // and after a call instead of using totals.
  x2host::Driver &d = make();
  CameraDriverInterface &c = cam();
  X2Camera &self = static_cast<X2Camera &>(c);
  HostString s;
  int i = 0;
  double x = 0, y = 0, z = 0;
  bool b = false;
  long lx = 0, ly = 0;
  unsigned long ul = 0;
  unsigned char buffer[16] = {};
  char text[32] = {};
  enumCameraIndex index = kIndex;
  // One row of the table: a name for failure messages, whether the operation must lock, and the
  // call itself.
  struct Case {
    const char *name;
    bool locked;
    std::function<void()> call;
  };
  // Each row makes a single driver call, because the loop expects a difference of exactly 1 or 0.
  // The lambdas share the scratch variables above by reference and ignore results, as many calls
  // fail without a camera and must still release the lock. A new operation needs a row here to be
  // covered.
  const std::vector<Case> cases = {
      {"cameraId", true, [&] { c.cameraId(); }},
      {"queryAbstraction", true, [&] { d.noShutter(); }},
      {"driverInfoVersion", true, [&] { c.driverInfoVersion(); }},
      {"driverInfoDetailedInfo", true, [&] { c.driverInfoDetailedInfo(s); }},
      {"deviceInfoNameShort", true, [&] { c.deviceInfoNameShort(s); }},
      {"deviceInfoNameLong", true, [&] { c.deviceInfoNameLong(s); }},
      {"deviceInfoDetailedDescription", true, [&] { c.deviceInfoDetailedDescription(s); }},
      {"deviceInfoFirmwareVersion", true, [&] { c.deviceInfoFirmwareVersion(s); }},
      {"deviceInfoModel", true, [&] { c.deviceInfoModel(s); }},
      {"readoutMode", true, [&] { c.readoutMode(); }},
      {"CCSettings", true, [&] { c.CCSettings(kIndex, CCD_IMAGER); }},
      {"CCEstablishLink", true,
       [&] { c.CCEstablishLink(zDEV_NONE, CCD_IMAGER, kIndex, index, 0, i); }},
      {"CCDisconnect", true, [&] { c.CCDisconnect(false); }},
      {"CCGetChipSize", true, [&] { c.CCGetChipSize(kIndex, CCD_IMAGER, 1, 1, false, i, i, i); }},
      {"CCGetNumBins", true, [&] { c.CCGetNumBins(kIndex, CCD_IMAGER, i); }},
      {"CCGetBinSizeFromIndex", true,
       [&] { c.CCGetBinSizeFromIndex(kIndex, CCD_IMAGER, 0, lx, ly); }},
      {"CCSetBinnedSubFrame", true, [&] { c.CCSetBinnedSubFrame(kIndex, CCD_IMAGER, 0, 0, 9, 9); }},
      {"CCMakeExposureState", true, [&] { c.CCMakeExposureState(&i, kIndex, 1, 1, 0, false); }},
      {"CCStartExposure", true,
       [&] { c.CCStartExposure(kIndex, CCD_IMAGER, 1, PT_LIGHT, 0, true); }},
      {"CCIsExposureComplete", true,
       [&] { c.CCIsExposureComplete(kIndex, CCD_IMAGER, &b, nullptr); }},
      {"CCEndExposure", true, [&] { c.CCEndExposure(kIndex, CCD_IMAGER, true, false); }},
      {"CCReadoutLine", true, [&] { c.CCReadoutLine(kIndex, CCD_IMAGER, 0, 1, 0, buffer); }},
      {"CCDumpLines", true, [&] { c.CCDumpLines(kIndex, CCD_IMAGER, 0, 1); }},
      {"CCReadoutImage", true, [&] { c.CCReadoutImage(kIndex, CCD_IMAGER, 2, 2, 4, buffer); }},
      {"CCRegulateTemp", true, [&] { c.CCRegulateTemp(true, 0.0); }},
      {"CCQueryTemperature", true, [&] { c.CCQueryTemperature(x, y, text, 32, b, z); }},
      {"CCGetRecommendedSetpoint", true, [&] { c.CCGetRecommendedSetpoint(x); }},
      {"CCSetFan", true, [&] { c.CCSetFan(true); }},
      {"CCActivateRelays", true, [&] { c.CCActivateRelays(1, 0, 0, 0, true, false, false); }},
      {"CCPulseOut", true, [&] { c.CCPulseOut(1, true, kIndex); }},
      {"CCSetShutter", true, [&] { c.CCSetShutter(true); }},
      {"CCUpdateClock", true, [&] { c.CCUpdateClock(); }},
      {"CCSetImageProps", true, [&] { c.CCSetImageProps(kIndex, CCD_IMAGER, 0, nullptr); }},
      {"CCGetFullDynamicRange", true, [&] { c.CCGetFullDynamicRange(kIndex, CCD_IMAGER, ul); }},
      {"CCBeforeDownload", true, [&] { c.CCBeforeDownload(kIndex, CCD_IMAGER); }},
      {"CCAfterDownload", true, [&] { c.CCAfterDownload(kIndex, CCD_IMAGER); }},
      {"CCSetBinnedSubFrame3", true,
       [&] { self.CCSetBinnedSubFrame3(kIndex, CCD_IMAGER, 0, 0, 4, 4); }},
      {"CCHasShutter", true, [&] { self.CCHasShutter(kIndex, CCD_IMAGER, b); }},
      {"filterCount", true, [&] { self.filterCount(i); }},
      {"startFilterWheelMoveTo", true, [&] { self.startFilterWheelMoveTo(1); }},
      {"isCompleteFilterWheelMoveTo", true, [&] { self.isCompleteFilterWheelMoveTo(b); }},
      {"endFilterWheelMoveTo", true, [&] { self.endFilterWheelMoveTo(); }},
      {"abortFilterWheelMoveTo", true, [&] { self.abortFilterWheelMoveTo(); }},
      {"defaultFilterName", true, [&] { self.defaultFilterName(0, s); }},
      {"valueForDoubleField", true, [&] { self.valueForDoubleField(0, s, s, x); }},
      {"PixelSize1x1InMicrons", true,
       [&] { self.PixelSize1x1InMicrons(kIndex, CCD_IMAGER, x, y); }},
      {"setCameraId", false, [&] { c.setCameraId(kIndex); }},
      {"isLinked", false, [&] { c.isLinked(); }},
      {"setLinked", false, [&] { c.setLinked(false); }},
      {"GetVersion", false, [&] { self.GetVersion(); }},
      {"deviceType", false, [&] { c.deviceType(); }},
      {"initModalSettingsDialog", false, [&] { self.initModalSettingsDialog(); }},
      {"countOfIntegerFields", false, [&] { self.countOfIntegerFields(i); }},
      {"valueForIntegerField", false, [&] { self.valueForIntegerField(0, s, s, i); }},
      {"countOfDoubleFields", false, [&] { self.countOfDoubleFields(i); }},
      {"countOfStringFields", false, [&] { self.countOfStringFields(i); }},
      {"valueForStringField", false, [&] { self.valueForStringField(0, s, s, s); }},
      {"uiEvent", false, [&] { self.uiEvent(nullptr, "on_comboBox_currentIndexChanged"); }},
  };
  for (const Case &k : cases) {
    const int before = services.mutex->locks.load();
    k.call();
    // Exactly one lock is demanded: 0 would mean unguarded work, and 2 an operation that calls
    // another locked one.
    EXPECT_EQ(services.mutex->locks.load() - before, k.locked ? 1 : 0) << k.name;
    // Checked after every call so that a lock left behind is blamed on the operation that leaked
    // it, not on the next one in the table.
    EXPECT_FALSE(services.mutex->held.load()) << k.name << " left the mutex locked";
  }
}

TEST_P(PluginObjectTest, RunsWithoutAHostMutex) {
  // Must be set before make(), since the services are handed over when the driver is constructed.
  services.nullMutex = true;
  x2host::Driver &d = make();
  HostString s;
  d->deviceInfoModel(s);
  int count = 0;
  EXPECT_EQ(d->CCGetNumBins(kIndex, CCD_IMAGER, count), 0);
  enumCameraIndex out = kIndex;
  // Covers the failing path as well: an unsuccessful link attempt returns the usual 215 without a
  // mutex to lock or release.
  EXPECT_EQ(d->CCEstablishLink(zDEV_NONE, CCD_IMAGER, kIndex, out, 0, count), 215);
  EXPECT_NE(d.noShutter(), nullptr);
  // The harness still has its mutex object, which TearDown reads, so a count of 0 shows that the
  // calls above, which lock according to the table in MutexDiscipline, ran without it.
  EXPECT_EQ(services.mutex->locks.load(), 0);
}

// Runs every test once per deliverable, with "usb" or "eth" as the name suffix. The suffixes must
// be unique, and deliverableName tells just these two kinds apart, so a third entry would need a
// change there.
INSTANTIATE_TEST_SUITE_P(Deliverables, PluginObjectTest, ::testing::Values(kUsb, kEth),
                         deliverableName);
