// The Ethernet deliverable end to end: the host harness drives
// libx2zeleth.so through its entry points against the adapter emulator over
// real sockets.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_emulator.h"
#include "imaging.h"
#include "plugin_fixture.h"
#include "session.h"

using namespace x2test;
using x2host::HostString;
using x2host::UserAction;

namespace {
// Checks each driver operation from up to three sides: what the driver returns to the host, what
// the emulated camera recorded, and what the settings store holds. A test usually starts an
// adapter, which also hands its port to the plug-in's library, then builds a driver, links it and
// reads the emulator's state or request log. The remembered camera id goes into the store before
// the driver is built. The id and address that a driver leaves behind are read back after it has
// been destroyed, while a camera's own settings can be read as soon as the dialog returns.
constexpr uint16_t kFilterCamera = 3216;  // family 6: filter wheel, cooler, guide port
constexpr uint16_t kPlainCamera = 3075;   // family 4: no cooler, no filters

// The cameras built here share a 64 by 48 sensor, and the sizes expected in the tests follow from
// it: binning 2 gives 32 by 24.
zelsim::AdapterCameraSpec camera(uint16_t product, uint32_t id, const char *description,
                                 uint8_t filters = 0) {
  zelsim::AdapterCameraSpec s = zelsim::adapter_camera(product, id, 64, 48);
  s.description = description;
  s.filter_count = filters;
  return s;
}

// The host sees the last sensor row first.
std::vector<uint16_t> flipped(const std::vector<uint16_t> &frame, int width, int height) {
  std::vector<uint16_t> out(frame.size());
  // Row y goes to row height - 1 - y, and the pixels inside a row keep their order. With 15 rows,
  // row 0 becomes row 14 and row 7 stays where it is. The frame must hold width * height pixels.
  for (int y = 0; y < height; ++y)
    std::copy_n(&frame[static_cast<size_t>(y) * width], width,
                &out[static_cast<size_t>(height - 1 - y) * width]);
  return out;
}

// Each string must parse, since the result of parseUserAction is dereferenced without a test.
std::vector<UserAction> actions(std::initializer_list<const char *> list) {
  std::vector<UserAction> script;
  for (const char *a : list) script.push_back(*x2host::parseUserAction(a));
  return script;
}
}  // namespace

// Holds one plug-in, the host services, at most one current driver and the adapters started so
// far. The tests reach the driver through the helpers below and compare its answers with the
// emulator's state.
class EthPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    plugin = x2host::Plugin::open(X2_ETH_PLUGIN, error);
    ASSERT_TRUE(plugin) << error;
    services.forms->formsDir = X2_FORMS_DIR;
    services.settings->set("zeleth", "last_ip", "127.0.0.1");
  }
  // The driver goes first, so the locks it takes while closing are still counted and it finds its
  // adapter running.
  void TearDown() override {
    driver.reset();
    EXPECT_EQ(services.mutex->recursiveLocks.load(), 0) << "a locked operation locked again";
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(services.forms->errors.empty()) << services.forms->errors.front();
    for (auto &a : adapters) a->stop();
  }
  // Starts an emulator and hands its port to the library; with port 0 the emulator's own choice is
  // read back through port(). The adapters are held by pointer, so a returned reference stays
  // valid when a second one is started. The library is left with the port of the latest call,
  // which is why tests with two adapters give both the same port.
  zelsim::AdapterEmulator &adapter(std::vector<zelsim::AdapterCameraSpec> cams,
                                   const char *address = "127.0.0.1", uint16_t port = 0) {
    zelsim::AdapterEmulator::Options o;
    o.bind_address = address;
    o.port = port;
    adapters.push_back(std::make_unique<zelsim::AdapterEmulator>(std::move(cams), o));
    std::string error;
    EXPECT_TRUE(adapters.back()->start(&error)) << error;
    // The address comes from the store; the emulator's port goes to the
    // plug-in's own copy of the library.
    auto configure =
        reinterpret_cast<void (*)(const char *, uint16_t)>(plugin->symbol("zelcam_configure_eth"));
    configure(address, adapters.back()->port());
    return *adapters.back();
  }
  // The new driver is complete before the old one is destroyed. A test that needs the old one's
  // last writes to the store must therefore call driver.reset() first. The 3 is the instance
  // number that the form services report later.
  x2host::Driver &make() {
    driver = std::make_unique<x2host::Driver>(*plugin, services, 3);
    return *driver;
  }
  // The id has to be in the store before make, because a link without a remembered camera is
  // refused. A failed link is reported, but the driver is returned all the same.
  x2host::Driver &linked(int id) {
    services.settings->set("zeleth", "last_id", std::to_string(id));
    make();
    EXPECT_EQ(driver->link(), 0);
    return *driver;
  }
  CameraDriverInterface &cam() { return *driver->camera(); }
  std::string model() {
    return driver->text([](auto &c, auto &s) { c.deviceInfoModel(s); });
  }
  bool anyRequest(zelsim::AdapterEmulator &a, uint32_t opcode) {
    for (const auto &r : a.requests())
      if (r.opcode == opcode) return true;
    return false;
  }
  // The buffer starts as "-", so a status the driver did not write can be told from an empty one.
  int queryTemperature(double &t, double &power, std::string &status, bool &regulating,
                       double &setpoint) {
    char text[64] = "-";
    const int rc = cam().CCQueryTemperature(t, power, text, sizeof text, regulating, setpoint);
    status = text;
    return rc;
  }
  // Replaces the whole script but leaves onShow as it is, so a callback set earlier in a test also
  // runs for later dialogs.
  int runDialog(std::vector<UserAction> script) {
    services.forms->script = std::move(script);
    return driver->dialog()->execModalSettingsDialog();
  }

  // Declared first and so destroyed last: the driver runs code from this library, and the library
  // must outlive it.
  std::unique_ptr<x2host::Plugin> plugin;
  x2host::HostServices services;
  std::unique_ptr<x2host::Driver> driver;
  std::vector<std::unique_ptr<zelsim::AdapterEmulator>> adapters;
};

