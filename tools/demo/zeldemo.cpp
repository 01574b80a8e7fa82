// zeldemo: a whole imaging session on emulated cameras, as the host runs it.
//
// Puts one emulated USB camera of each family on an emulated USB bus (in
// this process: the bus exists only under umockdev's preload, so the program
// re-executes itself through umockdev-wrapper), loads libx2zelusb.so and
// libx2zeleth.so through the host harness, and drives every camera through
// the host's calls: choose it in the settings dialog, link, take frames
// (a flat with the emulated flat panel in front of the camera), cool, move
// the filter wheel, guide, disconnect, then read the GPS through the client
// layer. The cameras
// behind the Ethernet adapter are served by a zeladapter-sim started by the
// caller (--adapter). Writes FITS files and PNG previews into --out and ends
// with a table of every step and its time.
//
//   zeldemo --usb-plugin build/plugin/libx2zelusb.so
//           --eth-plugin build/plugin/libx2zeleth.so --adapter 127.0.0.1:48899
//           --config packaging/zelcam.ini --out demo-out [--quick]
//   zeldemo --preview FRAME.fits PREVIEW.png
//           (the same preview for a FITS file of another part of the demo)
//   zeldemo --flat-check FLAT.fits
//           (whether another part's flat is an evenly lit field)
#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/accessories.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "imaging.h"
#include "preload.h"
#include "session.h"
#include "usb_bus.h"
#include "zelcam.h"
#include "zelcam_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using x2host::HostString;
namespace client = zelcam::client;

struct Options {
  std::string usbPlugin, ethPlugin, formsDir, outDir = "demo-out", config;
  std::optional<client::AdapterAddress> adapter;  // none: no Ethernet part
  bool quick = false;                             // one camera per transport, no cooling wait
};

// One row of the closing table.
struct Row {
  std::string camera, step;
  bool ok = true;
  std::string result;
  double seconds = 0.0;
};

// The plug-in's own copy of the library, as it exports it: the demo sets
// what the host leaves to the library's defaults (the configuration file,
// the adapter's port) and lists the cameras in the plug-in's order. Camera
// facts the host's interfaces do not carry are read through the demo's own
// copy (the client layer), on a camera the plug-in has let go.
struct Library {
  void (*configure)(const char *) = nullptr;
  void (*configureEth)(const char *, uint16_t) = nullptr;
  void (*enumerate)(zelcam_enumerate_callback) = nullptr;

  template <class F>
  bool bind(const x2host::Plugin &p, F &fn, const char *name) {
    fn = reinterpret_cast<F>(p.symbol(name));
    if (fn == nullptr)
      std::fprintf(stderr, "zeldemo: %s does not export %s\n", p.path().c_str(), name);
    return fn != nullptr;
  }
  bool bindAll(const x2host::Plugin &p, bool ethernet) {
    return bind(p, configure, "zelcam_configure") &&
           bind(p, configureEth, "zelcam_configure_eth") &&
           bind(p, enumerate, ethernet ? "zelcam_enumerate_eth" : "zelcam_enumerate_usb");
  }
};

std::vector<int> g_ids;  // filled by the enumeration callback
void collect(int id) {
  g_ids.push_back(id);
}

// ---- The emulated USB cameras ----------------------------------------------------

struct UsbCamera {
  const char *family;
  zelsim::ModelSpec spec;
  bool full, cool, guide;
  int readMode;  // -2: no dialog, the camera as it comes; -1: dialog as shown
};

