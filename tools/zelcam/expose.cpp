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
#include <set>
#include <thread>

#include "commands.h"
#include "fits_file.h"
#include "names.h"
#include "progress.h"
#include "save.h"
#include "zelcam_version.h"

namespace zelcmd {

namespace {

using Clock = std::chrono::steady_clock;

enum class FrameType { light, dark, bias, flat };

// A filter slot the configuration gives no name.
bool unnamed(const std::string &name) {
  // Both an empty name and the literal text "Undefined" count as no name; cmd_expose then falls
  // back to the filter's position number.
  return name.empty() || name == "Undefined";
}

// The lower-case word goes into file names and into the shutter warning. The return after the
// switch covers a value outside the enum, so the function still yields a valid string.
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

// The spelling for the IMAGETYP key, kept apart from type_name because the header wants a phrase
// where file names want a single word.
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

// What the command line asks for, checked against the camera. parse_plan fills it in and the frame
// loop only reads it, so every frame of a run has the same exposure, binning and window; only the
// filter changes from frame to frame.
struct Plan {
  FrameType type = FrameType::light;
  double seconds = 0;
  int bin_x = 1, bin_y = 1;
  // The header multiplies x and y by the binning to give the origin in unbinned pixels, so a
  // change of unit here must be made there too.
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

// ---- One frame -----------------------------------------------------------------------------

// The frame buffer of a sequence: allocated once, for the window asked, and
// not zero-filled (every frame read overwrites it).
struct FrameBuffer {
  std::unique_ptr<uint16_t[]> pixels;
  // Counted in pixels, not bytes; take compares it with width times height to decide whether to
  // allocate again.
  size_t size = 0;
};

// The result of one call of take. The pixels are a view into the FrameBuffer and are not owned
// here: the next take overwrites them, so a frame must be written out before another is started.
struct Taken {
  std::span<const uint16_t> pixels;
  std::chrono::system_clock::time_point started;
  std::optional<float> ccd_temp;
  // As the camera delivered it, with no range check yet; basic_keys tests it with plausible before
  // using it.
  std::optional<TimeStamp> stamp;
  bool interrupted = false;   // Ctrl-C during the exposure: no frame
  int width = 0, height = 0;  // the frame's own shape
};

// Starts one exposure, polls until the frame is ready, then reads it into the buffer. An empty
// return means success or an interruption by Ctrl-C, so the caller must look at out->interrupted
// before touching the pixels. Each way out calls progress.done() before it returns, so that
// messages do not land in the progress line.
std::optional<Failure> take(const Camera &cam, const Plan &p, Progress &progress,
                            const std::string &label, FrameBuffer &buffer, Taken *out) {
  // Light and flat frames need light on the sensor; dark and bias frames ask for the shutter to
  // stay closed.
  const bool shutter = p.type == FrameType::light || p.type == FrameType::flat;
  // The host time is taken before the start call, because it becomes DATE-OBS when there is no
  // usable camera stamp, and the time spent inside the call would otherwise be added to it.
  out->started = std::chrono::system_clock::now();
  progress.exposing(label, p.seconds);
  if (zelcam_start_exposure(cam.handle(), p.seconds, shutter, p.x, p.y, p.w, p.h) != 0) {
    progress.done();
    return Failure{kCameraFailed, cam.error("start the exposure")};
  }
  // The waiting is measured on the steady clock, so a correction of the host's date during a long
  // exposure neither shortens nor lengthens the deadline.
  const auto start = Clock::now();
  // Generous: the frame transfer of a large sensor over USB 2 takes seconds.
  const auto deadline = start + std::chrono::duration<double>(p.seconds + 120.0);
  bool ready = false;
  for (;;) {
    if (zelcam_image_ready(cam.handle(), &ready) != 0) {
      progress.done();
      return Failure{kCameraFailed, cam.error("wait for the frame")};
    }
    // Readiness is tested before the interrupt flag: a frame that is already complete when Ctrl-C
    // arrives is still read and saved, and cmd_expose stops after it.
    if (ready) break;
    if (g_interrupt.load() != 0) {
      progress.done();
      // A failed abort is reported as a camera failure rather than as an interruption, since the
      // camera may then still be exposing.
      if (zelcam_abort_exposure(cam.handle(), false) != 0)
        return Failure{kCameraFailed, cam.error("abort the exposure")};
      out->interrupted = true;
      return std::nullopt;
    }
    const auto now = Clock::now();
    if (now > deadline) {
      progress.done();
      // The result is not looked at: the timeout is the error to report, whether or not the abort
      // succeeds.
      zelcam_abort_exposure(cam.handle(), false);
      return Failure{kCameraFailed, cam.where() + ": the frame was not ready " +
                                        std::to_string(static_cast<int>(p.seconds + 120)) +
                                        " s after the exposure started"};
    }
    // Once the exposure time has passed, the remaining wait is shown as download, although the
    // loop is still polling for readiness.
    if (std::chrono::duration<double>(now - start).count() >= p.seconds) progress.downloading();
    // Short exposures are polled every 2 ms so that the wait adds little to them; from 1 s upwards
    // 20 ms is fine enough and costs fewer calls to the camera.
    std::this_thread::sleep_for(std::chrono::milliseconds(p.seconds < 1 ? 2 : 20));
  }
  progress.downloading();
  // Each factor is widened before the multiplication, so the product is not computed in int.
  const size_t asked = static_cast<size_t>(p.w) * static_cast<size_t>(p.h);
  // The window does not change within a run, so this allocates for the first frame and later
  // frames reuse the memory.
  if (buffer.size != asked) {
    buffer.pixels.reset(new uint16_t[asked]);
    buffer.size = asked;
  }
  // The length is given in bytes, two for each 16-bit pixel.
  const int rc = zelcam_read_image(cam.handle(), buffer.pixels.get(), asked * 2);
  progress.done();
  if (rc != 0) return Failure{kCameraFailed, cam.error("read the frame")};
  // The camera may make a smaller frame than the window asked for (the chip's
  // edge, a family's own limits): the file takes the frame's own shape.
  int fw = 0, fh = 0;
  if (zelcam_get_frame_size(cam.handle(), &fw, &fh) != 0)
    return Failure{kCameraFailed, cam.error("learn the frame's size")};
  // The comparison is by area, which is what keeps the view taken below inside the buffer. For a
  // window of 100x100 the limit is 10000 pixels; a report of 101x100 would reach past the end and
  // is refused.
  if (fw <= 0 || fh <= 0 || static_cast<size_t>(fw) * static_cast<size_t>(fh) > asked)
    return Failure{kCameraFailed, cam.where() + ": " + label +
                                      ": the library reported a frame of " + std::to_string(fw) +
                                      "x" + std::to_string(fh) + ", which does not fit the " +
                                      std::to_string(p.w) + "x" + std::to_string(p.h) +
                                      " asked for; the frame is not written"};
  if (fw != p.w || fh != p.h) {
    std::fprintf(stderr, "zelcam: %s: %s: the frame is %dx%d, smaller than the %dx%d asked for\n",
                 cam.where().c_str(), label.c_str(), fw, fh, p.w, p.h);
  }
  // The view covers only the frame's own pixels at the start of the buffer. Width, height and the
  // length of the view must agree, because the FITS header is built from the first two and the
  // data from the third.
  out->pixels = {buffer.pixels.get(), static_cast<size_t>(fw) * static_cast<size_t>(fh)};
  out->width = fw;
  out->height = fh;
  out->ccd_temp = cam.value(ZELCAM_VALUE_CHIP_TEMPERATURE);
  TimeStamp t;
  if (image_time_stamp(cam, &t)) out->stamp = t;
  return std::nullopt;
}

// Formats host time to the millisecond. The digits are cut off, not rounded, so 12.9996 s becomes
// 12.999 and no carry into the next second can arise.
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

// Formats a camera stamp to the microsecond. It expects fields that have passed plausible. For
// example 59.9999997 s rounds to 60000000 µs, which gives tm_sec 60 and a remainder of 0;
// normalising then turns it into second 00.000000 of the next minute.
std::string iso_stamp(const TimeStamp &t) {
  // Whole microseconds; a carry into the minute is taken up by normalising
  // through the C library.
  long long us = std::llround(t.second * 1e6);
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0; the output below undoes both.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = static_cast<int>(us / 1000000);
  us %= 1000000;
  // timegm reads the fields as UTC. mktime would apply the host's time zone and shift the date.
  const std::time_t secs = timegm(&tm);
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
  return buf;
}

// A time stamp the camera or adapter may have sent: every field in its
// range (a garbled GPS message must not become a date).
bool plausible(const TimeStamp &t) {
  // Seconds up to just below 61 are accepted so that a leap second, 60.x, passes; iso_stamp rolls
  // it into the next minute. The finite test matters because llround has no defined result for NaN
  // or infinity.
  return t.year >= 1970 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
         std::isfinite(t.second) && t.second >= 0 && t.second < 61;
}

// The keys of one frame. Numbers that come from outside (the camera, the
// adapter, the state file) go in only when finite and plausible; one that
// is not is left out with a warning (once per key and run), never lost with
// the frame.
class Header {
 public:
  // The set belongs to the caller and must outlive this object. cmd_expose passes the same set for
  // every frame, which is what limits a warning to once per run.
  explicit Header(std::set<std::string> *warned) : warned_(warned) {}
  // Takes the key as it stands, with no range check and no search for an earlier key of the same
  // name.
  void add(FitsKey k) { keys_.push_back(std::move(k)); }
  // Adds a number only if it is finite and within lo to hi, both ends included; otherwise it
  // warns, naming source as the origin of the value. The frame itself is not affected.
  void real(const char *name, double v, double lo, double hi, const char *comment,
            const std::string &source) {
    if (std::isfinite(v) && v >= lo && v <= hi) {
      keys_.push_back(FitsKey::real(name, v, comment));
      return;
    }
    warn(name, source + " gave " + fixed(v) + ", outside " + fixed(lo) + " to " + fixed(hi));
  }
  void warn(const std::string &name, const std::string &why) {
    // insert reports true only the first time a name enters the set, so a sensor that gives a bad
    // temperature for 100 frames causes one warning.
    if (warned_->insert(name).second) warning(name + " left out of the FITS header: " + why);
  }
  const std::vector<FitsKey> &keys() const { return keys_; }

