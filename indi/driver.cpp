// indi_zelcam_ccd: every Zel camera found becomes one INDI device; the device
// "Zel Cameras" holds the Ethernet adapter's address and the rescan switch.
#include <defaultdevice.h>
#include <indidevapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zel_ccd.h"
#include "zelcam.h"

namespace zelindi {
namespace {

constexpr const char *kHubName = "Zel Cameras";
constexpr uint16_t kDefaultAdapterPort = 48899;

// A held camera without a device is listed again this often, so that its
// device comes soon after the other program lets go.

using zelcam::client::ListedCamera;

// Device names must not contain the dots that INDI tools use between device,
// property and element.
std::string deviceName(const std::string &model, int id, Transport t) {
  std::string m = model.empty() ? std::string("Zel camera") : model;
  for (char &c : m)
    if (c == '.' || static_cast<unsigned char>(c) < 0x20) c = '_';
  if (m.rfind("Zel", 0) != 0) m = "Zel " + m;
  std::string name = m + " " + std::to_string(id);
  if (t == Transport::Eth) name += " (adapter)";
  return name;
}

// "a.b.c.d" or "a.b.c.d:port" (the client layer's reading); false on anything else.
bool parseAdapter(const std::string &text, std::string &address, uint16_t &port) {
  std::string why;
  const std::optional<zelcam::client::AdapterAddress> a = zelcam::client::parse_adapter(text, &why);
  if (!a) return false;
  address = a->host;
  port = a->port;
  return true;
}

// libindi leaves an empty text as a null pointer.
std::string textOf(const IText &t) {
  return t.text ? t.text : "";
}

// The adapter address a configuration file sets: the library reads "IP" and
// "Port" at every load and uses them instead of the address it was given.
struct FileAdapter {
  std::string file, ip, port;
  int ip_line = 0, port_line = 0;
};

FileAdapter fileAdapter(int camera_id) {
  FileAdapter f;
  zelcam_check_config(
      camera_id, nullptr, 0,
      [](const zelcam_config_note *n, void *user) {
        auto *f = static_cast<FileAdapter *>(user);
        if (!n->setting || n->line <= 0 || n->key == nullptr || n->value == nullptr) return;
        if (!std::strcmp(n->key, "IP")) {
          f->ip = n->value;
          f->ip_line = n->line;
          f->file = n->file ? n->file : "";
        } else if (!std::strcmp(n->key, "Port")) {
          f->port = n->value;
          f->port_line = n->line;
          f->file = n->file ? n->file : "";
        }
      },
      &f);
  return f;
}

class Hub;
std::unique_ptr<Hub> g_hub;
std::vector<std::unique_ptr<ZelCCD>> g_cameras;
bool g_started = false;

ZelCCD *findCamera(Transport t, int id) {
  for (auto &c : g_cameras)
    if (c->ref().transport == t && c->ref().camera_id == id) return c.get();
  return nullptr;
}

class Hub : public INDI::DefaultDevice {
 public:
  Hub() { setDeviceName(kHubName); }

  const char *getDefaultName() override { return kHubName; }

  bool initProperties() override {
    INDI::DefaultDevice::initProperties();
    showProjectVersion(*this);
    IUFillText(&AdapterT[0], "ADDRESS", "Address (IPv4)", "");
    IUFillText(&AdapterT[1], "PORT", "Port", std::to_string(kDefaultAdapterPort).c_str());
    IUFillTextVector(&AdapterTP, AdapterT, 2, getDeviceName(), "ZEL_ADAPTER", "Ethernet adapter",
                     MAIN_CONTROL_TAB, IP_RW, 60, IPS_IDLE);
    IUFillSwitch(&RescanS[0], "RESCAN", "Search again", ISS_OFF);
    IUFillSwitchVector(&RescanSP, RescanS, 1, getDeviceName(), "ZEL_RESCAN", "Cameras",
                       MAIN_CONTROL_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);
    IUFillText(&ListT[0], "DEVICES", "Devices", "");
    IUFillTextVector(&ListTP, ListT, 1, getDeviceName(), "ZEL_CAMERAS", "Cameras found",
                     MAIN_CONTROL_TAB, IP_RO, 60, IPS_IDLE);
    // The default address: ZELCAM_ETH when set; a saved one replaces it.
    if (const char *env = std::getenv("ZELCAM_ETH"); env != nullptr && env[0]) {
      std::string a;
      uint16_t p = 0;
      if (parseAdapter(env, a, p)) {
        IUSaveText(&AdapterT[0], a.c_str());
        IUSaveText(&AdapterT[1], std::to_string(p).c_str());
      } else {
        IDLog("ZELCAM_ETH=\"%s\" is not an IPv4 address with an optional port; ignored.\n", env);
      }
    }
    return true;
  }