TEST_F(EthPluginTest, LinksTheRememberedCameraAndDescribesIt) {
  adapter({camera(kFilterCamera, 11, "  Alpha Beta  "), camera(kFilterCamera, 22, "Gamma")});
  // The second camera is the remembered one, so a link that simply took the first would show up in
  // the model text.
  linked(22);
  EXPECT_TRUE(cam().isLinked());
  EXPECT_EQ(model(), "Gamma, Id: 22");
  // Family 6 shows its major number in hexadecimal: 1.7 from value 128, build 9.
  EXPECT_EQ(driver->text([](auto &c, auto &s) { c.deviceInfoFirmwareVersion(s); }), "1.7.9");
  driver.reset();
  EXPECT_EQ(services.settings->get("zeleth", "last_id").value_or(""), "22");
  EXPECT_EQ(services.settings->get("zeleth", "last_ip").value_or(""), "127.0.0.1");
}

TEST_F(EthPluginTest, FallsBackToTheFirstCameraAndRemembersIt) {
  adapter({camera(kFilterCamera, 11, "  Alpha Beta  "), camera(kFilterCamera, 22, "Gamma")});
  linked(99);  // gone
  // Id 99 matches neither camera, so the link takes the first in the list. Its description loses
  // the blanks at both ends.
  EXPECT_EQ(model(), "Alpha Beta, Id: 11");
  driver.reset();
  EXPECT_EQ(services.settings->get("zeleth", "last_id").value_or(""), "11");
}

TEST_F(EthPluginTest, WithoutARememberedCameraNothingIsAsked) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A")});
  make();
  // The store holds no last_id, and the link fails with 215 before a connection is made. The
  // emulator's count of 0 proves that.
  EXPECT_EQ(driver->link(), 215);
  EXPECT_FALSE(cam().isLinked());
  EXPECT_EQ(a.connections_accepted(), 0);
  driver.reset();
  EXPECT_FALSE(services.settings->get("zeleth", "last_id"));
}

TEST_F(EthPluginTest, NoCameraAtAllRefusesTheLink) {
  adapter({});
  // Id 5 gets the link past the check for a remembered camera, so here it is the empty camera list
  // that leads to 215.
  services.settings->set("zeleth", "last_id", "5");
  make();
  EXPECT_EQ(driver->link(), 215);
  EXPECT_FALSE(cam().isLinked());
  EXPECT_EQ(model(), "Camera not connected");
}

TEST_F(EthPluginTest, DisconnectDropsTheLinkAndTheSubframeView) {
  adapter({camera(kFilterCamera, 11, "A")});
  linked(11);
  EXPECT_NE(driver->subframe(), nullptr);  // family 6 reads subframes
  EXPECT_EQ(driver->disconnect(), 0);
  EXPECT_FALSE(cam().isLinked());
  // The subframe interface is offered only while a suitable camera is linked. A host must ask for
  // it again after a disconnect instead of keeping the pointer.
  EXPECT_EQ(driver->subframe(), nullptr);
  EXPECT_EQ(model(), "Camera not connected");
  // Disconnecting with nothing linked succeeds too.
  EXPECT_EQ(driver->disconnect(), 0);
  // Linking again works (the adapter let the camera go).
  EXPECT_EQ(driver->link(), 0);
  EXPECT_EQ(model(), "A, Id: 11");
}

TEST_F(EthPluginTest, ChipSizeBinningAndPixelSize) {
  adapter({camera(kFilterCamera, 11, "A")});
  linked(11);
  int w = 0, h = 0, readout = 0;
  EXPECT_EQ(cam().CCGetChipSize(kIndex, CCD_IMAGER, 1, 1, false, w, h, readout), 0);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  // Different factors show that each axis uses its own: 64 / 3 gives 21 and 48 / 2 gives 24.
  EXPECT_EQ(cam().CCGetChipSize(kIndex, CCD_IMAGER, 3, 2, false, w, h, readout), 0);
  EXPECT_EQ(w, 21);  // truncated
  EXPECT_EQ(h, 24);
  int modes = 0;
  EXPECT_EQ(cam().CCGetNumBins(kIndex, CCD_IMAGER, modes), 0);
  // The 16 modes are the pairs of 1 to 4 on each axis.
  EXPECT_EQ(modes, 16);
  double x = 0, y = 0;
  driver->pixelSize()->PixelSize1x1InMicrons(kIndex, CCD_IMAGER, x, y);
  EXPECT_DOUBLE_EQ(x, 3.8);
  EXPECT_DOUBLE_EQ(y, 3.8);
  bool shutter = true;
  EXPECT_EQ(driver->noShutter()->CCHasShutter(kIndex, CCD_IMAGER, shutter), 0);
  EXPECT_FALSE(shutter);
}

TEST_F(EthPluginTest, FramesArePixelExactAfterTheFlip) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A")});
  linked(11);
  struct Case {
    const char *what;
    x2host::FrameRequest request;
    int width, height;
    bool shutter;
  };
  x2host::FrameRequest light;
  light.seconds = 0.05;
  x2host::FrameRequest dark = light;
  dark.type = PT_DARK;
  x2host::FrameRequest binned = light;
  binned.binX = binned.binY = 2;
  x2host::FrameRequest sub = light;
  sub.subframe = true;
  sub.left = 10;
  sub.top = 8;
  sub.width = 20;
  sub.height = 15;  // odd: the middle row stays
  const Case cases[] = {{"light", light, 64, 48, true},
                        {"dark", dark, 64, 48, false},
                        {"binned", binned, 32, 24, true},
                        {"subframe", sub, 20, 15, true}};
  for (const Case &c : cases) {
    x2host::Frame frame;
    std::string error;
    ASSERT_EQ(x2host::takeFrame(*driver, c.request, frame, error), 0) << c.what << ": " << error;
    ASSERT_EQ(frame.width, c.width) << c.what;
    ASSERT_EQ(frame.height, c.height) << c.what;
    // Read after the frame was taken, so it shows the settings of this exposure: the dark frame
    // must have left the shutter unused.
    const auto state = a.state(11);
    EXPECT_EQ(state.use_shutter, c.shutter) << c.what;
    EXPECT_EQ(static_cast<int>(state.bin_x), c.request.binX) << c.what;
    // The camera receives the host's left and top unchanged. The flip reverses the rows of the
    // picture and does not move the window on the sensor.
    if (c.request.subframe) {
      EXPECT_EQ(state.x, 10);
      EXPECT_EQ(state.y, 8);
      EXPECT_EQ(state.w, 20);
      EXPECT_EQ(state.h, 15);
    }
    // The emulator gives its frame in sensor order, so it is flipped before the comparison. The
    // size is checked first because a mismatch there makes the pixel comparison meaningless.
    const std::vector<uint16_t> expected = a.expected_frame(11);
    ASSERT_EQ(expected.size(), frame.pixels.size()) << c.what;
    EXPECT_TRUE(flipped(expected, c.width, c.height) == frame.pixels) << c.what;
  }
}