std::vector<UsbCamera> usbCameras(bool quick) {
  namespace m = zelsim::models;
  // One camera of each family, with the controller already running (the
  // vendor's firmware images are not part of the source tree). Chips are
  // cut to a size that keeps the session short and the previews readable.
  std::vector<UsbCamera> list = {
      {"family 6, filter wheel", m::class6(), true, true, true, 1},
      {"family 10, GPS", m::class10(), true, false, false, -1},
      {"family 2", m::class2(), false, false, false, -2},
      {"family 3", m::class3_1029(), false, false, false, -2},
      {"family 4", m::class4(), false, false, false, 1},
      {"family 5", m::class5(), false, false, false, 1},
      {"family 7", m::class7(), false, false, false, 1},
      {"family 8", m::class8(), false, false, false, -2},
      {"family 9", m::class9(), false, false, false, -2},
      {"family 11", m::class11(), false, false, false, -2},
      {"family 12", m::class12(), false, false, false, -2},
  };
  if (quick) list.resize(1);
  uint32_t id = 101;
  for (UsbCamera &c : list) {
    c.spec.camera_id = id++;
    c.spec.chip_width = 640;
    c.spec.chip_height = 480;
  }
  return list;
}

// What the demo does with the n-th camera a plug-in lists.
struct Plan {
  std::string family;
  bool full = false;  // every kind of frame, filters; else link, one frame
  bool cool = false;
  bool guide = false;
  bool gps = false;
  bool dialog = false;  // chosen in the settings dialog, else remembered
  int readMode = -1;    // chosen in the dialog (-1: as the dialog shows it)
  // Switches a flat panel in front of the camera (a full plan takes a flat
  // under it); null: no panel to switch, no flat.
  std::function<void(bool on)> panel;
};

// ---- The session --------------------------------------------------------------------

class Demo {
 public:
  explicit Demo(Options o) : options_(std::move(o)) {}

  // Runs one transport's part; false when the plug-in could not be used.
  bool runTransport(bool ethernet, const std::vector<Plan> &plans);
  // Closes the plug-ins (their libusb goes before the emulated devices).
  void unload() { loaded_.clear(); }
  void printTable() const;
  int failures() const {
    int n = 0;
    for (const Row &r : rows_) n += r.ok ? 0 : 1;
    return n;
  }

 private:
  // A harness verb, recorded under the camera's label.
  bool verb(x2host::Session &s, const std::string &camera, const std::string &line,
            const std::string &label = {});
  // A step of the demo's own, timed like the verbs.
  bool step(const std::string &camera, const std::string &label,
            const std::function<bool(std::string &)> &body);
  bool cool(x2host::Session &s, const std::string &camera);
  bool gps(bool ethernet, int id, const std::string &camera);

  Options options_;
  std::vector<Row> rows_;
  std::vector<std::unique_ptr<x2host::Plugin>> loaded_;
};

bool Demo::verb(x2host::Session &s, const std::string &camera, const std::string &line,
                const std::string &label) {
  const int rc = s.run(line);
  const x2host::Step &st = s.steps().back();
  Row r;
  r.camera = camera;
  r.step = label.empty() ? line : label;
  r.ok = rc == 0;
  r.result = rc == 0 ? "ok" : "error " + std::to_string(st.result);
  r.seconds = st.seconds;
  rows_.push_back(r);
  return r.ok;
}

bool Demo::step(const std::string &camera, const std::string &label,
                const std::function<bool(std::string &)> &body) {
  std::string note;
  const auto start = Clock::now();
  const bool ok = body(note);
  Row r;
  r.camera = camera;
  r.step = label;
  r.ok = ok;
  r.result = ok ? "ok" : "FAILED";
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-8s %s%s%s\n", ok ? "ok" : "FAILED", label.c_str(), note.empty() ? "" : ": ",
              note.c_str());
  std::fflush(stdout);
  rows_.push_back(r);
  return ok;
}