  void ISGetProperties(const char *dev) override {
    INDI::DefaultDevice::ISGetProperties(dev);
    defineProperty(&AdapterTP);
    defineProperty(&RescanSP);
    defineProperty(&ListTP);
  }

  void loadSaved() { loadConfig(true, AdapterTP.name); }

  bool Connect() override { return true; }
  bool Disconnect() override { return true; }

  bool ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) override {
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0) return false;
    if (std::strcmp(name, AdapterTP.name) != 0)
      return INDI::DefaultDevice::ISNewText(dev, name, texts, names, n);
    std::string address = textOf(AdapterT[0]), port = textOf(AdapterT[1]);
    for (int i = 0; i < n; ++i) {
      if (!std::strcmp(names[i], "ADDRESS")) address = texts[i];
      if (!std::strcmp(names[i], "PORT")) port = texts[i];
    }
    std::string a;
    uint16_t p = 0;
    if (!address.empty() && !parseAdapter(address + ":" + port, a, p)) {
      AdapterTP.s = IPS_ALERT;
      IDSetText(&AdapterTP, "Adapter address must be an IPv4 address and the port 1 to 65535.");
      return true;
    }
    if (!address.empty()) {
      const FileAdapter f = fileAdapter(0);
      if ((f.ip_line > 0 && f.ip != a) || (f.port_line > 0 && f.port != std::to_string(p))) {
        AdapterTP.s = IPS_ALERT;
        IDSetText(&AdapterTP,
                  "%s sets the adapter to %s:%s, which the library uses instead of %s:%u; change "
                  "it there.",
                  f.file.c_str(), f.ip_line > 0 ? f.ip.c_str() : a.c_str(),
                  f.port_line > 0 ? f.port.c_str() : std::to_string(p).c_str(), a.c_str(), p);
        return true;
      }
    }
    for (auto &c : g_cameras) {
      if (c->ref().transport == Transport::Eth && c->isConnected()) {
        AdapterTP.s = IPS_ALERT;
        IDSetText(&AdapterTP, "Disconnect the cameras behind the adapter before changing it.");
        return true;
      }
    }
    IUSaveText(&AdapterT[0], address.c_str());
    IUSaveText(&AdapterT[1], address.empty() ? port.c_str() : std::to_string(p).c_str());
    AdapterTP.s = IPS_OK;
    // Loading the saved configuration lands here too: no save then, and the
    // first search follows the loading anyway. Saved before it is reported.
    if (g_started) saveConfig(true, AdapterTP.name);
    IDSetText(
        &AdapterTP,
        address.empty() ? "No adapter: cameras behind it are not searched." : "Adapter %s:%u.",
        a.c_str(), p);
    if (g_started) scan();
    return true;
  }