TEST_F(EthPluginTest, EveryPictureTypeButTheUnknownOne) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A")});
  linked(11);
  const struct {
    enumPictureType type;
    bool shutter;
  } types[] = {
      {PT_LIGHT, true}, {PT_BIAS, false}, {PT_DARK, false}, {PT_FLAT, true}, {PT_AUTODARK, false}};
  // Each exposure is ended before the next one starts, and the shutter flag is read in between.
  // Light and flat frames use the shutter; bias, dark and autodark frames do not.
  for (const auto &t : types) {
    EXPECT_EQ(cam().CCStartExposure(kIndex, CCD_IMAGER, 0.01, t.type, 0, true), 0) << t.type;
    EXPECT_EQ(a.state(11).use_shutter, t.shutter) << t.type;
    EXPECT_EQ(cam().CCEndExposure(kIndex, CCD_IMAGER, true, false), 0);
  }
  // Emptying the log here ties the check at the end to the two refused calls.
  a.clear_requests();
  EXPECT_EQ(cam().CCStartExposure(kIndex, CCD_IMAGER, 0.01, PT_UNKNOWN, 0, true), 206);
  EXPECT_EQ(
      cam().CCStartExposure(kIndex, CCD_IMAGER, 0.01, static_cast<enumPictureType>(6), 0, true),
      206);
  EXPECT_TRUE(a.requests().empty()) << "a refused picture type reached the camera";
}

TEST_F(EthPluginTest, TemperatureIsCachedRoundedAndDescribed) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A")});
  // Value 0 is the chip temperature and value 11 the cooler power as a fraction. -9.96 is rounded
  // to -10.0, and 0.4567 becomes 45.67 percent and then 45.7.
  a.set_value(11, 0, -9.96f);
  a.set_value(11, 11, 0.4567f);
  linked(11);
  double t = 0, power = 0, setpoint = 0;
  // Starts as true so that the expected false must have been written by the driver.
  bool regulating = true;
  std::string status;
  ASSERT_EQ(queryTemperature(t, power, status, regulating, setpoint), 0);
  EXPECT_DOUBLE_EQ(t, -10.0);
  EXPECT_DOUBLE_EQ(power, 45.7);
  EXPECT_FALSE(regulating);
  EXPECT_DOUBLE_EQ(setpoint, 0.0);
  EXPECT_EQ(status, "Cooling off");  // -10 is not above 0 - 1

  // Within 10 seconds the chip is not asked again.
  a.set_value(11, 0, 5.0f);
  // With the log emptied, the count below belongs to the second query alone. The chip now stands
  // at 5 degrees, so an answer of -10 can only come from the cache.
  a.clear_requests();
  ASSERT_EQ(queryTemperature(t, power, status, regulating, setpoint), 0);
  EXPECT_DOUBLE_EQ(t, -10.0);
  const size_t asked = a.requests().size();
  EXPECT_EQ(asked, 1u) << "only the cooler power is read";

  // With setpoint -10: each status, read afresh after a new link.
  ASSERT_EQ(cam().CCRegulateTemp(true, -10.0), 0);
  EXPECT_FLOAT_EQ(a.state(11).set_point, -10.0f);
  // The setpoint is -10. A chip at -11.0 is exactly one degree below it and already counts as off,
  // because the test is for more than setpoint - 1. At -10.5 it is inside the band, and at -9.0,
  // one degree above the setpoint, it is approaching.
  const struct {
    float chip;
    const char *status;
  } cases[] = {
      {-11.0f, "Cooling off"}, {-10.5f, "OK (at setpoint)"}, {-9.0f, "Approaching to setpoint"}};
  for (const auto &c : cases) {
    a.set_value(11, 0, c.chip);
    // A new link drops the cached temperature. Without it, the 10 second rule would return the
    // previous row's reading.
    ASSERT_EQ(driver->disconnect(), 0);
    ASSERT_EQ(driver->link(), 0);
    ASSERT_EQ(queryTemperature(t, power, status, regulating, setpoint), 0);
    EXPECT_FLOAT_EQ(static_cast<float>(t), c.chip);
    EXPECT_TRUE(regulating);  // the link keeps the host's request
    EXPECT_DOUBLE_EQ(setpoint, -10.0);
    EXPECT_EQ(status, c.status) << c.chip;
  }
}

TEST_F(EthPluginTest, RegulationOffAimsAboveTheSurroundings) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A")});
  // Value 3 is the temperature of the surroundings. Switching regulation off aims 5 degrees above
  // it: 21.3 + 5 = 26.3.
  a.set_value(11, 3, 21.3f);
  linked(11);
  ASSERT_EQ(cam().CCRegulateTemp(true, -15.0), 0);
  ASSERT_EQ(cam().CCRegulateTemp(false, -15.0), 0);
  EXPECT_NEAR(a.state(11).set_point, 26.3f, 1e-4);
  a.set_value(11, 3, std::nullopt);  // the environment cannot be read
  // With the surroundings unreadable the camera is sent 50 instead. The 0.0 passed here has no
  // effect on the reported setpoint, which is still the -15 from the call that switched regulation
  // on.
  ASSERT_EQ(cam().CCRegulateTemp(false, 0.0), 0);
  EXPECT_FLOAT_EQ(a.state(11).set_point, 50.0f);
  // The setpoint the host asked for is kept.
  double t = 0, power = 0, setpoint = 0;
  bool regulating = true;
  std::string status;
  ASSERT_EQ(queryTemperature(t, power, status, regulating, setpoint), 0);
  EXPECT_DOUBLE_EQ(setpoint, -15.0);
  EXPECT_FALSE(regulating);
}

