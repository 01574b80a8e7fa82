// indi_zelcam_ccd through the night a user lives through: a USB camera pulled
// while the device is connected and idle, or in the middle of the download of
// a whole-chip frame, then plugged in again; the adapter going away (idle or
// during an exposure) and coming back on its port. In every cell the driver
// keeps answering, says what happened, and once the camera is back the next
// frame is pixel-exact without restarting indiserver or the driver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "indi_session.h"

namespace zelindi_test {
namespace {

constexpr const char *kHub = "Zel Cameras";

// Whether something accepts connections at "127.0.0.1:PORT".
bool listening(const std::string &address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The cells that ended without a failure, printed as the library's hot-plug
// tests print theirs ("hot-plug <what>: <survived>/<cells> cells survived"),
// each with the first error the driver reported in it.
class Cells {
 public:
  void begin() { parts_ = parts(); }
  void end(const std::string &cell, const std::string &said) {
    ++cells_;
    const bool ok = parts() == parts_;
    if (ok) ++survived_;
    lines_ += std::string("  ") + (ok ? "survived " : "FAILED ") + cell + " (the driver said \"" +
              said + "\")\n";
  }
  void print(const std::string &heading) const {
    std::printf("%s: %d/%d cells survived\n%s", heading.c_str(), survived_, cells_, lines_.c_str());
    std::fflush(stdout);
  }

 private:
  static int parts() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }
  int parts_ = 0, cells_ = 0, survived_ = 0;
  std::string lines_;
};

class IndiHotplugTest : public IndiServerTest {
 protected:
  void SetUp() override {
    if (!world.load()) GTEST_SKIP() << "not run under zelcam-sim";
    startServer("");
  }

  void control(const std::string &line) {
    std::ofstream(world.control, std::ios::app) << line << "\n";
  }

  // Connects the device (retrying while a camera that just came back is
  // still enumerating), with BLOBs sent to this client and the read mode
  // that gives the sky itself.
  bool open(const SimCamera &c, int attempts = 1) {
    const std::string dev = deviceName(c);
    bool up = false;
    for (int i = 0; i < attempts && !up; ++i) {
      up = client.connectDevice(dev, attempts > 1 ? 5s : 30s);
      if (!up) std::this_thread::sleep_for(1s);
    }
    if (!up) return false;
    client.setBLOBMode(B_ALSO, dev.c_str(), nullptr);
    if (c.family == "family10") return readMode(dev, "12-bit hi-gain");
    if (auto modes = client.prop(dev, "ZEL_READ_MODE"))
      for (const auto &[element, on] : modes->switches)
        if (on && modes->labels[element].rfind("8-bit", 0) == 0) return readMode(dev, "12-bit");
    return true;
  }

  // Whether the device said `text` since message `from`, waiting a little:
  // a message may trail the property update it explains.
  bool said(const std::string &dev, const std::string &text, size_t from = 0) {
    for (int tries = 0; tries < 100; ++tries) {
      const auto m = client.messages(dev);
      for (size_t i = from; i < m.size(); ++i)
        if (m[i].find(text) != std::string::npos) return true;
      client.waitFor([] { return false; }, 50ms);
    }
    return false;
  }

  // The first error the driver reported since message `from`.
  std::string firstError(const std::string &dev, size_t from) {
    const auto m = client.messages(dev);
    for (size_t i = from; i < m.size(); ++i)
      if (m[i].find("[ERROR]") != std::string::npos) {
        std::string text = m[i].substr(m[i].find("[ERROR]") + 8);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
      }
    return "";
  }

