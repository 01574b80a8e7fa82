/*
 * Runs text commands against a loaded camera plug-in and keeps a timed record of them. A line goes
 * through run, which splits it into words, hands them to dispatch, prints the outcome and stores a
 * Step that printSummary later tabulates. The verbs share next_, the pending frame settings: bin,
 * subframe, fullframe and filter change it, chip reads its binning, and expose works on a copy.
 * open must have succeeded before a command is run, because dispatch dereferences the driver
 * without a check. A result of 0 means success, 1 is used for the harness's own errors, and other
 * values come from the plug-in.
 */
#include "session.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace x2host {

namespace {
constexpr enumCameraIndex kIndex = CI_PLUGIN;

// Splits on whitespace and drops empty words, so no argument can contain a blank. A blank line
// gives an empty list, which run relies on to skip it.
std::vector<std::string> split(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// With a decimal point in every locale, as the host's own scripts are written.
bool number(const std::string &s, double &v) {
  const char *end = s.data() + s.size();
  // from_chars takes a minus sign but no leading plus, so "+0.5" is read from its second
  // character.
  const char *p = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(p, end, v);
  // The whole word must be consumed, so "2s" fails with ptr short of end. from_chars also reads
  // "inf" and "nan", and the isfinite test keeps those out of exposure times and temperatures.
  return !s.empty() && ec == std::errc() && ptr == end && std::isfinite(v);
}

// The limits of plus and minus 1000000000 make the cast to int lossless and also catch the extreme
// values strtol returns on overflow. v is left alone on failure.
bool integer(const std::string &s, int &v) {
  char *end = nullptr;
  const long n = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || n < -1000000000L || n > 1000000000L) return false;
  v = static_cast<int>(n);
  return true;
}

struct PictureName {
  const char *word;
  enumPictureType type;
};
// The words expose accepts as its second argument, matched exactly and in lower case.
constexpr PictureName kPictureTypes[] = {
    {"light", PT_LIGHT}, {"bias", PT_BIAS},         {"dark", PT_DARK},
    {"flat", PT_FLAT},   {"autodark", PT_AUTODARK}, {"unknown", PT_UNKNOWN},
};

constexpr const char *kUsage =
    "verbs: name | info | interfaces | link | disconnect | chip | bins | bin BX BY |\n"
    "  subframe L T W H | fullframe | expose SECONDS light|dark|bias|flat|autodark [NAME] |\n"
    "  temp | regulate on CELSIUS | regulate off | wait-temp CELSIUS TOLERANCE TIMEOUT |\n"
    "  filters | filter N | guide X+ X- Y+ Y- | fits-keys |\n"
    "  settings [select:W=N type:W=TEXT value:W=N click:W ... accept|cancel] | sleep SECONDS\n";
}  // namespace

Session::Session(SessionOptions options, FILE *out) : options_(std::move(options)), out_(out) {
  // Reads options_ because the parameter has already been moved from. Store and forms directory
  // are set here, before open hands services_ to the Driver.
  services_.settings = std::make_shared<SettingsFile>(options_.store);
  services_.forms->formsDir = options_.formsDir;
}

Session::~Session() {
  driver_.reset();  // the driver goes before its plug-in is closed
  plugin_.reset();
}

// The order matters: load the plug-in, configure the library inside it, then make the driver. On
// failure error holds the reason and the session must not run commands.
bool Session::open(std::string &error) {
  plugin_ = Plugin::open(options_.plugin, error);
  if (!plugin_) return false;
  if (options_.adapterPort != 0) {
    // The symbol is looked up by name, so the compiler cannot check this signature against the
    // plug-in's function; the two must be kept in step by hand. A plug-in that does not export it
    // is used unconfigured.
    auto configure =
        reinterpret_cast<void (*)(const char *, uint16_t)>(plugin_->symbol("zelcam_configure_eth"));
    if (configure != nullptr) configure(nullptr, options_.adapterPort);
  }
  if (!options_.configFile.empty()) {
    auto configure = reinterpret_cast<void (*)(const char *)>(plugin_->symbol("zelcam_configure"));
    if (configure != nullptr) configure(options_.configFile.c_str());
  }
  driver_ = std::make_unique<Driver>(*plugin_, services_);
  if (!driver_->valid()) {
    error = "the factory made no driver object";
    return false;
  }
  return true;
}

