// indi_zelcam_ccd end to end: indiserver runs the driver on the emulated bus
// and adapter of zelcam-sim; a libindiclient client and the INDI command-line
// tools drive it as KStars, PHD2 or a script would.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "indi_session.h"
#include "zelcam_version.h"

namespace zelindi_test {
namespace {

constexpr const char *kHub = "Zel Cameras";

// The filter names every camera of these tests reads from its configuration.
constexpr const char *kZelcamIni =
    "[filters]\n"
    "Red, 0xFF0000, 10\n"
    "Green, 0x00FF00, 20\n"
    "Blue, 0x0000FF, 30\n"
    "Luminance\n"
    "H-alpha\n";

class IndiTest : public IndiServerTest {
 protected:
  void SetUp() override {
    if (!world.load()) GTEST_SKIP() << "not run under zelcam-sim";
    // The type 20 camera bins 2x2 on its sensor, summing (its own file).
    std::map<std::string, std::string> per_camera;
    for (const auto &c : world.cameras)
      if (c.transport == "usb" && c.family == "family9")
        per_camera["zelcam." + std::to_string(c.camera_id) + ".ini"] =
            "[driver]\nHWBinning=1\nBinningSum=1\n";
    startServer(kZelcamIni, per_camera);
  }

  // Connects the camera's device, with BLOBs sent to this client.
  std::string open(const SimCamera &c) {
    const std::string dev = deviceName(c);
    EXPECT_TRUE(client.connectDevice(dev)) << dev << "\n" << server.log();
    client.setBLOBMode(B_ALSO, dev.c_str(), nullptr);
    return dev;
  }
};

// waitFor's predicate runs under the client's lock, so BLOB counts use a
// snapshot taken between waits instead.
std::optional<Fits> exposeFrame(Client &client, const std::string &dev, double seconds,
                                std::chrono::milliseconds timeout = 30s) {
  const size_t before = client.blobCount();
  client.setNumbers(dev, "CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", seconds}});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    client.waitFor([] { return false; }, 50ms);
    const auto all = client.blobs();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].device != dev) continue;
      EXPECT_EQ(all[i].format, ".fits");
      Fits f;
      std::string error;
      EXPECT_TRUE(f.parse(all[i].bytes, &error)) << error;
      return f;
    }
  }
  return std::nullopt;
}

// Every pixel of the frame against the sky the camera drew it from: the
// window's first row is the chip row `y0` (binned units); a binned pixel is
// the sum of its block (the adapter: its mean).
int wrongPixels(const Fits &f, const zelsim::SkyParams &sky, int x0, int y0, int bin, bool mean,
                uint16_t full_scale, std::string *first) {
  int wrong = 0;
  for (int r = 0; r < f.height; ++r)
    for (int c = 0; c < f.width; ++c) {
      const int row = y0 + r;
      uint32_t sum = 0;
      for (int i = 0; i < bin; ++i)
        for (int j = 0; j < bin; ++j)
          sum += zelsim::sky_pixel(sky, (x0 + c) * bin + j, row * bin + i);
      const uint16_t want = static_cast<uint16_t>(
          std::min<uint32_t>(mean ? sum / static_cast<uint32_t>(bin * bin) : sum, full_scale));
      const uint16_t got = f.pixels[static_cast<size_t>(r) * f.width + c];
      if (got != want && wrong++ == 0) {
        *first = "pixel (" + std::to_string(c) + ", " + std::to_string(r) +
                 "): " + std::to_string(got) + " != " + std::to_string(want);
      }
    }
  return wrong;
}

TEST_F(IndiTest, CamerasAreListedByTheIndiTools) {
  // Every emulated camera is a device, told apart by model and id.
  std::string names;
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(kHub, "ZEL_CAMERAS");
        if (p == nullptr) return false;
        names = p->texts.count("DEVICES") ? p->texts.at("DEVICES") : "";
        for (const auto &c : world.cameras)
          if (names.find(deviceName(c)) == std::string::npos) return false;
        return true;
      },
      30s))
      << names;

  // indi_getprop, a tool no one here wrote, sees the devices and their properties.
  const std::string out =
      run("indi_getprop -p " + std::to_string(server.port()) + " -t 3 '*.CONNECTION.*' 2>&1");
  for (const auto &c : world.cameras)
    EXPECT_NE(out.find(deviceName(c) + ".CONNECTION.CONNECT=Off"), std::string::npos)
        << deviceName(c) << "\n"
        << out;

  // Connected, a camera publishes its chip through the standard properties.
  const SimCamera &c = camera("usb", "family6");
  const std::string dev = open(c);
  const std::string info = run("indi_getprop -p " + std::to_string(server.port()) + " -t 3 '" +
                               dev + ".CCD_INFO.*' 2>&1");
  EXPECT_NE(info.find(".CCD_INFO.CCD_MAX_X=" + std::to_string(c.chip_width)), std::string::npos)
      << info;
  EXPECT_NE(info.find(".CCD_INFO.CCD_MAX_Y=" + std::to_string(c.chip_height)), std::string::npos)
      << info;
  EXPECT_NE(info.find(".CCD_INFO.CCD_BITSPERPIXEL=16"), std::string::npos) << info;
  auto pixel = client.prop(dev, "CCD_INFO");
  ASSERT_TRUE(pixel);
  EXPECT_DOUBLE_EQ(pixel->numbers["CCD_PIXEL_SIZE_X"], c.pixel_width_nm / 1000.0);

  // indi_setprop starts an exposure; the frame arrives as a BLOB.
  const size_t before = client.blobCount();
  int status = -1;
  run("indi_setprop -p " + std::to_string(server.port()) + " '" + dev +
          ".CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.2' 2>&1",
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(client.waitFor([] { return false; }, 10ms) || true);
  bool got = false;
  for (int i = 0; i < 200 && !got; ++i) {
    client.waitFor([] { return false; }, 50ms);
    got = client.blobCount() > before;
  }
  EXPECT_TRUE(got) << server.log();
}