TEST_F(EthPluginTest, CameraWithoutCoolingOrFilters) {
  zelsim::AdapterEmulator &a = adapter({camera(kPlainCamera, 11, "Plain")});
  linked(11);
  a.clear_requests();
  // Regulating a camera without a cooler reports success but sends nothing, as the empty request
  // log shows.
  EXPECT_EQ(cam().CCRegulateTemp(true, -10.0), 0);
  EXPECT_TRUE(a.requests().empty());
  double t = 0, power = 0, setpoint = 0;
  bool regulating = true;
  // The preset text shows that the driver leaves the status buffer alone for this camera. Setpoint
  // and power both come back as -100.
  char text[16] = "untouched";
  ASSERT_EQ(cam().CCQueryTemperature(t, power, text, sizeof text, regulating, setpoint), 0);
  EXPECT_DOUBLE_EQ(setpoint, -100.0);
  EXPECT_DOUBLE_EQ(power, -100.0);
  EXPECT_FALSE(regulating);
  EXPECT_STREQ(text, "untouched");
  int count = 0;
  // Without filters the count is set to -1 along with the error code, so a caller must not use it
  // as a loop limit before looking at the result. A move is refused with 228.
  EXPECT_EQ(driver->filterWheel()->filterCount(count), 1166);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(driver->filterWheel()->startFilterWheelMoveTo(1), 228);
}

TEST_F(EthPluginTest, FilterWheelMovesAndNamesItsFilters) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A", 5)});
  linked(11);
  FilterWheelMoveToInterface *fw = driver->filterWheel();
  int count = 0;
  ASSERT_EQ(fw->filterCount(count), 0);
  EXPECT_EQ(count, 5);
  // The loop runs over the count the driver reported, so each position on the wheel must have a
  // name that is not empty.
  for (int i = 0; i < count; ++i) {
    HostString name;
    EXPECT_EQ(fw->defaultFilterName(i, name), 0);
    EXPECT_FALSE(name.value.empty()) << i;
  }
  EXPECT_EQ(fw->startFilterWheelMoveTo(3), 0);
  // The host's index reaches the camera unchanged, counted from 0 as in the loop above.
  EXPECT_EQ(a.state(11).filter, 3u);
  bool complete = false;
  EXPECT_EQ(fw->isCompleteFilterWheelMoveTo(complete), 0);
  EXPECT_TRUE(complete);
  // A move cannot be aborted: the call is answered with 228, the same code a camera without
  // filters gives for a move.
  EXPECT_EQ(fw->abortFilterWheelMoveTo(), 228);
}

TEST_F(EthPluginTest, RelaysSendTenfoldDurations) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A")});
  linked(11);
  // The first two durations drive one axis and the last two the other, with opposite signs. 30 in
  // the first place becomes 300, and 12 in the last place becomes -120.
  EXPECT_EQ(cam().CCActivateRelays(30, 0, 0, 12, true, false, false), 0);
  EXPECT_EQ(a.state(11).guide_ra, 300);
  EXPECT_EQ(a.state(11).guide_dec, -120);
  // Durations past the 16-bit range are held at its end, never wrapped.
  EXPECT_EQ(cam().CCActivateRelays(0, 5000, 4000, 0, true, false, false), 0);
  // 5000 * 10 would be -50000 on this axis and 4000 * 10 would be 40000 on the other; a 16-bit
  // value ends at -32768 and 32767.
  EXPECT_EQ(a.state(11).guide_ra, -32768);
  EXPECT_EQ(a.state(11).guide_dec, 32767);
  a.clear_requests();
  // With the fifth argument false the call is refused with 228 before a request goes out.
  EXPECT_EQ(cam().CCActivateRelays(30, 0, 0, 12, false, false, false), 228);
  EXPECT_TRUE(a.requests().empty());
}

TEST_F(EthPluginTest, GainGoesIntoTheFitsHeader) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A")});
  // Value 20 is the gain. 1.25 is exact as a float, so it can be compared with the double in the
  // key.
  a.set_value(11, 20, 1.25f);
  linked(11);
  HostString key, comment;
  double value = 0;
  ASSERT_EQ(driver->fitsKeys()->valueForDoubleField(0, key, comment, value), 0);
  EXPECT_EQ(key.value, "GAIN");
  EXPECT_DOUBLE_EQ(value, 1.25);

  // The harness writes it with the host's own keys.
  x2host::Frame frame;
  x2host::FrameRequest r;
  r.seconds = 0.01;
  std::string error;
  ASSERT_EQ(x2host::takeFrame(*driver, r, frame, error), 0) << error;
  // takeFrame collects the plug-in's keys along with the pixels, so the frame can be written to a
  // file without asking the driver again.
  ASSERT_EQ(frame.pluginKeys.size(), 1u);
  EXPECT_EQ(frame.pluginKeys[0].key, "GAIN");
  const std::string path = ::testing::TempDir() + "x2eth_gain.fits";
  ASSERT_TRUE(x2host::writeFits(frame, path, error)) << error;
  ASSERT_TRUE(x2host::writePng(frame, ::testing::TempDir() + "x2eth_gain.png", error)) << error;
}

// ---- The settings dialog -------------------------------------------------------

TEST_F(EthPluginTest, DialogListsCamerasLinkedFirst) {
  adapter({camera(kFilterCamera, 11, "  Alpha "), camera(kFilterCamera, 22, "Gamma")});
  make();
  ASSERT_EQ(runDialog(actions({"cancel"})), 0);
  const auto &unlinked = services.forms->lastWidgets.at("comboBox");
  EXPECT_EQ(unlinked.items, (std::vector<std::string>{"Alpha, Id: 11", "Gamma, Id: 22"}));
  EXPECT_TRUE(unlinked.enabled);
  EXPECT_EQ(services.forms->loadedFile, "x2zeleth.ui");
  EXPECT_EQ(services.forms->loadedDeviceType, 3);
  EXPECT_EQ(services.forms->loadedInstance, 3);
  EXPECT_EQ(services.forms->created, 1);
  EXPECT_EQ(services.forms->disposed, 1);

  // The second half starts with a new driver, this time linked, to compare the same list in both
  // states.
  driver.reset();
  linked(22);
  ASSERT_EQ(runDialog(actions({"cancel"})), 0);
  const auto &combo = services.forms->lastWidgets.at("comboBox");
  // The linked camera is put in front of the full list, which still contains it, so Gamma appears
  // twice. The box is disabled, since another camera cannot be chosen while one is linked.
  EXPECT_EQ(combo.items,
            (std::vector<std::string>{"Gamma, Id: 22", "Alpha, Id: 11", "Gamma, Id: 22"}));
  EXPECT_FALSE(combo.enabled);
}