  // The driver's main loop is free: a tool no one here wrote gets the
  // device's properties, and the hub's, within its own time-out.
  void answers(const std::string &dev, const std::string &connection) {
    const std::string port = std::to_string(server.port());
    const std::string out =
        run("timeout 30 indi_getprop -p " + port + " -t 5 '" + dev + ".CONNECTION." + connection +
            "' '" + kHub + ".ZEL_CAMERAS.DEVICES' 2>&1");
    EXPECT_NE(out.find(dev + ".CONNECTION." + connection + "=On"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(kHub) + ".ZEL_CAMERAS.DEVICES="), std::string::npos) << out;
    EXPECT_NE(out.find(dev + ","), std::string::npos) << out;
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
      Fits f;
      std::string error;
      EXPECT_TRUE(f.parse(all[i].bytes, &error)) << error;
      return f;
    }
  }
  return std::nullopt;
}

// A whole-chip frame, pixel by pixel against the sky the camera logged for it.
void expectExactFrame(Client &client, const SimWorld &world, const SimCamera &c,
                      const std::string &dev) {
  // The chip as the camera reports it (some read fewer columns than the sensor has).
  const auto info = client.prop(dev, "CCD_INFO");
  ASSERT_TRUE(info);
  size_t before = 0, after = 0;
  lastSky(world, c.transport, c.camera_id, &before);
  const auto fits = exposeFrame(client, dev, 0.2);
  ASSERT_TRUE(fits) << "no frame after the camera came back";
  ASSERT_EQ(fits->width, static_cast<int>(info->numbers.at("CCD_MAX_X")));
  ASSERT_EQ(fits->height, static_cast<int>(info->numbers.at("CCD_MAX_Y")));
  const auto sky = lastSky(world, c.transport, c.camera_id, &after);
  ASSERT_TRUE(sky);
  EXPECT_EQ(after, before + 1);
  // The single-gain mode of the two-gain sensor is 12-bit.
  const uint32_t full = c.family == "family10" ? 4095 : 65535;
  int wrong = 0;
  std::string first;
  for (int r = 0; r < fits->height; ++r)
    for (int x = 0; x < fits->width; ++x) {
      const auto want =
          static_cast<uint16_t>(std::min<uint32_t>(zelsim::sky_pixel(*sky, x, r), full));
      const uint16_t got = fits->pixels[static_cast<size_t>(r) * fits->width + x];
      if (got != want && wrong++ == 0)
        first = "pixel (" + std::to_string(x) + ", " + std::to_string(r) +
                "): " + std::to_string(got) + " != " + std::to_string(want);
    }
  EXPECT_EQ(wrong, 0) << first;
}

struct UnplugCase {
  const char *family;
  bool downloading;  // false: connected and idle
  double seconds;    // the exposure whose download is cut
};

TEST_F(IndiHotplugTest, UsbCameraUnpluggedIdleOrDuringTheDownloadAndPluggedBack) {
  // The three ways a frame comes down: family6 reads a short exposure inside
  // the start call and a longer one on the library's exposure thread,
  // family10 (camera-timed) in the driver's own read call.
  const UnplugCase cases[] = {
      {"family6", false, 0},
      {"family6", true, 0.2},
      {"family6", true, 0.6},
      {"family10", true, 0.2},
  };
  Cells cells;
  for (const UnplugCase &k : cases) {
    const std::string cell =
        std::string(k.family) + " unplugged " +
        (k.downloading
             ? "during the download of a " + std::to_string(k.seconds).substr(0, 3) + " s frame"
             : "idle");
    SCOPED_TRACE(cell);
    cells.begin();
    const SimCamera &c = camera("usb", k.family);
    if (c.camera_id == 0) continue;
    const std::string dev = deviceName(c);
    ASSERT_TRUE(open(c)) << server.log();
    const size_t messages = client.messages(dev).size();
    const size_t blobs = client.blobCount();
    size_t frames_before = 0;
    lastSky(world, "usb", c.camera_id, &frames_before);
    const std::string id = std::to_string(c.camera_id);
    if (k.downloading) {
      // The whole chip; a quarter of its bytes arrive, then the cable goes.
      const auto info = client.prop(dev, "CCD_INFO");
      ASSERT_TRUE(info);
      const int w = static_cast<int>(info->numbers.at("CCD_MAX_X"));
      const int h = static_cast<int>(info->numbers.at("CCD_MAX_Y"));
      client.setNumbers(dev, "CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", w}, {"HEIGHT", h}});
      control("unplug " + id + " after " + std::to_string(w * h / 2));
      std::this_thread::sleep_for(300ms);  // the runner arms the cut within milliseconds
      client.setNumbers(dev, "CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", k.seconds}});
    } else {
      control("unplug " + id);
    }

    // Disconnected, with a message saying why.
    ASSERT_TRUE(client.waitFor(
        [&] {
          const Prop *p = client.peek(dev, "CONNECTION");
          return p && p->switches.at("DISCONNECT") && p->state == IPS_ALERT;
        },
        30s))
        << lastMessages(dev);
    EXPECT_TRUE(said(dev, "Camera lost", messages)) << lastMessages(dev);
    if (k.downloading) {
      size_t frames_after = 0;
      lastSky(world, "usb", c.camera_id, &frames_after);
      EXPECT_EQ(frames_after, frames_before + 1) << "the download never began";
    }
    EXPECT_EQ(client.blobCount(), blobs) << "a frame cut off was delivered";
    answers(dev, "DISCONNECT");
    // Connecting while it is away fails, and says so.
    client.setSwitch(dev, "CONNECTION", "CONNECT");
    EXPECT_TRUE(client.waitState(dev, "CONNECTION", IPS_ALERT, 20s));
    answers(dev, "DISCONNECT");

    // Back on the bus: the same driver connects it and takes a true frame.
    control("plug " + id);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(open(c, 10)) << server.log();
    expectExactFrame(client, world, c, dev);
    answers(dev, "CONNECT");
    cells.end(cell, firstError(dev, messages));
  }
  cells.print("hot-plug INDI USB");
}