TEST_F(IndiTest, AdapterAddressIsSavedAndRescanFindsNewCameras) {
  // A camera off the bus when the driver starts is not a device ...
  const SimCamera &late = camera("usb", "family2");
  client.disconnectServer();
  server.stop();
  std::ofstream(world.control, std::ios::app) << "unplug " << late.camera_id << "\n";
  std::this_thread::sleep_for(500ms);
  Server second;
  std::string error;
  ASSERT_TRUE(second.start(kZelcamIni, &error)) << error;
  Client c2;
  ASSERT_TRUE(connectClient(c2, second));
  ASSERT_TRUE(c2.waitProp(kHub, "ZEL_CAMERAS", 60s));
  ASSERT_TRUE(c2.waitProp(deviceName(camera("usb", "family6")), "CONNECTION", 20s));
  EXPECT_FALSE(c2.prop(deviceName(late), "CONNECTION"));

  // ... until it is plugged in and the user searches again.
  std::ofstream(world.control, std::ios::app) << "plug " << late.camera_id << "\n";
  std::this_thread::sleep_for(1s);
  c2.setSwitch(kHub, "ZEL_RESCAN", "RESCAN");
  EXPECT_TRUE(c2.waitProp(deviceName(late), "CONNECTION", 30s));
  EXPECT_TRUE(c2.connectDevice(deviceName(late)));

  // The adapter's address, set by the user, lands in the driver's configuration.
  auto adapter = c2.prop(kHub, "ZEL_ADAPTER");
  ASSERT_TRUE(adapter);
  const std::string port = adapter->texts["PORT"];
  c2.setTexts(kHub, "ZEL_ADAPTER", {{"ADDRESS", "127.0.0.1"}, {"PORT", port}});
  EXPECT_TRUE(c2.waitState(kHub, "ZEL_ADAPTER", IPS_OK, 10s));
  std::ifstream saved(second.home() + "/.indi/" + kHub + "_config.xml");
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_NE(text.str().find("127.0.0.1"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(port), std::string::npos) << text.str();
  c2.disconnectServer();
  second.stop();
}

struct FrameCase {
  const char *transport;
  const char *family;
  const char *type;  // FRAME_LIGHT, FRAME_DARK, FRAME_BIAS, FRAME_FLAT
  bool shutter;      // the camera closes a shutter for darks and biases
  int bin;
  int x, y, w, h;  // CCD_FRAME, unbinned; w 0: the whole chip
};

TEST_F(IndiTest, FramesArePixelExactWithTheirFitsKeys) {
  const FrameCase cases[] = {
      {"usb", "family6", "FRAME_LIGHT", false, 1, 0, 0, 0, 0},
      {"usb", "family6", "FRAME_DARK", false, 1, 0, 0, 0, 0},
      {"usb", "family6", "FRAME_LIGHT", false, 2, 0, 0, 0, 0},
      {"usb", "family6", "FRAME_LIGHT", false, 1, 64, 48, 320, 240},
      // A camera that bins nothing itself: the driver sums the blocks.
      {"usb", "family2", "FRAME_LIGHT", false, 1, 0, 0, 0, 0},
      {"usb", "family2", "FRAME_LIGHT", false, 2, 0, 0, 0, 0},
      {"usb", "family2", "FRAME_DARK", false, 3, 0, 0, 0, 0},
      {"usb", "family2", "FRAME_LIGHT", false, 2, 40, 20, 200, 100},
      {"usb", "family10", "FRAME_LIGHT", true, 1, 0, 0, 0, 0},
      {"usb", "family10", "FRAME_DARK", true, 1, 0, 0, 0, 0},
      {"usb", "family10", "FRAME_BIAS", true, 1, 0, 0, 0, 0},
      {"usb", "family10", "FRAME_FLAT", true, 1, 0, 0, 0, 0},
      {"usb", "family10", "FRAME_LIGHT", true, 1, 32, 16, 320, 240},
      // Binned 2x2 on the sensor of the type 20 camera.
      {"usb", "family9", "FRAME_LIGHT", true, 2, 0, 0, 0, 0},
      {"usb", "family9", "FRAME_BIAS", true, 2, 0, 0, 0, 0},
      {"usb", "family9", "FRAME_DARK", true, 1, 16, 8, 200, 120},
      {"eth", "family6", "FRAME_LIGHT", false, 1, 0, 0, 0, 0},
      {"eth", "family6", "FRAME_DARK", false, 2, 0, 0, 0, 0},
      {"eth", "family6", "FRAME_LIGHT", false, 1, 100, 50, 200, 100},
  };
  std::map<std::string, std::string> opened;
  for (const FrameCase &k : cases) {
    SCOPED_TRACE(std::string(k.transport) + " " + k.family + " " + k.type + " bin " +
                 std::to_string(k.bin) + " frame " + std::to_string(k.x) + "," +
                 std::to_string(k.y) + " " + std::to_string(k.w) + "x" + std::to_string(k.h));
    const SimCamera &c = camera(k.transport, k.family);
    if (c.camera_id == 0) continue;
    std::string &dev = opened[deviceName(c)];
    if (dev.empty()) {
      dev = open(c);
      // The full depth of the chip: 8-bit modes drop the low bits.
      if (auto modes = client.prop(dev, "ZEL_READ_MODE")) {
        for (const auto &[element, on] : modes->switches)
          if (on && modes->labels[element].rfind("8-bit", 0) == 0) {
            EXPECT_TRUE(readMode(dev, "12-bit"));
          }
        // The two-gain mode merges two readings: one gain gives the sky itself.
        if (c.family == "family10") {
          EXPECT_TRUE(readMode(dev, "12-bit hi-gain"));
        }
      }
      // A gain of its own, to find in the header.
      if (client.prop(dev, "CCD_GAIN")) {
        client.setNumbers(dev, "CCD_GAIN", {{"GAIN", 37}});
        EXPECT_TRUE(client.waitFor(
            [&] {
              const Prop *g = client.peek(dev, "CCD_GAIN");
              return g && g->state == IPS_OK && g->numbers.at("GAIN") == 37;
            },
            10s));
      }
    }
    // The chip as the camera reports it (some read fewer columns than the sensor has).
    auto info = client.prop(dev, "CCD_INFO");
    ASSERT_TRUE(info);
    const int w = k.w ? k.w : static_cast<int>(info->numbers["CCD_MAX_X"]);
    const int h = k.h ? k.h : static_cast<int>(info->numbers["CCD_MAX_Y"]);
    client.setSwitch(dev, "CCD_FRAME_TYPE", k.type);
    // Cameras that cannot bin publish no binning property.
    const bool binning = client.prop(dev, "CCD_BINNING").has_value();
    ASSERT_TRUE(binning || k.bin == 1);
    if (binning) client.setNumbers(dev, "CCD_BINNING", {{"HOR_BIN", k.bin}, {"VER_BIN", k.bin}});
    client.setNumbers(dev, "CCD_FRAME", {{"X", k.x}, {"Y", k.y}, {"WIDTH", w}, {"HEIGHT", h}});
    ASSERT_TRUE(client.waitFor(
        [&] {
          const Prop *b = client.peek(dev, "CCD_BINNING");
          const Prop *f = client.peek(dev, "CCD_FRAME");
          return (!binning || (b && b->numbers.at("HOR_BIN") == k.bin)) && f &&
                 f->numbers.at("WIDTH") == w && f->numbers.at("X") == k.x;
        },
        10s))
        << lastMessages(dev);
    size_t frames_before = 0;
    lastSky(world, c.transport, c.camera_id, &frames_before);
    const size_t requests_before = requests(world).size();
    const auto fits = exposeFrame(client, dev, 0.2);
    ASSERT_TRUE(fits) << server.log();
    EXPECT_EQ(fits->bitpix, 16);
    ASSERT_EQ(fits->width, w / k.bin);
    ASSERT_EQ(fits->height, h / k.bin);

    size_t frames_after = 0;
    const auto sky = lastSky(world, c.transport, c.camera_id, &frames_after);
    ASSERT_TRUE(sky);
    EXPECT_EQ(frames_after, frames_before + 1);
    const std::string type = k.type;
    const bool light = type == "FRAME_LIGHT" || type == "FRAME_FLAT";
    if (k.shutter) {
      EXPECT_EQ(sky->light, light);
      // The start command of the camera-timed families carries the shutter in bit 0.
      int starts = 0;
      const auto sent = requests(world);
      for (size_t i = requests_before; i < sent.size(); ++i) {
        const Request &r = sent[i];
        if (r.transport != "usb" || r.camera_id != c.camera_id || r.bytes.size() != 14 ||
            r.bytes[0] != 0x24)
          continue;
        ++starts;
        EXPECT_EQ((r.bytes[1] & 1) != 0, light);
      }
      EXPECT_EQ(starts, 1);
    }
    std::string first;
    EXPECT_EQ(wrongPixels(*fits, *sky, k.x / k.bin, k.y / k.bin, k.bin, c.transport == "eth",
                          // the single-gain mode of the two-gain sensor is 12-bit
                          c.family == "family10" ? 4095 : 65535, &first),
              0)
        << first;

    // The keys clients expect, with the camera's own values.
    if (type == "FRAME_BIAS") {
      // The camera's shortest exposure, whatever the client asked for.
      EXPECT_LT(fits->number("EXPTIME"), 0.001);
      // What the emulated camera saw is host-timed on a loaded machine:
      // bounded far below the 0.2 s asked, not at the camera's shortest.
      EXPECT_LT(sky->exposure_s, 0.1);
    } else {
      EXPECT_NEAR(fits->number("EXPTIME"), 0.2, 1e-6);
    }
    const std::map<std::string, std::string> imagetyp = {{"FRAME_LIGHT", "Light"},
                                                         {"FRAME_DARK", "Dark"},
                                                         {"FRAME_BIAS", "Bias"},
                                                         {"FRAME_FLAT", "Flat"}};
    EXPECT_NE(fits->text("IMAGETYP").find(imagetyp.at(type)), std::string::npos)
        << fits->text("IMAGETYP");
    EXPECT_EQ(fits->number("XBINNING"), k.bin);
    EXPECT_EQ(fits->number("YBINNING"), k.bin);
    EXPECT_NEAR(fits->number("XPIXSZ"), c.pixel_width_nm / 1000.0 * k.bin, 1e-3);
    EXPECT_NEAR(fits->number("YPIXSZ"), c.pixel_height_nm / 1000.0 * k.bin, 1e-3);
    // The chip's reading, cooler or not; shown read-only without a cooler.
    auto temperature = client.prop(dev, "CCD_TEMPERATURE");
    ASSERT_TRUE(temperature);
    EXPECT_NEAR(fits->number("CCD-TEMP"), temperature->numbers["CCD_TEMPERATURE_VALUE"], 1e-3);
    EXPECT_EQ(temperature->perm, client.prop(dev, "CCD_COOLER") ? IP_RW : IP_RO);
    // No set-point with the cooler off.
    EXPECT_EQ(fits->keys.count("SET-TEMP"), 0u);
    const std::string date = fits->text("DATE-OBS");
    EXPECT_EQ(date.size(), 26u) << date;  // microseconds
    if (c.filters > 0) {
      EXPECT_EQ(fits->text("FILTER"), "Red");
    }
    if (client.prop(dev, "CCD_GAIN")) {
      EXPECT_EQ(fits->number("GAIN"), 37);
    } else {
      EXPECT_EQ(fits->keys.count("GAIN"), 0u);
    }
    if (auto modes = client.prop(dev, "ZEL_READ_MODE")) {
      std::string on;
      for (const auto &[element, state] : modes->switches)
        if (state) on = modes->labels[element];
      EXPECT_FALSE(on.empty());
      EXPECT_EQ(fits->text("READMODE"), on);
    } else {
      EXPECT_EQ(fits->keys.count("READMODE"), 0u);
    }
  }
}

TEST_F(IndiTest, GpsCameraStampsItsFramesAndPublishesItsFix) {
  const SimCamera &c = camera("usb", "family10");
  ASSERT_TRUE(c.gps);
  // A camera that cannot carry a receiver gets no GPS properties while the
  // other one's receiver is found.
  const std::string plain = open(camera("usb", "family6"));
  const std::string dev = open(c);
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *fix = client.peek(dev, "ZEL_GPS_FIX");
        const Prop *pos = client.peek(dev, "GEOGRAPHIC_COORD");
        return fix && pos && fix->numbers.at("FIX") == static_cast<double>(IPS_OK) &&
               pos->state == IPS_OK;
      },
      30s));
  auto pos = client.prop(dev, "GEOGRAPHIC_COORD");
  EXPECT_NEAR(pos->numbers["LAT"], 47.2692, 1e-3);
  EXPECT_NEAR(pos->numbers["LONG"], 11.4041, 1e-3);
  auto fits = exposeFrame(client, dev, 0.2);
  ASSERT_TRUE(fits);
  EXPECT_NEAR(fits->number("SITELAT"), 47.2692, 1e-3);
  EXPECT_NEAR(fits->number("SITELONG"), 11.4041, 1e-3);
  // DATE-OBS is the camera's own stamp, the one it publishes too.
  auto stamp = client.prop(dev, "ZEL_EXPOSURE_TIME_STAMP");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(fits->text("DATE-OBS"), stamp->texts["UTC"]);
  EXPECT_NE(fits->keys["DATE-OBS"].find("-"), std::string::npos);
  for (const char *name :
       {"ZEL_GPS_FIX", "GEOGRAPHIC_COORD", "TIME_UTC", "ZEL_EXPOSURE_TIME_STAMP"})
    EXPECT_FALSE(client.prop(plain, name)) << name;
}

