// zelcam expose: a sequence of frames written as FITS files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "commands.h"
#include "zelcam_version.h"
#include "fits_file.h"


namespace zelcmd {

namespace {

using Clock = std::chrono::steady_clock;

enum class FrameType { light, dark, bias, flat };

const char *type_name(FrameType t) {
  switch (t) {
    case FrameType::light:
      return "light";
    case FrameType::dark:
      return "dark";
    case FrameType::bias:
      return "bias";
    case FrameType::flat:
      return "flat";
  }
  return "light";
}

const char *imagetyp(FrameType t) {
  switch (t) {
    case FrameType::light:
      return "Light Frame";
    case FrameType::dark:
      return "Dark Frame";
    case FrameType::bias:
      return "Bias Frame";
    case FrameType::flat:
      return "Flat Field";
  }
  return "Light Frame";
}

struct Plan {
  FrameType type = FrameType::light;
  double seconds = 0;
  int bin_x = 1, bin_y = 1;
  int x = 0, y = 0, w = 0, h = 0;  // binned pixels
  bool windowed = false;           // --window given
  std::optional<int> read_mode;
  std::string read_mode_name;
  std::optional<int> gain;
  std::vector<int> filters;  // positions, 0 = first; frame i uses [i % size]
  int count = 1;
  double interval = 0;
  std::string pattern;
  bool overwrite = false;
};

// ---- File names ---------------------------------------------------------------------

struct NameFields {
  int n = 1;
  std::tm utc{};
  std::string filter;
  FrameType type = FrameType::light;
  int camera = 0;
};

// A field's text as it may stand in a file name: no folder separators.
std::string file_safe(std::string s) {
  for (char &c : s)
    if (c == '/' || c == '\0') c = '_';
  if (s.empty()) s = "none";
  if (s == "." || s == "..") s = "_";
  return s;
}

bool expand(const std::string &pattern, const NameFields &f, std::string *out, std::string *why) {
  std::string s;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      s += pattern[i];
      continue;
    }
    const size_t close = pattern.find('}', i);
    if (close == std::string::npos) {
      *why = "-o: unclosed { in \"" + pattern + "\"";
      return false;
    }
    const std::string field = pattern.substr(i + 1, close - i - 1);
    char buf[64];
    if (field == "n") {
      s += std::to_string(f.n);
    } else if (field.rfind("n:", 0) == 0) {
      std::string width = field.substr(2);
      const std::optional<long> digits = to_int(width, 1, 12);
      if (!digits) {
        *why = "-o: {" + field + "}: use {n:03} for 3 digits";
        return false;
      }
      std::snprintf(buf, sizeof buf, "%0*d", static_cast<int>(*digits), f.n);
      s += buf;
    } else if (field == "date") {
      std::strftime(buf, sizeof buf, "%Y%m%d", &f.utc);
      s += buf;
    } else if (field == "time") {
      std::strftime(buf, sizeof buf, "%H%M%S", &f.utc);
      s += buf;
    } else if (field == "filter") {
      s += file_safe(f.filter);
    } else if (field == "type") {
      s += type_name(f.type);
    } else if (field == "camera") {
      s += std::to_string(f.camera);
    } else {
      *why = "-o: unknown field {" + field + "} (n, n:03, date, time, filter, type, camera)";
      return false;
    }
    i = close;
  }
  *out = s;
  return true;
}

std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- Progress on standard error ----------------------------------------------------------

