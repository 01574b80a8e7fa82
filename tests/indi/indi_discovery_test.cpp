// indi_zelcam_ccd's search for cameras: every camera becomes a device from
// the library's listing, without being opened (the emulated cameras' request
// log shows no initialization until CONNECT), under the name its opened
// model gives, and a camera another program holds when the driver starts is
// listed as in use and gets its device at the first search after that program lets it go.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "indi_session.h"

namespace zelindi_test {
namespace {

constexpr const char *kHub = "Zel Cameras";

class DiscoveryTest : public IndiServerTest {
 protected:
  void SetUp() override {
    if (!world.load()) GTEST_SKIP() << "not run under zelcam-sim";
  }

  // Waits until the hub lists every device named; the list's text.
  std::string waitListed(const std::vector<std::string> &devices) {
    std::string names;
    client.waitFor(
        [&] {
          const Prop *p = client.peek(kHub, "ZEL_CAMERAS");
          if (p == nullptr || p->state != IPS_OK) return false;
          names = p->texts.count("DEVICES") ? p->texts.at("DEVICES") : "";
          return std::all_of(devices.begin(), devices.end(), [&](const std::string &d) {
            return names.find(d) != std::string::npos;
          });
        },
        60s);
    return names;
  }

  bool hubSaid(const std::string &text) {
    for (int i = 0; i < 100; ++i) {
      for (const std::string &m : client.messages(kHub))
        if (m.find(text) != std::string::npos) return true;
      client.waitFor([] { return false; }, 50ms);
    }
    return false;
  }