// Regulates towards a set-point below the chip's temperature with the ramp
// set in the dialog, showing temperature and cooler power, then switches the
// cooler off again. The emulated chip cools at a few degrees a minute, so
// the demo watches the start of the ramp rather than waiting for the end.
bool Demo::cool(x2host::Session &s, const std::string &camera) {
  CameraDriverInterface &cam = *s.driver()->camera();
  double start = 0, power = 0, setpoint = 0;
  bool regulating = false;
  char status[64] = {};
  if (cam.CCQueryTemperature(start, power, status, sizeof status, regulating, setpoint) != 0)
    return step(camera, "read temperature", [](std::string &n) {
      n = "no reading";
      return false;
    });
  const double target = std::round(start) - 10.0;
  char line[64];
  std::snprintf(line, sizeof line, "regulate on %.0f", target);
  if (!verb(s, camera, line, std::string("cool to ") + (line + 12) + " C, ramp 30 C/min"))
    return false;
  const double watch = options_.quick ? 2.0 : 12.0;
  const bool ok = step(camera, "watch the cooler", [&](std::string &note) {
    const auto t0 = Clock::now();
    double t = start;
    for (;;) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      if (cam.CCQueryTemperature(t, power, status, sizeof status, regulating, setpoint) != 0) {
        note = "temperature query failed";
        return false;
      }
      std::printf("  %5.1f s  chip %6.2f C  set-point %6.2f C  cooler %5.1f %%  %s\n", elapsed, t,
                  setpoint, power, status);
      std::fflush(stdout);
      if (elapsed >= watch) break;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    char text[128];
    std::snprintf(text, sizeof text, "%.2f C -> %.2f C, set-point %.2f C, cooler %.1f %%", start, t,
                  setpoint, power);
    note = text;
    // A short watch may end before the first new reading.
    return regulating && (options_.quick || t < start);
  });
  verb(s, camera, "temp", "temperature and cooler power");
  verb(s, camera, "regulate off", "cooler off");
  return ok;
}

// The camera's GPS: the time stamp of the last exposure and the receiver's
// time and position (the host's camera interfaces have no GPS call), read
// through the client layer once the plug-in has let the camera go.
bool Demo::gps(bool ethernet, int id, const std::string &camera) {
  return step(camera, "GPS time stamp and position", [&](std::string &note) {
    client::Error why;
    const client::CameraRef ref{ethernet ? client::Transport::eth : client::Transport::usb, id,
                                true};
    std::optional<client::Camera> cam = client::Camera::open(ref, false, &why);
    if (!cam) {
      note = "camera did not open: " + why.message();
      return false;
    }
    int y = 0, mo = 0, d = 0, hh = 0, mi = 0, sats = 0;
    double sec = 0, lat = 0, lon = 0, alt = 0;
    bool fix = false;
    char text[256];
    if (zelcam_get_gps_data(cam->handle(), &lat, &lon, &alt, &y, &mo, &d, &hh, &mi, &sec, &sats,
                            &fix) != 0) {
      note = cam->last_error().message();
      return false;
    }
    std::snprintf(text, sizeof text,
                  "%s: GPS %04d-%02d-%02d %02d:%02d:%06.3f UTC, %.4f %.4f %.0f m, %d satellites%s",
                  cam->caps().model.c_str(), y, mo, d, hh, mi, sec, lat, lon, alt, sats,
                  fix ? "" : ", no fix");
    note = text;
    if (zelcam_get_image_time_stamp(cam->handle(), &y, &mo, &d, &hh, &mi, &sec) == 0) {
      std::snprintf(text, sizeof text, "; last exposure %02d:%02d:%06.3f", hh, mi, sec);
      note += text;
    } else {
      note += "; no exposure time stamp: " + cam->last_error().message();
    }
    return true;
  });
}