TEST_F(IndiTest, FilterWheelMovesBySlotAndByName) {
  const SimCamera &c = camera("usb", "family6");
  ASSERT_GT(c.filters, 0);
  const std::string dev = open(c);
  ASSERT_TRUE(client.waitProp(dev, "FILTER_NAME"));
  auto names = client.prop(dev, "FILTER_NAME");
  ASSERT_EQ(names->texts.size(), static_cast<size_t>(c.filters));
  EXPECT_EQ(names->texts["FILTER_SLOT_NAME_1"], "Red");
  EXPECT_EQ(names->texts["FILTER_SLOT_NAME_5"], "H-alpha");

  auto setFilterRequests = [&] {
    std::vector<int> positions;
    for (const auto &r : requests(world))
      if (r.transport == "usb" && r.camera_id == c.camera_id && r.bytes.size() == 2 &&
          r.bytes[0] == 0x10)
        positions.push_back(r.bytes[1]);
    return positions;
  };
  const size_t before = setFilterRequests().size();

  // By slot.
  client.setNumbers(dev, "FILTER_SLOT", {{"FILTER_SLOT_VALUE", 3}});
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(dev, "FILTER_SLOT");
        return p && p->state == IPS_OK && p->numbers.at("FILTER_SLOT_VALUE") == 3;
      },
      10s));
  // By name, as clients do: the slot whose name is the one wanted.
  int slot = 0;
  for (const auto &[element, name] : names->texts)
    if (name == "H-alpha")
      slot = std::atoi(element.substr(std::string("FILTER_SLOT_NAME_").size()).c_str());
  ASSERT_EQ(slot, 5);
  client.setNumbers(dev, "FILTER_SLOT", {{"FILTER_SLOT_VALUE", slot}});
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(dev, "FILTER_SLOT");
        return p && p->state == IPS_OK && p->numbers.at("FILTER_SLOT_VALUE") == 5;
      },
      10s));
  // A slot the wheel does not have is refused and moves nothing.
  client.setNumbers(dev, "FILTER_SLOT", {{"FILTER_SLOT_VALUE", 9}});
  EXPECT_TRUE(client.waitState(dev, "FILTER_SLOT", IPS_ALERT, 10s));

  std::this_thread::sleep_for(200ms);
  const auto moves = setFilterRequests();
  ASSERT_EQ(moves.size(), before + 2);
  EXPECT_EQ(moves[before], 2);  // the camera counts positions from 0
  EXPECT_EQ(moves[before + 1], 4);

  const auto fits = exposeFrame(client, dev, 0.1);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->text("FILTER"), "H-alpha");
}