TEST_F(EthPluginTest, DialogEnablesWhatTheCameraHas) {
  adapter({camera(kFilterCamera, 11, "Six"), camera(kPlainCamera, 22, "Four")});
  make();
  std::map<std::string, x2host::Widget> first;
  // Copies the widgets when the form appears, before the script acts. The state after the switch
  // to the second camera is found in lastWidgets, so one run shows both cameras.
  services.forms->onShow = [&](x2host::HostForm &f) { first = f.widgets(); };
  ASSERT_EQ(runDialog(actions({"select:comboBox=1", "cancel"})), 0);
  // Family 6: cooler, fan, gain; no preflash, no window heating.
  EXPECT_FALSE(first.at("lineEdit").enabled);
  EXPECT_FALSE(first.at("label_3").enabled);
  EXPECT_FALSE(first.at("lineEdit_2").enabled);
  EXPECT_FALSE(first.at("label_4").enabled);
  EXPECT_TRUE(first.at("lineEdit_3").enabled);
  EXPECT_EQ(first.at("lineEdit_3").text, "3");  // never saved
  EXPECT_FALSE(first.at("spinBox").enabled);
  // A range that ends at 0 goes with a disabled control. The fan, by contrast, allows 0 and 1.
  EXPECT_EQ(first.at("spinBox").maximum, 0);
  EXPECT_TRUE(first.at("spinBox_2").enabled);
  EXPECT_EQ(first.at("spinBox_2").maximum, 1);
  EXPECT_TRUE(first.at("spinBox_3").enabled);
  EXPECT_EQ(first.at("spinBox_3").maximum, 240);
  EXPECT_FALSE(first.at("comboBox_2").items.empty());
  // Family 4 after the switch: no cooler.
  const auto &second = services.forms->lastWidgets;
  EXPECT_FALSE(second.at("lineEdit_3").enabled);
  EXPECT_FALSE(second.at("label_5").enabled);
}

TEST_F(EthPluginTest, SwitchingSavesTheShownCameraAndCancelKeepsIt) {
  adapter({camera(kFilterCamera, 11, "A"), camera(kFilterCamera, 22, "B")});
  make();
  // The first two edits belong to camera 11. Selecting entry 1 saves them and shows camera 22, so
  // the 7 typed afterwards belongs to 22 and is dropped by the cancel.
  ASSERT_EQ(runDialog(actions({"type:lineEdit_3=1.5", "value:spinBox_3=100", "select:comboBox=1",
                               "type:lineEdit_3=7", "cancel"})),
            0);
  const auto saved = services.settings->section("zeleth|11");
  EXPECT_EQ(saved.at("max_temp_step"), "1.5");
  EXPECT_EQ(saved.at("gain"), "100");
  EXPECT_EQ(saved.at("configured"), "1");
  EXPECT_EQ(saved.at("read_mode"), "0");
  EXPECT_EQ(saved.at("preflash"), "0");
  EXPECT_TRUE(services.settings->section("zeleth|22").empty()) << "cancel saved the shown camera";

  // Shown again, the camera's stored record fills the form.
  ASSERT_EQ(runDialog(actions({"cancel"})), 0);
  // The stored text "1.5" is read as a number and shown with six decimals, so the field does not
  // repeat what was typed.
  EXPECT_EQ(services.forms->lastWidgets.at("lineEdit_3").text, "1.500000");
  EXPECT_EQ(services.forms->lastWidgets.at("spinBox_3").value, 100);

  driver.reset();
  // The cancel kept the settings saved by the switch but chose no camera, so no id is remembered.
  EXPECT_FALSE(services.settings->get("zeleth", "last_id"));
}

TEST_F(EthPluginTest, AcceptSavesChoosesAndApplies) {
  zelsim::AdapterEmulator &a =
      adapter({camera(kFilterCamera, 11, "A"), camera(kFilterCamera, 22, "B")});
  make();
  // Entry 1 is camera 22. It has no preflash, so both preflash fields are disabled and the typed
  // text is refused, while the values for fan and gain are taken.
  ASSERT_EQ(runDialog(actions({"select:comboBox=1", "type:lineEdit=12abc", "type:lineEdit_2=",
                               "value:spinBox_2=1", "value:spinBox_3=57", "accept"})),
            0);
  const auto saved = services.settings->section("zeleth|22");
  EXPECT_EQ(saved.at("gain"), "57");
  EXPECT_EQ(saved.at("fan"), "1");
  EXPECT_EQ(saved.at("num_clear"), "0");
  EXPECT_EQ(saved.at("preflash"), "0");  // disabled field: the user could not type
  EXPECT_EQ(services.forms->refused, (std::vector<std::string>{"lineEdit", "lineEdit_2"}));

  // The chosen camera is linked next, with its settings applied.
  EXPECT_EQ(driver->link(), 0);
  EXPECT_EQ(model(), "B, Id: 22");
  EXPECT_EQ(a.state(22).gain, 57u);
  EXPECT_EQ(a.state(22).fan, 1);

  // Accepted while linked: applied at once.
  ASSERT_EQ(runDialog(actions({"value:spinBox_3=200", "type:lineEdit_3=2", "accept"})), 0);
  // No link call lies between the dialog and this check: accepting has sent the values over the
  // open connection.
  EXPECT_EQ(a.state(22).gain, 200u);
  EXPECT_FLOAT_EQ(a.state(22).ramp, 2.0f);
  driver.reset();
  EXPECT_EQ(services.settings->get("zeleth", "last_id").value_or(""), "22");
}

TEST_F(EthPluginTest, AddressButtonReconfiguresAndRelists) {
  zelsim::AdapterEmulator &first = adapter({camera(kFilterCamera, 11, "First")});
  // The library holds one port for all addresses. The second adapter therefore listens on the
  // first one's port at another loopback address, and the address alone decides which one answers.
  adapter({camera(kFilterCamera, 33, "Second")}, "127.0.0.2", first.port());
  make();
  std::string shownAddress;
  // Runs before the script types, so it catches the address the dialog took from the store.
  services.forms->onShow = [&](x2host::HostForm &f) {
    shownAddress = f.widget("lineEdit_4")->text;
  };
  ASSERT_EQ(runDialog(actions({"type:lineEdit_4=127.0.0.2", "click:pushButton", "accept"})), 0);
  EXPECT_EQ(shownAddress, "127.0.0.1");
  const auto &w = services.forms->lastWidgets;
  // The button replaced the list instead of adding to it. Accept then chooses from the new list,
  // which is why the link below reaches camera 33.
  EXPECT_EQ(w.at("comboBox").items, (std::vector<std::string>{"Second, Id: 33"}));
  EXPECT_EQ(driver->link(), 0);
  EXPECT_EQ(model(), "Second, Id: 33");
  driver.reset();
  EXPECT_EQ(services.settings->get("zeleth", "last_ip").value_or(""), "127.0.0.2");
  EXPECT_EQ(services.settings->get("zeleth", "last_id").value_or(""), "33");
}