bool Demo::runTransport(bool ethernet, const std::vector<Plan> &plans) {
  const std::string tag = ethernet ? "eth" : "usb";
  const std::string path = ethernet ? options_.ethPlugin : options_.usbPlugin;
  std::printf("\n== %s: %s\n", ethernet ? "Ethernet adapter" : "USB", path.c_str());
  std::string error;
  // Our own reference keeps the plug-in loaded until unload(), as the host
  // keeps it: its library state (libusb context, adapter address) lives
  // across driver objects.
  loaded_.push_back(x2host::Plugin::open(path, error));
  x2host::Plugin *plugin = loaded_.back().get();
  Library lib;
  if (!plugin || !lib.bindAll(*plugin, ethernet)) {
    step(tag, "load " + path, [&](std::string &n) {
      n = error;
      return false;
    });
    return false;
  }
  if (!options_.config.empty()) lib.configure(options_.config.c_str());

  x2host::SessionOptions so;
  so.plugin = path;
  so.formsDir = options_.formsDir;
  so.outDir = options_.outDir;
  x2host::Session main(so);
  main.services().mutex->abortOnMisuse = true;
  if (ethernet) main.services().settings->set("zeleth", "last_ip", options_.adapter->host);
  if (!step(tag, "load plug-in, make the driver", [&](std::string &n) {
        const bool ok = main.open(error);
        n = ok ? plugin->name() : error;
        return ok;
      }))
    return false;
  // The adapter's port is not one of the host's settings; the address came
  // from the store when the driver was made.
  if (ethernet) lib.configureEth(options_.adapter->host.c_str(), options_.adapter->port);

  g_ids.clear();
  step(tag, "list the cameras", [&](std::string &note) {
    lib.enumerate(collect);
    note = std::to_string(g_ids.size()) + " camera(s), id";
    for (int id : g_ids) note += " " + std::to_string(id);
    return !g_ids.empty();
  });
  const std::vector<int> ids = g_ids;

  for (size_t i = 0; i < ids.size(); ++i) {
    const int id = ids[i];
    const Plan plan = i < plans.size() ? plans[i] : Plan{};
    const std::string camera = tag + " " + std::to_string(id);
    const std::string base = tag + "-" + std::to_string(id);
    std::printf("\n-- %s %d %s\n", ethernet ? "adapter camera" : "USB camera", id,
                plan.family.c_str());
    // The host's two ways to a camera: its entry in the settings dialog's
    // list (with the per-camera settings: read mode, cooling ramp 30 C per
    // minute), or a driver object that remembers it from the last night.
    std::unique_ptr<x2host::Session> remembered;
    x2host::Session *use = &main;
    if (plan.dialog) {
      std::string line = "settings select:comboBox=" + std::to_string(i);
      std::string label = "choose in the settings dialog";
      if (plan.readMode >= 0) {
        line += " select:comboBox_2=" + std::to_string(plan.readMode);
        label += ", read mode " + std::to_string(plan.readMode);
      }
      if (!verb(main, camera, line + " type:lineEdit_3=30 accept", label + ", ramp 30")) continue;
    } else {
      remembered = std::make_unique<x2host::Session>(so);
      use = remembered.get();
      use->services().mutex->abortOnMisuse = true;
      use->services().settings->set(ethernet ? "zeleth" : "zelusb", "last_id", std::to_string(id));
      if (ethernet) use->services().settings->set("zeleth", "last_ip", options_.adapter->host);
      if (!step(camera, "driver remembering this camera", [&](std::string &n) {
            const bool ok = use->open(error);
            n = ok ? "" : error;
            return ok;
          }))
        continue;
    }
    x2host::Session &session = *use;
    if (!verb(session, camera, "link")) continue;
    verb(session, camera, "chip", "chip size");
    if (!plan.full) {
      verb(session, camera, "expose 0.5 light " + base + "-light", "light frame 0.5 s");
      verb(session, camera, "disconnect");
      if (plan.gps) gps(ethernet, id, camera);
      continue;
    }
    verb(session, camera, "fullframe");
    verb(session, camera, "bin 1 1");
    verb(session, camera, "expose 0.5 light " + base + "-light", "light frame 0.5 s");
    verb(session, camera, "expose 0.5 dark " + base + "-dark", "dark frame 0.5 s");
    verb(session, camera, "bin 2 2");
    verb(session, camera, "expose 0.5 light " + base + "-bin2x2", "light frame 2x2 binned");
    verb(session, camera, "bin 1 1");
    verb(session, camera, "subframe 160 120 320 240");
    verb(session, camera, "expose 0.5 light " + base + "-sub", "subframe 320x240 at 160,120");
    verb(session, camera, "fullframe");
    if (plan.panel) {
      // A flat is an evenly lit field: the panel in front of the camera for
      // that frame only.
      plan.panel(true);
      verb(session, camera, "expose 0.5 flat " + base + "-flat", "flat frame 0.5 s, panel on");
      plan.panel(false);
    }
    if (plan.cool) cool(session, camera);
    int filters = 0;
    if (FilterWheelMoveToInterface *fw = session.driver()->filterWheel()) fw->filterCount(filters);
    if (filters > 0) {
      verb(session, camera, "filters", "filter names");
      for (int f = 0; f < filters && f < 8; ++f) {
        HostString name;
        session.driver()->filterWheel()->defaultFilterName(f, name);
        verb(session, camera, "filter " + std::to_string(f), "filter wheel to " + name.value);
      }
    }
    if (plan.guide) verb(session, camera, "guide 200 0 0 150", "guide pulses RA+ 200, Dec- 150 ms");
    verb(session, camera, "disconnect");
    if (plan.gps) gps(ethernet, id, camera);
  }
  return true;
}