TEST_F(IndiHotplugTest, AdapterDroppedAndRestored) {
  const SimCamera &c = camera("eth", "family6");
  ASSERT_NE(c.camera_id, 0);
  ASSERT_FALSE(world.adapter.empty());
  const std::string dev = deviceName(c);
  ASSERT_TRUE(client.waitProp(dev, "CONNECTION", 30s));
  ASSERT_TRUE(open(c)) << server.log();
  expectExactFrame(client, world, c, dev);

  Cells cells;
  for (const bool exposing : {false, true}) {
    const std::string cell =
        std::string("adapter dropped ") + (exposing ? "during an exposure" : "while idle");
    SCOPED_TRACE(cell);
    cells.begin();
    const size_t messages = client.messages(dev).size();
    const size_t blobs = client.blobCount();
    if (exposing) {
      client.setNumbers(dev, "CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 2}});
      ASSERT_TRUE(client.waitState(dev, "CCD_EXPOSURE", IPS_BUSY, 5s));
      std::this_thread::sleep_for(500ms);
    }
    control("adapter down");
    for (int i = 0; i < 100 && listening(world.adapter); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(listening(world.adapter)) << "the adapter did not go away";
    // The exposure under way, or the next one, fails with a message.
    if (!exposing) client.setNumbers(dev, "CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 0.2}});
    EXPECT_TRUE(client.waitFor(
        [&] {
          const Prop *p = client.peek(dev, "CCD_EXPOSURE");
          const Prop *link = client.peek(dev, "CONNECTION");
          return (p && p->state == IPS_ALERT) || (link && link->switches.at("DISCONNECT"));
        },
        30s))
        << lastMessages(dev);
    EXPECT_TRUE(said(dev, "[ERROR]", messages)) << lastMessages(dev);
    // The message says what happened, not a bare "Unknown error".
    EXPECT_TRUE(said(dev, "the adapter's connection was lost or it stopped answering", messages) ||
                said(dev, "Camera lost", messages))
        << lastMessages(dev);
    EXPECT_EQ(client.blobCount(), blobs) << "a frame without the adapter";
    const auto link = client.prop(dev, "CONNECTION");
    ASSERT_TRUE(link);
    const bool dropped = link->switches.at("DISCONNECT");
    answers(dev, dropped ? "DISCONNECT" : "CONNECT");

    // Back on its port: the camera works again, in the same driver.
    control("adapter up");
    for (int i = 0; i < 100 && !listening(world.adapter); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(listening(world.adapter)) << "the adapter did not come back";
    if (dropped) {
      EXPECT_TRUE(said(dev, "Camera lost", messages)) << lastMessages(dev);
      ASSERT_TRUE(open(c, 10)) << server.log();
    }
    expectExactFrame(client, world, c, dev);
    cells.end(cell, firstError(dev, messages));
  }
  cells.print("hot-plug INDI adapter");
}

}  // namespace
}  // namespace zelindi_test
