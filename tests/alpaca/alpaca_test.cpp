// zelcam-alpaca end to end, as an Alpaca client sees it: the management API
// and discovery, every member's answer or error, frames pixel-exact against
// the emulator's sky (JSON and ImageBytes), cooling, guiding, the wheel and
// hot-plug.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "alpaca_fixture.h"

namespace zelalpaca_test {
namespace {

// ---- helpers ------------------------------------------------------------------------------

uint32_t le32(const std::string &b, size_t at) {
  // Works from the highest byte down, so the lowest address ends up in the low bits: the bytes 2C
  // 00 00 00 give 44. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended
  // into the upper bits. There is no bounds check here; the caller makes sure that at + 4 bytes
  // exist.
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

// One decoded image, whichever encoding it came in. Both decoders fill v in the same order, so two
// images can be compared as plain vectors, and the call operator lets wrong_pixels use the object
// as its pixel source. With h = 2, pixel (2, 1) is v[5].
struct Pixels {
  int w = 0, h = 0;
  std::vector<uint32_t> v;  // column after column: v[x * h + y]
  uint32_t operator()(int x, int y) const { return v[static_cast<size_t>(x) * h + y]; }
};

// ImageBytes: the metadata checked field by field, then the pixels.
Pixels from_image_bytes(const Reply &r, uint32_t client_transaction) {
  // The checks are EXPECT and not ASSERT because gtest's ASSERT macros need a function returning
  // void. A reply that is too short or of the wrong size therefore comes back with v empty, and
  // the failure is already recorded.
  Pixels p;
  EXPECT_EQ(r.content_type, "application/imagebytes");
  EXPECT_GE(r.body.size(), 44u);
  // EXPECT does not stop the function, so the size is tested again before the header fields are
  // read; le32 would otherwise index past the end of a short body.
  if (r.body.size() < 44) return p;
  EXPECT_EQ(le32(r.body, 0), 1u);  // metadata version
  EXPECT_EQ(le32(r.body, 4), 0u);  // error
  // The server has to echo the id the client sent. Callers that sent none pass 0.
  EXPECT_EQ(le32(r.body, 8), client_transaction);
  EXPECT_GE(le32(r.body, 12), 1u);   // server transaction
  EXPECT_EQ(le32(r.body, 16), 44u);  // data start
  EXPECT_EQ(le32(r.body, 20), 2u);   // Int32 image
  EXPECT_EQ(le32(r.body, 24), 8u);   // UInt16 on the wire
  EXPECT_EQ(le32(r.body, 28), 2u);   // rank
  p.w = static_cast<int>(le32(r.body, 32));
  p.h = static_cast<int>(le32(r.body, 36));
  EXPECT_EQ(le32(r.body, 40), 0u);
  const size_t n = static_cast<size_t>(p.w) * static_cast<size_t>(p.h);
  EXPECT_EQ(r.body.size(), 44 + 2 * n);
  // The pixel loop trusts w and h from the header, so the body must hold exactly that many 16-bit
  // values before it runs.
  if (r.body.size() != 44 + 2 * n) return p;
  p.v.resize(n);
  // Two bytes per pixel, low byte first: 34 12 becomes 0x1234. As in le32, the casts stop a char
  // with its top bit set from turning negative.
  for (size_t i = 0; i < n; ++i)
    p.v[i] = static_cast<uint8_t>(r.body[44 + 2 * i]) |
             static_cast<uint32_t>(static_cast<uint8_t>(r.body[45 + 2 * i])) << 8;
  return p;
}

// The JSON array is nested by column: the outer index is x, the inner one y. Appending the columns
// one after the other gives v[x * h + y], the layout from_image_bytes produces, so the two results
// can be compared directly.
Pixels from_json(const Reply &r, uint32_t client_transaction) {
  Pixels p;
  EXPECT_EQ(r.content_type.rfind("application/json", 0), 0u) << r.content_type;
  // "Type" and "Rank" first and adjacent, as some clients find them by pattern.
  EXPECT_EQ(r.body.rfind("{\"Type\":2,\"Rank\":2,\"Value\":[", 0), 0u) << r.body.substr(0, 60);
  EXPECT_EQ(r.error(), 0);
  EXPECT_EQ(r.j.value("ClientTransactionID", 0u), client_transaction);
  // A reply without an image array gives an empty Pixels instead of an exception from the
  // conversions below.
  if (!r.j.is_object() || !r.value().is_array()) return p;
  p.w = static_cast<int>(r.value().size());
  // The height is taken from the first column, or is 0 when there is no column to look at. The
  // loop then holds the others to the same length, as a ragged array would shift all the pixels
  // after the short column.
  p.h = p.w ? static_cast<int>(r.value()[0].size()) : 0;
  for (const json &column : r.value()) {
    EXPECT_EQ(static_cast<int>(column.size()), p.h);
    for (const json &v : column) p.v.push_back(v.get<uint32_t>());
  }
  return p;
}

// Gives the "camera/0" form that connect and expose take; the tests put "/api/v1/" in front of it
// for their own requests.
std::string dev(const char *type, int n) {
  return std::string(type) + "/" + std::to_string(n);
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class AlpacaE2e : public AlpacaTest {};

// ---- management and discovery -------------------------------------------------------------

TEST_F(AlpacaE2e, ManagementApiAndDiscoveryListEveryCameraAndWheel) {
  EXPECT_EQ(value("/management/apiversions"), json::array({1}));
  const json d = value("/management/v1/description");
  EXPECT_FALSE(d["Manufacturer"].get<std::string>().empty());
  EXPECT_FALSE(d["ManufacturerVersion"].get<std::string>().empty());
  EXPECT_EQ(d["ServerName"], "zelcam-alpaca");

  // Cameras numbered from 0 in camera-id order; wheels for the cameras with one.
  const Reply r = http.get("/management/v1/configureddevices?ClientTransactionID=77");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.j["ClientTransactionID"], 77);
  EXPECT_EQ(r.content_type.rfind("application/json", 0), 0u);
  // The server's numbers are expected to follow the sorted ids, so the device with number k must
  // carry the k-th smallest id in its name. The search text includes the ":" and ")" around the
  // id, so that 10 is not found inside 101.
  std::vector<int> ids;
  for (const SimCamera &c : world.cameras) ids.push_back(c.camera_id);
  std::sort(ids.begin(), ids.end());
  std::set<std::string> uids;
  int cameras = 0, wheels = 0;
  // Cameras and wheels are counted separately, and within a type the entries must come in
  // ascending order without gaps. A wheel's number can therefore differ from the number of the
  // camera it sits on.
  for (const json &e : r.value()) {
    uids.insert(e["UniqueID"].get<std::string>());
    EXPECT_GE(e["UniqueID"].get<std::string>().size(), 12u);
    if (e["DeviceType"] == "Camera") {
      EXPECT_EQ(e["DeviceNumber"], cameras);
      const std::string name = e["DeviceName"];
      EXPECT_NE(name.find(":" + std::to_string(ids[static_cast<size_t>(cameras)]) + ")"),
                std::string::npos)
          << name;
      ++cameras;
    } else {
      EXPECT_EQ(e["DeviceType"], "FilterWheel");
      // gtest evaluates a macro argument once, so the increment inside the check is done once per
      // wheel.
      EXPECT_EQ(e["DeviceNumber"], wheels++);
    }
  }
  EXPECT_EQ(cameras, static_cast<int>(world.cameras.size()));
  int with_wheel = 0;
  for (const SimCamera &c : world.cameras) with_wheel += c.filters > 0;
  EXPECT_EQ(wheels, with_wheel);
  // A set drops duplicates, so it is smaller than the list as soon as two devices share a
  // UniqueID.
  EXPECT_EQ(uids.size(), r.value().size()) << "UniqueIDs repeat";

  // Discovery, to 127.0.0.1 only: the port, as compact JSON, back to the asker.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Sends one datagram and waits up to a second for the answer. An empty string stands for
  // silence, which is the expected result for a message that is not a discovery request; such a
  // case costs the full second.
  auto ask = [&](const std::string &msg) -> std::string {
    sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return "";
    char buf[1024];
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  };
  // The exact comparison also rules out spaces or further keys in the answer. The accepted message
  // has 16 characters, the 15 of "alpacadiscovery" and a version; the next check sends the 15
  // alone.
  EXPECT_EQ(ask("alpacadiscovery1"), "{\"AlpacaPort\":" + std::to_string(kPort) + "}");
  EXPECT_EQ(ask("alpacadiscovery"), "");  // too short: no version character
  EXPECT_EQ(ask("hello, server"), "");
  close(s);

  // The same numbers and UniqueIDs after a restart.
  const json before = r.value();
  // The port is fixed, so the running server has to go before the new one can listen on it. The
  // comparison covers the whole list, including its order, names and ids, so nothing in it may
  // depend on the life of the process.
  server.stop();
  std::string why;
  ASSERT_TRUE(server.start(kZelcamIni, &why)) << why;
  EXPECT_EQ(value("/management/v1/configureddevices"), before);
}

// ---- members every device has, and the errors of wrong calls ------------------------------

TEST_F(AlpacaE2e, EveryMemberAnswersAValueOrTheRequiredError) {
  // The camera and its wheel are separate Alpaca devices, each with its own number and its own
  // connection, so both are looked up. The family10 camera is the counterpart for the capability
  // checks: it has a shutter, but no pulse guiding and no gain setting.
  const int cam = camera_number("usb", world.find("usb", "family6").camera_id);
  const int wheel = wheel_number("usb", world.find("usb", "family6").camera_id);
  const int timed = camera_number("usb", world.find("usb", "family10").camera_id);
  const std::string c = "/api/v1/camera/" + std::to_string(cam) + "/";
  const std::string w = "/api/v1/filterwheel/" + std::to_string(wheel) + "/";
  const std::string t = "/api/v1/camera/" + std::to_string(timed) + "/";

  // Readable before connecting.
  EXPECT_EQ(value(c + "interfaceversion"), 4);
  EXPECT_EQ(value(w + "interfaceversion"), 3);
  EXPECT_EQ(value(c + "connected"), false);
  EXPECT_EQ(value(c + "connecting"), false);
  for (const std::string &base : {c, w}) {
    EXPECT_FALSE(value(base + "name").get<std::string>().empty());
    const std::string desc = value(base + "description");
    EXPECT_FALSE(desc.empty());
    EXPECT_LE(desc.size(), 64u);
    EXPECT_FALSE(value(base + "driverinfo").get<std::string>().empty());
    // regex_match has to cover the whole string, so "1.2" passes and "1.2.3" does not.
    EXPECT_TRUE(std::regex_match(value(base + "driverversion").get<std::string>(),
                                 std::regex(R"(\d+\.\d+)")));
    EXPECT_EQ(value(base + "supportedactions"), json::array());
    EXPECT_EQ(value(base + "devicestate"), json::array());
  }
  // Hardware members of an unconnected device: NotConnected, not a crash.
  EXPECT_EQ(http.get(c + "ccdtemperature").error(), 0x407);
  // error() yields -1 for a reply without an ErrorNumber, so these checks also fail when the
  // number is missing. They call http directly because value and ok are for requests that must
  // succeed.
  EXPECT_EQ(http.get(c + "cameraxsize").error(), 0x407);
  EXPECT_EQ(http.get(w + "position").error(), 0x407);
  EXPECT_EQ(http.put(c + "binx", "BinX=1").error(), 0x407);

  // connect returns at once; connecting until done, then connected.
  ok(c + "connect", "");
  ok(c + "connect", "");  // repeated: no error
  // connect only starts the work. The connected state means something once connecting has gone
  // back to false, so the wait has to come before the next check.
  EXPECT_TRUE(wait_value(c + "connecting", false, 5s));
  EXPECT_EQ(value(c + "connected"), true);
  connect(dev("filterwheel", wheel));
  connect(dev("camera", timed));

  // Defaults after connecting, and capabilities from the library.
  const SimCamera &sc = world.find("usb", "family6");
  EXPECT_EQ(value(c + "binx"), 1);
  EXPECT_EQ(value(c + "biny"), 1);
  EXPECT_EQ(value(c + "cameraxsize"), sc.chip_width);
  EXPECT_EQ(value(c + "cameraysize"), sc.chip_height);
  EXPECT_EQ(value(c + "numx"), sc.chip_width);
  EXPECT_EQ(value(c + "numy"), sc.chip_height);
  EXPECT_EQ(value(c + "startx"), 0);
  EXPECT_EQ(value(c + "imageready"), false);
  EXPECT_EQ(value(c + "camerastate"), 0);
  EXPECT_EQ(value(c + "cansetccdtemperature"), true);
  EXPECT_EQ(value(c + "canpulseguide"), true);
  EXPECT_EQ(value(t + "canpulseguide"), false);
  EXPECT_EQ(value(c + "hasshutter"), false);
  EXPECT_EQ(value(t + "hasshutter"), true);
  EXPECT_EQ(value(c + "canfastreadout"), false);
  EXPECT_EQ(value(c + "canabortexposure"), true);
  EXPECT_EQ(value(c + "maxbinx"), 4);
  EXPECT_GE(value(c + "pixelsizex").get<double>(), 1.0);
  EXPECT_GE(value(c + "exposuremax").get<double>(), 0.0001);
  EXPECT_LE(value(c + "exposuremin").get<double>(), value(c + "exposuremax").get<double>());
  // Four modes, numbered 0 to 3, which makes ReadoutMode=4 in the table below the first invalid
  // one.
  EXPECT_EQ(value(c + "readoutmodes").size(), 4u);
  // A session starts in the camera's best full-depth mode.
  EXPECT_EQ(value(c + "readoutmodes")[value(c + "readoutmode").get<int>()], "12-bit Slow");
  EXPECT_GE(value(c + "maxadu").get<int>(), 1);
  EXPECT_EQ(value(c + "sensortype"), 0);
  EXPECT_TRUE(value(c + "sensorname").is_string());
  EXPECT_EQ(value(c + "gainmin"), 0);  // value mode: gains is not implemented
  // The ends of the range are tried from both sides: 240 is accepted here, while 241 and -1 are
  // refused in the table below.
  EXPECT_EQ(value(c + "gainmax"), 240);
  ok(c + "gain", "Gain=240");
  EXPECT_EQ(value(c + "gain"), 240);
  // The wheel has seven slots and kZelcamIni names five filters, so the last two are filled with
  // "Undefined". Luminance and H-alpha have no offset in the file and get 0, like the unnamed
  // slots. Position 7 is then the first invalid one.
  EXPECT_EQ(value(w + "names"), json::array({"Red", "Green", "Blue", "Luminance", "H-alpha",
                                             "Undefined", "Undefined"}));
  EXPECT_EQ(value(w + "focusoffsets"), json::array({10, 20, -30, 0, 0, 0, 0}));
  // DeviceState: exact names, no others.
  std::set<std::string> names;
  for (const json &e : value(c + "devicestate")) names.insert(e["Name"]);
  const std::set<std::string> allowed = {"CameraState",         "CCDTemperature", "CoolerPower",
                                         "HeatSinkTemperature", "ImageReady",     "IsPulseGuiding",
                                         "PercentCompleted",    "TimeStamp"};
  // A one-way check: a reported name must be in the allowed set, but a name that is left out does
  // no harm, apart from CameraState.
  for (const std::string &n : names) EXPECT_TRUE(allowed.count(n)) << n;
  EXPECT_TRUE(names.count("CameraState"));

  // Each wrong call: HTTP 400 with a text, or 200 with the Alpaca error.
  struct Wrong {
    const char *verb;
    std::string path, form;
    // The Alpaca error is compared only when the status is 200; the rows with 400 carry a 0 that
    // is not looked at.
    int status, error;
  };
  // A request that cannot be parsed or routed is HTTP 400; one that is understood but refused is
  // HTTP 200 with an Alpaca error. So BinX=two gives 400, and BinX=0 gives 200 with 0x401 (invalid
  // value). 0x400 is not implemented, 0x40B invalid operation, 0x40C an unknown action. The rows
  // rely on the devices being connected above and on no exposure having been taken yet: after one,
  // imagearray and the lastexposure members would have something to answer.
  const Wrong wrong[] = {
      {"GET", "/api/v1/telescop/0/name", "", 400, 0},
      {"GET", "/api/v1/camera/99/name", "", 400, 0},
      {"GET", "/api/v1/camera/-1/name", "", 400, 0},
      {"GET", "/api/v1/camera/A/name", "", 400, 0},
      {"GET", "/api/v1/CAMERA/0/name", "", 400, 0},
      {"GET", c + "canslew", "", 400, 0},
      {"GET", "/api/v2/camera/0/name", "", 400, 0},
      {"GET", c + "name?ClientID=NASDAQ", "", 400, 0},
      {"GET", c + "name?ClientTransactionID=-67890", "", 400, 0},
      {"GET", c + "name?ClientTransactionID=%20%20", "", 400, 0},
      {"PUT", c + "binx", "bINX=1", 400, 0},  // PUT keys are case-sensitive
      {"PUT", c + "binx", "BinX=two", 400, 0},
      {"PUT", c + "binx", "", 400, 0},
      {"PUT", c + "connected", "Connected=asdqwe", 400, 0},
      {"PUT", c + "connected", "Connected=", 400, 0},
      {"PUT", c + "setccdtemperature", "SetCCDTemperature=1,5", 400, 0},
      {"PUT", c + "setccdtemperature", "SetCCDTemperature=nan", 400, 0},
      {"PUT", c + "startexposure", "Duration=1", 400, 0},
      {"PUT", c + "binx", "BinX=1&ClientID=-5", 400, 0},
      {"PUT", c + "binx", "BinX=%zz", 400, 0},
      {"PUT", c + "binx", "BinX=0", 200, 0x401},
      {"PUT", c + "biny", "BinY=5", 200, 0x401},
      {"PUT", c + "readoutmode", "ReadoutMode=4", 200, 0x401},
      {"PUT", c + "gain", "Gain=241", 200, 0x401},
      {"PUT", c + "gain", "Gain=-1", 200, 0x401},
      {"PUT", c + "setccdtemperature", "SetCCDTemperature=100", 200, 0x401},
      {"PUT", c + "setccdtemperature", "SetCCDTemperature=-273.25", 200, 0x401},
      {"PUT", c + "startexposure", "Duration=-1&Light=True", 200, 0x401},
      {"PUT", c + "pulseguide", "Direction=4&Duration=100", 200, 0x401},
      {"PUT", c + "pulseguide", "Direction=0&Duration=-1", 200, 0x401},
      {"PUT", t + "pulseguide", "Direction=0&Duration=0", 200, 0x400},
      {"PUT", c + "fastreadout", "FastReadout=True", 200, 0x400},
      {"GET", c + "fastreadout", "", 200, 0x400},
      {"GET", c + "gains", "", 200, 0x400},
      {"GET", c + "offset", "", 200, 0x400},
      {"GET", c + "subexposureduration", "", 200, 0x400},
      {"PUT", c + "subexposureduration", "SubExposureDuration=1", 200, 0x400},
      {"GET", c + "bayeroffsetx", "", 200, 0x400},
      {"GET", t + "gain", "", 200, 0x400},  // no gain setting on this camera
      {"PUT", c + "commandblind", "Command=x&Raw=False", 200, 0x400},
      {"PUT", c + "action", "Action=Dance&Parameters=", 200, 0x40C},
      {"GET", c + "imagearray", "", 200, 0x40B},
      {"GET", c + "lastexposureduration", "", 200, 0x40B},
      {"GET", c + "lastexposurestarttime", "", 200, 0x40B},
      {"PUT", w + "position", "Position=-1", 200, 0x401},
      {"PUT", w + "position", "Position=7", 200, 0x401},
  };
  for (const Wrong &x : wrong) {
    SCOPED_TRACE(std::string(x.verb) + " " + x.path + " " + x.form);
    // verb is a char pointer; making it a std::string compares the text and not the address.
    const Reply r = std::string(x.verb) == "GET" ? http.get(x.path) : http.put(x.path, x.form);
    EXPECT_EQ(r.status, x.status) << r.body;
    // A 400 carries plain text for a human reader and no JSON, so only the content type and the
    // body are checked and j is left alone.
    if (x.status == 400) {
      EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u);
      EXPECT_FALSE(r.body.empty());
    } else {
      EXPECT_EQ(r.error(), x.error) << r.body;
      EXPECT_FALSE(r.j.value("ErrorMessage", "").empty());
      // A failed GET must still have a Value key, so that clients with a fixed reply type can
      // parse it. A PUT has no value to return.
      if (std::string(x.verb) == "GET") {
        EXPECT_TRUE(r.j.contains("Value"));
      }
    }
  }
  // Subframes are checked when the exposure starts.
  ok(c + "numx", "NumX=" + std::to_string(sc.chip_width));
  // The full width starting at column 1 ends one pixel past the chip. Setting it succeeds, as a
  // client changes the members one at a time and may pass through such states; startexposure is
  // where the combination is refused.
  ok(c + "startx", "StartX=1");
  EXPECT_EQ(http.put(c + "startexposure", "Duration=0.1&Light=True").error(), 0x401);
  ok(c + "startx", "StartX=0");
  // NumX still holds the full unbinned width. It counts binned pixels, so at bin 2 the frame would
  // be twice as wide as the chip, and the exposure below is refused again.
  ok(c + "binx", "BinX=2");
  EXPECT_EQ(value(c + "canasymmetricbin"), true);
  EXPECT_EQ(value(c + "biny"), 1);
  EXPECT_EQ(http.put(c + "startexposure", "Duration=0.1&Light=True").error(), 0x401);
  ok(c + "biny", "BinY=2");

  // Ids: echoed, counted, query keys in any case, extra parameters ignored.
  const Reply a = http.get(c + "name?clienttransactionid=41&CLIENTID=9&ExtraParameter=Extra");
  EXPECT_EQ(a.j["ClientTransactionID"], 41);
  const Reply b = http.put(c + "binx", "BinX=1&ClientTransactionID=42&Other=1");
  EXPECT_EQ(b.j["ClientTransactionID"], 42);
  // The server's transaction number grows from one reply to the next, whatever the client ids are.
  EXPECT_GT(b.j["ServerTransactionID"].get<uint32_t>(), a.j["ServerTransactionID"].get<uint32_t>());
  // Form keys are case-sensitive, so this one counts as an unknown extra parameter: it is ignored
  // and the echoed id is 0. A miscased key for a required parameter, such as bINX in the table, is
  // an error instead.
  EXPECT_EQ(http.put(c + "binx", "BinX=1&clienttransactionid=43").j["ClientTransactionID"], 0);
  EXPECT_EQ(http.put(c + "connected", "Connected=true").error(), 0);  // any casing

  // disconnect: repeated, asynchronous, done within 5 s.
  for (int i = 0; i < 5; ++i) ok(c + "disconnect", "");
  EXPECT_TRUE(wait_value(c + "connecting", false, 5s));
  EXPECT_EQ(value(c + "connected"), false);
  // The wheel keeps its own connection state although it sits on the camera that was just
  // disconnected.
  EXPECT_EQ(value(w + "connected"), true);  // the wheel stays
}

// ---- frames ---------------------------------------------------------------------------------

struct FrameCase {
  const char *transport, *family;
  bool light;
  int bin, x, y, w, h;    // binned; w 0: the whole chip
  const char *read_mode;  // the full-depth mode the sky is drawn in
  // The largest value a pixel may take. wrong_pixels clips the expected value to it, so a 2x2
  // block adding up to 70000 is expected as 65535.
  uint32_t full_scale;
};

// For each case the test sets the mode and the geometry, takes one exposure, and fetches that
// image in both encodings. The two must be equal, so comparing one of them with the emulator's sky
// proves both.
TEST_F(AlpacaE2e, FramesArePixelExactAsJsonAndImageBytes) {
  // Positions and sizes are in binned pixels. In the third case, bin 2 at 10,20 with 100x80 covers
  // chip columns 20 to 219 and rows 40 to 199.
  const FrameCase cases[] = {
      {"usb", "family6", true, 1, 0, 0, 0, 0, "12-bit Slow", 65535},
      {"usb", "family6", false, 1, 0, 0, 0, 0, "12-bit Slow", 65535},
      {"usb", "family6", true, 2, 10, 20, 100, 80, "12-bit Slow", 65535},
      {"usb", "family10", true, 1, 0, 0, 0, 0, "12-bit hi-gain", 4095},
      {"usb", "family10", false, 1, 32, 16, 200, 120, "12-bit hi-gain", 4095},
      {"eth", "family6", true, 2, 5, 7, 150, 100, "12-bit Slow", 65535},
      {"eth", "type20", true, 1, 0, 0, 0, 0, nullptr, 65535},
  };
  // Each of the two image requests in a case gets a new id, so an answer that belongs to another
  // request is noticed.
  uint32_t tx = 1000;
  for (const FrameCase &k : cases) {
    SCOPED_TRACE(std::string(k.transport) + " " + k.family + (k.light ? " light" : " dark") +
                 " bin " + std::to_string(k.bin) + " at " + std::to_string(k.x) + "," +
                 std::to_string(k.y));
    const SimCamera &sc = world.find(k.transport, k.family);
    const int n = camera_number(k.transport, sc.camera_id);
    const std::string d = dev("camera", n), c = "/api/v1/" + d + "/";
    // Several cases use the same camera, which stays connected from one to the next.
    if (!value(c + "connected").get<bool>()) connect(d);
    if (k.read_mode) {
      const json modes = value(c + "readoutmodes");
      // The mode is looked up by name because its index depends on the camera's list. The distance
      // from the start of the list is the number that ReadoutMode takes.
      const auto at = std::find(modes.begin(), modes.end(), k.read_mode);
      ASSERT_NE(at, modes.end()) << modes.dump();
      ok(c + "readoutmode", "ReadoutMode=" + std::to_string(at - modes.begin()));
    }
    const int cw = value(c + "cameraxsize"), ch = value(c + "cameraysize");
    // The chip size is given unbinned. The integer division drops a partial block at the edge:
    // 1001 columns at bin 2 make 500.
    const int w = k.w ? k.w : cw / k.bin, h = k.h ? k.h : ch / k.bin;
    // Settings outlive an exposure, so all six are sent even when they equal the defaults;
    // otherwise a case would inherit the subframe of an earlier one on the same camera.
    ok(c + "binx", "BinX=" + std::to_string(k.bin));
    ok(c + "biny", "BinY=" + std::to_string(k.bin));
    ok(c + "startx", "StartX=" + std::to_string(k.x));
    ok(c + "starty", "StartY=" + std::to_string(k.y));
    ok(c + "numx", "NumX=" + std::to_string(w));
    ok(c + "numy", "NumY=" + std::to_string(h));
    size_t before = 0;
    // Called for the count alone. Finding exactly one more frame after the exposure shows that the
    // sky read then belongs to this frame and not to an older one.
    world.last_sky(k.transport, sc.camera_id, &before);
    ASSERT_TRUE(expose(d, 0.3, k.light));
    EXPECT_EQ(value(c + "camerastate"), 0);
    EXPECT_EQ(value(c + "percentcompleted"), 100);
    EXPECT_NEAR(value(c + "lastexposureduration").get<double>(), 0.3, 0.006);
    EXPECT_TRUE(std::regex_match(value(c + "lastexposurestarttime").get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?)")));
    size_t after = 0;
    const auto sky = world.last_sky(k.transport, sc.camera_id, &after);
    ASSERT_TRUE(sky);
    EXPECT_EQ(after, before + 1);

    ++tx;
    const Reply bytes = http.get(c + "imagearray?ClientTransactionID=" + std::to_string(tx),
                                 {{"Accept", "application/imagebytes"}});
    ASSERT_EQ(bytes.status, 200);
    const Pixels ib = from_image_bytes(bytes, tx);
    ++tx;
    const Reply js = http.get(c + "imagearray?ClientTransactionID=" + std::to_string(tx),
                              {{"Accept", "application/json"}});
    ASSERT_EQ(js.status, 200);
    const Pixels jp = from_json(js, tx);
    // These two are ASSERT because w and h are the loop limits of wrong_pixels below, which
    // indexes ib with them.
    ASSERT_EQ(ib.w, w);
    ASSERT_EQ(ib.h, h);
    EXPECT_EQ(jp.w, w);
    EXPECT_EQ(jp.h, h);
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole frames.
    EXPECT_TRUE(ib.v == jp.v) << "ImageBytes and JSON differ";
    std::string first;
    // Binning differs by transport: over USB a binned pixel is the sum of its block, over Ethernet
    // the mean. A block of 10, 11, 12 and 14 is expected as 47 over USB and as 11 over Ethernet,
    // the division rounding down.
    EXPECT_EQ(wrong_pixels(ib, w, h, *sky, k.x, k.y, k.bin, k.transport == std::string("eth"),
                           k.full_scale, &first),
              0)
        << first;
    // ImageArrayVariant: the same image.
    const Reply variant = http.get(c + "imagearrayvariant", {{"Accept", "application/imagebytes"}});
    // The request has no ClientTransactionID, so the header has to carry 0.
    EXPECT_TRUE(from_image_bytes(variant, 0).v == ib.v);
  }
}

// ---- settings of the setup page ----------------------------------------------------------

TEST_F(AlpacaE2e, SetupSettingsApplyFromTheNextConnection) {
  const SimCamera &sc = world.find("usb", "family6");
  const int n = camera_number("usb", sc.camera_id);
  const std::string d = dev("camera", n), c = "/api/v1/" + d + "/";
  // The setup page takes an HTML form by POST, which the fixture's Http does not offer, so the
  // test uses a client of its own.
  httplib::Client raw("127.0.0.1", kPort);
  raw.set_read_timeout(10, 0);
  // In a form "+" stands for a space, so the value is "12-bit Slow". The key ends in the device
  // number n, while the configuration file read below is named after the camera id.
  const std::string form = "conversion_threads=2&read_mode_" + std::to_string(n) + "=12-bit+Slow";
  auto r = raw.Post("/setup", form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Saved."), std::string::npos);
  // Connecting comes after the form is saved, because the settings are taken up when a connection
  // is made.
  connect(d);
  EXPECT_EQ(value(c + "readoutmode"), 1);  // "12-bit Slow"
  // The library takes its thread count from a copy of the camera's file,
  // which keeps everything else the file says.
  std::ifstream in(server.home() + "/config/zelcam/zelcam-alpaca." + std::to_string(sc.camera_id) +
                   ".ini");
  std::stringstream text;
  // If the file could not be opened the text stays empty and both checks below fail, showing it.
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Red, 0xFF0000, 10"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("ConversionThreads=2"), std::string::npos) << text.str();
  // Converting with two threads must not change a pixel. No subframe or binning was set, so the
  // frame is the whole chip, and it is compared from origin 0, 0 at bin 1.
  ASSERT_TRUE(expose(d, 0.2, true));
  const auto sky = world.last_sky("usb", sc.camera_id);
  ASSERT_TRUE(sky);
  const Pixels p =
      from_image_bytes(http.get(c + "imagearray", {{"Accept", "application/imagebytes"}}), 0);
  std::string first;
  EXPECT_EQ(wrong_pixels(p, p.w, p.h, *sky, 0, 0, 1, false, 65535, &first), 0) << first;
  // And survive a restart.
  server.stop();
  std::string why;
  ASSERT_TRUE(server.start(kZelcamIni, &why)) << why;
  // A new process starts with its cameras unconnected, so the stored mode is read again through a
  // new connection.
  connect(d);
  EXPECT_EQ(value(c + "readoutmode"), 1);
}

// ---- exposures that end early -----------------------------------------------------------

TEST_F(AlpacaE2e, AbortDiscardsAndStopKeepsTheFrame) {
  for (const auto &[transport, family] :
       std::vector<std::pair<std::string, std::string>>{{"usb", "family6"}, {"usb", "family10"}}) {
    SCOPED_TRACE(transport + " " + family);
    const SimCamera &sc = world.find(transport, family);
    const std::string d = dev("camera", camera_number(transport, sc.camera_id));
    const std::string c = "/api/v1/" + d + "/";
    connect(d);
    // State follows the exposure: Exposing while it runs.
    ok(c + "startexposure", "Duration=5&Light=True");
    // Camera state 2 is Exposing, 0 is Idle.
    EXPECT_EQ(value(c + "camerastate"), 2);
    EXPECT_EQ(value(c + "imageready"), false);
    std::this_thread::sleep_for(300ms);
    // After 0.3 s of a 5 s exposure about 6 percent is done; the limit of 50 leaves room for a
    // slow machine.
    const int pc = value(c + "percentcompleted");
    EXPECT_GE(pc, 0);
    EXPECT_LT(pc, 50);
    // A second start is refused as an invalid operation while the first exposure runs.
    EXPECT_EQ(http.put(c + "startexposure", "Duration=1&Light=True").error(), 0x40B);
    ok(c + "abortexposure", "");
    EXPECT_EQ(value(c + "camerastate"), 0);
    // The pause gives an image that the abort failed to discard the time to turn up before
    // imageready is read.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(value(c + "imageready"), false);
    EXPECT_EQ(http.get(c + "imagearray").error(), 0x40B);
    ok(c + "abortexposure", "");  // idle: no error
    ok(c + "stopexposure", "");

    // Stop: the frame exposed so far is read.
    ok(c + "startexposure", "Duration=6&Light=True");
    // One second of the six is exposed before the stop. The duration checked below must then be
    // the time really exposed: a value under 3 cannot be the 6 s that were asked for.
    std::this_thread::sleep_for(1s);
    ok(c + "stopexposure", "");
    EXPECT_TRUE(wait_value(c + "imageready", true, 20s)) << http.get(c + "imageready").body;
    EXPECT_LT(value(c + "lastexposureduration").get<double>(), 3.0);
    EXPECT_EQ(http.get(c + "imagearray", {{"Accept", "application/imagebytes"}}).status, 200);
  }
}

// ---- cooling, guiding, the wheel -----------------------------------------------------------

double setpoint_of(const std::string &hex) {
  // 0x0C, word: the inverse of the chip temperature's reading.
  const unsigned w = static_cast<unsigned>(std::stoul(hex.substr(2, 2), nullptr, 16)) |
                     static_cast<unsigned>(std::stoul(hex.substr(4, 2), nullptr, 16)) << 8;
  // The word is linear in the temperature, about 455 counts to the degree, with 0 degrees near
  // 39047. For "0c8698" the low byte 86 and the high byte 98 make 0x9886 = 39046, which is just
  // below 0 degrees.
  return (w - 39046.828188) / 455.1048652;
}

TEST_F(AlpacaE2e, CoolingWalksTheLibraryRampToTheSetPoint) {
  const SimCamera &sc = world.find("usb", "family6");
  const std::string d = dev("camera", camera_number("usb", sc.camera_id));
  const std::string c = "/api/v1/" + d + "/";
  connect(d);
  EXPECT_EQ(value(c + "cooleron"), false);
  // Read before the cooler is switched on; the checks on the ramp and on the warm-up both compare
  // with this value.
  const double chip = value(c + "ccdtemperature");
  const double target = chip - 10;
  ok(c + "setccdtemperature", "SetCCDTemperature=" + std::to_string(target));
  // std::to_string writes six decimals, so the set-point that arrives may differ from target by
  // the rounding.
  EXPECT_NEAR(value(c + "setccdtemperature").get<double>(), target, 1e-6);
  // The request log keeps growing, so its length marks the start of the traffic to look at. It is
  // taken after the set-point was stored, which leaves only what follows from switching the cooler
  // on.
  const size_t before = world.requests("usb", sc.camera_id).size();
  ok(c + "cooleron", "CoolerOn=True");
  EXPECT_EQ(value(c + "cooleron"), true);
  // The ramp (5 degrees a minute by default): the first step goes out at
  // once, short of the target, on the way down.
  std::vector<double> sent;
  // A set-point request is three bytes, six hex digits: 0c and the word. Other traffic, such as
  // temperature polling, is passed over.
  const auto all = world.requests("usb", sc.camera_id);
  for (size_t i = before; i < all.size(); ++i)
    if (all[i].size() == 6 && all[i].rfind("0c", 0) == 0) sent.push_back(setpoint_of(all[i]));
  // Exactly one, because at this rate the next step of the ramp is not yet due.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LT(sent[0], chip);
  // The target is 10 degrees below the chip, so the step must be smaller than 5 degrees: from 20
  // towards 10, the first set-point lies between 15 and 20.
  EXPECT_GT(sent[0], target + 5);
  const double power = value(c + "coolerpower");
  EXPECT_GE(power, 0);
  EXPECT_LE(power, 100);
  // Off: a set-point above the ambient.
  const size_t mid = world.requests("usb", sc.camera_id).size();
  ok(c + "cooleron", "CoolerOn=False");
  EXPECT_EQ(value(c + "cooleron"), false);
  const auto later = world.requests("usb", sc.camera_id);
  // Overwritten by each set-point found, so the last one sent decides.
  bool warmer = false;
  for (size_t i = mid; i < later.size(); ++i)
    if (later[i].size() == 6 && later[i].rfind("0c", 0) == 0) warmer = setpoint_of(later[i]) > chip;
  EXPECT_TRUE(warmer);
}

TEST_F(AlpacaE2e, GuidePulsesReachTheCameraAndTheWheelMoves) {
  const SimCamera &sc = world.find("usb", "family6");
  const std::string d = dev("camera", camera_number("usb", sc.camera_id));
  const std::string c = "/api/v1/" + d + "/";
  connect(d);
  struct Pulse {
    int direction, ms;
    const char *bytes;  // 0x18 0x00, RA word, Dec word
  };
  // The words are signed milliseconds, low byte first, and the direction picks the axis and the
  // sign. Direction 0 is +2000 in Dec, 0x07D0, sent as d007; direction 1 is -300 in Dec, 0xFED4,
  // sent as d4fe. Directions 2 and 3 do the same in RA with -400 and +250.
  for (const Pulse &p : {Pulse{0, 2000, "18000000d007"}, Pulse{1, 300, "18000000d4fe"},
                         Pulse{2, 400, "180070fe0000"}, Pulse{3, 250, "1800fa000000"}}) {
    SCOPED_TRACE(p.direction);
    // Taken anew for each pulse, so that bytes sent for an earlier one are not counted.
    const size_t before = world.requests("usb", sc.camera_id).size();
    ok(c + "pulseguide",
       "Direction=" + std::to_string(p.direction) + "&Duration=" + std::to_string(p.ms));
    // Asynchronous: a long pulse still runs when the call has returned.
    if (p.ms >= 2000) {
      // Asked of the long pulse only; a pulse of a few hundred milliseconds could be over before
      // this request is answered.
      EXPECT_EQ(value(c + "ispulseguiding"), true);
    }
    EXPECT_TRUE(wait_value(c + "ispulseguiding", false, 5s));
    const auto all = world.requests("usb", sc.camera_id);
    bool found = false;
    // The pulse may lie anywhere after the mark, since other requests to the camera can come
    // before or after it.
    for (size_t i = before; i < all.size(); ++i) found = found || all[i] == p.bytes;
    EXPECT_TRUE(found) << "no " << p.bytes;
  }

  const std::string wd = dev("filterwheel", wheel_number("usb", sc.camera_id));
  const std::string w = "/api/v1/" + wd + "/";
  connect(wd);
  // The wheel has to settle at 0 after connecting before the moves begin.
  EXPECT_TRUE(wait_value(w + "position", 0, 20s));
  // 6 comes twice on purpose: moving to the slot the wheel is already in must succeed and still
  // send its request, as the mark is taken anew for each move.
  for (int to : {3, 6, 6, 0}) {
    const size_t before = world.requests("usb", sc.camera_id).size();
    ok(w + "position", "Position=" + std::to_string(to));
    EXPECT_TRUE(wait_value(w + "position", to, 20s));
    const auto all = world.requests("usb", sc.camera_id);
    char want[8];
    // The command byte 10 and the slot as two hex digits: slot 3 is "1003". Four digits and the
    // terminating zero fit in the buffer.
    std::snprintf(want, sizeof want, "10%02x", to);
    bool found = false;
    for (size_t i = before; i < all.size(); ++i) found = found || all[i] == want;
    EXPECT_TRUE(found) << want;
  }
}

// ---- hot-plug -----------------------------------------------------------------------------

TEST_F(AlpacaE2e, UnpluggedCameraAnswersNotConnectedAndComesBackUnderItsNumber) {
  const SimCamera &sc = world.find("usb", "family6");
  const int n = camera_number("usb", sc.camera_id);
  const std::string d = dev("camera", n), c = "/api/v1/" + d + "/";
  // Kept as the reference: a camera that goes away and comes back must not change the list while
  // the server runs.
  const json devices = value("/management/v1/configureddevices");
  connect(d);
  // Leaves a finished image behind, so the imagearray check below shows that an unplugged camera
  // answers NotConnected even when there was an image to fetch.
  ASSERT_TRUE(expose(d, 0.3, true));
  // The camera is unplugged in the middle of this exposure, the harder moment for the server.
  ok(c + "startexposure", "Duration=3&Light=True");
  world.control_line("unplug " + std::to_string(sc.camera_id));
  EXPECT_TRUE(wait_value(c + "connected", false, 20s)) << http.get(c + "connected").body;
  EXPECT_EQ(http.get(c + "ccdtemperature").error(), 0x407);
  EXPECT_EQ(http.get(c + "imagearray").error(), 0x407);
  EXPECT_EQ(http.put(c + "startexposure", "Duration=1&Light=True").error(), 0x407);
  EXPECT_EQ(value("/management/v1/configureddevices"), devices);
  // The other cameras are unharmed.
  const std::string other =
      dev("camera", camera_number("usb", world.find("usb", "family10").camera_id));
  connect(other);
  EXPECT_TRUE(expose(other, 0.2, true));

  world.control_line("plug " + std::to_string(sc.camera_id));
  // No connect is sent: the server has to restore the connection itself once the camera is back,
  // and the exposure that follows relies on it.
  EXPECT_TRUE(wait_value(c + "connected", true, 30s));
  EXPECT_EQ(value("/management/v1/configureddevices"), devices);
  ASSERT_TRUE(expose(d, 0.3, true));
  const Reply r = http.get(c + "imagearray", {{"Accept", "application/imagebytes"}});
  EXPECT_EQ(r.status, 200);
  // The 44-byte header and two bytes for each pixel of the whole chip, as no subframe was set.
  EXPECT_EQ(r.body.size(), 44u + 2u * sc.chip_width * sc.chip_height);

  // A camera away when the server starts is served once it is plugged in,
  // under the next number.
  server.stop();
  // Done while no server runs, so the new process starts without having seen this camera. The
  // pause after it lets the unplugging take effect before the server looks for cameras.
  world.control_line("unplug " + std::to_string(sc.camera_id));
  std::this_thread::sleep_for(500ms);
  std::string why;
  ASSERT_TRUE(server.start(kZelcamIni, &why)) << why;
  // Serves twice: as the number of cameras listed without the missing one, and as the number it
  // gets when it returns. With three cameras, two are listed as 0 and 1 and the late one becomes
  // 2, whatever its id.
  const size_t cameras = world.cameras.size() - 1;
  size_t listed = 0;
  for (const json &e : value("/management/v1/configureddevices"))
    listed += e["DeviceType"] == "Camera";
  EXPECT_EQ(listed, cameras);
  world.control_line("plug " + std::to_string(sc.camera_id));
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    // The number may have changed but the UniqueID must be the one from before. Indexing the saved
    // list with n relies on the cameras standing ahead of the wheels in it.
    for (const json &e : value("/management/v1/configureddevices"))
      found = found || (e["DeviceType"] == "Camera" && e["DeviceNumber"] == cameras &&
                        e["UniqueID"] == devices[static_cast<size_t>(n)]["UniqueID"]);
    if (!found) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(found) << value("/management/v1/configureddevices").dump();
}

}  // namespace
}  // namespace zelalpaca_test