TEST_F(IndiTest, GuidePulsesReachTheGuidePort) {
  const SimCamera &c = camera("usb", "family6");
  const std::string dev = open(c);
  ASSERT_TRUE(client.waitProp(dev, "TELESCOPE_TIMED_GUIDE_NS"));
  auto pulses = [&] {
    std::vector<std::pair<int16_t, int16_t>> out;
    for (const auto &r : requests(world))
      if (r.transport == "usb" && r.camera_id == c.camera_id && r.bytes.size() == 6 &&
          r.bytes[0] == 0x18)
        out.emplace_back(static_cast<int16_t>(r.bytes[2] | r.bytes[3] << 8),
                         static_cast<int16_t>(r.bytes[4] | r.bytes[5] << 8));
    return out;
  };
  const size_t before = pulses().size();
  const struct {
    const char *prop, *element;
    int ms;
    int16_t ra, dec;
  } cases[] = {{"TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", 200, 0, 200},
               {"TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_S", 150, 0, -150},
               {"TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W", 120, 120, 0},
               {"TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_E", 80, -80, 0}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.element);
    const auto start = std::chrono::steady_clock::now();
    // As guiding clients send them: the other direction of the axis at 0.
    std::map<std::string, double> values = {{k.element, k.ms}};
    const std::string p = k.prop;
    if (p == "TELESCOPE_TIMED_GUIDE_NS")
      values.emplace(std::string(k.element) == "TIMED_GUIDE_N" ? "TIMED_GUIDE_S" : "TIMED_GUIDE_N",
                     0);
    else
      values.emplace(std::string(k.element) == "TIMED_GUIDE_W" ? "TIMED_GUIDE_E" : "TIMED_GUIDE_W",
                     0);
    client.setNumbers(dev, k.prop, values);
    // Busy while the pulse runs, idle after it.
    ASSERT_TRUE(client.waitState(dev, k.prop, IPS_BUSY, 5s));
    ASSERT_TRUE(client.waitState(dev, k.prop, IPS_IDLE, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(k.ms - 20));
  }
  // Longer than the port can time: refused, nothing sent.
  client.setNumbers(dev, "TELESCOPE_TIMED_GUIDE_NS",
                    {{"TIMED_GUIDE_N", 40000}, {"TIMED_GUIDE_S", 0}});
  EXPECT_TRUE(client.waitState(dev, "TELESCOPE_TIMED_GUIDE_NS", IPS_ALERT, 5s));
  std::this_thread::sleep_for(200ms);
  const auto sent = pulses();
  ASSERT_EQ(sent.size(), before + 4);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[before + i].first, cases[i].ra) << i;
    EXPECT_EQ(sent[before + i].second, cases[i].dec) << i;
  }
}