void Demo::printTable() const {
  std::printf("\n%-4s %-9s %-42s %-9s %8s\n", "#", "camera", "step", "result", "seconds");
  double total = 0.0;
  int n = 0;
  for (const Row &r : rows_) {
    std::printf("%-4d %-9s %-42.42s %-9s %8.3f\n", ++n, r.camera.c_str(), r.step.c_str(),
                r.result.c_str(), r.seconds);
    total += r.seconds;
  }
  std::printf("%-4s %-9s %-42s %-9s %8.3f\n", "", "", "total", "", total);
}

// A 16-bit FITS file written by another part of the demo, rows as stored;
// a file that says its first row is the top (ROWORDER) is turned to the
// bottom-up order the previews expect of FITS files. False with a message.
bool readFits(const char *fitsPath, x2host::Frame &frame) {
  fitsfile *f = nullptr;
  int status = 0, naxis = 0, bitpix = 0;
  long axes[2] = {0, 0};
  // The disk file by its name, no cfitsio file-name syntax.
  fits_open_diskfile(&f, fitsPath, READONLY, &status);
  fits_get_img_param(f, 2, &bitpix, &naxis, axes, &status);
  if (status == 0 &&
      (naxis != 2 || axes[0] <= 0 || axes[1] <= 0 || axes[0] > 65535 || axes[1] > 65535)) {
    std::fprintf(stderr, "zeldemo: %s is not a 2-D image\n", fitsPath);
    fits_close_file(f, &status);
    return false;
  }
  if (status == 0) {
    frame.width = static_cast<int>(axes[0]);
    frame.height = static_cast<int>(axes[1]);
    frame.pixels.resize(static_cast<size_t>(axes[0]) * static_cast<size_t>(axes[1]));
    int anynul = 0;
    fits_read_img(f, TUSHORT, 1, static_cast<LONGLONG>(frame.pixels.size()), nullptr,
                  frame.pixels.data(), &anynul, &status);
  }
  char order[FLEN_VALUE] = {};
  int keyStatus = 0;
  if (status == 0 && fits_read_key(f, TSTRING, "ROWORDER", order, nullptr, &keyStatus) == 0 &&
      std::strncmp(order, "TOP-DOWN", 8) == 0) {
    const size_t w = static_cast<size_t>(frame.width);
    for (size_t top = 0, bottom = static_cast<size_t>(frame.height) - 1; top < bottom;
         ++top, --bottom)
      std::swap_ranges(frame.pixels.begin() + static_cast<long>(top * w),
                       frame.pixels.begin() + static_cast<long>((top + 1) * w),
                       frame.pixels.begin() + static_cast<long>(bottom * w));
  }
  if (status != 0) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    std::fprintf(stderr, "zeldemo: %s: %s\n", fitsPath, text);
    int ignored = 0;
    if (f != nullptr) fits_close_file(f, &ignored);
    return false;
  }
  fits_close_file(f, &status);
  return true;
}