  bool ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[],
                   int n) override {
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0) return false;
    if (std::strcmp(name, RescanSP.name) != 0)
      return INDI::DefaultDevice::ISNewSwitch(dev, name, states, names, n);
    RescanSP.s = IPS_BUSY;
    IDSetSwitch(&RescanSP, nullptr);
    scan();
    IUResetSwitch(&RescanSP);
    RescanSP.s = IPS_OK;
    IDSetSwitch(&RescanSP, nullptr);
    return true;
  }

  bool saveConfigItems(FILE *fp) override {
    INDI::DefaultDevice::saveConfigItems(fp);
    IUSaveConfigText(fp, &AdapterTP);
    return true;
  }

  // Points the library at the address shown in ZEL_ADAPTER before an
  // adapter call for this camera (0: the search). False, with the reason,
  // when there is none or the configuration file that applies would send
  // the call elsewhere: no address is contacted that the user was not shown.
  bool prepareAdapter(int camera_id, std::string *why) {
    std::string a;
    uint16_t p = 0;
    if (textOf(AdapterT[0]).empty() ||
        !parseAdapter(textOf(AdapterT[0]) + ":" + textOf(AdapterT[1]), a, p)) {
      *why = "no adapter address is set (Zel Cameras, ZEL_ADAPTER)";
      return false;
    }
    const FileAdapter f = fileAdapter(camera_id);
    if ((f.ip_line > 0 && f.ip != a) || (f.port_line > 0 && f.port != std::to_string(p))) {
      *why = f.file + " sets the adapter to " + (f.ip_line > 0 ? f.ip : a) + ":" +
             (f.port_line > 0 ? f.port : std::to_string(p)) + ", not the " + a + ":" +
             std::to_string(p) + " shown; make them agree";
      return false;
    }
    // Before any adapter call: never the library's built-in address, nor
    // one another camera's file left behind.
    zelcam::client::use_adapter({a, p});
    return true;
  }

  // Cameras found since the last search become new devices; known ones stay
  // (a connected camera is claimed and is not listed again). No camera is
  // opened: the library's listing says what each is and whether it is free.
  // The bus is listed only at the start and when asked: a listing claims each
  // free camera for a moment, and an opening elsewhere at that moment would
  // be told the camera is in use.
  void scan() {
    zelcam::client::Error failure;
    std::vector<ListedCamera> usb, eth;
    // Controllers waiting for firmware get it first, as when a camera is
    // opened, so that they are listed with their ids.
    if (auto l = zelcam::client::list_cameras(zelcam::client::Transport::usb, true, &failure))
      usb = std::move(*l);
    else
      tell("The USB cameras could not be listed: " + failure.message() + ".");
    adoptFileAdapter();
    std::string why;
    if (prepareAdapter(0, &why)) {
      if (auto l = zelcam::client::list_cameras(zelcam::client::Transport::eth, false, &failure))
        eth = std::move(*l);
      else
        tell("The cameras behind the adapter " + textOf(AdapterT[0]) + ":" + textOf(AdapterT[1]) +
             " could not be listed: " + failure.message() + ".");
    }
    add(usb, Transport::Usb);
    add(eth, Transport::Eth);

    std::string list;
    const auto item = [&list](const std::string &text) {
      list += (list.empty() ? "" : ", ") + text;
    };
    std::vector<const ListedCamera *> unnamed;
    for (const ListedCamera &l : usb)
      if (!l.id) unnamed.push_back(&l);
    for (const ListedCamera &l : eth)
      if (!l.id) unnamed.push_back(&l);
    for (auto &c : g_cameras) {
      bool held = false;
      if (c->ref().transport == Transport::Usb && !c->isConnected())
        for (auto u = unnamed.begin(); u != unnamed.end(); ++u)
          if (isHeldCamera(**u, c->ref())) {
            held = true;
            unnamed.erase(u);
            break;
          }
      item(std::string(c->getDeviceName()) + (held ? " (in use by another program)" : ""));
    }
    // The rest have no device: listed with their state, and told of.
    for (const ListedCamera *u : unnamed) {
      item(place(*u) + " (" + stateShown(*u) + ")");
      tell(unnamedNote(*u) + ".");
    }
    IUSaveText(&ListT[0], list.c_str());
    ListTP.s = IPS_OK;
    IDSetText(&ListTP, nullptr);
  }

 private:
  // A held camera at the bus position, with the product id, where the
  // search last found this camera free: the same camera, still on its plug.
  static bool isHeldCamera(const ListedCamera &l, const CameraRef &ref) {
    return l.transport == zelcam::client::Transport::usb && l.state == ZELCAM_CAMERA_IN_USE &&
           ref.bus != 0 && l.bus == ref.bus && l.address == ref.address &&
           l.product_id == ref.product_id;
  }

  // What a camera that told no id is, and where.
  static std::string place(const ListedCamera &l) {
    std::string what = "a camera";
    if (!l.model.empty()) {
      what = l.model;  // the camera's own bytes: no control characters into the message
      for (char &c : what)
        if (static_cast<unsigned char>(c) < 0x20) c = '_';
    } else if (l.camera_type > 0)
      what = "a camera of type " + std::to_string(l.camera_type) + " (product " +
             std::to_string(l.product_id) + ")";
    if (l.transport == zelcam::client::Transport::eth) return what + " behind the adapter";
    return what + " at USB bus " + std::to_string(l.bus) + " address " + std::to_string(l.address);
  }

  static std::string stateShown(const ListedCamera &l) {
    if (l.state == ZELCAM_CAMERA_IN_USE) return "in use by another program";
    if (l.state == ZELCAM_CAMERA_FREE || l.state == ZELCAM_CAMERA_OPEN_HERE) return "no id";
    return zelcam::client::state_text(l.state);
  }

  static std::string unnamedNote(const ListedCamera &l) {
    std::string text = place(l);
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    switch (l.state) {
      case ZELCAM_CAMERA_IN_USE:
        return text + " is in use by another program; search again once that program lets it go";
      case ZELCAM_CAMERA_NO_ACCESS:
        return text + " cannot be opened by this user (no access; see the udev rule)";
      case ZELCAM_CAMERA_NEEDS_FIRMWARE:
        return text + " is still waiting for its firmware after the upload; search again";
      case ZELCAM_CAMERA_FREE:
      case ZELCAM_CAMERA_OPEN_HERE:
        return text + " reports no usable id and gets no device";
      case ZELCAM_CAMERA_FAILED:
        break;
    }
    zelcam::client::Error e;
    e.code = l.error;
    return text + " did not say what it is (" + e.message() + "); search again later";
  }

  // The general configuration file's IP and Port replace any other address
  // in the library: show them as the adapter's, and say so once.
  void adoptFileAdapter() {
    const FileAdapter f = fileAdapter(0);
    if (f.ip_line <= 0 && f.port_line <= 0) return;
    const std::string ip = f.ip_line > 0 ? f.ip : textOf(AdapterT[0]);
    const std::string port = f.port_line > 0 ? f.port : textOf(AdapterT[1]);
    std::string a;
    uint16_t p = 0;
    if (ip.empty() || !parseAdapter(ip + ":" + port, a, p)) return;
    if (a == textOf(AdapterT[0]) && std::to_string(p) == textOf(AdapterT[1])) return;
    const std::string before = textOf(AdapterT[0]).empty()
                                   ? std::string("no adapter")
                                   : textOf(AdapterT[0]) + ":" + textOf(AdapterT[1]);
    IUSaveText(&AdapterT[0], a.c_str());
    IUSaveText(&AdapterT[1], std::to_string(p).c_str());
    AdapterTP.s = IPS_OK;
    IDSetText(&AdapterTP,
              "Adapter %s:%u from %s, which replaces %s (the library reads the file's address "
              "at every call; change it there).",
              a.c_str(), p, f.file.c_str(), before.c_str());
  }

  // Every listed camera with an id becomes a device named from the
  // listing's model text, which is the description the opened camera
  // reports (both read the camera's identification record).
  void add(const std::vector<ListedCamera> &listed, Transport t) {
    std::vector<int> seen;
    for (const ListedCamera &l : listed) {
      if (!l.id) continue;
      const int id = *l.id;
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
        tell("Two cameras report id " + std::to_string(id) + "; only the first can be opened.");
        continue;
      }
      seen.push_back(id);
      if (ZelCCD *known = findCamera(t, id)) {
        if (t == Transport::Usb) known->seenAt(l.bus, l.address);
        continue;
      }
      std::string why;
      if (t == Transport::Eth && !prepareAdapter(id, &why)) {
        tell("Camera " + std::to_string(id) + " behind the adapter is left out: " + why + ".");
        continue;
      }
      // As the opened camera's model text is cut: trailing blanks go.
      std::string model = l.model;
      while (!model.empty() && (model.back() == ' ' || model.back() == '\t')) model.pop_back();
      CameraRef ref{t, id, model, l.bus, l.address, l.product_id};
      auto cam = std::make_unique<ZelCCD>(ref, deviceName(model, id, t));
      ZelCCD *raw = cam.get();
      g_cameras.push_back(std::move(cam));
      IDMessage(kHubName, "Found %s.", raw->getDeviceName());
      if (g_started) raw->ISGetProperties(nullptr);
    }
  }

  // A failure or a camera without a device: said at every search.
  void tell(const std::string &text) { IDMessage(kHubName, "%s", text.c_str()); }

  IText AdapterT[2]{};
  ITextVectorProperty AdapterTP;
  ISwitch RescanS[1];
  ISwitchVectorProperty RescanSP;
  IText ListT[1]{};
  ITextVectorProperty ListTP;
};

}  // namespace