// A countdown while exposing and a bar while downloading on a terminal (the
// library gives no download progress: the bar follows the time the last
// download took); plain lines otherwise.
class Progress {
 public:
  explicit Progress(bool tty) : tty_(tty) {
    if (tty_) ticker_ = std::thread([this] { run(); });
  }
  ~Progress() {
    stop_ = true;
    if (ticker_.joinable()) ticker_.join();
  }
  void exposing(const std::string &label, double seconds) {
    std::lock_guard lock(mu_);
    label_ = label;
    phase_ = 1;
    seconds_ = seconds;
    since_ = Clock::now();
    if (!tty_) std::fprintf(stderr, "%s: exposing %g s\n", label.c_str(), seconds);
  }
  void downloading() {
    std::lock_guard lock(mu_);
    if (phase_ == 2) return;
    phase_ = 2;
    since_ = Clock::now();
    // At once, not at the next tick: a short download would otherwise show
    // no bar at all.
    if (tty_) {
      draw();
    } else {
      std::fprintf(stderr, "%s: downloading\n", label_.c_str());
    }
  }
  // The frame is in; clears the line.
  void done() {
    std::lock_guard lock(mu_);
    if (phase_ == 2) last_download_ = std::chrono::duration<double>(Clock::now() - since_).count();
    phase_ = 0;
    if (tty_) std::fprintf(stderr, "\r\033[K");
  }
  void say(const std::string &line) {
    std::lock_guard lock(mu_);
    if (tty_) std::fprintf(stderr, "\r\033[K");
    std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        draw();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void draw() {
    if (phase_ == 0) return;
    const double t = std::chrono::duration<double>(Clock::now() - since_).count();
    if (phase_ == 1) {
      const double left = std::max(0.0, seconds_ - t);
      std::fprintf(stderr, "\r\033[K%s: exposing, %.1f s left", label_.c_str(), left);
    } else {
      const int width = 30;
      int filled = width - 1;
      if (last_download_ > 0)
        filled = std::min(width - 1, static_cast<int>(width * t / last_download_));
      const std::string bar =
          last_download_ > 0
              ? std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(width - filled), '.')
              : std::string(static_cast<size_t>(static_cast<int>(t * 10) % width), '.') + "#";
      std::fprintf(stderr, "\r\033[K%s: downloading [%-30s] %.1f s", label_.c_str(), bar.c_str(),
                   t);
    }
    std::fflush(stderr);
  }

  bool tty_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
  std::string label_;
  int phase_ = 0;
  double seconds_ = 0, last_download_ = 0;
  Clock::time_point since_{};
};

// ---- One frame -----------------------------------------------------------------------------

struct Taken {
  std::vector<uint16_t> pixels;
  std::chrono::system_clock::time_point started;
  std::optional<float> ccd_temp;
  std::optional<TimeStamp> stamp;
  bool interrupted = false;   // Ctrl-C during the exposure: no frame
  int width = 0, height = 0;  // the frame's own shape
};

std::optional<Failure> take(const Camera &cam, const Plan &p, Progress &progress,
                            const std::string &label, Taken *out) {
  const bool shutter = p.type == FrameType::light || p.type == FrameType::flat;
  out->started = std::chrono::system_clock::now();
  progress.exposing(label, p.seconds);
  if (zelcam_start_exposure(cam.handle(), p.seconds, shutter, p.x, p.y, p.w, p.h) != 0) {
    progress.done();
    return Failure{kCameraFailed, cam.error("start the exposure")};
  }
  const auto start = Clock::now();
  // Generous: the frame transfer of a large sensor over USB 2 takes seconds.
  const auto deadline = start + std::chrono::duration<double>(p.seconds + 120.0);
  bool ready = false;
  for (;;) {
    if (zelcam_image_ready(cam.handle(), &ready) != 0) {
      progress.done();
      return Failure{kCameraFailed, cam.error("wait for the frame")};
    }
    if (ready) break;
    if (g_interrupt.load() != 0) {
      progress.done();
      if (zelcam_abort_exposure(cam.handle(), false) != 0)
        return Failure{kCameraFailed, cam.error("abort the exposure")};
      out->interrupted = true;
      return std::nullopt;
    }
    const auto now = Clock::now();
    if (now > deadline) {
      progress.done();
      zelcam_abort_exposure(cam.handle(), false);
      return Failure{kCameraFailed, cam.where() + ": the frame was not ready " +
                                        std::to_string(static_cast<int>(p.seconds + 120)) +
                                        " s after the exposure started"};
    }
    if (std::chrono::duration<double>(now - start).count() >= p.seconds) progress.downloading();
    std::this_thread::sleep_for(std::chrono::milliseconds(p.seconds < 1 ? 2 : 20));
  }
  progress.downloading();
  out->pixels.assign(static_cast<size_t>(p.w) * static_cast<size_t>(p.h), 0);
  const int rc = zelcam_read_image(cam.handle(), out->pixels.data(), out->pixels.size() * 2);
  progress.done();
  if (rc != 0) return Failure{kCameraFailed, cam.error("read the frame")};
  // The camera may make a smaller frame than the window asked for (the chip's
  // edge, a family's own limits): the file takes the frame's own shape.
  int fw = 0, fh = 0;
  if (zelcam_get_frame_size(cam.handle(), &fw, &fh) != 0)
    return Failure{kCameraFailed, cam.error("learn the frame's size")};
  if (fw <= 0 || fh <= 0 || static_cast<size_t>(fw) * static_cast<size_t>(fh) > out->pixels.size())
    return Failure{kCameraFailed, cam.where() + ": " + label +
                                      ": the library reported a frame of " + std::to_string(fw) +
                                      "x" + std::to_string(fh) + ", which does not fit the " +
                                      std::to_string(p.w) + "x" + std::to_string(p.h) +
                                      " asked for; the frame is not written"};
  if (fw != p.w || fh != p.h) {
    std::fprintf(stderr, "zelcam: %s: %s: the frame is %dx%d, smaller than the %dx%d asked for\n",
                 cam.where().c_str(), label.c_str(), fw, fh, p.w, p.h);
    out->pixels.resize(static_cast<size_t>(fw) * static_cast<size_t>(fh));
  }
  out->width = fw;
  out->height = fh;
  out->ccd_temp = cam.value(0);
  TimeStamp t;
  if (image_time_stamp(cam, &t)) out->stamp = t;
  return std::nullopt;
}

