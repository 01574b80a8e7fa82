// The USB deliverable end to end: the host harness drives libx2zelusb.so
// through its entry points against emulated cameras on the emulated USB bus,
// through the real libusb. Every TEST runs in its own process (fresh bus).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "imaging.h"
#include "plugin_fixture.h"
#include "usb_bus.h"
#include "usb_rig.h"
#include "zelcam.h"

using namespace x2test;
using x2host::HostString;

namespace {
zelsim::ModelSpec camera(uint32_t id, const char *description) {
  zelsim::ModelSpec s = zelsim::models::class6();  // filter wheel, cooler, subframes
  s.camera_id = id;
  s.description = description;
  s.chip_width = 64;
  s.chip_height = 48;
  return s;
}
}  // namespace

class UsbPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services.forms->formsDir = X2_FORMS_DIR;
    char path[] = "/tmp/x2usb-config-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "[driver]\nClearTime=0\n";  // no idle clearing between frames
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    config = path;
  }
  void TearDown() override {
    driver.reset();
    EXPECT_EQ(services.mutex->recursiveLocks.load(), 0) << "a locked operation locked again";
    EXPECT_TRUE(services.forms->errors.empty()) << services.forms->errors.front();
    plugin.reset();  // the plug-in's libusb goes before the devices
    rig.teardown();
    cameras.clear();
    unlink(config.c_str());
  }
  // Cameras go on the bus before the plug-in's first libusb use.
  std::shared_ptr<zelsim::FrameSource> attach(const zelsim::ModelSpec &spec) {
    auto cam = std::make_shared<zelsim::SimCamera>(spec);
    auto frames = zelsim::add_frames(*cam);
    cameras.push_back(cam);
    rig.add(cam);
    return frames;
  }
  void load() {
    std::string error;
    plugin = x2host::Plugin::open(X2_USB_PLUGIN, error);
    ASSERT_TRUE(plugin) << error;
    auto configure = reinterpret_cast<void (*)(const char *)>(plugin->symbol("zelcam_configure"));
    configure(config.c_str());
  }
  x2host::Driver &make(int lastId = -2) {
    if (!plugin) load();
    if (lastId != -2) services.settings->set("zelusb", "last_id", std::to_string(lastId));
    driver = std::make_unique<x2host::Driver>(*plugin, services, 0);
    return *driver;
  }
  // The ids in the order the plug-in's library enumerates them.
  std::vector<int> enumerated() {
    if (!plugin) load();
    static std::vector<int> ids;
    ids.clear();
    auto enumerate = reinterpret_cast<void (*)(zelcam_enumerate_callback)>(
        plugin->symbol("zelcam_enumerate_usb"));
    enumerate([](int id) { ids.push_back(id); });
    return ids;
  }
  CameraDriverInterface &cam() { return *driver->camera(); }
  std::string model() {
    return driver->text([](auto &c, auto &s) { c.deviceInfoModel(s); });
  }

  zeltest::UsbRig rig;
  std::vector<std::shared_ptr<zelsim::SimCamera>> cameras;
  std::string config;
  std::unique_ptr<x2host::Plugin> plugin;
  x2host::HostServices services;
  std::unique_ptr<x2host::Driver> driver;
};

TEST_F(UsbPluginTest, LinksTheRememberedCamera) {
  attach(camera(11, "Alpha"));
  attach(camera(22, " Gamma "));
  make(22);
  ASSERT_EQ(driver->link(), 0);
  EXPECT_EQ(model(), "Gamma, Id: 22");
  EXPECT_NE(driver->subframe(), nullptr);
  int w = 0, h = 0, readout = 0;
  EXPECT_EQ(cam().CCGetChipSize(kIndex, CCD_IMAGER, 2, 2, false, w, h, readout), 0);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 24);
  EXPECT_EQ(driver->disconnect(), 0);
  EXPECT_EQ(driver->subframe(), nullptr);
  EXPECT_EQ(model(), "Camera not connected");
  driver.reset();
  EXPECT_EQ(services.settings->get("zelusb", "last_id").value_or(""), "22");
}