bool prepareAdapter(int camera_id, std::string *why) {
  if (!g_hub) {
    *why = "the driver has not started";
    return false;
  }
  return g_hub->prepareAdapter(camera_id, why);
}

namespace {

void start() {
  if (g_hub) return;
  g_hub = std::make_unique<Hub>();
  // The first ISGetProperties makes a device's properties (initProperties).
  g_hub->ISGetProperties(nullptr);
  g_hub->loadSaved();
  g_hub->scan();
  g_started = true;
}

bool matches(const char *dev, INDI::DefaultDevice &d) {
  return dev == nullptr || std::strcmp(dev, d.getDeviceName()) == 0;
}

}  // namespace
}  // namespace zelindi

using zelindi::g_cameras;
using zelindi::g_hub;

// libindidriver calls these from its main loop: they must be visible to it.
#define INDI_ENTRY __attribute__((visibility("default")))

extern "C" {

INDI_ENTRY void ISGetProperties(const char *dev) {
  zelindi::start();
  if (zelindi::matches(dev, *g_hub)) g_hub->ISGetProperties(dev);
  for (auto &c : g_cameras)
    if (zelindi::matches(dev, *c)) c->ISGetProperties(dev);
}

INDI_ENTRY void ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[],
                            int n) {
  zelindi::start();
  if (zelindi::matches(dev, *g_hub)) g_hub->ISNewSwitch(dev, name, states, names, n);
  for (auto &c : g_cameras)
    if (zelindi::matches(dev, *c)) c->ISNewSwitch(dev, name, states, names, n);
}