std::string iso_utc(std::chrono::system_clock::time_point t) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((us % 1000000) / 1000));
  return buf;
}

std::string iso_stamp(const TimeStamp &t) {
  // Whole microseconds; a carry into the minute is taken up by normalising
  // through the C library.
  long long us = std::llround(t.second * 1e6);
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = static_cast<int>(us / 1000000);
  us %= 1000000;
  const std::time_t secs = timegm(&tm);
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
  return buf;
}

std::vector<FitsKey> header(const Camera &cam, const Plan &p, const Taken &t,
                            const std::string &filter, const std::optional<GpsData> &gps) {
  std::vector<FitsKey> k;
  if (t.stamp)
    k.push_back(
        FitsKey::text("DATE-OBS", iso_stamp(*t.stamp), "UTC start of exposure (camera GPS)"));
  else
    k.push_back(
        FitsKey::text("DATE-OBS", iso_utc(t.started), "UTC start of exposure (host clock)"));
  k.push_back(FitsKey::text("TIMESYS", "UTC", "time scale of DATE-OBS"));
  k.push_back(FitsKey::real("EXPTIME", p.seconds, "exposure time in seconds"));
  k.push_back(FitsKey::real("EXPOSURE", p.seconds, "exposure time in seconds"));
  k.push_back(FitsKey::text("IMAGETYP", imagetyp(p.type), "type of image"));
  k.push_back(FitsKey::integer("XBINNING", p.bin_x, "horizontal binning"));
  k.push_back(FitsKey::integer("YBINNING", p.bin_y, "vertical binning"));
  const double pw = cam.integer(3).value_or(0) / 1000.0, ph = cam.integer(4).value_or(0) / 1000.0;
  k.push_back(FitsKey::real("XPIXSZ", pw * p.bin_x, "pixel width in microns (binned)"));
  k.push_back(FitsKey::real("YPIXSZ", ph * p.bin_y, "pixel height in microns (binned)"));
  k.push_back(FitsKey::integer("XORGSUBF", static_cast<long long>(p.x) * p.bin_x,
                               "sub-frame origin x in unbinned pixels"));
  k.push_back(FitsKey::integer("YORGSUBF", static_cast<long long>(p.y) * p.bin_y,
                               "sub-frame origin y in unbinned pixels"));
  if (t.ccd_temp)
    k.push_back(
        FitsKey::real("CCD-TEMP", std::round(*t.ccd_temp * 100) / 100, "sensor temperature in C"));
  if (std::optional<std::string> sp = load_state(cam, "setpoint"); sp && *sp != "off")
    k.push_back(FitsKey::real("SET-TEMP", std::atof(sp->c_str()), "cooler set-point in C"));
  if (std::optional<float> g = cam.value(20); g && cam.boolean(13).value_or(false))
    k.push_back(FitsKey::real("GAIN", std::round(*g * 10000) / 10000, "Camera gain in e-/ADU"));
  if (p.gain) k.push_back(FitsKey::integer("GAINSET", *p.gain, "gain setting of the camera"));
  if (!p.read_mode_name.empty())
    k.push_back(FitsKey::text("READMODE", p.read_mode_name, "read mode"));
  if (!filter.empty()) k.push_back(FitsKey::text("FILTER", filter, "filter name"));
  k.push_back(FitsKey::text("INSTRUME", cam.model(), "camera model"));
  k.push_back(FitsKey::integer("CAMERAID", cam.id(), "camera id"));
  if (std::optional<std::string> serial = cam.text(2); serial && !serial->empty())
    k.push_back(FitsKey::text("CAMSERIA", *serial, "camera serial text"));
  k.push_back(FitsKey::text("ROWORDER", "TOP-DOWN", "order of the rows in the image"));
  if (gps && gps->fix) {
    k.push_back(
        FitsKey::real("SITELAT", gps->latitude, "site latitude in degrees, north positive (GPS)"));
    k.push_back(FitsKey::real("SITELONG", gps->longitude,
                              "site longitude in degrees, east positive (GPS)"));
    k.push_back(FitsKey::real("SITEELEV", gps->altitude, "site elevation in metres (GPS)"));
  }
  if (gps) {
    k.push_back(FitsKey::flag("GPSFIX", gps->fix, "the camera's GPS receiver has a position fix"));
    k.push_back(FitsKey::integer("GPSSATS", gps->satellites, "satellites in use"));
  }
  k.push_back(FitsKey::text("SWCREATE", std::string("zelcam ") + ZELCAM_VERSION,
                            "program that wrote the file"));
  k.push_back(
      FitsKey::text("ZELCAMLB", std::string("libzelcam ") + ZELCAM_VERSION, "camera library"));
  return k;
}