// The host part's preview of a FITS file of another part (the INDI part's
// frames), drawn as the host harness draws its own.
int preview(const char *fitsPath, const char *pngPath) {
  x2host::Frame frame;
  if (!readFits(fitsPath, frame)) return 1;
  std::string error;
  if (!x2host::writePng(frame, pngPath, error)) {
    std::fprintf(stderr, "zeldemo: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// Whether a flat frame is an evenly lit field: its brightest pixel within a
// few percent of the brightest 16 x 16 block's mean (a star stands far above
// its block), and that level well above a dark's. Prints what it found.
int flatCheck(const char *fitsPath) {
  x2host::Frame frame;
  if (!readFits(fitsPath, frame)) return 1;
  constexpr int kBlock = 16;
  const int bw = frame.width / kBlock, bh = frame.height / kBlock;
  if (bw < 1 || bh < 1) {
    std::fprintf(stderr, "zeldemo: %s is smaller than one block\n", fitsPath);
    return 1;
  }
  double level = 0, corner = 1e300;
  uint16_t brightest = 0;
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      double sum = 0;
      for (int y = by * kBlock; y < (by + 1) * kBlock; ++y)
        for (int x = bx * kBlock; x < (bx + 1) * kBlock; ++x) {
          const uint16_t v = frame.pixels[static_cast<size_t>(y) * frame.width + x];
          sum += v;
          brightest = std::max(brightest, v);
        }
      const double mean = sum / (kBlock * kBlock);
      level = std::max(level, mean);
      corner = std::min(corner, mean);
    }
  const double ratio = level > 0 ? brightest / level : 0;
  // The panel gives 40 % of full scale a second; a dark stays near its bias.
  const bool lit = level >= 4000;
  const bool even = ratio <= 1.05;
  std::printf("   %s: %s: level %.0f ADU (darkest block %.0f), brightest pixel %u = %.3f of it\n",
              fitsPath, !even ? "NOT even (stars?)" : (lit ? "evenly lit" : "NOT lit (a dark?)"),
              level, corner, static_cast<unsigned>(brightest), ratio);
  return lit && even ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--preview") == 0) {
    if (argc != 4) {
      std::fprintf(stderr, "usage: zeldemo --preview FRAME.fits PREVIEW.png\n");
      return 2;
    }
    return preview(argv[2], argv[3]);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--flat-check") == 0) {
    if (argc != 3) {
      std::fprintf(stderr, "usage: zeldemo --flat-check FLAT.fits\n");
      return 2;
    }
    return flatCheck(argv[2]);
  }
  Options o;
  bool usb = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--usb-plugin" && next)
      o.usbPlugin = argv[++i];
    else if (a == "--eth-plugin" && next)
      o.ethPlugin = argv[++i];
    else if (a == "--forms" && next)
      o.formsDir = argv[++i];
    else if (a == "--out" && next)
      o.outDir = argv[++i];
    else if (a == "--config" && next)
      o.config = argv[++i];
    else if (a == "--adapter" && next) {
      std::string why;
      o.adapter = client::parse_adapter(argv[++i], &why);
      // The demo's adapter is an emulator on this machine.
      if (o.adapter && !o.adapter->loopback()) why = o.adapter->host + " is not a loopback address";
      if (!o.adapter || !why.empty()) {
        std::fprintf(stderr, "zeldemo: --adapter: %s\n", why.c_str());
        return 2;
      }
    } else if (a == "--no-usb")
      usb = false;
    else if (a == "--quick")
      o.quick = true;
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr,
                   "usage: zeldemo --usb-plugin LIB --eth-plugin LIB [--adapter ADDRESS:PORT]\n"
                   "               [--forms DIR] [--config INI] [--out DIR] [--no-usb] [--quick]\n"
                   "       zeldemo --preview FRAME.fits PREVIEW.png | --flat-check FLAT.fits\n");
      return 2;
    }
  }
  if ((usb && o.usbPlugin.empty()) || (o.adapter && o.ethPlugin.empty())) {
    std::fprintf(stderr, "zeldemo: name the plug-ins (--usb-plugin, --eth-plugin)\n");
    return 2;
  }
  if (o.formsDir.empty()) {
    const std::string &any = usb ? o.usbPlugin : o.ethPlugin;
    const size_t slash = any.rfind('/');
    o.formsDir = slash == std::string::npos ? "." : any.substr(0, slash);
  }
  if (usb && !zelsim::run_under_umockdev(argv, "zeldemo")) return 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The demo's own copy of the library (the client layer's) reads what the
  // host's interfaces do not carry; it is set up as the plug-ins are.
  if (!o.config.empty()) zelcam_configure(o.config.c_str());
  if (o.adapter) client::use_adapter(*o.adapter);

  Demo demo(o);
  // The cameras stay on the bus until the USB part is over; the plug-in's
  // libusb must see them at its first use.
  std::vector<std::unique_ptr<zelsim::ScopedUsbDevice>> devices;
  std::vector<zelsim::AccessorySet> accessories;
  std::vector<std::shared_ptr<zelsim::FrameSource>> frames;
  if (usb) {
    std::vector<Plan> plans;
    zelsim::UsbBus::instance();
    for (const UsbCamera &c : usbCameras(o.quick)) {
      auto cam = std::make_shared<zelsim::SimCamera>(c.spec);
      // Accessories first: the GPS receiver latches its time stamp on the
      // exposure start before the frame model takes that command.
      zelsim::ThermalConfig thermal;
      thermal.max_rate_per_minute = 12.0;
      accessories.push_back(zelsim::add_accessories(*cam, thermal));
      frames.push_back(zelsim::add_frames(*cam));
      if (accessories.back().gps) accessories.back().gps->run_live_now_at_sample_site();
      devices.push_back(std::make_unique<zelsim::ScopedUsbDevice>(cam));
      if (!devices.back()->ok()) {
        std::fprintf(stderr, "zeldemo: the emulated USB bus is not available\n");
        return 1;
      }
      std::printf("emulated USB camera: %-24s product id %u, id %u, %ux%u\n", c.family,
                  c.spec.product_id, c.spec.camera_id, c.spec.chip_width, c.spec.chip_height);
      Plan plan{c.family,         c.full,     c.cool, c.guide, accessories.back().gps != nullptr,
                c.readMode >= -1, c.readMode, nullptr};
      if (c.full) plan.panel = [source = frames.back()](bool on) { source->set_panel(on); };
      plans.push_back(std::move(plan));
    }
    // The plug-in lists cameras in bus order, which is the order above.
    demo.runTransport(false, plans);
    demo.unload();
    devices.clear();
  }
  if (o.adapter) {
    // zeladapter-sim serves a camera with a filter wheel and one with GPS
    // first (the script starts it so), then any others.
    // (zeladapter-sim has no panel to switch: no flat there.)
    std::vector<Plan> plans = {{"family 6, filter wheel", true, true, true, false, true, -1, {}},
                               {"type 20, GPS", false, false, false, true, false, -1, {}}};
    if (o.quick) plans[0].cool = false;
    demo.runTransport(true, plans);
  }
  demo.printTable();
  const int failed = demo.failures();
  std::printf("\n%s; FITS files and PNG previews in %s\n",
              failed == 0 ? "all steps ok" : (std::to_string(failed) + " step(s) FAILED").c_str(),
              o.outDir.c_str());
  return failed == 0 ? 0 : 1;
}