INDI_ENTRY void ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) {
  zelindi::start();
  if (zelindi::matches(dev, *g_hub)) g_hub->ISNewText(dev, name, texts, names, n);
  for (auto &c : g_cameras)
    if (zelindi::matches(dev, *c)) c->ISNewText(dev, name, texts, names, n);
}

INDI_ENTRY void ISNewNumber(const char *dev, const char *name, double values[], char *names[],
                            int n) {
  zelindi::start();
  if (zelindi::matches(dev, *g_hub)) g_hub->ISNewNumber(dev, name, values, names, n);
  for (auto &c : g_cameras)
    if (zelindi::matches(dev, *c)) c->ISNewNumber(dev, name, values, names, n);
}

INDI_ENTRY void ISNewBLOB(const char *dev, const char *name, int sizes[], int blobsizes[],
                          char *blobs[], char *formats[], char *names[], int n) {
  zelindi::start();
  for (auto &c : g_cameras)
    if (zelindi::matches(dev, *c))
      c->ISNewBLOB(dev, name, sizes, blobsizes, blobs, formats, names, n);
}

INDI_ENTRY void ISSnoopDevice(XMLEle *root) {
  zelindi::start();
  for (auto &c : g_cameras) c->ISSnoopDevice(root);
}

}  // extern "C"