TEST_F(IndiTest, CoolingFollowsTheLibraryRamp) {
  const SimCamera &c = camera("usb", "family6");
  const std::string dev = open(c);
  ASSERT_TRUE(client.waitProp(dev, "CCD_TEMPERATURE"));
  ASSERT_TRUE(client.waitProp(dev, "CCD_COOLER"));
  ASSERT_TRUE(client.waitProp(dev, "CCD_COOLER_POWER"));
  const double start = client.prop(dev, "CCD_TEMPERATURE")->numbers["CCD_TEMPERATURE_VALUE"];
  auto setpoints = [&] {
    std::vector<int> words;
    for (const auto &r : requests(world))
      if (r.transport == "usb" && r.camera_id == c.camera_id && r.bytes.size() >= 3 &&
          r.bytes[0] == 0x0C)
        words.push_back(r.bytes[1] | r.bytes[2] << 8);
    return words;
  };
  const size_t before = setpoints().size();
  // 60 degrees a minute: the library steps the set-point every 10 s.
  client.setNumbers(dev, "CCD_TEMP_RAMP", {{"RAMP_SLOPE", 60}, {"RAMP_THRESHOLD", 0.5}});
  ASSERT_TRUE(client.waitState(dev, "CCD_TEMP_RAMP", IPS_OK, 5s));
  client.setNumbers(dev, "CCD_TEMPERATURE", {{"CCD_TEMPERATURE_VALUE", start - 15}});
  ASSERT_TRUE(client.waitState(dev, "CCD_TEMPERATURE", IPS_BUSY, 5s));
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(dev, "CCD_COOLER");
        return p && p->switches.at("COOLER_ON");
      },
      5s));
  // Steps, not one jump: several set-points reach the camera over time.
  std::vector<int> words;
  for (int i = 0; i < 250; ++i) {
    std::this_thread::sleep_for(100ms);
    words = setpoints();
    std::set<int> distinct(words.begin() + static_cast<long>(before), words.end());
    if (distinct.size() >= 2) break;
  }
  std::set<int> distinct(words.begin() + static_cast<long>(before), words.end());
  EXPECT_GE(distinct.size(), 2u);
  // The chip cools and the cooler reports its effort.
  EXPECT_TRUE(client.waitFor(
      [&] {
        const Prop *t = client.peek(dev, "CCD_TEMPERATURE");
        const Prop *p = client.peek(dev, "CCD_COOLER_POWER");
        return t && p && t->numbers.at("CCD_TEMPERATURE_VALUE") < start - 0.5 &&
               p->numbers.at("CCD_COOLER_VALUE") > 0;
      },
      30s));
  // A frame taken now names the set-point and the chip's reading.
  client.setBLOBMode(B_ALSO, dev.c_str(), nullptr);
  const auto fits = exposeFrame(client, dev, 0.1);
  ASSERT_TRUE(fits);
  EXPECT_NEAR(fits->number("SET-TEMP"), start - 15, 1e-3);
  EXPECT_LT(fits->number("CCD-TEMP"), start - 0.5);
  client.setSwitch(dev, "CCD_COOLER", "COOLER_OFF");
  EXPECT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(dev, "CCD_COOLER");
        return p && p->switches.at("COOLER_OFF");
      },
      5s));
}

TEST_F(IndiTest, AbortEndsTheExposureWithoutAFrame) {
  const SimCamera &c = camera("usb", "family6");
  const std::string dev = open(c);
  const size_t blobs = client.blobCount();
  client.setNumbers(dev, "CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 5}});
  ASSERT_TRUE(client.waitState(dev, "CCD_EXPOSURE", IPS_BUSY, 5s));
  // The countdown runs.
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(dev, "CCD_EXPOSURE");
        return p && p->numbers.at("CCD_EXPOSURE_VALUE") < 4.6 &&
               p->numbers.at("CCD_EXPOSURE_VALUE") > 0;
      },
      5s));
  client.setSwitch(dev, "CCD_ABORT_EXPOSURE", "ABORT");
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(dev, "CCD_EXPOSURE");
        return p && p->state != IPS_BUSY;
      },
      5s));
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(client.blobCount(), blobs);
  // The camera takes the next one as usual.
  EXPECT_TRUE(exposeFrame(client, dev, 0.2));
}

TEST_F(IndiTest, UnplugDuringAnExposureAndPlugBackIn) {
  const SimCamera &c = camera("usb", "family6");
  const std::string dev = open(c);
  auto control = [&](const std::string &line) {
    std::ofstream(world.control, std::ios::app) << line << "\n";
  };
  client.setNumbers(dev, "CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 2}});
  ASSERT_TRUE(client.waitState(dev, "CCD_EXPOSURE", IPS_BUSY, 5s));
  std::this_thread::sleep_for(500ms);
  control("unplug " + std::to_string(c.camera_id));
  // The device ends up disconnected, with a message saying why.
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(dev, "CONNECTION");
        return p && p->switches.at("DISCONNECT") && p->state == IPS_ALERT;
      },
      30s))
      << server.log();
  bool told = false;
  for (const auto &m : client.messages(dev))
    told = told || m.find("Camera lost") != std::string::npos;
  EXPECT_TRUE(told);
  // Connecting while it is away fails cleanly.
  client.setSwitch(dev, "CONNECTION", "CONNECT");
  EXPECT_TRUE(client.waitState(dev, "CONNECTION", IPS_ALERT, 20s));
  // Back on the bus: connecting again works, and so does an exposure.
  control("plug " + std::to_string(c.camera_id));
  std::this_thread::sleep_for(1s);
  bool back = false;
  for (int i = 0; i < 10 && !back; ++i) {
    back = client.connectDevice(dev, 5s);
    if (!back) std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(back) << server.log();
  EXPECT_TRUE(exposeFrame(client, dev, 0.2));
}