// A blank line succeeds without being printed or recorded. For any other line the time covers
// dispatch alone, including progress output and waits inside a verb.
int Session::run(const std::string &line) {
  const std::vector<std::string> args = split(line);
  if (args.empty()) return 0;
  Step step;
  step.command = line;
  const auto start = std::chrono::steady_clock::now();
  step.result = dispatch(args, step.note);
  step.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(out_, "%-8s %s%s%s\n", step.result == 0 ? "ok" : "FAILED", line.c_str(),
               step.note.empty() ? "" : ": ", step.note.c_str());
  // Flushed after each step so the outcome is visible before the next command, which may take
  // long.
  std::fflush(out_);
  steps_.push_back(step);
  return step.result;
}

// Keeps going after a failed command and returns 1 at the end if any failed, so one bad step does
// not hide the results of later ones.
int Session::runScript(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(out_, "cannot read script %s\n", path.c_str());
    return 1;
  }
  int failures = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t hash = line.find('#');
    // The cut is made at the first '#' wherever it stands, even inside a word: "expose 2 light
    // m#1" runs as "expose 2 light m". A line that was all comment becomes blank and counts as
    // success.
    if (hash != std::string::npos) line.erase(hash);
    if (run(line) != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

void Session::printSummary() const {
  std::fprintf(out_, "\n%-4s %-52s %-8s %9s\n", "#", "step", "result", "seconds");
  double total = 0.0;
  int n = 0;
  for (const Step &s : steps_) {
    // The precision in %-52.52s cuts long commands so the columns stay aligned. The temporary
    // string behind the result's c_str() lives until the fprintf call has finished.
    std::fprintf(out_, "%-4d %-52.52s %-8s %9.3f\n", ++n, s.command.c_str(),
                 s.result == 0 ? "ok" : std::to_string(s.result).c_str(), s.seconds);
    total += s.seconds;
  }
  std::fprintf(out_, "%-4s %-52s %-8s %9.3f\n", "", "total", "", total);
}

// Compares the verb with each known one in turn. Where the word count is part of the condition, a
// wrong count falls through to the usage text at the end: "bin 2" is reported as an unknown
// command.
int Session::dispatch(const std::vector<std::string> &a, std::string &note) {
  CameraDriverInterface &cam = *driver_->camera();
  const std::string &verb = a[0];
  char text[256];
  auto say = [&](const std::string &s) { note = s; };

  if (verb == "name") {
    say(plugin_->name());
    return 0;
  }
  if (verb == "info") {
    HostString shortName, longName, description, driverInfo, model, firmware;
    cam.deviceInfoNameShort(shortName);
    cam.deviceInfoNameLong(longName);
    cam.deviceInfoDetailedDescription(description);
    cam.driverInfoDetailedInfo(driverInfo);
    cam.deviceInfoModel(model);
    cam.deviceInfoFirmwareVersion(firmware);
    // snprintf cuts the line at 255 characters, so long descriptions can lose their tail but
    // cannot overrun text.
    std::snprintf(text, sizeof text, "%s | %s | %s | %s %.1f | model %s | firmware %s",
                  shortName.value.c_str(), longName.value.c_str(), description.value.c_str(),
                  driverInfo.value.c_str(), cam.driverInfoVersion(), model.value.c_str(),
                  firmware.value.c_str());
    say(text);
    return 0;
  }
  if (verb == "interfaces") {
    std::string list;
    for (const char *id :
         {kSubframeInterfaceName, kNoShutterInterfaceName, kFilterWheelMoveToInterfaceName,
          kModalSettingsDialogInterfaceName, kX2GUIEventInterfaceName, kAddFITSKeyInterfaceName,
          kPixelSizeInterfaceName}) {
      // Only tests whether the driver answers for the name; the returned pointer is not used,
      // hence the void type.
      if (driver_->query<void>(id) != nullptr) list += std::string(list.empty() ? "" : " ") + id;
    }
    say(list);
    return 0;
  }
  if (verb == "link") {
    // The model is asked for even when linking failed, and the result of link is what the step
    // reports.
    const int rc = driver_->link();
    HostString model;
    cam.deviceInfoModel(model);
    say(model.value);
    return rc;
  }
  if (verb == "disconnect") return driver_->disconnect();
  // Only stores the numbers. They reach the plug-in with the next chip or expose, and no range is
  // checked here.
  if (verb == "bin" && a.size() == 3) {
    if (!integer(a[1], next_.binX) || !integer(a[2], next_.binY)) return 1;
    return 0;
  }
  if (verb == "chip") {
    int w = 0, h = 0, readout = 0;
    const int rc =
        cam.CCGetChipSize(kIndex, CCD_IMAGER, next_.binX, next_.binY, false, w, h, readout);
    double px = 0, py = 0;
    // A driver without this interface leaves both sizes at 0, so the note then shows pixels of
    // 0.00 x 0.00.
    if (PixelSizeInterface *p = driver_->pixelSize())
      p->PixelSize1x1InMicrons(kIndex, CCD_IMAGER, px, py);
    std::snprintf(text, sizeof text, "%d x %d at %dx%d, pixels %.2f x %.2f um", w, h, next_.binX,
                  next_.binY, px, py);
    say(text);
    return rc;
  }
  if (verb == "bins") {
    int count = 0;
    cam.CCGetNumBins(kIndex, CCD_IMAGER, count);
    std::string list = std::to_string(count) + " modes:";
    // The count comes from the plug-in, so the listing stops at 64 entries whatever it claims.
    for (int i = 0; i < count && i < 64; ++i) {
      long x = 0, y = 0;
      cam.CCGetBinSizeFromIndex(kIndex, CCD_IMAGER, i, x, y);
      list += " " + std::to_string(x) + "x" + std::to_string(y);
    }
    say(list);
    return 0;
  }
  if (verb == "subframe" && a.size() == 5) {
    if (!integer(a[1], next_.left) || !integer(a[2], next_.top) || !integer(a[3], next_.width) ||
        !integer(a[4], next_.height))
      return 1;
    // Set only after all four numbers have parsed. fullframe clears this flag but leaves the
    // stored rectangle as it is.
    next_.subframe = true;
    return 0;
  }
  if (verb == "fullframe") {
    next_.subframe = false;
    return 0;
  }
  if (verb == "expose") return expose(a, note);
  if (verb == "temp") {
    double t = 0, power = 0, setpoint = 0;
    bool regulating = false;
    // Zeroed so that the note prints an empty status if the call writes nothing.
    char status[64] = {};
    const int rc = cam.CCQueryTemperature(t, power, status, sizeof status, regulating, setpoint);
    std::snprintf(text, sizeof text, "%.1f C, cooler %.1f %%, setpoint %.1f, regulation %s, %s", t,
                  power, setpoint, regulating ? "on" : "off", status);
    say(text);
    return rc;
  }
  if (verb == "regulate" && a.size() >= 2) {
    double target = 0.0;
    if (a[1] == "on" && a.size() == 3 && number(a[2], target))
      return cam.CCRegulateTemp(true, target);
    if (a[1] == "off") return cam.CCRegulateTemp(false, 0.0);
    return 1;
  }
  // Polls about once a second. With a target of -10 and a tolerance of 0.5, a reading from -10.5
  // to -9.5 ends the wait with success.
  if (verb == "wait-temp" && a.size() == 4) {
    double target = 0, tolerance = 0, timeout = 0;
    if (!number(a[1], target) || !number(a[2], tolerance) || !number(a[3], timeout)) return 1;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      double t = 0, power = 0, setpoint = 0;
      bool regulating = false;
      char status[64] = {};
      const int rc = cam.CCQueryTemperature(t, power, status, sizeof status, regulating, setpoint);
      if (rc != 0) return rc;
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (options_.progress)
        std::fprintf(out_, "  %6.1f s  %6.1f C  cooler %5.1f %%  %s\n", elapsed, t, power, status);
      std::snprintf(text, sizeof text, "%.1f C after %.0f s", t, elapsed);
      // The note is renewed on each pass, so a timeout or a later failed query still reports the
      // last reading.
      say(text);
      // Tested before the timeout: at least one reading is taken even with a timeout of 0, and a
      // reading within tolerance counts even when it arrives late.
      if (std::fabs(t - target) <= tolerance) return 0;
      if (elapsed > timeout) return 1;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  if (verb == "filters") {
    FilterWheelMoveToInterface *fw = driver_->filterWheel();
    // Starts at -1 so that without a filter wheel the loop below does not run, and fw is never
    // dereferenced while null.
    int count = -1;
    const int rc = fw != nullptr ? fw->filterCount(count) : 1;
    std::string list = std::to_string(count) + " filters:";
    for (int i = 0; i < count && i < 64; ++i) {
      HostString name;
      fw->defaultFilterName(i, name);
      list += " [" + std::to_string(i) + "] " + name.value;
    }
    say(list);
    return rc;
  }
  if (verb == "filter" && a.size() == 2) {
    int position = 0;
    FilterWheelMoveToInterface *fw = driver_->filterWheel();
    if (fw == nullptr || !integer(a[1], position)) return 1;
    int rc = fw->startFilterWheelMoveTo(position);
    if (rc != 0) return rc;
    bool complete = false;
    // Leaves on the first error or on completion, with rc telling which. The end call below is
    // made only after a completed move.
    while ((rc = fw->isCompleteFilterWheelMoveTo(complete)) == 0 && !complete)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (rc == 0) rc = fw->endFilterWheelMoveTo();
    HostString name;
    fw->defaultFilterName(position, name);
    // Stored only when the whole move succeeded, so a failed one leaves the previous filter name
    // on later frames.
    if (rc == 0) next_.filter = name.value;  // the next frames' FILTER key
    say(name.value);
    return rc;
  }
  if (verb == "guide" && a.size() == 5) {
    int xp = 0, xm = 0, yp = 0, ym = 0;
    if (!integer(a[1], xp) || !integer(a[2], xm) || !integer(a[3], yp) || !integer(a[4], ym))
      return 1;
    return cam.CCActivateRelays(xp, xm, yp, ym, true, false, false);
  }
  if (verb == "fits-keys") {
    std::string list;
    // Lists only the fields of type double. A driver without the interface gives an empty note and
    // still succeeds.
    if (AddFITSKeyInterface *keys = driver_->fitsKeys()) {
      int n = 0;
      keys->countOfDoubleFields(n);
      for (int i = 0; i < n; ++i) {
        HostString key, comment;
        double v = 0;
        keys->valueForDoubleField(i, key, comment, v);
        list += key.value + "=" + std::to_string(v) + " / " + comment.value + " ";
      }
    }
    say(list);
    return 0;
  }
  if (verb == "settings") return settings(a, note);
  if (verb == "sleep" && a.size() == 2) {
    double s = 0;
    // Bounds of 0 to 3600 seconds, both included, keep a mistyped number from stalling a script
    // for longer than an hour.
    if (!number(a[1], s) || s < 0 || s > 3600) return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
    return 0;
  }
  say(std::string("unknown command\n") + kUsage);
  return 1;
}

// Checks every argument before touching the camera, then takes the frame and writes it as FITS and
// PNG under one base name. Bad arguments return 1 with an empty note.
int Session::expose(const std::vector<std::string> &a, std::string &note) {
  if (a.size() < 3) return 1;
  // A copy, so the seconds and picture type of this frame do not carry over into next_.
  FrameRequest r = next_;
  if (!number(a[1], r.seconds) || r.seconds < 0) return 1;
  bool known = false;
  for (const PictureName &p : kPictureTypes) {
    if (a[2] == p.word) {
      r.type = p.type;
      known = true;
    }
  }
  if (!known) return 1;
  // The number counts frames taken, named ones included: after a first frame called m31, an
  // unnamed one becomes frame2.
  std::string name = a.size() > 3 ? a[3] : "frame" + std::to_string(frames_ + 1);
  // A frame name is a file name inside the output folder, never a path.
  if (name.find('/') != std::string::npos || name.empty() || name[0] == '.') return 1;
  Frame frame;
  std::string error;
  int lastPercent = -1;
  const char *lastPhase = "";
  // Holds references to locals of this call, so it must not be used after expose returns.
  Progress progress = [&](const char *phase, double fraction) {
    const int percent = static_cast<int>(fraction * 100.0);
    // Prints once per ten percent and phase: 0.42 gives 42 and is printed, 0.47 falls in the same
    // ten and is not, 0.50 is. Phases are compared by pointer, and since -1 / 10 is 0, it is the
    // change of phase that lets a first report below 10 through.
    if (!options_.progress || (percent / 10 == lastPercent / 10 && phase == lastPhase)) return;
    lastPercent = percent;
    lastPhase = phase;
    std::fprintf(out_, "  %s %3d %%\n", phase, percent);
    std::fflush(out_);
  };
  const int rc = takeFrame(*driver_, r, frame, error, progress);
  if (rc != 0) {
    note = error;
    return rc;
  }
  // Counted before the files are written, so a failed write still uses up the number, while a
  // failed exposure does not.
  ++frames_;
  const std::string base = options_.outDir + "/" + name;
  // The PNG is attempted only once the FITS file has been written; error carries the text of
  // whichever failed.
  if (!writeFits(frame, base + ".fits", error) || !writePng(frame, base + ".png", error)) {
    note = error;
    return 1;
  }
  char text[256];
  std::snprintf(text, sizeof text, "%s.fits %dx%d, exposed %.2f s, downloaded %.3f s", name.c_str(),
                frame.width, frame.height, frame.exposeSeconds, frame.downloadSeconds);
  note = text;
  return 0;
}

// Turns the words after the verb into user actions, runs the plug-in's dialog on them and reports
// the combo box and any form errors. All words are parsed first, so an unreadable one stops the
// step before the dialog starts.
int Session::settings(const std::vector<std::string> &a, std::string &note) {
  std::vector<UserAction> script;
  for (size_t i = 1; i < a.size(); ++i) {
    const auto action = parseUserAction(a[i]);
    if (!action) {
      note = "cannot read user action " + a[i];
      return 1;
    }
    script.push_back(*action);
  }
  ModalSettingsDialogInterface *dialog = driver_->dialog();
  if (dialog == nullptr) return 1;
  services_.forms->script = script;
  // The forms object outlives the step; errors left from an earlier dialog would make this one
  // fail below.
  services_.forms->errors.clear();
  dialog->initModalSettingsDialog();
  const int rc = dialog->execModalSettingsDialog();
  const auto &w = services_.forms->lastWidgets;
  const auto combo = w.find("comboBox");
  if (combo != w.end()) {
    std::string list;
    // Marks the current entry with a star: items A and B with currentIndex 1 give "A; *B".
    for (size_t i = 0; i < combo->second.items.size(); ++i)
      list += std::string(list.empty() ? "" : "; ") +
              (static_cast<int>(i) == combo->second.currentIndex ? "*" : "") +
              combo->second.items[i];
    note = list;
  }
  if (!services_.forms->errors.empty()) {
    note += " | form errors: " + services_.forms->errors.front();
    // Form errors fail the step even when the dialog returned 0, but a nonzero result of its own
    // is kept.
    return rc != 0 ? rc : 1;
  }
  return rc;
}

}  // namespace x2host