// Where a frame goes when its own file cannot be written: the user's data
// folder, then a folder of the temporary folder (shared: true).
struct RescueFolder {
  std::string path;
  bool shared = false;
};

std::vector<RescueFolder> rescue_folders() {
  std::vector<RescueFolder> out;
  if (const char *x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/')
    out.push_back({std::string(x) + "/zelcam/unsaved", false});
  else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    out.push_back({std::string(home) + "/.local/share/zelcam/unsaved", false});
  const char *tmp = std::getenv("TMPDIR");
  out.push_back({std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/zelcam-unsaved-" +
                     std::to_string(getuid()),
                 true});
  return out;
}

// Makes a rescue folder ready, readable by the user alone. The one in the
// temporary folder has a name anyone can guess and plant first: it is used
// only when it is a real folder (not a symbolic link) that the user owns.
bool prepare_rescue(const RescueFolder &f, std::string *why) {
  if (!f.shared) {
    if (!make_dirs(f.path, why)) return false;
    chmod(f.path.c_str(), 0700);
    return true;
  }
  if (mkdir(f.path.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot create folder " + f.path + ": " + std::strerror(errno);
    return false;
  }
  // Opened without following a link, so that the checks and the mode
  // change concern the folder itself.
  const int fd = open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    const int e = errno;
    if (fd >= 0) close(fd);
    struct stat link {};
    *why = lstat(f.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)
               ? f.path + " is a symbolic link, not a folder: not used"
               : f.path + " is not a folder (" + std::strerror(e) + "): not used";
    return false;
  }
  bool ok = true;
  if (st.st_uid != getuid()) {
    *why = f.path + " belongs to another user: not used";
    ok = false;
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    *why = "cannot make " + f.path + " private: " + std::strerror(errno);
    ok = false;
  }
  close(fd);
  return ok;
}

// Saves the frame; on failure tries the rescue folders. Returns the status.
int save(const std::vector<uint8_t> &bytes, const std::string &path, bool overwrite,
         const std::string &label, Progress &progress) {
  std::string why;
  if (make_dirs(folder_of(path), &why) && write_file(path, bytes, overwrite, &why)) {
    std::printf("%s\n", path.c_str());
    return kOk;
  }
  if (why.rfind("cannot write " + path, 0) != 0) why = "cannot write " + path + ": " + why;
  progress.say("zelcam: " + label + ": " + why);
  for (const RescueFolder &folder : rescue_folders()) {
    std::string other_why;
    if (!prepare_rescue(folder, &other_why)) {
      progress.say("zelcam: " + label + ": not saved in " + folder.path + ": " + other_why);
      continue;
    }
    const std::string &dir = folder.path;
    // Never replace an earlier rescued frame: number the name on.
    const std::string base = base_of(path);
    for (int i = 0; i < 1000; ++i) {
      const std::string candidate = dir + "/" + (i == 0 ? base : std::to_string(i) + "-" + base);
      if (write_file(candidate, bytes, false, &other_why)) {
        progress.say("zelcam: " + label + ": saved as " + candidate +
                     " instead; no further frame is taken");
        std::printf("%s\n", candidate.c_str());
        return kWrittenElsewhere;
      }
      struct stat st {};
      if (stat(candidate.c_str(), &st) != 0) break;  // not a name clash: next folder
    }
  }
  progress.say("zelcam: " + label + ": the frame could NOT be saved anywhere");
  return kFrameLost;
}

std::optional<Failure> parse_plan(const Camera &cam, const Args &a, Plan *p) {
  auto bad = [](const std::string &t) { return Failure{kUsage, "expose: " + t}; };
  const int kinds = a.has("--dark") + a.has("--bias") + a.has("--flat");
  if (kinds > 1) return bad("give at most one of --dark, --bias and --flat");
  if (a.has("--dark")) p->type = FrameType::dark;
  if (a.has("--bias")) p->type = FrameType::bias;
  if (a.has("--flat")) p->type = FrameType::flat;
  if (p->type == FrameType::bias) {
    if (a.has("--time")) return bad("--bias takes the camera's shortest exposure: no -t");
    p->seconds = cam.integer(9).value_or(0) / 1e6;
  } else {
    if (!a.has("--time")) return bad("give the exposure time: -t SECONDS");
    std::optional<double> t = to_real(*a.get("--time"), 0, 1e7);
    if (!t) return bad("-t: seconds, 0 or more");
    const std::optional<int> shortest = cam.integer(9), longest = cam.integer(10);
    if (shortest && *t < *shortest / 1e6)
      return bad("-t: the shortest exposure of this camera is " + std::to_string(*shortest) +
                 " µs");
    if (longest && *t > *longest / 1e3)
      return bad("-t: the longest exposure of this camera is " + std::to_string(*longest / 1000) +
                 " s");
    p->seconds = *t;
  }
  if ((p->type == FrameType::dark || p->type == FrameType::bias) && !cam.boolean(3).value_or(false))
    warning(cam.where() + " has no mechanical shutter: cover the telescope for a " +
            type_name(p->type) + " frame");

  if (std::optional<std::string> b = a.get("--bin")) {
    const size_t x = b->find('x');
    const std::optional<long> bx = to_int(b->substr(0, x), 1, 64);
    const std::optional<long> by = x == std::string::npos ? bx : to_int(b->substr(x + 1), 1, 64);
    if (!bx || !by) return bad("--bin: X or XxY, e.g. 2 or 2x2");
    const int mx = cam.integer(5).value_or(1), my = cam.integer(6).value_or(1);
    if (*bx > mx || *by > my)
      return bad("--bin " + *b + ": the largest binning of this camera is " + std::to_string(mx) +
                 "x" + std::to_string(my));
    if (*bx != *by && !cam.boolean(10).value_or(false))
      return bad("--bin " + *b + ": this camera bins both axes alike");
    p->bin_x = static_cast<int>(*bx);
    p->bin_y = static_cast<int>(*by);
  }
  const int cw = cam.integer(1).value_or(0) / p->bin_x, ch = cam.integer(2).value_or(0) / p->bin_y;
  if (cw <= 0 || ch <= 0)
    return Failure{kCameraFailed, cam.where() + ": the camera reports no chip size"};
  p->w = cw;
  p->h = ch;
  if (std::optional<std::string> win = a.get("--window")) {
    long v[4];
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
      const size_t comma = i < 3 ? win->find(',', at) : std::string::npos;
      if (i < 3 && comma == std::string::npos) return bad("--window: X,Y,W,H");
      const std::optional<long> n = to_int(
          win->substr(at, comma == std::string::npos ? std::string::npos : comma - at), 0, 1 << 20);
      if (!n) return bad("--window: X,Y,W,H as whole binned pixels");
      v[i] = *n;
      at = comma + 1;
    }
    if (!cam.boolean(1).value_or(false))
      return bad("--window: this camera reads only whole frames");
    if (v[2] <= 0 || v[3] <= 0 || v[0] + v[2] > cw || v[1] + v[3] > ch)
      return bad("--window " + *win + ": must lie inside the binned chip of " + std::to_string(cw) +
                 "x" + std::to_string(ch));
    p->x = static_cast<int>(v[0]);
    p->y = static_cast<int>(v[1]);
    p->w = static_cast<int>(v[2]);
    p->h = static_cast<int>(v[3]);
    p->windowed = true;
  }
  const std::vector<std::string> modes = cam.read_modes();
  if (std::optional<std::string> m = a.get("--read-mode")) {
    if (modes.empty()) return bad("--read-mode: this camera has no read modes to choose");
    std::optional<long> n = to_int(*m, 0, static_cast<long>(modes.size()) - 1);
    if (!n)
      for (size_t i = 0; i < modes.size(); ++i)
        if (strcasecmp(modes[i].c_str(), m->c_str()) == 0) n = static_cast<long>(i);
    if (!n) {
      std::string names;
      for (size_t i = 0; i < modes.size(); ++i)
        names += (i ? ", " : "") + std::to_string(i) + " \"" + modes[i] + "\"";
      return bad("--read-mode " + *m + ": the modes are " + names);
    }
    p->read_mode = static_cast<int>(*n);
  }
  if (!modes.empty()) {
    const int shown = p->read_mode.value_or(cam.integer(12).value_or(0));
    if (shown >= 0 && shown < static_cast<int>(modes.size()))
      p->read_mode_name = modes[static_cast<size_t>(shown)];
    // The camera keeps no mode of its own between runs: send the default.
    if (!p->read_mode) p->read_mode = shown;
  }
  if (std::optional<std::string> g = a.get("--gain")) {
    const std::optional<int> largest = cam.integer(16);
    const std::optional<long> n = to_int(*g, 0, largest.value_or(65535));
    if (!largest) return bad("--gain: this camera takes no gain setting");
    if (!n) return bad("--gain: 0 to " + std::to_string(*largest));
    p->gain = static_cast<int>(*n);
  }
  if (std::optional<std::string> f = a.get("--filter")) {
    size_t at = 0;
    for (;;) {
      const size_t comma = f->find(',', at);
      std::string why;
      const int pos = find_filter(
          cam, f->substr(at, comma == std::string::npos ? std::string::npos : comma - at), &why);
      if (pos < 0) return bad("--filter: " + why);
      p->filters.push_back(pos);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  if (std::optional<std::string> c = a.get("--count")) {
    const std::optional<long> n = to_int(*c, 1, 1000000);
    if (!n) return bad("--count: 1 or more");
    p->count = static_cast<int>(*n);
  }
  if (std::optional<std::string> s = a.get("--interval")) {
    const std::optional<double> v = to_real(*s, 0, 1e7);
    if (!v) return bad("--interval: seconds, 0 or more");
    p->interval = *v;
  }
  if (!a.has("--output")) return bad("name the files: -o PATTERN (e.g. -o m31-{n:03}.fits)");
  p->pattern = *a.get("--output");
  if (p->count > 1 && p->pattern.find("{n") == std::string::npos)
    return bad("-o: with --count above 1 the pattern must contain {n}");
  p->overwrite = a.has("--overwrite");
  return std::nullopt;
}

}  // namespace

int cmd_expose(const Context &ctx, const std::vector<std::string> &in) {
  Args a;
  std::string why;
  const std::vector<OptionSpec> specs = {
      {"--time", 't', true},    {"--dark", 0, false},    {"--bias", 0, false},
      {"--flat", 0, false},     {"--bin", 0, true},      {"--window", 0, true},
      {"--read-mode", 0, true}, {"--gain", 0, true},     {"--filter", 0, true},
      {"--count", 0, true},     {"--interval", 0, true}, {"--output", 'o', true},
      {"--overwrite", 0, false}};
  if (!parse_args(in, specs, &a, &why) || !a.positional.empty())
    return usage_error("expose", why.empty() ? "unexpected argument " + a.positional[0] : why);
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  Plan p;
  if (std::optional<Failure> bad = parse_plan(*cam, a, &p)) {
    error(bad->text + (bad->status == kUsage ? " (try zelcam expose --help)" : ""));
    return bad->status;
  }
  const std::vector<Camera::Filter> filters = cam->filters();
  auto filter_name = [&](int i) -> std::string {
    if (p.filters.empty()) return "";
    return filters[static_cast<size_t>(p.filters[static_cast<size_t>(i) % p.filters.size()])].name;
  };
  // {date} and {time} are those of the exposure start.
  auto name_of = [&](int i, std::chrono::system_clock::time_point at, std::string *out,
                     std::string *why_not) {
    NameFields nf;
    nf.n = i + 1;
    const std::time_t when = std::chrono::system_clock::to_time_t(at);
    gmtime_r(&when, &nf.utc);
    nf.filter = filter_name(i);
    nf.type = p.type;
    nf.camera = cam->id();
    return expand(p.pattern, nf, out, why_not);
  };
  // Before the first exposure: a name that expands, a folder that can be
  // made and written, no file in the way.
  {
    std::string first;
    if (!name_of(0, std::chrono::system_clock::now(), &first, &why))
      return usage_error("expose", why);
    struct stat st {};
    if (!p.overwrite && stat(first.c_str(), &st) == 0)
      return fail(
          {kUsage, "expose: " + first + " exists (use --overwrite to replace it); no frame taken"});
    const std::string dir = folder_of(first);
    if (!make_dirs(dir, &why))
      return fail({kWrittenElsewhere, "expose: " + why + "; no frame taken"});
    if (access(dir.empty() ? "." : dir.c_str(), W_OK) != 0)
      return fail({kWrittenElsewhere, "expose: cannot write in " +
                                          (dir.empty() ? std::string(".") : dir) + ": " +
                                          std::strerror(errno) + "; no frame taken"});
  }

  if (zelcam_set_binning(cam->handle(), p.bin_x, p.bin_y) != 0)
    return fail({kCameraFailed, cam->error("set binning " + std::to_string(p.bin_x) + "x" +
                                           std::to_string(p.bin_y))});
  if (p.read_mode && zelcam_set_read_mode(cam->handle(), *p.read_mode) != 0)
    return fail({kCameraFailed, cam->error("set read mode " + std::to_string(*p.read_mode))});
  if (p.gain && zelcam_set_gain(cam->handle(), static_cast<uint16_t>(*p.gain)) != 0)
    return fail({kCameraFailed, cam->error("set gain " + std::to_string(*p.gain))});

  Progress progress(isatty(STDERR_FILENO) != 0);
  int last_filter = -1;
  for (int i = 0; i < p.count; ++i) {
    const auto begun = Clock::now();
    const std::string label = "frame " + std::to_string(i + 1) + "/" + std::to_string(p.count);
    if (!p.filters.empty()) {
      const int pos = p.filters[static_cast<size_t>(i) % p.filters.size()];
      if (pos != last_filter) {
        if (zelcam_set_filter(cam->handle(), pos) != 0)
          return fail({kCameraFailed, cam->error("move the filter wheel to " + filter_name(i))});
        save_state(*cam, "filter", std::to_string(pos + 1));
        last_filter = pos;
      }
    }
    Taken t;
    if (std::optional<Failure> bad = take(*cam, p, progress, label, &t)) return fail(*bad);
    if (t.interrupted) {
      progress.say("zelcam: interrupted: exposure " + std::to_string(i + 1) + " aborted; " +
                   std::to_string(i) + " frame(s) written");
      return kInterrupted;
    }
    std::optional<GpsData> gps;
    GpsData g;
    std::string gps_why;
    if (gps_data(*cam, &g, &gps_why)) gps = g;
    FitsImage image;
    image.width = t.width;
    image.height = t.height;
    image.pixels = std::move(t.pixels);
    image.keys = header(*cam, p, t, filter_name(i), gps);
    std::vector<uint8_t> bytes;
    if (!render_fits(image, &bytes, &why)) return fail({kFrameLost, label + ": " + why});
    std::string path;
    if (!name_of(i, t.started, &path, &why)) return usage_error("expose", why);
    const int saved = save(bytes, path, p.overwrite, label, progress);
    if (saved != kOk) return saved;
    if (g_interrupt.load() != 0) {
      progress.say("zelcam: interrupted after frame " + std::to_string(i + 1) + "; " +
                   std::to_string(i + 1) + " frame(s) written");
      return kInterrupted;
    }
    if (i + 1 < p.count && p.interval > 0) {
      const double spent = std::chrono::duration<double>(Clock::now() - begun).count();
      if (spent < p.interval && !pause_for(p.interval - spent)) {
        progress.say("zelcam: interrupted; " + std::to_string(i + 1) + " frame(s) written");
        return kInterrupted;
      }
    }
  }
  return kOk;
}

}  // namespace zelcmd