// Two cameras of one model (the runner puts two of family6 on the bus): two
// devices, told apart by their ids, each exposing its own camera only.
TEST_F(IndiTest, TwoCamerasOfOneModelAreToldApart) {
  std::vector<SimCamera> twins;
  for (const auto &c : world.cameras)
    if (c.transport == "usb" && c.family == "family6") twins.push_back(c);
  ASSERT_EQ(twins.size(), 2u) << "run with two family6 cameras";
  ASSERT_NE(deviceName(twins[0]), deviceName(twins[1]));
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(kHub, "ZEL_CAMERAS");
        const std::string names = p && p->texts.count("DEVICES") ? p->texts.at("DEVICES") : "";
        return names.find(deviceName(twins[0])) != std::string::npos &&
               names.find(deviceName(twins[1])) != std::string::npos;
      },
      30s));
  const std::string first = open(twins[0]), second = open(twins[1]);
  EXPECT_TRUE(readMode(first, "12-bit"));  // 8 bits a sample would not match the sky
  EXPECT_TRUE(readMode(second, "12-bit"));
  for (const SimCamera &c : twins) {
    SCOPED_TRACE(deviceName(c));
    size_t mine = 0, other = 0;
    const SimCamera &o = c.camera_id == twins[0].camera_id ? twins[1] : twins[0];
    lastSky(world, c.transport, c.camera_id, &mine);
    lastSky(world, o.transport, o.camera_id, &other);
    const auto fits = exposeFrame(client, c.camera_id == twins[0].camera_id ? first : second, 0.2);
    ASSERT_TRUE(fits) << server.log();
    size_t mine_after = 0, other_after = 0;
    const auto sky = lastSky(world, c.transport, c.camera_id, &mine_after);
    lastSky(world, o.transport, o.camera_id, &other_after);
    EXPECT_EQ(mine_after, mine + 1);
    EXPECT_EQ(other_after, other) << "the other camera of the model exposed";
    ASSERT_TRUE(sky);
    std::string wrong;
    EXPECT_EQ(wrongPixels(*fits, *sky, 0, 0, 1, false, 65535, &wrong), 0) << wrong;
  }
}