 private:
  static std::string fixed(double v) {
    char buf[64];
    // %g also prints NaN and infinity as words, so the warning can show the values that failed the
    // finite test.
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  std::vector<FitsKey> keys_;
  std::set<std::string> *warned_;
};

// DATE-OBS and the keys every frame has, known without asking the camera.
void basic_keys(const Plan &p, const Taken &t, Header &k) {
  // The camera's stamp is preferred to the host clock, but only when its fields are in range. The
  // comment written with DATE-OBS records which of the two clocks was used.
  if (t.stamp && plausible(*t.stamp)) {
    k.add(FitsKey::text("DATE-OBS", iso_stamp(*t.stamp), "UTC start of exposure (camera GPS)"));
  } else {
    if (t.stamp)
      k.warn("GPS time", "the camera's time stamp is not a date; the host clock is used");
    k.add(FitsKey::text("DATE-OBS", iso_utc(t.started), "UTC start of exposure (host clock)"));
  }
  k.add(FitsKey::text("TIMESYS", "UTC", "time scale of DATE-OBS"));
  // The same value goes under two names because FITS programs differ in which one they read. It is
  // the time requested, not a measured one.
  k.add(FitsKey::real("EXPTIME", p.seconds, "exposure time in seconds"));
  k.add(FitsKey::real("EXPOSURE", p.seconds, "exposure time in seconds"));
  k.add(FitsKey::text("IMAGETYP", imagetyp(p.type), "type of image"));
  k.add(FitsKey::integer("XBINNING", p.bin_x, "horizontal binning"));
  k.add(FitsKey::integer("YBINNING", p.bin_y, "vertical binning"));
}

// Builds the full set of keys: basic_keys first, then what the camera, the state file and the GPS
// receiver supply. Optional values that are absent leave their key out.
void header(const Camera &cam, const Plan &p, const Taken &t, const std::string &filter,
            const std::optional<GpsData> &gps, Header &k) {
  basic_keys(p, t, k);
  // The division by 1000 turns the camera's figure into microns: 3760 becomes 3.76, and with
  // binning 2 the key reads 7.52. A camera that reports no size gives 0.
  const double pw = cam.integer(ZELCAM_INT_PIXEL_WIDTH).value_or(0) / 1000.0,
               ph = cam.integer(ZELCAM_INT_PIXEL_HEIGHT).value_or(0) / 1000.0;
  k.add(FitsKey::real("XPIXSZ", pw * p.bin_x, "pixel width in microns (binned)"));
  k.add(FitsKey::real("YPIXSZ", ph * p.bin_y, "pixel height in microns (binned)"));
  // The origin is kept in binned pixels, so x = 100 at binning 2 is written as 200.
  k.add(FitsKey::integer("XORGSUBF", static_cast<long long>(p.x) * p.bin_x,
                         "sub-frame origin x in unbinned pixels"));
  k.add(FitsKey::integer("YORGSUBF", static_cast<long long>(p.y) * p.bin_y,
                         "sub-frame origin y in unbinned pixels"));
  // Rounding to hundredths drops the stray digits that a float shows once it is widened to double.
  if (t.ccd_temp)
    k.real("CCD-TEMP", std::round(*t.ccd_temp * 100) / 100, -150, 150, "sensor temperature in C",
           "the camera");
  if (std::optional<double> sp = load_setpoint(cam))
    k.add(FitsKey::real("SET-TEMP", *sp, "cooler set-point in C"));
  if (p.gain) k.add(FitsKey::integer("GAIN", *p.gain, "gain setting of the camera"));
  // The gain value counts only if the camera also declares that it provides one. Rounding comes
  // before the range check, so 0.00004 becomes 0, falls below the lower limit and is left out with
  // a warning.
  if (std::optional<float> g = cam.value(ZELCAM_VALUE_GAIN);
      g && cam.boolean(ZELCAM_BOOL_GAIN_VALUE).value_or(false))
    k.real("EGAIN", std::round(*g * 10000) / 10000, 1e-4, 1e4, "electrons per ADU", "the camera");
  if (!p.read_mode_name.empty()) k.add(FitsKey::text("READMODE", p.read_mode_name, "read mode"));
  if (!filter.empty()) k.add(FitsKey::text("FILTER", filter, "filter name"));
  k.add(FitsKey::text("INSTRUME", cam.model(), "camera model"));
  k.add(FitsKey::integer("CAMERAID", cam.id(), "camera id"));
  if (std::optional<std::string> serial = cam.text(ZELCAM_STRING_TEXT2); serial && !serial->empty())
    k.add(FitsKey::text("CAMSERIA", *serial, "camera serial text"));
  k.add(FitsKey::text("ROWORDER", "TOP-DOWN", "order of the rows in the image"));
  // Coordinates are written only with a position fix. GPSFIX and GPSSATS below are written
  // whenever GPS data was obtained, so a file can say that there was no fix.
  if (gps && gps->fix) {
    k.real("SITELAT", gps->latitude, -90, 90, "site latitude in degrees, north positive (GPS)",
           "the GPS receiver");
    // The range takes in both conventions for longitude, -180 to 180 and 0 to 360.
    k.real("SITELONG", gps->longitude, -180, 360, "site longitude in degrees, east positive (GPS)",
           "the GPS receiver");
    k.real("SITEELEV", gps->altitude, -1000, 100000, "site elevation in metres (GPS)",
           "the GPS receiver");
  }
  if (gps) {
    k.add(FitsKey::flag("GPSFIX", gps->fix, "the camera's GPS receiver has a position fix"));
    k.add(FitsKey::integer("GPSSATS", gps->satellites, "satellites in use"));
  }
  k.add(FitsKey::text("SWCREATE", std::string("zelcam ") + ZELCAM_VERSION,
                      "program that wrote the file"));
  k.add(FitsKey::text("ZELCAMLB", std::string("libzelcam ") + ZELCAM_VERSION, "camera library"));
}

// Turns the arguments into a Plan and stops at the first fault, leaving the plan partly filled, so
// it must not be used after a failure. The order matters: the frame type decides whether a time is
// allowed, and the binning must be known before the window can be checked. Camera settings are not
// sent here; cmd_expose does that once the file names have passed as well.
std::optional<Failure> parse_plan(const Camera &cam, const Args &a, Plan *p) {
  auto bad = [](const std::string &t) { return Failure{kUsage, "expose: " + t}; };
  const int kinds = a.has("--dark") + a.has("--bias") + a.has("--flat");
  if (kinds > 1) return bad("give at most one of --dark, --bias and --flat");
  if (a.has("--dark")) p->type = FrameType::dark;
  if (a.has("--bias")) p->type = FrameType::bias;
  if (a.has("--flat")) p->type = FrameType::flat;
  if (p->type == FrameType::bias) {
    if (a.has("--time")) return bad("--bias takes the camera's shortest exposure: no -t");
    // The camera gives its limit in microseconds; without an answer the exposure time is 0.
    p->seconds = cam.integer(ZELCAM_INT_MIN_EXPOSURE_US).value_or(0) / 1e6;
  } else {
    if (!a.has("--time")) return bad("give the exposure time: -t SECONDS");
    std::optional<double> t = to_real(*a.get("--time"), 0, 1e7);
    if (!t) return bad("-t: seconds, 0 or more");
    // The two limits have different units, microseconds for the shortest and milliseconds for the
    // longest. A limit the camera does not report is not enforced.
    const std::optional<int> shortest = cam.integer(ZELCAM_INT_MIN_EXPOSURE_US),
                             longest = cam.integer(ZELCAM_INT_MAX_EXPOSURE_MS);
    if (shortest && *t < *shortest / 1e6)
      return bad("-t: the shortest exposure of this camera is " + std::to_string(*shortest) +
                 " µs");
    if (longest && *t > *longest / 1e3)
      return bad("-t: the longest exposure of this camera is " + std::to_string(*longest / 1000) +
                 " s");
    p->seconds = *t;
  }
  // Only a warning, because the frame can still be taken in the dark. No answer about the shutter
  // counts as having none.
  if ((p->type == FrameType::dark || p->type == FrameType::bias) &&
      !cam.boolean(ZELCAM_BOOL_SHUTTER).value_or(false))
    warning(cam.where() + " has no mechanical shutter: cover the telescope for a " +
            type_name(p->type) + " frame");

  if (std::optional<std::string> b = a.get("--bin")) {
    // Without an x, substr takes the whole text and the one number serves both axes: 2 means 2x2,
    // while 2x3 is split.
    const size_t x = b->find('x');
    const std::optional<long> bx = to_int(b->substr(0, x), 1, 64);
    const std::optional<long> by = x == std::string::npos ? bx : to_int(b->substr(x + 1), 1, 64);
    if (!bx || !by) return bad("--bin: X or XxY, e.g. 2 or 2x2");
    // A camera that does not report its largest binning is held to 1x1.
    const int mx = cam.integer(ZELCAM_INT_MAX_BIN_X).value_or(1),
              my = cam.integer(ZELCAM_INT_MAX_BIN_Y).value_or(1);
    if (*bx > mx || *by > my)
      return bad("--bin " + *b + ": the largest binning of this camera is " + std::to_string(mx) +
                 "x" + std::to_string(my));
    if (*bx != *by && !cam.boolean(ZELCAM_BOOL_ASYMMETRIC_BINNING).value_or(false))
      return bad("--bin " + *b + ": this camera bins both axes alike");
    p->bin_x = static_cast<int>(*bx);
    p->bin_y = static_cast<int>(*by);
  }
  // The division drops a partial last pixel: 4655 columns at binning 2 give 2327.
  const int cw = cam.integer(ZELCAM_INT_CHIP_WIDTH).value_or(0) / p->bin_x,
            ch = cam.integer(ZELCAM_INT_CHIP_HEIGHT).value_or(0) / p->bin_y;
  if (cw <= 0 || ch <= 0)
    return Failure{kCameraFailed, cam.where() + ": the camera reports no chip size"};
  p->w = cw;
  p->h = ch;
  if (std::optional<std::string> win = a.get("--window")) {
    long v[4];
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
      // The first three numbers must end in a comma; the fourth takes the rest of the text. On the
      // last pass adding 1 to npos wraps at to 0, which does no harm because the loop ends there.
      const size_t comma = i < 3 ? win->find(',', at) : std::string::npos;
      if (i < 3 && comma == std::string::npos) return bad("--window: X,Y,W,H");
      // The upper limit of 1 << 20 for each number keeps the sums x + w and y + h below far from
      // overflow.
      const std::optional<long> n = to_int(
          win->substr(at, comma == std::string::npos ? std::string::npos : comma - at), 0, 1 << 20);
      if (!n) return bad("--window: X,Y,W,H as whole binned pixels");
      v[i] = *n;
      at = comma + 1;
    }
    if (!cam.boolean(ZELCAM_BOOL_SUBFRAME).value_or(false))
      return bad("--window: this camera reads only whole frames");
    // A window may touch the edge but not cross it: on a binned chip 2000 wide, x = 1500 with w =
    // 500 is accepted and w = 600 is refused.
    if (v[2] <= 0 || v[3] <= 0 || v[0] + v[2] > cw || v[1] + v[3] > ch)
      return bad("--window " + *win + ": must lie inside the binned chip of " + std::to_string(cw) +
                 "x" + std::to_string(ch));
    p->x = static_cast<int>(v[0]);
    p->y = static_cast<int>(v[1]);
    p->w = static_cast<int>(v[2]);
    p->h = static_cast<int>(v[3]);
    p->windowed = true;
  }
  // The modes the camera can be set to (none where its count is 0).
  const std::vector<zelcam::client::ReadMode> &modes = cam.caps().read_modes;
  if (std::optional<std::string> m = a.get("--read-mode")) {
    if (modes.empty()) return bad("--read-mode: this camera has no read modes to choose");
    // Text that reads as a whole number from 0 to 1000 is matched against the mode's index only;
    // other text is matched against the names, ignoring case.
    const std::optional<long> n = to_int(*m, 0, 1000);
    for (const zelcam::client::ReadMode &mode : modes)
      if ((n && *n == mode.index) || (!n && strcasecmp(mode.name.c_str(), m->c_str()) == 0))
        p->read_mode = mode.index;
    if (!p->read_mode) {
      std::string names;
      for (const zelcam::client::ReadMode &mode : modes)
        names +=
            (names.empty() ? "" : ", ") + std::to_string(mode.index) + " \"" + mode.name + "\"";
      return bad("--read-mode " + *m + ": the modes are " + names);
    }
  }
  // The camera keeps no mode of its own between runs: without --read-mode
  // the camera's best full-depth mode is sent (not the 8-bit or preview
  // mode it may start in).
  if (!p->read_mode) p->read_mode = cam.caps().default_read_mode;
  // Looks up the name for the READMODE key, for a chosen mode and for the default alike. If no
  // mode matches, the name stays empty and the key is left out.
  for (const zelcam::client::ReadMode &mode : modes)
    if (p->read_mode && mode.index == *p->read_mode) p->read_mode_name = mode.name;
  if (std::optional<std::string> g = a.get("--gain")) {
    const std::optional<int> largest = cam.integer(ZELCAM_INT_MAX_GAIN);
    // The 65535 only lets the parse run when the camera reports no largest gain; the next line
    // refuses the option in that case.
    const std::optional<long> n = to_int(*g, 0, largest.value_or(65535));
    if (!largest) return bad("--gain: this camera takes no gain setting");
    if (!n) return bad("--gain: 0 to " + std::to_string(*largest));
    p->gain = static_cast<int>(*n);
  }
  if (std::optional<std::string> f = a.get("--filter")) {
    // Splits the list at its commas and keeps order and repeats, since the frames step through it
    // as written. A single unknown filter rejects the whole command.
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
  // The frame number is the field sure to differ between frames; filter, type and camera repeat,
  // and short exposures can share a second. The search leaves the brace open so that {n:03} is
  // found too.
  if (p->count > 1 && p->pattern.find("{n") == std::string::npos)
    return bad("-o: with --count above 1 the pattern must contain {n}");
  p->overwrite = a.has("--overwrite");
  return std::nullopt;
}

}  // namespace

// Opens the camera, builds the plan, tests the file names, sends the settings, then takes and
// saves one frame after another. The first failure ends the sequence and its status is returned;
// frames written before that stay on disk.
int cmd_expose(const Context &ctx, const Args &a) {
  std::string why;
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return fail(f);
  Plan p;
  if (std::optional<Failure> bad = parse_plan(*cam, a, &p)) {
    // The pointer to the help text is added only to faults of the command line, not to camera
    // failures.
    error(bad->text + (bad->status == kUsage ? " (try zelcam expose --help)" : ""));
    return bad->status;
  }
  const std::vector<Camera::Filter> filters = cam->filters();
  // A position without a name goes by its number: FILTER = '2', and
  // {filter} becomes filter2.
  auto position_of = [&](int i) { return p.filters[static_cast<size_t>(i) % p.filters.size()]; };
  // Must return before position_of when no filters were given, because that divides by the length
  // of the list. With three filters, frame index 3 is back at the first.
  auto filter_name = [&](int i) -> std::string {
    if (p.filters.empty()) return "";
    const std::string &name = filters[static_cast<size_t>(position_of(i))].name;
    return unnamed(name) ? std::to_string(position_of(i) + 1) : name;
  };
  // {date} and {time} are those of the exposure start.
  auto name_of = [&](int i, std::chrono::system_clock::time_point at, std::string *out,
                     std::string *why_not) {
    // Frames are numbered from 1 in file names, as in the progress labels.
    NameFields nf;
    nf.n = i + 1;
    const std::time_t when = std::chrono::system_clock::to_time_t(at);
    gmtime_r(&when, &nf.utc);
    nf.filter = filter_name(i);
    if (!p.filters.empty() && unnamed(filters[static_cast<size_t>(position_of(i))].name))
      nf.filter = "filter" + nf.filter;
    nf.type = type_name(p.type);
    nf.camera = cam->id();
    return expand(p.pattern, nf, out, why_not);
  };
  // The rescue folder's name for frame i when the one asked for is too long
  // there: camera, date and time of the start, frame number.
  auto short_name = [&](int i, std::chrono::system_clock::time_point at) {
    const std::time_t when = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&when, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    return cam->key() + "-" + stamp + "-" + std::to_string(i + 1) + ".fits";
  };
  // Before the first exposure: names that expand and that the file system
  // takes (each filter's, and the last frame's with the widest number), a
  // folder that can be made and written, no file in the way. All of them
  // are faults of the command line: nothing is taken, nothing saved.
  {
    const auto now = std::chrono::system_clock::now();
    std::vector<int> frames;
    // Covers one round of the filters, cut short by the count, and then the last frame: 10 frames
    // with 3 filters test indices 0, 1, 2 and 9. With a single frame index 0 is tested twice,
    // which does no harm.
    for (int i = 0; i < p.count && i < static_cast<int>(std::max<size_t>(1, p.filters.size())); ++i)
      frames.push_back(i);
    frames.push_back(p.count - 1);
    std::string first;
    for (const int i : frames) {
      std::string name;
      if (!name_of(i, now, &name, &why)) return usage_error("expose", why);
      if (std::optional<std::string> problem = name_problem(name))
        return fail({kUsage, "expose: " + *problem + "; no frame taken"});
      if (first.empty()) first = name;
    }
    struct stat st {};
    // Only the first name is looked up on disk here. The overwrite choice also travels with each
    // frame to save_frame.
    if (!p.overwrite && stat(first.c_str(), &st) == 0)
      return fail(
          {kUsage, "expose: " + first + " exists (use --overwrite to replace it); no frame taken"});
    const std::string dir = folder_of(first);
    if (!make_dirs(dir, &why)) return fail({kUsage, "expose: " + why + "; no frame taken"});
    // An empty folder means the current directory, which access needs spelled as a dot.
    if (access(dir.empty() ? "." : dir.c_str(), W_OK) != 0)
      return fail({kUsage, "expose: cannot write in " + (dir.empty() ? std::string(".") : dir) +
                               ": " + std::strerror(errno) + "; no frame taken"});
  }

  // Sent after all the checks above, so a faulty command line leaves the camera's settings alone.
  // It is sent for 1x1 too, because the window in the plan is counted in pixels of this binning.
  if (zelcam_set_binning(cam->handle(), p.bin_x, p.bin_y) != 0)
    return fail({kCameraFailed, cam->error("set binning " + std::to_string(p.bin_x) + "x" +
                                           std::to_string(p.bin_y))});
  if (p.read_mode && zelcam_set_read_mode(cam->handle(), *p.read_mode) != 0)
    return fail({kCameraFailed, cam->error("set read mode " + std::to_string(*p.read_mode))});
  // Without --gain nothing is sent and no GAIN key is written.
  if (p.gain && zelcam_set_gain(cam->handle(), static_cast<uint16_t>(*p.gain)) != 0)
    return fail({kCameraFailed, cam->error("set gain " + std::to_string(*p.gain))});

  Progress progress(isatty(STDERR_FILENO) != 0);
  // Lives outside the loop so that all frames share one allocation.
  FrameBuffer buffer;
  std::set<std::string> warned;
  // No position is -1, so the first frame with a filter always sets the wheel. After that the
  // wheel is set only when the position changes.
  int last_filter = -1;
  for (int i = 0; i < p.count; ++i) {
    // Taken before the filter move, so the interval counts from the start of one pass to the start
    // of the next, wheel movement and saving included.
    const auto begun = Clock::now();
    const std::string label = "frame " + std::to_string(i + 1) + "/" + std::to_string(p.count);
    if (!p.filters.empty()) {
      const int pos = position_of(i);
      if (pos != last_filter) {
        if (zelcam_set_filter(cam->handle(), pos) != 0)
          return fail({kCameraFailed, cam->error("move the filter wheel to " + filter_name(i))});
        // Recorded only after the move has succeeded, and counted from 1: position 0 is stored as
        // 1.
        save_state(*cam, "filter", std::to_string(pos + 1));
        last_filter = pos;
      }
    }
    Taken t;
    if (std::optional<Failure> bad = take(*cam, p, progress, label, buffer, &t)) return fail(*bad);
    // No pixels exist in this case, so this must come before any use of t. The index i equals the
    // number of frames already written.
    if (t.interrupted) {
      progress.say("zelcam: interrupted: exposure " + std::to_string(i + 1) + " aborted; " +
                   std::to_string(i) + " frame(s) written");
      return kInterrupted;
    }
    std::optional<GpsData> gps;
    GpsData g;
    std::string gps_why;
    // Without GPS data the frame is still saved, just without the keys that depend on it.
    if (gps_data(*cam, &g, &gps_why)) gps = g;
    Header keys(&warned);
    header(*cam, p, t, filter_name(i), gps, keys);
    FrameFile file;
    file.label = label;
    file.overwrite = p.overwrite;
    file.short_name = short_name(i, t.started);
    // The names were tested before the first exposure, but with another time. Should expansion
    // fail now, the short name is used so that the exposure is not lost.
    if (!name_of(i, t.started, &file.path, &why)) file.path = file.short_name;
    std::string text;
    // Taken once, so that the full header and the basic one, if it is needed, carry the same date.
    const std::string date = fits_date_now();
    int saved;
    if (fits_header(t.width, t.height, keys.keys(), date, &text, &why)) {
      // The function refers to text and t rather than copying them, so it may only be called while
      // both exist, within this pass of the loop.
      file.content = [&](int fd) { return write_fits(fd, text, t.pixels); };
      saved = save_frame(file, progress);
    } else {
      // Whatever went wrong with the keys, the pixels are kept: with the
      // keys that need no camera, in a rescue folder.
      Header basic(&warned);
      basic_keys(p, t, basic);
      std::string reason;
      // The last resort: the frame is given up only when even the header with the basic keys
      // cannot be built.
      if (!fits_header(t.width, t.height, basic.keys(), date, &text, &reason))
        return fail({kFrameLost, label + ": " + reason + "; the frame could NOT be saved"});
      file.content = [&](int fd) { return write_fits(fd, text, t.pixels); };
      saved = rescue_frame(file, why + " (the frame is saved with the basic keys only)", progress);
    }
    // Any status other than kOk stops the sequence here and becomes the result of the command.
    if (saved != kOk) return saved;
    // Catches a Ctrl-C that came during the readout or the saving. The file is complete by now, so
    // this frame is included in the count.
    if (g_interrupt.load() != 0) {
      progress.say("zelcam: interrupted after frame " + std::to_string(i + 1) + "; " +
                   std::to_string(i + 1) + " frame(s) written");
      return kInterrupted;
    }
    // No pause follows the last frame. With an interval of 30 s and 12 s spent, the wait is 18 s;
    // if a pass took 40 s the next begins at once, and the delay is not made up later.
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