TEST_F(EthPluginTest, AddressTypedWithoutTheButtonWaitsForTheNextStart) {
  zelsim::AdapterEmulator &first = adapter({camera(kFilterCamera, 11, "First")});
  adapter({camera(kFilterCamera, 33, "Second")}, "127.0.0.2", first.port());
  make();
  ASSERT_EQ(runDialog(actions({"type:lineEdit_4=127.0.0.2", "accept"})), 0);
  // Typing alone leaves the list and the library's address as they were, so the running driver
  // still links the first camera.
  EXPECT_EQ(services.forms->lastWidgets.at("comboBox").items,
            (std::vector<std::string>{"First, Id: 11"}));
  EXPECT_EQ(driver->link(), 0);
  EXPECT_EQ(model(), "First, Id: 11");
  // Destroying the driver first matters here: the next one reads the address from the store when
  // it is built.
  driver.reset();
  EXPECT_EQ(services.settings->get("zeleth", "last_ip").value_or(""), "127.0.0.2");
  // The next driver object talks to the new address.
  make();
  // Camera 11 is not present at the new address, so the link falls back to the first one there,
  // which is 33.
  EXPECT_EQ(driver->link(), 0);
  EXPECT_EQ(model(), "Second, Id: 33");
}

TEST_F(EthPluginTest, PreflashIsTypedSavedAndApplied) {
  zelsim::AdapterEmulator &a = adapter({camera(3136, 11, "Tarn")});  // family 10: preflash
  make();
  std::map<std::string, x2host::Widget> shown;
  services.forms->onShow = [&](x2host::HostForm &f) { shown = f.widgets(); };
  ASSERT_EQ(runDialog(actions({"type:lineEdit=12abc", "type:lineEdit_2=", "accept"})), 0);
  EXPECT_TRUE(shown.at("lineEdit").enabled);
  EXPECT_TRUE(shown.at("label_4").enabled);
  const auto saved = services.settings->section("zeleth|11");
  // From "12abc" the leading number 12 is kept, and an empty field counts as 0.
  EXPECT_EQ(saved.at("preflash"), "12");
  EXPECT_EQ(saved.at("num_clear"), "0");
  ASSERT_EQ(driver->link(), 0);
  EXPECT_DOUBLE_EQ(a.state(11).preflash_s, 12.0);
  EXPECT_EQ(a.state(11).preflash_clears, 0u);
}

TEST_F(EthPluginTest, UnconfiguredCameraSendsNoSettingsAndExposesInReadModeZero) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A")});
  linked(11);
  EXPECT_EQ(a.state(11).gain, 0u);
  // The dialog shows 3 in this field for a camera that was not saved, but that default is not sent
  // by a link: the emulator's ramp stays at 0.
  EXPECT_FLOAT_EQ(a.state(11).ramp, 0.0f);
  EXPECT_EQ(cam().CCStartExposure(kIndex, CCD_IMAGER, 0.01, PT_LIGHT, 0, true), 0);
  EXPECT_EQ(a.state(11).read_mode, 0u);
  cam().CCEndExposure(kIndex, CCD_IMAGER, true, false);
}

TEST_F(EthPluginTest, CameraThatCannotBeOpened) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A")});
  a.add_fault({zelsim::AdapterFault::ReplyCode, 2, 1, -1});  // every open refused
  services.settings->set("zeleth", "last_id", "11");
  make();
  EXPECT_EQ(driver->link(), 215);  // the remembered one and the first one: both refused
  EXPECT_FALSE(cam().isLinked());
  bool shown = false;
  services.forms->onShow = [&](x2host::HostForm &) { shown = true; };
  // The dialog opens the selected camera before it shows the form. When that fails it returns 203,
  // and the form it created is still disposed of.
  EXPECT_EQ(runDialog(actions({"accept"})), 203);
  EXPECT_FALSE(shown);
  EXPECT_EQ(services.forms->disposed, 1);
  // The camera is listed although its description could not be read, so the id is what tells the
  // user which one it is.
  EXPECT_EQ(services.forms->lastWidgets.at("comboBox").items,
            (std::vector<std::string>{"Unknown camera, Id: 11"}));
}