// The frame of an exposure is the one it started with: changes of the frame
// or the binning while it runs are refused, and a frame that does not fit
// the chip (in 64-bit arithmetic) is refused with Alert and a message.
TEST_F(IndiTest, FrameChangesAreCheckedAndNeverReshapeAFrameInFlight) {
  // The driver bins this camera itself, the case that read past its buffer.
  const SimCamera &c = camera("usb", "family2");
  const std::string dev = open(c);
  auto frameIs = [&](int x, int y, int w, int h, IPState state) {
    return client.waitFor(
        [&] {
          const Prop *f = client.peek(dev, "CCD_FRAME");
          return f && f->state == state && f->numbers.at("X") == x && f->numbers.at("Y") == y &&
                 f->numbers.at("WIDTH") == w && f->numbers.at("HEIGHT") == h;
        },
        10s);
  };
  client.setNumbers(dev, "CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 2}});
  ASSERT_TRUE(client.waitState(dev, "CCD_BINNING", IPS_OK, 10s));
  client.setNumbers(dev, "CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 320}, {"HEIGHT", 240}});
  ASSERT_TRUE(frameIs(0, 0, 320, 240, IPS_OK)) << lastMessages(dev);

  // Frames outside the chip, the sums of ints that overflow included.
  const std::map<std::string, double> bad[] = {
      {{"X", 2147483647}, {"WIDTH", 1}},
      {{"Y", 2147483647}, {"HEIGHT", 1}},
      {{"X", 1e12}},
      {{"WIDTH", -2147483648.0}},
      {{"X", 10.5}},
  };
  for (const auto &values : bad) {
    SCOPED_TRACE(testing::PrintToString(values));
    const size_t said = client.messages(dev).size();
    client.setNumbers(dev, "CCD_FRAME", values);
    EXPECT_TRUE(frameIs(0, 0, 320, 240, IPS_ALERT));
    for (int i = 0; i < 40 && client.messages(dev).size() == said; ++i)
      client.waitFor([] { return false; }, 50ms);
    EXPECT_GT(client.messages(dev).size(), said);
    client.setNumbers(dev, "CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 320}, {"HEIGHT", 240}});
    ASSERT_TRUE(frameIs(0, 0, 320, 240, IPS_OK));
  }

  size_t frames_before = 0;
  lastSky(world, c.transport, c.camera_id, &frames_before);
  const size_t blobs = client.blobCount();
  client.setNumbers(dev, "CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 1.5}});
  ASSERT_TRUE(client.waitState(dev, "CCD_EXPOSURE", IPS_BUSY, 5s));
  client.setNumbers(dev, "CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 640}, {"HEIGHT", 480}});
  EXPECT_TRUE(frameIs(0, 0, 320, 240, IPS_ALERT)) << lastMessages(dev);
  client.setNumbers(dev, "CCD_BINNING", {{"HOR_BIN", 1}, {"VER_BIN", 1}});
  EXPECT_TRUE(client.waitState(dev, "CCD_BINNING", IPS_ALERT, 5s));
  bool got = false;
  for (int i = 0; i < 200 && !got; ++i) {
    client.waitFor([] { return false; }, 50ms);
    got = client.blobCount() > blobs;
  }
  ASSERT_TRUE(got) << server.log();
  Fits fits;
  std::string error;
  ASSERT_TRUE(fits.parse(client.blobs().back().bytes, &error)) << error;
  ASSERT_EQ(fits.width, 160);
  ASSERT_EQ(fits.height, 120);
  EXPECT_EQ(fits.number("XBINNING"), 2);
  size_t frames_after = 0;
  const auto sky = lastSky(world, c.transport, c.camera_id, &frames_after);
  ASSERT_TRUE(sky);
  EXPECT_EQ(frames_after, frames_before + 1);
  std::string first;
  EXPECT_EQ(wrongPixels(fits, *sky, 0, 0, 2, false, 65535, &first), 0) << first;

  // Once the frame is in, the new frame is taken as usual.
  client.setNumbers(dev, "CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 640}, {"HEIGHT", 480}});
  EXPECT_TRUE(frameIs(0, 0, 640, 480, IPS_OK)) << lastMessages(dev);
  const auto next = exposeFrame(client, dev, 0.1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->width, 320);
}

// IP in zelcam.ini replaces any address the library was given: the hub shows
// the file's address (the one contacted) and says so, and refuses another.
TEST_F(IndiTest, TheConfigurationFilesAdapterAddressIsTheOneShown) {
  ASSERT_FALSE(world.adapter.empty());
  client.disconnectServer();
  server.stop();
  Server second;
  std::string error;
  ASSERT_TRUE(second.start(std::string(kZelcamIni) + "[driver]\nIP = 127.0.0.2\n", &error))
      << error;
  Client c2;
  ASSERT_TRUE(connectClient(c2, second));
  ASSERT_TRUE(c2.waitFor(
      [&] {
        const Prop *p = c2.peek(kHub, "ZEL_ADAPTER");
        return p && p->texts.at("ADDRESS") == "127.0.0.2";
      },
      30s))
      << second.log();
  // The port stays the one of ZELCAM_ETH, which the file does not set.
  const std::string port = world.adapter.substr(world.adapter.find(':') + 1);
  EXPECT_EQ(c2.prop(kHub, "ZEL_ADAPTER")->texts["PORT"], port);
  // Said plainly, whether or not the client was there to hear it at start.
  c2.setSwitch(kHub, "ZEL_RESCAN", "RESCAN");
  c2.setTexts(kHub, "ZEL_ADAPTER", {{"ADDRESS", "127.0.0.1"}, {"PORT", port}});
  EXPECT_TRUE(c2.waitState(kHub, "ZEL_ADAPTER", IPS_ALERT, 10s));
  bool told = false;
  for (int i = 0; i < 40 && !told; ++i) {
    c2.waitFor([] { return false; }, 50ms);
    for (const auto &m : c2.messages(kHub))
      told = told || (m.find("127.0.0.2") != std::string::npos &&
                      m.find("zelcam.ini") != std::string::npos);
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(c2.prop(kHub, "ZEL_ADAPTER")->texts["ADDRESS"], "127.0.0.2");
  c2.disconnectServer();
  second.stop();
}

// What Ekos relies on through a whole session, seen on the raw wire: the
// filter interface declared on a camera with a wheel (and only there), no
// update of a property before its definition, and the filter of a sequence
// in the frames and in the camera's requests.
TEST_F(IndiTest, AnEkosLikeSessionKeepsToTheProtocol) {
  // The watcher joins once the driver's first search is over. A client that
  // arrives while the driver is still busy with the first client's request
  // is sent that search's result before the driver gets to its own request
  // for definitions: indiserver's order, not the driver's.
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek("Zel Cameras", "ZEL_CAMERAS");
        return p && p->state == IPS_OK;
      },
      30s));
  XmlWatcher wire;
  ASSERT_TRUE(wire.start(server.port()));
  const SimCamera &wheel = camera("usb", "family6");
  const SimCamera &plain = camera("usb", "family10");
  ASSERT_GT(wheel.filters, 0);
  ASSERT_EQ(plain.filters, 0);
  const std::string dev = open(wheel), other = open(plain);
  auto interfaces = [&](const std::string &d) {
    auto info = client.prop(d, "DRIVER_INFO");
    return info ? std::atoi(info->texts["DRIVER_INTERFACE"].c_str()) : -1;
  };
  constexpr int kCcd = 1 << 1, kFilter = 1 << 4;
  ASSERT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(dev, "DRIVER_INFO");
        return p && (std::atoi(p->texts.at("DRIVER_INTERFACE").c_str()) & kFilter);
      },
      10s))
      << interfaces(dev);
  EXPECT_TRUE(interfaces(dev) & kCcd);
  // One version for the whole project, on every device of the driver.
  for (const std::string &d : {dev, other, std::string(kHub)})
    EXPECT_EQ(client.prop(d, "DRIVER_INFO")->texts["DRIVER_VERSION"], ZELCAM_VERSION) << d;
  EXPECT_TRUE(interfaces(other) & kCcd);
  EXPECT_FALSE(interfaces(other) & kFilter) << interfaces(other);

  // A sequence of two jobs by filter name, as Ekos runs them: the slot of the
  // name, then the frame.
  ASSERT_TRUE(client.waitProp(dev, "FILTER_NAME"));
  const auto names = client.prop(dev, "FILTER_NAME")->texts;
  auto moves = [&] {
    std::vector<int> positions;
    for (const auto &r : requests(world))
      if (r.transport == "usb" && r.camera_id == wheel.camera_id && r.bytes.size() == 2 &&
          r.bytes[0] == 0x10)
        positions.push_back(r.bytes[1]);
    return positions;
  };
  for (const std::string filter : {"Green", "Blue"}) {
    SCOPED_TRACE(filter);
    int slot = 0;
    for (const auto &[element, name] : names)
      if (name == filter)
        slot = std::atoi(element.substr(std::string("FILTER_SLOT_NAME_").size()).c_str());
    ASSERT_GT(slot, 0);
    const size_t before = moves().size();
    client.setNumbers(dev, "FILTER_SLOT", {{"FILTER_SLOT_VALUE", slot}});
    ASSERT_TRUE(client.waitFor(
        [&] {
          const Prop *p = client.peek(dev, "FILTER_SLOT");
          return p && p->state == IPS_OK && p->numbers.at("FILTER_SLOT_VALUE") == slot;
        },
        10s));
    const auto fits = exposeFrame(client, dev, 0.1);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->text("FILTER"), filter);
    const auto sent = moves();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), slot - 1);  // the camera counts positions from 0
  }
  // Cooling, a guide pulse and a frame on the other camera belong to the
  // session too; then both go.
  client.setNumbers(other, "CCD_TEMPERATURE", {{"CCD_TEMPERATURE_VALUE", 0}});
  client.setNumbers(dev, "TELESCOPE_TIMED_GUIDE_NS", {{"TIMED_GUIDE_N", 50}, {"TIMED_GUIDE_S", 0}});
  EXPECT_TRUE(exposeFrame(client, other, 0.1));
  std::this_thread::sleep_for(2500ms);  // a few polls of temperature and GPS
  client.setSwitch(dev, "CONNECTION", "DISCONNECT");
  client.setSwitch(other, "CONNECTION", "DISCONNECT");
  EXPECT_TRUE(client.waitState(dev, "CONNECTION", IPS_IDLE, 10s));
  EXPECT_TRUE(client.connectDevice(dev));
  std::this_thread::sleep_for(1500ms);
  wire.stop();
  EXPECT_GT(wire.seen(), 50u);
  const auto wrong = wire.violations();
  EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