  std::string hubMessages() {
    std::string all;
    for (const std::string &m : client.messages(kHub)) all += m + "\n";
    return all;
  }
};

// The adapter request's opcode (bytes 12 to 15 of its frame).
uint32_t opcode(const Request &r) {
  if (r.bytes.size() < 16) return 0;
  return static_cast<uint32_t>(r.bytes[12]) | static_cast<uint32_t>(r.bytes[13]) << 8 |
         static_cast<uint32_t>(r.bytes[14]) << 16 | static_cast<uint32_t>(r.bytes[15]) << 24;
}
constexpr uint32_t kOpenCamera = 2, kGetValue = 10;

// What the emulated camera was asked beyond its identification (one byte
// out, its record back), which is all a listing asks.
size_t initializationRequests(const SimWorld &w, int camera_id) {
  size_t n = 0;
  std::vector<uint8_t> identify;
  for (const Request &r : requests(w)) {
    if (r.transport != "usb" || r.camera_id != camera_id) continue;
    if (identify.empty() && r.bytes.size() == 1) identify = r.bytes;
    if (r.bytes != identify) ++n;
  }
  return n;
}

TEST_F(DiscoveryTest, TheSearchOpensNoCamera) {
  startServer("");
  std::vector<std::string> devices;
  for (const auto &c : world.cameras) devices.push_back(deviceName(c));
  const std::string names = waitListed(devices);
  for (const std::string &d : devices) ASSERT_NE(names.find(d), std::string::npos) << d;
  // A second search opens none either.
  client.setSwitch(kHub, "ZEL_RESCAN", "RESCAN");
  ASSERT_TRUE(client.waitState(kHub, "ZEL_RESCAN", IPS_OK, 30s));

  // The log is written as requests come: once a connection's own requests
  // are in it, every earlier one is too.
  const SimCamera &usb = camera("usb", "family6");
  ASSERT_TRUE(client.connectDevice(deviceName(usb))) << server.log();
  for (int i = 0; i < 200 && initializationRequests(world, usb.camera_id) == 0; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_GT(initializationRequests(world, usb.camera_id), 0u) << "the log shows no opening";
  for (const auto &c : world.cameras) {
    if (c.transport != "usb" || c.camera_id == usb.camera_id) continue;
    EXPECT_EQ(initializationRequests(world, c.camera_id), 0u)
        << deviceName(c) << " was opened before its CONNECT";
  }
  const auto opened = [&] {
    size_t n = 0;
    for (const Request &r : requests(world))
      if (r.transport == "eth" && (opcode(r) == kOpenCamera || opcode(r) == kGetValue)) ++n;
    return n;
  };
  EXPECT_EQ(opened(), 0u) << "a camera behind the adapter was opened before its CONNECT";

  // Behind the adapter, CONNECT is what opens the camera.
  ASSERT_TRUE(client.connectDevice(deviceName(camera("eth", "family6")))) << server.log();
  for (int i = 0; i < 200 && opened() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GT(opened(), 0u);
}

TEST_F(DiscoveryTest, DeviceNamesAreTheOpenedCamerasModelAndId) {
  startServer("");
  std::vector<std::string> devices;
  for (const auto &c : world.cameras) devices.push_back(deviceName(c));
  waitListed(devices);
  // Every family by USB and both models behind the adapter: the name the
  // listing gave is the one the opened camera's own model text makes.
  for (const auto &c : world.cameras) {
    const std::string dev = deviceName(c);
    SCOPED_TRACE(dev);
    ASSERT_TRUE(client.connectDevice(dev)) << server.log();
    const auto info = client.prop(dev, "ZEL_INFO");
    ASSERT_TRUE(info);
    SimCamera opened = c;
    opened.model = info->texts.at("MODEL");
    EXPECT_EQ(deviceName(opened), dev);
    EXPECT_EQ(info->texts.at("CAMERA_ID"), std::to_string(c.camera_id));
    client.setSwitch(dev, "CONNECTION", "DISCONNECT");
    EXPECT_TRUE(client.waitState(dev, "CONNECTION", IPS_IDLE, 10s));
  }
}

TEST_F(DiscoveryTest, ACameraHeldAtTheStartGetsItsDeviceOnceLetGo) {
  const SimCamera &c = camera("usb", "family6");
  const std::string dev = deviceName(c);
  // Another program holds the camera before the driver starts.
  Server other;
  std::string error;
  ASSERT_TRUE(other.start("", &error)) << error;
  Client holder;
  ASSERT_TRUE(connectClient(holder, other));
  ASSERT_TRUE(holder.connectDevice(dev, 60s)) << other.log();

  startServer("");
  const SimCamera &free_camera = camera("usb", "family10");
  std::string names = waitListed({deviceName(free_camera), "(in use by another program)"});
  // Its id is in the camera, which only the holder may ask: it is listed by
  // its model code and bus position, and no device can carry its name yet.
  EXPECT_NE(
      names.find("a camera of type 9 (product " + std::to_string(c.product_id) + ") at USB bus "),
      std::string::npos)
      << names;
  EXPECT_NE(names.find("(in use by another program)"), std::string::npos) << names;
  // A search by hand says so again (the start's messages went to no client).
  client.setSwitch(kHub, "ZEL_RESCAN", "RESCAN");
  EXPECT_TRUE(
      hubSaid("A camera of type 9 (product " + std::to_string(c.product_id) + ") at USB bus "))
      << hubMessages();
  EXPECT_TRUE(hubSaid("is in use by another program; search again once that program lets it go"))
      << hubMessages();
  for (const auto &k : world.cameras) {
    if (&k == &c) continue;
    EXPECT_TRUE(client.waitProp(deviceName(k), "CONNECTION")) << deviceName(k);
  }
  const auto devices = client.devices();
  EXPECT_EQ(std::count(devices.begin(), devices.end(), dev), 0) << "a device before its id";
  EXPECT_EQ(devices.size(), 1u + world.cameras.size() - 1) << "one device for each other camera";

  // The holder exits: the device comes with the next search, and connects.
  holder.disconnectServer();
  other.stop();
  client.setSwitch(kHub, "ZEL_RESCAN", "RESCAN");
  ASSERT_TRUE(client.waitProp(dev, "CONNECTION", 30s)) << hubMessages();
  EXPECT_TRUE(hubSaid("Found " + dev + ".")) << hubMessages();
  names = waitListed({dev});
  EXPECT_EQ(names.find("in use"), std::string::npos) << names;
  EXPECT_TRUE(client.connectDevice(dev)) << server.log();
}

}  // namespace
}  // namespace zelindi_test