// The harness's own command verbs, as the demo drives them: FITS files with
// the host's keys, INSTRUME, FILTER and the plug-in's gain as EGAIN, and PNG
// previews.
TEST_F(EthPluginTest, HarnessScriptWritesFitsAndPng) {
  zelsim::AdapterEmulator &a = adapter({camera(kFilterCamera, 11, "A", 3)});
  a.set_value(11, 20, 0.75f);
  a.set_value(11, 0, -4.96f);
  const std::string dir = ::testing::TempDir() + "x2host_script";
  // Files from an earlier run would satisfy the checks for existing output, so the directory
  // starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string store = dir + "/store.ini";
  {
    x2host::SettingsFile seed(store);
    seed.set("zeleth", "last_ip", "127.0.0.1");
    seed.set("zeleth", "last_id", "11");
  }
  x2host::SessionOptions options;
  options.plugin = X2_ETH_PLUGIN;
  options.store = store;
  options.formsDir = X2_FORMS_DIR;
  options.outDir = dir;
  options.progress = false;
  FILE *log = std::tmpfile();
  {
    // The session ends with this block, before the log is closed and before its files and its
    // store are examined.
    x2host::Session session(options, log);
    std::string error;
    ASSERT_TRUE(session.open(error)) << error;
    // The order decides what the files must contain. d1 is taken at binning 2 and before a filter
    // is chosen, l1 after filter 2 was selected. Any command that does not return 0 is reported
    // with its text.
    for (const char *line :
         {"link", "bin 2 2", "expose 0.05 dark d1", "bin 1 1", "subframe 4 4 16 8", "filters",
          "filter 2", "expose 0.05 light l1", "guide 1 0 0 1", "regulate on -10", "temp",
          "settings value:spinBox_3=9 accept", "disconnect"})
      EXPECT_EQ(session.run(line), 0) << line;
    // An unknown picture type and a file name that leads out of the output directory must both be
    // refused. The check for escape.fits further down confirms that nothing was written there.
    EXPECT_NE(session.run("expose 1 sideways"), 0);
    EXPECT_NE(session.run("expose 1 light ../escape"), 0);
    session.printSummary();
  }
  std::fclose(log);
  EXPECT_EQ(a.state(11).filter, 2u);

  fitsfile *f = nullptr;
  int status = 0;
  ASSERT_EQ(fits_open_file(&f, (dir + "/d1.fits").c_str(), READONLY, &status), 0);
  char text[FLEN_VALUE] = {};
  long naxes[2] = {0, 0};
  int naxis = 0;
  fits_get_img_dim(f, &naxis, &status);
  fits_get_img_size(f, 2, naxes, &status);
  EXPECT_EQ(naxes[0], 32);
  EXPECT_EQ(naxes[1], 24);
  fits_read_key(f, TSTRING, "IMAGETYP", text, nullptr, &status);
  EXPECT_STREQ(text, "Dark Frame");
  fits_read_key(f, TSTRING, "DATE-OBS", text, nullptr, &status);
  // A date and time with milliseconds, as in 2000-01-01T00:00:00.000, has 23 characters.
  EXPECT_EQ(std::strlen(text), 23u);
  double v = 0;
  int bin = 0;
  fits_read_key(f, TINT, "XBINNING", &bin, nullptr, &status);
  EXPECT_EQ(bin, 2);
  fits_read_key(f, TINT, "YBINNING", &bin, nullptr, &status);
  EXPECT_EQ(bin, 2);
  fits_read_key(f, TDOUBLE, "EXPTIME", &v, nullptr, &status);
  EXPECT_DOUBLE_EQ(v, 0.05);
  fits_read_key(f, TDOUBLE, "CCD-TEMP", &v, nullptr, &status);
  // The chip value -4.96 appears in the header as the driver rounds it, to one decimal.
  EXPECT_DOUBLE_EQ(v, -5.0);
  fits_read_key(f, TDOUBLE, "XPIXSZ", &v, nullptr, &status);
  // The header gives the size of a binned pixel: 3.8 * 2 = 7.6 micrometres.
  EXPECT_DOUBLE_EQ(v, 7.6);
  fits_read_key(f, TDOUBLE, "YPIXSZ", &v, nullptr, &status);
  EXPECT_DOUBLE_EQ(v, 7.6);
  // The plug-in's gain in electrons per ADU is EGAIN, as in the files of the
  // other programs; GAIN would be a gain setting.
  fits_read_key(f, TDOUBLE, "EGAIN", &v, nullptr, &status);
  EXPECT_DOUBLE_EQ(v, 0.75);
  fits_read_key(f, TSTRING, "INSTRUME", text, nullptr, &status);
  EXPECT_NE(std::strlen(text), 0u);
  // CFITSIO calls do nothing once their status is set, so this single check covers the reads since
  // the file was opened.
  EXPECT_EQ(status, 0);
  // The keys expected to be absent get a status of their own, set back to 0 between the two reads.
  // An error left in the shared status would turn the later calls into no-ops.
  int missing = 0;
  fits_read_key(f, TDOUBLE, "GAIN", &v, nullptr, &missing);
  EXPECT_EQ(missing, KEY_NO_EXIST);
  missing = 0;
  fits_read_key(f, TSTRING, "FILTER", text, nullptr, &missing);
  EXPECT_EQ(missing, KEY_NO_EXIST);  // no filter chosen yet
  fits_close_file(f, &status);
  ASSERT_EQ(fits_open_file(&f, (dir + "/l1.fits").c_str(), READONLY, &status), 0);
  fits_read_key(f, TSTRING, "FILTER", text, nullptr, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(std::strlen(text), 0u);
  fits_close_file(f, &status);
  EXPECT_TRUE(std::filesystem::exists(dir + "/d1.png"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/l1.fits"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/../escape.fits"));
  // The dialog's save went to the persisted store.
  x2host::SettingsFile after(store);
  // The 9 comes from the settings command in the script. Reading it through a new object shows
  // that it reached the file on disk.
  EXPECT_EQ(after.get("zeleth|11", "gain").value_or(""), "9");
  EXPECT_EQ(after.get("zeleth", "last_id").value_or(""), "11");
}

TEST_F(EthPluginTest, CameraWithoutSubframesExposesTheWholeBinnedChip) {
  // Family 2 reads sub-windows only when its probe (value 255) says so; this
  // one does not answer it.
  zelsim::AdapterEmulator &a = adapter({camera(1042, 11, "Old")});
  linked(11);
  EXPECT_EQ(driver->subframe(), nullptr);
  int w = 0, h = 0, readout = 0;
  ASSERT_EQ(cam().CCGetChipSize(kIndex, CCD_IMAGER, 2, 2, false, w, h, readout), 0);
  // The call reports success, but the window has no effect: the exposure below covers the whole 32
  // by 24 chip at binning 2.
  ASSERT_EQ(cam().CCSetBinnedSubFrame(kIndex, CCD_IMAGER, 3, 3, 3, 3), 0);  // a 1x1 area
  ASSERT_EQ(cam().CCStartExposure(kIndex, CCD_IMAGER, 0.01, PT_LIGHT, 0, true), 0);
  const auto state = a.state(11);
  EXPECT_EQ(state.x, 0);
  EXPECT_EQ(state.y, 0);
  EXPECT_EQ(state.w, 32);
  EXPECT_EQ(state.h, 24);
  bool complete = false;
  // Waits for at most 500 rounds of 5 ms, about 2.5 seconds, so a stuck exposure fails the test
  // instead of hanging it.
  for (int i = 0; i < 500 && !complete; ++i) {
    ASSERT_EQ(cam().CCIsExposureComplete(kIndex, CCD_IMAGER, &complete, nullptr), 0);
    if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(complete);
  // A buffer whose rows are shorter than the frame's is refused, not overrun.
  std::vector<unsigned char> small(32 * 24);
  // A row of 32 pixels at 16 bits needs 64 bytes, and the caller offers 32.
  EXPECT_EQ(cam().CCReadoutImage(kIndex, CCD_IMAGER, 32, 24, 32, small.data()), 206);
  std::vector<uint16_t> frame(32 * 24);
  // The refused call has not used up the frame: the same exposure can still be read with a
  // sufficient row size.
  EXPECT_EQ(cam().CCReadoutImage(kIndex, CCD_IMAGER, 32, 24, 64,
                                 reinterpret_cast<unsigned char *>(frame.data())),
            0);
  EXPECT_TRUE(flipped(a.expected_frame(11), 32, 24) == frame);
  // The host's rowBytes is its buffer's pitch: every row at its own place.
  ASSERT_EQ(cam().CCStartExposure(kIndex, CCD_IMAGER, 0.01, PT_LIGHT, 0, true), 0);
  complete = false;
  for (int i = 0; i < 500 && !complete; ++i) {
    ASSERT_EQ(cam().CCIsExposureComplete(kIndex, CCD_IMAGER, &complete, nullptr), 0);
    if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(complete);
  // Each row has 64 bytes of pixels and 6 of padding, so rows packed without regard to the pitch
  // would start in the wrong place from row 1 on.
  const int pitch = 64 + 6;
  std::vector<unsigned char> wide(static_cast<size_t>(pitch) * 24);
  ASSERT_EQ(cam().CCReadoutImage(kIndex, CCD_IMAGER, 32, 24, pitch, wide.data()), 0);
  const std::vector<uint16_t> want = flipped(a.expected_frame(11), 32, 24);
  for (int i = 0; i < 24; ++i) {
    std::vector<uint16_t> row(32);
    // Row i starts at byte 70 * i. Copying 64 bytes leaves out the padding, whose content is not
    // checked.
    memcpy(row.data(), wide.data() + static_cast<size_t>(i) * pitch, 64);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), want.begin() + 32 * i)) << "row " << i;
  }
}