// A session starts in the camera's full-depth mode, not its preview; a
// camera whose modes cannot be set shows none and is not told any; the
// user's own choice, saved, comes back on the next connection.
TEST_F(IndiTest, ReadModesStartAtFullDepthAndTheUsersChoiceIsKept) {
  const struct {
    const char *transport, *family, *mode;  // "": no read-mode property
  } cases[] = {
      {"usb", "family6", "12-bit Slow"}, {"usb", "family10", "16-bit HDR"},
      {"usb", "family2", "Slow Read"},   {"usb", "family9", ""},
      {"eth", "family6", "12-bit Slow"}, {"eth", "type20", ""},
  };
  auto modeOn = [&](const std::string &dev) {
    auto modes = client.prop(dev, "ZEL_READ_MODE");
    std::string on;
    if (modes)
      for (const auto &[element, state] : modes->switches)
        if (state) on = modes->labels[element];
    return on;
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(std::string(k.transport) + " " + k.family);
    const std::string dev = open(camera(k.transport, k.family));
    ASSERT_TRUE(client.waitProp(dev, "ZEL_INFO"));
    EXPECT_EQ(modeOn(dev), k.mode);
    EXPECT_EQ(client.prop(dev, "ZEL_READ_MODE").has_value(), k.mode[0] != '\0');
    for (const auto &m : client.messages(dev))
      EXPECT_EQ(m.find("Read mode"), std::string::npos) << m;
    const auto fits = exposeFrame(client, dev, 0.1);
    ASSERT_TRUE(fits) << lastMessages(dev);
    EXPECT_EQ(fits->text("READMODE"), k.mode);
  }

  const std::string dev = deviceName(camera("usb", "family6"));
  ASSERT_TRUE(readMode(dev, "8-bit Fast"));
  client.setSwitch(dev, "CONFIG_PROCESS", "CONFIG_SAVE");
  ASSERT_TRUE(client.waitState(dev, "CONFIG_PROCESS", IPS_OK, 10s));
  client.setSwitch(dev, "CONNECTION", "DISCONNECT");
  ASSERT_TRUE(client.waitState(dev, "CONNECTION", IPS_IDLE, 10s));
  ASSERT_TRUE(client.connectDevice(dev));
  EXPECT_TRUE(client.waitFor(
      [&] {
        const Prop *p = client.peek(dev, "ZEL_READ_MODE");
        return p && p->switches.count("MODE_2") && p->switches.at("MODE_2");
      },
      10s))
      << modeOn(dev);
  const auto fits = exposeFrame(client, dev, 0.1);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->text("READMODE"), "8-bit Fast");
}

// A camera another program holds (here a second driver of its own) is
// listed as in use after a search and refused as such; freed, it connects.
TEST_F(IndiTest, ACameraHeldByAnotherProgramIsSaidToBeInUse) {
  const std::string dev = deviceName(camera("usb", "family6"));
  ASSERT_TRUE(client.waitProp(dev, "CONNECTION"));
  Server other;
  std::string error;
  ASSERT_TRUE(other.start(kZelcamIni, &error)) << error;
  Client holder;
  ASSERT_TRUE(connectClient(holder, other));
  ASSERT_TRUE(holder.waitProp(dev, "CONNECTION", 60s)) << other.log();
  ASSERT_TRUE(holder.connectDevice(dev)) << other.log();

  const std::string held = dev + " (in use by another program)";
  auto listed = [&](bool in_use) {
    return client.waitFor(
        [&] {
          const Prop *p = client.peek(kHub, "ZEL_CAMERAS");
          if (p == nullptr || p->state != IPS_OK) return false;
          const std::string names = p->texts.at("DEVICES");
          return (names.find(held) != std::string::npos) == in_use &&
                 names.find(dev) != std::string::npos;
        },
        20s);
  };
  client.setSwitch(kHub, "ZEL_RESCAN", "RESCAN");
  EXPECT_TRUE(listed(true)) << client.prop(kHub, "ZEL_CAMERAS")->texts["DEVICES"];
  const size_t said = client.messages(dev).size();
  client.setSwitch(dev, "CONNECTION", "CONNECT");
  EXPECT_TRUE(client.waitState(dev, "CONNECTION", IPS_ALERT, 20s));
  bool told = false;
  for (int i = 0; i < 40 && !told; ++i) {
    client.waitFor([] { return false; }, 50ms);
    const auto m = client.messages(dev);
    for (size_t k = said; k < m.size(); ++k)
      told = told || m[k].find("is in use by another program") != std::string::npos;
  }
  EXPECT_TRUE(told) << lastMessages(dev);

  holder.setSwitch(dev, "CONNECTION", "DISCONNECT");
  ASSERT_TRUE(holder.waitState(dev, "CONNECTION", IPS_IDLE, 10s));
  client.setSwitch(kHub, "ZEL_RESCAN", "RESCAN");
  EXPECT_TRUE(listed(false)) << client.prop(kHub, "ZEL_CAMERAS")->texts["DEVICES"];
  EXPECT_TRUE(client.connectDevice(dev));
  holder.disconnectServer();
  other.stop();
}

TEST_F(IndiTest, BadValuesAreRefusedWithAMessage) {
  const SimCamera &c = camera("usb", "family6");
  const std::string dev = open(c);
  const struct {
    const char *prop;
    std::map<std::string, double> values;
  } bad[] = {
      {"CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", -1}}},
      {"CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 1e9}}},
      {"CCD_FRAME", {{"X", 600}, {"Y", 0}, {"WIDTH", 200}, {"HEIGHT", 100}}},
      {"CCD_BINNING", {{"HOR_BIN", 9}, {"VER_BIN", 9}}},
      {"CCD_GAIN", {{"GAIN", 9999}}},
      {"FILTER_SLOT", {{"FILTER_SLOT_VALUE", 0}}},
      {"CCD_TEMPERATURE", {{"CCD_TEMPERATURE_VALUE", 200}}},
  };
  for (const auto &k : bad) {
    SCOPED_TRACE(k.prop);
    const size_t said = client.messages(dev).size();
    ASSERT_TRUE(client.prop(dev, k.prop)) << "no property " << k.prop;
    client.setNumbers(dev, k.prop, k.values);
    // Refused: a message, or the property's own alert with one.
    bool refused = false;
    for (int i = 0; i < 40 && !refused; ++i) {
      client.waitFor([] { return false; }, 50ms);
      refused = client.messages(dev).size() > said;
    }
    EXPECT_TRUE(refused) << "no message for " << k.prop;
  }
  // An adapter address that is not one is refused on the hub.
  client.setTexts(kHub, "ZEL_ADAPTER", {{"ADDRESS", "127.0.0.1; rm -rf /"}, {"PORT", "48899"}});
  EXPECT_TRUE(client.waitState(kHub, "ZEL_ADAPTER", IPS_ALERT, 5s));
  // The driver still works.
  const auto fits = exposeFrame(client, dev, 0.1);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->width, c.chip_width);
}

}  // namespace
}  // namespace zelindi_test