TEST_F(UsbPluginTest, FallsBackToTheFirstCamera) {
  attach(camera(11, "Alpha"));
  attach(camera(22, "Gamma"));
  const std::vector<int> order = enumerated();
  ASSERT_EQ(order.size(), 2u);
  const int first = order.front();
  make(99);
  ASSERT_EQ(driver->link(), 0);
  EXPECT_EQ(model(), first == 11 ? "Alpha, Id: 11" : "Gamma, Id: 22");
  driver.reset();
  EXPECT_EQ(services.settings->get("zelusb", "last_id").value_or(""), std::to_string(first));
}

TEST_F(UsbPluginTest, WithoutARememberedCameraTheBusIsNotTouched) {
  attach(camera(11, "Alpha"));
  make();
  EXPECT_EQ(driver->link(), 215);
  EXPECT_FALSE(zelsim::UsbBus::instance().was_opened(rig.device(0).id()));
}

// Light, dark, sub-framed and binned frames through the whole road (start,
// exposure timer, windowed transfer, the plug-in's flip), every pixel
// computed from the sky of the exposure the camera actually made.
TEST_F(UsbPluginTest, FramesArePixelExactAfterTheFlip) {
  // The windowed transfer reads at least 260 columns (516 in the 8-bit
  // modes): the chip must be at least that wide, as every real sensor of the
  // family is, or the aligned window hangs off the chip.
  zelsim::ModelSpec spec = camera(11, "Alpha");
  spec.chip_width = 640;
  spec.chip_height = 48;
  auto frames = attach(spec);
  const std::shared_ptr<zelsim::SimCamera> sim = cameras.back();
  // The stored read mode 1 reads full-depth pixels (mode 0 of this family
  // sends 8-bit samples).
  services.settings->set("zelusb|11", "read_mode", "1");
  make(11);
  ASSERT_EQ(driver->link(), 0);
  struct Case {
    const char *what;
    bool subframe;
    int bin;
    int left, top, width, height;  // binned pixels
    enumPictureType type;
  };
  const Case cases[] = {{"full light", false, 1, 0, 0, 640, 48, PT_LIGHT},
                        {"full dark", false, 1, 0, 0, 640, 48, PT_DARK},
                        {"subframe", true, 1, 8, 6, 24, 17, PT_LIGHT},
                        {"binned subframe", true, 2, 3, 2, 50, 9, PT_LIGHT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim->clear_log();
    x2host::FrameRequest r;
    r.seconds = 0.5;  // host-timed, through the exposure timer
    r.type = c.type;
    r.binX = r.binY = c.bin;
    r.subframe = c.subframe;
    r.left = c.left;
    r.top = c.top;
    r.width = c.width;
    r.height = c.height;
    r.timeoutSeconds = 20;
    x2host::Frame frame;
    std::string error;
    ASSERT_EQ(x2host::takeFrame(*driver, r, frame, error), 0) << error;
    ASSERT_EQ(frame.width, c.width);
    ASSERT_EQ(frame.height, c.height);
    ASSERT_EQ(frame.pixels.size(), static_cast<size_t>(c.width * c.height));

    // The exposure made: begun and ended by the camera's own commands, with
    // the shutter for a light frame only, and at least as long as asked (a
    // dark one is lengthened by the shutter's travel times).
    const auto begins = sim->requests_with_code(0x07);
    const auto ends = sim->requests_with_code(0x08);
    ASSERT_EQ(begins.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    const bool light = c.type == PT_LIGHT;
    EXPECT_EQ(begins[0].bytes.at(1), light ? 1 : 0);
    const double between = std::chrono::duration<double>(ends[0].time - begins[0].time).count();
    EXPECT_GE(between, 0.5);
    const zelsim::SkyParams sky = frames->last_params();
    EXPECT_EQ(sky.seed, spec.sky_seed);
    EXPECT_EQ(sky.light, light);
    EXPECT_EQ(sky.max_value, spec.max_value);
    EXPECT_NEAR(sky.exposure_s, between, 0.02);

    // Host row i is the library's row height - 1 - i, which is the sensor
    // row top + height - 1 - i; a binned pixel is the sum of its block,
    // kept to 16 bits.
    auto expected = [&](int x, int y) {
      uint32_t sum = 0;
      for (int i = 0; i < c.bin; ++i)
        for (int j = 0; j < c.bin; ++j) sum += zelsim::sky_pixel(sky, x * c.bin + j, y * c.bin + i);
      return static_cast<uint16_t>(sum);
    };
    int wrong = 0;
    for (int i = 0; i < c.height; ++i)
      for (int j = 0; j < c.width; ++j) {
        const uint16_t want = expected(c.left + j, c.top + c.height - 1 - i);
        const uint16_t got = frame.pixels[static_cast<size_t>(i * c.width + j)];
        if (got != want && ++wrong <= 3)
          ADD_FAILURE() << "pixel (" << i << ", " << j << "): " << got << " != " << want;
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(UsbPluginTest, FramesHaveTheHostGeometry) {
  attach(camera(11, "Alpha"));
  make(11);
  ASSERT_EQ(driver->link(), 0);
  const struct {
    int binX, binY;
    bool subframe;
    int width, height;
    enumPictureType type;
  } cases[] = {{1, 1, false, 64, 48, PT_LIGHT},
               {2, 2, false, 32, 24, PT_DARK},
               {1, 1, true, 24, 17, PT_FLAT}};
  for (const auto &c : cases) {
    x2host::FrameRequest r;
    r.seconds = 0.1;
    r.type = c.type;
    r.binX = c.binX;
    r.binY = c.binY;
    r.subframe = c.subframe;
    r.left = 8;
    r.top = 6;
    r.width = c.width;
    r.height = c.height;
    r.timeoutSeconds = 20;
    x2host::Frame frame;
    std::string error;
    ASSERT_EQ(x2host::takeFrame(*driver, r, frame, error), 0) << error;
    EXPECT_EQ(frame.width, c.width);
    EXPECT_EQ(frame.height, c.height);
    EXPECT_EQ(frame.pixels.size(), static_cast<size_t>(c.width * c.height));
  }
  EXPECT_EQ(cam().CCStartExposure(kIndex, CCD_IMAGER, 0.1, PT_UNKNOWN, 0, true), 206);
}

TEST_F(UsbPluginTest, FilterWheelAndTemperature) {
  attach(camera(11, "Alpha"));
  make(11);
  ASSERT_EQ(driver->link(), 0);
  int count = 0;
  ASSERT_EQ(driver->filterWheel()->filterCount(count), 0);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(driver->filterWheel()->startFilterWheelMoveTo(2), 0);
  HostString name;
  driver->filterWheel()->defaultFilterName(2, name);
  EXPECT_FALSE(name.value.empty());
  double t = 0, power = 0, setpoint = 0;
  bool regulating = true;
  char text[64] = {};
  EXPECT_EQ(cam().CCQueryTemperature(t, power, text, sizeof text, regulating, setpoint), 0);
  EXPECT_FALSE(regulating);
  EXPECT_EQ(cam().CCRegulateTemp(true, -5.0), 0);
  EXPECT_EQ(cam().CCQueryTemperature(t, power, text, sizeof text, regulating, setpoint), 0);
  EXPECT_TRUE(regulating);
  EXPECT_DOUBLE_EQ(setpoint, -5.0);
  EXPECT_EQ(cam().CCActivateRelays(10, 0, 0, 5, true, false, false), 0);  // family 6 guide port
}

TEST_F(UsbPluginTest, DialogKeepsSettingsPerCamera) {
  attach(camera(11, "Alpha"));
  attach(camera(22, "Gamma"));
  const std::vector<int> order = enumerated();
  ASSERT_EQ(order.size(), 2u);
  const auto entry = [](int id) {
    return (id == 11 ? "Alpha, Id: " : "Gamma, Id: ") + std::to_string(id);
  };
  make();
  services.forms->script = {
      *x2host::parseUserAction("value:spinBox_3=30"), *x2host::parseUserAction("select:comboBox=1"),
      *x2host::parseUserAction("value:spinBox_3=40"), *x2host::parseUserAction("accept")};
  ASSERT_EQ(driver->dialog()->execModalSettingsDialog(), 0);
  EXPECT_EQ(services.forms->loadedFile, "x2zelusb.ui");
  EXPECT_EQ(services.forms->lastWidgets.at("comboBox").items,
            (std::vector<std::string>{entry(order[0]), entry(order[1])}));
  const std::string shownFirst = "zelusb|" + std::to_string(order[0]);
  const std::string shownSecond = "zelusb|" + std::to_string(order[1]);
  EXPECT_EQ(services.settings->section(shownFirst).at("gain"), "30");
  EXPECT_EQ(services.settings->section(shownSecond).at("gain"), "40");
  ASSERT_EQ(driver->link(), 0);
  EXPECT_EQ(model(), entry(order[1]));
  // Linked, the dialog lists the linked camera first and shows its settings.
  services.forms->script = {*x2host::parseUserAction("cancel")};
  ASSERT_EQ(driver->dialog()->execModalSettingsDialog(), 0);
  const auto &w = services.forms->lastWidgets;
  EXPECT_EQ(w.at("comboBox").items.front(), entry(order[1]));
  EXPECT_FALSE(w.at("comboBox").enabled);
  EXPECT_EQ(w.at("spinBox_3").value, 40);
}

// A camera whose start-up transfer failed comes back from the library as a
// handle that can no longer answer: the dialog lists it as unknown and does
// not show it, as the link refuses it.
TEST_F(UsbPluginTest, DialogTreatsACameraThatFailedItsStartUpAsTheLinkDoes) {
  attach(camera(11, "Alpha"));
  attach(camera(22, "Gamma"));
  zelsim::CommandFault versionRead;  // every version read of camera 11 stalls
  versionRead.kind = zelsim::FaultKind::kTransfer;
  versionRead.opcode = 0x0F;
  versionRead.times = -1;
  versionRead.endpoint = 0x81;
  versionRead.outcome = zelsim::UrbOutcome::kStall;
  cameras[0]->inject(versionRead);
  const std::vector<int> order = enumerated();
  ASSERT_EQ(order.size(), 2u);
  make();
  bool shown = false;
  services.forms->onShow = [&](x2host::HostForm &) { shown = true; };
  services.forms->script = {*x2host::parseUserAction("accept")};
  const int rc = driver->dialog()->execModalSettingsDialog();
  std::vector<std::string> expected;
  for (int id : order) expected.push_back(id == 11 ? "Unknown camera, Id: 11" : "Gamma, Id: 22");
  EXPECT_EQ(services.forms->lastWidgets.at("comboBox").items, expected);
  if (order.front() == 11) {
    EXPECT_EQ(rc, 203);  // the first listed camera cannot be shown
    EXPECT_FALSE(shown);
  } else {
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(shown);
  }
  EXPECT_TRUE(services.settings->section("zelusb|11").empty());
  services.settings->set("zelusb", "last_id", "11");
  make();
  // The link falls back to the first enumerated camera, once.
  EXPECT_EQ(driver->link(), order.front() == 22 ? 0 : 215);
  EXPECT_EQ(model(), order.front() == 22 ? "Gamma, Id: 22" : "Camera not connected");
}

// The host is a Qt application and runs with the user's LC_NUMERIC, often a
// comma-decimal one. Every number the plug-in and its library read or write
// must come out the same as in the C locale: the configuration file, the
// dialog's ramp field and its stored value, the FITS keys, the trace lines.
TEST_F(UsbPluginTest, NumbersReadTheSameInACommaDecimalLocale) {
  struct LocaleScope {
    bool ok = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    ~LocaleScope() { std::setlocale(LC_ALL, "C"); }
  } german;
  if (!german.ok) GTEST_SKIP() << "no de_DE.UTF-8 locale (scripts/install-deps generates it)";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5") << "the locale does not use a decimal comma";
  setenv("ZELCAM_TRACE", "1", 1);  // read once, when the plug-in's library first traces

  {
    std::FILE *f = std::fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("[driver]\nClearTime=0\n[filters]\nLuminance, white, 125\nRed, red, -40\n", f);
    std::fclose(f);
  }
  attach(camera(11, "Alpha"));
  load();
  // The configuration, read by the plug-in's own library.
  {
    auto initialize =
        reinterpret_cast<camera_handle *(*)(int)>(plugin->symbol("zelcam_initialize_usb"));
    auto filters = reinterpret_cast<int (*)(camera_handle *, int, char *, int, int *, int *)>(
        plugin->symbol("zelcam_enumerate_filters"));
    auto release = reinterpret_cast<void (*)(camera_handle *)>(plugin->symbol("zelcam_release"));
    camera_handle *h = initialize(11);
    ASSERT_NE(h, nullptr);
    char name[64];
    int colour = 0, offset = 0;
    ASSERT_EQ(filters(h, 0, name, sizeof name, &colour, &offset), 0);
    EXPECT_STREQ(name, "Luminance");
    EXPECT_EQ(colour, 0xFFFFFF);
    EXPECT_EQ(offset, 125);
    ASSERT_EQ(filters(h, 1, name, sizeof name, &colour, &offset), 0);
    EXPECT_EQ(offset, -40);
    release(h);
  }

  // The ramp typed with a decimal point is stored as 1.5 and shown again
  // with six decimals and a point.
  make(11);
  services.forms->script = {*x2host::parseUserAction("type:lineEdit_3=1.5"),
                            *x2host::parseUserAction("accept")};
  ASSERT_EQ(driver->dialog()->execModalSettingsDialog(), 0);
  EXPECT_EQ(services.settings->get("zelusb|11", "max_temp_step").value_or(""), "1.5");
  services.forms->script = {*x2host::parseUserAction("cancel")};
  ASSERT_EQ(driver->dialog()->execModalSettingsDialog(), 0);
  EXPECT_EQ(services.forms->lastWidgets.at("lineEdit_3").text, "1.500000");
  // Typed with the locale's decimal comma, it means the same.
  services.forms->script = {*x2host::parseUserAction("type:lineEdit_3=2,25"),
                            *x2host::parseUserAction("accept")};
  ASSERT_EQ(driver->dialog()->execModalSettingsDialog(), 0);
  EXPECT_EQ(services.settings->get("zelusb|11", "max_temp_step").value_or(""), "2.25");

  // Trace lines and the FITS header of a frame.
  ASSERT_EQ(driver->link(), 0);
  x2host::FrameRequest r;
  r.seconds = 0.5;
  r.timeoutSeconds = 20;
  x2host::Frame frame;
  std::string error;
  ::testing::internal::CaptureStderr();
  const int taken = x2host::takeFrame(*driver, r, frame, error);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(taken, 0) << error;
  EXPECT_NE(trace.find("exp_time: 0.500000"), std::string::npos) << trace.substr(0, 2000);
  EXPECT_EQ(trace.find("exp_time: 0,5"), std::string::npos);
  const std::string path = ::testing::TempDir() + "x2usb_locale.fits";
  ASSERT_TRUE(x2host::writeFits(frame, path, error)) << error;
  std::ifstream in(path, std::ios::binary);
  std::string header(2880, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  const size_t card = header.find("EXPTIME =");
  ASSERT_NE(card, std::string::npos);
  const std::string exptime = header.substr(card, 80);
  EXPECT_NE(exptime.find("0.5"), std::string::npos) << exptime;
  EXPECT_EQ(exptime.find(','), std::string::npos) << exptime;
  std::remove(path.c_str());
}

// The host's rowBytes is the pitch of its buffer: each row goes to its own
// place, in the host's row order, and the bytes between rows stay as they
// were, for a frame read out of the library's buffer (windowed camera,
// read again) and for one a camera-timed camera sends during the readout.
TEST_F(UsbPluginTest, ReadoutHonoursTheHostsRowPitch) {
  zelsim::ModelSpec windowed = camera(11, "Alpha");
  windowed.chip_width = 640;
  windowed.chip_height = 48;
  attach(windowed);
  zelsim::ModelSpec timed = zelsim::models::for_product(3113);  // type 20, rows turned
  timed.camera_id = 22;
  timed.chip_width = 64;
  timed.chip_height = 48;
  timed.version_words[0] = 0x0108;
  auto timed_frames = attach(timed);
  services.settings->set("zelusb|11", "read_mode", "1");  // 16-bit samples
  static constexpr unsigned char kUntouched = 0xA5;
  // A buffer of `pitch` bytes a row, every byte kUntouched.
  auto host_buffer = [](int pitch, int height) {
    return std::vector<unsigned char>(static_cast<size_t>(pitch) * height, kUntouched);
  };
  // Row i of `img` against want(i, j); the pad after each row untouched.
  auto check = [&](const std::vector<unsigned char> &img, int pitch, int width, int height,
                   const std::function<uint16_t(int, int)> &want) {
    int wrong = 0;
    for (int i = 0; i < height; ++i) {
      const unsigned char *row = img.data() + static_cast<size_t>(i) * pitch;
      for (int j = 0; j < width; ++j) {
        uint16_t got;
        memcpy(&got, row + 2 * j, 2);
        if (got != want(i, j) && ++wrong <= 3)
          ADD_FAILURE() << "pixel (" << i << ", " << j << "): " << got << " != " << want(i, j);
      }
      for (int k = 2 * width; k < pitch; ++k)
        if (row[k] != kUntouched && ++wrong <= 3) ADD_FAILURE() << "row " << i << " pad " << k;
    }
    EXPECT_EQ(wrong, 0);
  };

  make(11);
  ASSERT_EQ(driver->link(), 0);
  x2host::FrameRequest r;
  r.seconds = 0.3;
  r.subframe = true;
  r.left = 5;
  r.top = 3;
  r.width = 300;
  r.height = 21;
  r.timeoutSeconds = 20;
  x2host::Frame frame;
  std::string error;
  ASSERT_EQ(x2host::takeFrame(*driver, r, frame, error), 0) << error;  // packed rows
  for (const int pitch : {2 * r.width + 2, 2 * r.width + 64}) {
    SCOPED_TRACE(pitch);
    auto img = host_buffer(pitch, r.height);
    ASSERT_EQ(cam().CCReadoutImage(kIndex, CCD_IMAGER, r.width, r.height, pitch, img.data()), 0);
    check(img, pitch, r.width, r.height,
          [&](int i, int j) { return frame.pixels[static_cast<size_t>(i) * r.width + j]; });
  }
  // A pitch shorter than a row, or one that would leave 16-bit rows
  // misaligned, is refused.
  auto img = host_buffer(2 * r.width + 1, r.height);
  EXPECT_EQ(
      cam().CCReadoutImage(kIndex, CCD_IMAGER, r.width, r.height, 2 * r.width - 2, img.data()),
      206);
  EXPECT_EQ(
      cam().CCReadoutImage(kIndex, CCD_IMAGER, r.width, r.height, 2 * r.width + 1, img.data()),
      206);
  driver.reset();

  make(22);
  ASSERT_EQ(driver->link(), 0);
  int width = 0, height = 0, readout = 0;
  ASSERT_EQ(cam().CCGetChipSize(kIndex, CCD_IMAGER, 1, 1, false, width, height, readout), 0);
  cam().CCSetBinnedSubFrame(kIndex, CCD_IMAGER, 0, 0, width - 1, height - 1);
  const int pitch = 2 * width + 10;
  ASSERT_EQ(cam().CCStartExposure(kIndex, CCD_IMAGER, 0.0, PT_LIGHT, 0, false), 0);
  bool complete = false;
  for (int i = 0; i < 2000 && !complete; ++i) {
    ASSERT_EQ(cam().CCIsExposureComplete(kIndex, CCD_IMAGER, &complete, nullptr), 0);
    if (!complete) usleep(1000);
  }
  ASSERT_TRUE(complete);
  auto timed_img = host_buffer(pitch, height);
  ASSERT_EQ(cam().CCReadoutImage(kIndex, CCD_IMAGER, width, height, pitch, timed_img.data()), 0);
  // The library's row r is sensor row r; the host's row i its row
  // height - 1 - i.
  check(timed_img, pitch, width, height,
        [&](int i, int j) { return timed_frames->pixel(j, height - 1 - i); });
}