// The host offers the user the modes CCGetNumBins counts and
// CCGetBinSizeFromIndex names; each must be a binning the camera makes, so
// that the frame has the size CCGetChipSize told the host.
TEST_F(EthPluginTest, OffersExactlyTheBinningsTheCameraMakes) {
  using Modes = std::vector<std::pair<long, long>>;
  // The order counts, because the list is compared element by element with what the indices
  // return: equal factors first, then the mixed ones.
  const Modes all = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 1},
                     {2, 3}, {2, 4}, {3, 1}, {3, 2}, {3, 4}, {4, 1}, {4, 2}, {4, 3}};
  const struct {
    const char *what;
    uint16_t product;
    bool hardwareBinning;
    Modes modes;
    bool takeFrames;
  } cases[] = {
      {"family 6, up to 4 on each axis", kFilterCamera, false, all, false},
      {"family 2, no binning", 1042, false, {{1, 1}}, true},
      {"type 21 with hardware binning: up to 2",
       3117,
       true,
       {{1, 1}, {2, 2}, {1, 2}, {2, 1}},
       true},
      {"type 21 binning in software", 3117, false, all, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string config = ::testing::TempDir() + "x2eth_binning.ini";
    {
      std::ofstream out(config, std::ios::trunc);
      out << "[driver]\nHWBinning=" << (c.hardwareBinning ? 1 : 0) << "\n";
    }
    // The configuration is loaded before the adapter starts and before the link. The two rows with
    // product 3117 differ only in HWBinning, which cuts the 16 modes down to 4.
    reinterpret_cast<void (*)(const char *)>(plugin->symbol("zelcam_configure"))(config.c_str());
    adapter({camera(c.product, 11, "B")});
    linked(11);
    int count = 0;
    ASSERT_EQ(cam().CCGetNumBins(kIndex, CCD_IMAGER, count), 0);
    Modes offered;
    for (int i = 0; i < count; ++i) {
      long x = 0, y = 0;
      ASSERT_EQ(cam().CCGetBinSizeFromIndex(kIndex, CCD_IMAGER, i, x, y), 0);
      offered.emplace_back(x, y);
    }
    EXPECT_EQ(offered, c.modes);
    long x = 0, y = 0;
    // The index equal to count is the first one past the end. It must yield 1 by 1, a binning each
    // of these cameras can make.
    cam().CCGetBinSizeFromIndex(kIndex, CCD_IMAGER, count, x, y);  // past the offered ones
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(1L, 1L));
    if (c.takeFrames) {
      for (const auto &[bx, by] : offered) {
        x2host::FrameRequest r;
        r.seconds = 0.01;
        r.binX = static_cast<int>(bx);
        r.binY = static_cast<int>(by);
        x2host::Frame frame;
        std::string error;
        ASSERT_EQ(x2host::takeFrame(*driver, r, frame, error), 0) << error;
        EXPECT_EQ(frame.width, 64 / bx) << bx << "x" << by;
        EXPECT_EQ(frame.height, 48 / by) << bx << "x" << by;
        // Each row starts its own adapter and the earlier ones keep running until the teardown, so
        // the latest is the one to compare with.
        EXPECT_EQ(adapters.back()->expected_frame(11).size(), frame.pixels.size())
            << bx << "x" << by;
        EXPECT_EQ(static_cast<long>(adapters.back()->state(11).bin_x), bx);
        EXPECT_EQ(static_cast<long>(adapters.back()->state(11).bin_y), by);
      }
    }
    // The driver is released before the next row loads another configuration into the library.
    driver.reset();
    std::remove(config.c_str());
  }
  // Unlinked, nothing is known of the camera: the whole table.
  make();
  int count = 0;
  ASSERT_EQ(cam().CCGetNumBins(kIndex, CCD_IMAGER, count), 0);
  EXPECT_EQ(count, 16);
}

// A camera that reports id 0 is no camera the link takes: the dialog lists
// it as unknown and cannot show it either.
TEST_F(EthPluginTest, DialogTreatsACameraWithIdZeroAsTheLinkDoes) {
  adapter({camera(kFilterCamera, 0, "Zero"), camera(kFilterCamera, 22, "Gamma")});
  make();
  bool shown = false;
  services.forms->onShow = [&](x2host::HostForm &) { shown = true; };
  // The dialog tries the first entry and gives up with 203 without moving on to Gamma, although
  // that camera could be opened.
  EXPECT_EQ(runDialog(actions({"accept"})), 203);
  EXPECT_FALSE(shown);
  EXPECT_EQ(services.forms->lastWidgets.at("comboBox").items,
            (std::vector<std::string>{"Unknown camera, Id: 0", "Gamma, Id: 22"}));
  EXPECT_TRUE(services.settings->section("zeleth|0").empty());
  services.settings->set("zeleth", "last_id", "0");
  make();
  EXPECT_EQ(driver->link(), 215);  // the first enumerated camera is the same one
}
