/*
 * Runs one camera, and the filter wheel attached to it, as two faces that share a single link_.
 * Client calls check their arguments and either talk to the camera at once or leave a request in
 * State; the monitor thread then follows exposures, wheel moves, guide pulses and cooler readings,
 * and reopens a lost link. Two mutexes divide the work: lib_mu_ is held around use of link_, and
 * mu_ guards State for short moments. Where both are needed, lib_mu_ is taken first. Slow camera
 * calls run without mu_, so plain state queries still answer during a download.
 */
#include "unit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "protocol.h"

namespace zelalpaca {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper bound of the monitor's sleep; a request that sets wake ends the sleep sooner.
constexpr auto kTick = 50ms;                // the monitor's pace
constexpr auto kReadingPeriod = 2s;         // cooler readings
constexpr auto kReopenPeriod = 2s;          // a lost camera is looked for again
constexpr auto kStopGrace = 15s;            // a stopped exposure's frame may take this long
constexpr double kFrameGraceSeconds = 120;  // beyond the exposure, for the download
constexpr double kCoolerOffMargin = 5.0;    // cooler off: ambient + this
// Stands in for the ambient when no heat sink reading is available; with the margin above, the
// cooler-off target is then 45 + 5 = 50 degrees.
constexpr double kAmbientUnknown = 45.0;
// Both bounds are accepted values.
constexpr double kSetPointMin = -80.0, kSetPointMax = 50.0;

std::string utc_text(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::string stamp_text(const Timestamp &t) {
  char buf[96];
  const int whole = static_cast<int>(std::floor(t.second));
  // The cap keeps rounding from giving a four-digit fraction, as nothing is carried into the
  // seconds: 59.9997 rounds to 1000 ms and is written as 59.999.
  const int ms = std::min(999, static_cast<int>((t.second - whole) * 1000.0 + 0.5));
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, whole, ms);
  return buf;
}

// Rejects a camera time stamp that cannot be a real time, so that the computer's clock is used
// instead. Seconds up to just below 61 leave room for a leap second; a NaN fails the comparisons
// and is rejected too. The day is not checked against the month's length.
bool plausible(const Timestamp &t) {
  return t.year >= 2000 && t.year <= 2200 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= 31 && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 &&
         t.second >= 0 && t.second < 61;
}

void log_line(const std::string &s) {
  std::fprintf(stderr, "zelcam-alpaca: %s\n", s.c_str());
}

// FNV-1a, 64 bits.
uint64_t fnv(const std::string &s, uint64_t h) {
  // Unsigned bytes matter here: a signed char above 127 would be sign-extended and change the
  // upper bits of the hash. The product wraps modulo 2^64, as the hash needs.
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

// Everything the two faces and the monitor share. Once the monitor thread runs, the shared
// instance is read and written under mu_. open_link() and start_exposure() also use a local State
// as a plain holder for copied values, which needs no lock.
struct Unit::State {
  bool stop = false;
  bool wake = false;
  bool present = true;
  // Survives the loss of the camera: lost() leaves it alone, and try_reopen() takes it as the
  // reason to open the link again.
  bool want[2] = {false, false};   // the clients' wish, per face
  // Empty means no request. The value stays until the monitor has run the request, which is how
  // connecting() can report it.
  std::optional<bool> pending[2];  // asynchronous connect/disconnect to run
  // Mirrors link_ so that queries can test the connection under mu_ alone, without waiting for
  // lib_mu_.
  bool open = false;               // link_ is set
  Clock::time_point next_reopen{};

  // Frame settings, in binned pixels.
  int bin_x = 1, bin_y = 1, num_x = 0, num_y = 0, start_x = 0, start_y = 0;
  int read_mode = 0;  // library mode index
  int gain = 0;

  // Exposure.
  int state = kIdle;
  // Stays true while the frame is being read, when state has already moved on from kExposing.
  bool exposing = false;  // the monitor follows a started exposure
  bool stop_requested = false;
  Clock::time_point stop_at{};
  // The requested seconds at first; stop_exposure() replaces them by the time really exposed.
  double duration = 0;
  Clock::time_point started{};
  std::chrono::system_clock::time_point started_utc{};
  bool ready = false;
  std::shared_ptr<const Image> image;
  std::optional<std::string> failure;  // why the last exposure gave no frame
  std::optional<double> last_duration;
  std::string last_start;

  // Cooling.
  bool cooler_on = false;
  double setpoint = 0;
  std::optional<double> ccd_temp, heat_sink, power;
  Clock::time_point next_reading{};

  // Guiding.
  bool guiding = false;
  Clock::time_point guide_started{}, guide_until{};

  // Wheel.
  int position = -1;
  // Where the wheel is sent when the link opens. It starts at 0, so the first connection moves the
  // wheel to the first slot.
  int last_position = 0;
  std::optional<int> move_to;
};

Unit::Unit(CameraKey key, Capabilities caps, std::string unique_id, Settings &settings)
    : key_(key),
      caps_(std::move(caps)),
      unique_id_(std::move(unique_id)),
      settings_(settings),
      s_(std::make_unique<State>()) {
  s_->num_x = caps_.chip_width;
  s_->num_y = caps_.chip_height;
  s_->read_mode = default_read_mode();
  // Started last, because the thread uses the State filled above.
  monitor_ = std::thread([this] { monitor(); });
}

Unit::~Unit() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The order matters: stop is set under mu_ so that the waiting monitor cannot miss it, the
    // join comes before close_link() because the monitor uses link_, and lib_mu_ is taken only
    // after the join, since a monitor waiting for it would never end.
    s_->stop = true;
  }
  cv_.notify_all();
  monitor_.join();
  std::lock_guard<std::mutex> lib(lib_mu_);
  close_link();
}

std::string unique_id_for(const Capabilities &caps, const char *face) {
  // The same for a camera across restarts and interfaces: its id and serial.
  const std::string base =
      std::string("zelcam|") + face + "|" + std::to_string(caps.id) + "|" + caps.serial;
  // Two runs from different start values give 128 bits, printed in the 8-4-4-4-12 layout of a
  // UUID: the first hash fills the first three groups, the second the last two. Saved settings are
  // looked up by such an id, so a change to the base text or the start values would detach them
  // from their camera.
  const uint64_t a = fnv(base, 0xcbf29ce484222325ULL), b = fnv(base, 0x84222325cbf29ce4ULL);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return buf;
}

std::string Unit::wheel_unique_id() const {
  return unique_id_for(caps_, "filterwheel");
}

std::string Unit::name() const {
  return (caps_.model.empty() ? "Zel camera" : caps_.model) + " (" + key_.text() + ")";
}

int Unit::default_read_mode() const {
  if (caps_.read_modes.empty()) return 0;
  // The saved mode is matched by its name, not its index. A name the camera does not list falls
  // through to the camera's own default.
  if (std::optional<std::string> want = settings_.read_mode(unique_id_)) {
    for (size_t i = 0; i < caps_.read_modes.size(); ++i)
      if (caps_.read_modes[i] == *want) return static_cast<int>(i);
  }
  return caps_.default_read_mode;
}

void Unit::seen(bool present) {
  std::lock_guard<std::mutex> g(mu_);
  // A search that does not find the camera cannot mark it absent while its link is open.
  s_->present = present || s_->open;
}

bool Unit::present() const {
  std::lock_guard<std::mutex> g(mu_);
  return s_->present || s_->open;
}

// ---- connection ---------------------------------------------------------------------------

bool Unit::connected(Face f) const {
  std::lock_guard<std::mutex> g(mu_);
  // A face is connected when its client asked for it and the link is up. With the link open for
  // the wheel alone, the camera face still counts as not connected.
  return s_->open && s_->want[static_cast<int>(f)];
}

bool Unit::connecting(Face f) const {
  std::lock_guard<std::mutex> g(mu_);
  return s_->pending[static_cast<int>(f)].has_value();
}

// Locks mu_ through connected(), so it must not be called with mu_ held. Methods that use link_
// call it twice: first to refuse early, then again under lib_mu_, because the link may have closed
// while they waited for that lock.
void Unit::require(Face f) const {
  if (!connected(f)) throw DeviceError(kNotConnected, name() + " is not connected");
}

// Needs lib_mu_ held and mu_ free. When the camera cannot be opened it throws before State or
// link_ is touched. It serves both a client's connect and the monitor's reopening, so it restores
// the gain, the cooling and the wheel from State but leaves the frame settings alone.
void Unit::open_link() {
  std::string why;
  std::unique_ptr<Link> link = Link::open(key_, &why);
  if (!link) throw DeviceError(kDriverError, why);
  // Settings the camera should have: binning and read mode are sent with each
  // exposure; the gain and the cooler now.
  State snapshot;
  {
    std::lock_guard<std::mutex> g(mu_);
    snapshot.gain = s_->gain;
    snapshot.cooler_on = s_->cooler_on;
    snapshot.setpoint = s_->setpoint;
  }
  if (caps_.gain_max) link->set_gain(snapshot.gain);
  double chip = 0;
  // The library calls return an optional error, so an empty result, negated here, means the
  // reading succeeded.
  const bool have_chip = caps_.cooler && !link->chip_temperature(&chip);
  if (caps_.cooler && snapshot.cooler_on) {
    link->set_ramp(settings_.ramp(unique_id_));
    link->set_temperature(snapshot.setpoint);
  }
  // The link is published after the settings above were sent; open follows under mu_, and from
  // then on connected() can be true.
  link_ = std::move(link);
  std::lock_guard<std::mutex> g(mu_);
  s_->open = true;
  s_->present = true;
  if (have_chip) {
    s_->ccd_temp = chip;
    // With the cooler off the set-point starts at the chip's own temperature, rounded to a tenth:
    // 18.27 becomes 18.3.
    if (!s_->cooler_on) s_->setpoint = std::round(chip * 10) / 10;
  }
  s_->next_reading = Clock::now() + kReadingPeriod;
  if (has_wheel()) {
    // The library cannot read the wheel's position: put it where it was asked last.
    s_->move_to = s_->last_position;
    // Position -1 tells clients that the wheel is moving, until run_filter_move() has carried out
    // the move queued above.
    s_->position = -1;
  }
}

// Needs lib_mu_ held and mu_ free. Calling it without a link does nothing, which the destructor
// and a repeated disconnect rely on.
void Unit::close_link() {
  if (!link_) return;
  bool exposing = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    exposing = s_->exposing && s_->state == kExposing;
  }
  if (exposing) link_->abort_exposure(false);  // leave no exposure running on the camera
  std::unique_ptr<Link> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Taken out under mu_ together with the state change, but destroyed after the lock is
    // released, so that queries need not wait while the link closes.
    gone = std::move(link_);
    s_->open = false;
    s_->exposing = false;
    s_->state = kIdle;
    s_->guiding = false;
    s_->move_to.reset();
    // Keeps a known position for the next open_link(); -1 must not overwrite it, as it is no slot
    // to move to.
    if (s_->position >= 0) s_->last_position = s_->position;
    s_->position = -1;
  }
  gone.reset();
}

// Needs lib_mu_ held and mu_ free, and leaves link_ null, so a caller must not use the link
// afterwards. Unlike close_link() it sends no abort. The clients' wishes in want stay, which lets
// try_reopen() bring the camera back without a new connect.
void Unit::lost(const std::string &why) {
  log_line(name() + " went away (" + why + "); it is served again when it comes back");
  {
    std::lock_guard<std::mutex> g(mu_);
    // Kept for image_ready(), which reports it once the camera is connected again.
    if (s_->exposing) s_->failure = "the camera went away during the exposure";
    s_->exposing = false;
    s_->ready = false;
    s_->next_reopen = Clock::now() + kReopenPeriod;
  }
  // The handle of a camera that is gone is released without further requests.
  std::unique_ptr<Link> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    gone = std::move(link_);
    s_->open = false;
    s_->state = kIdle;
    s_->guiding = false;
    s_->move_to.reset();
    s_->position = -1;
  }
  gone.reset();
}

// Turns a library error into a DeviceError, and drops the link first if the camera is gone. It
// needs lib_mu_ held and mu_ free because of lost(). As it throws on every error, the lines after
// a check() run only when the call succeeded, so State is updated with what the camera accepted.
void Unit::check(const std::optional<Error> &e, const char *doing) {
  if (!e) return;
  if (e->lost) {
    lost(e->text);
    throw DeviceError(kNotConnected, name() + " went away: " + e->text);
  }
  throw DeviceError(kDriverError, std::string(doing) + ": " + e->text);
}

// Connects or disconnects one face and waits for the result. The link opens with the first face
// and closes when neither face wants it. lib_mu_ is held throughout, so two faces connecting at
// once cannot both open the camera.
void Unit::set_connected(Face f, bool on) {
  const int i = static_cast<int>(f);
  std::lock_guard<std::mutex> lib(lib_mu_);
  bool other = false, open = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    other = s_->want[1 - i];
    open = s_->open;
  }
  if (on) {
    if (!open) open_link();
    std::lock_guard<std::mutex> g(mu_);
    // Set after open_link() returned: if that throws, the wish stays as it was, and a failed first
    // connect is not retried by the monitor.
    s_->want[i] = true;
    if (f == Face::camera) {
      // A new session starts with the whole chip, unbinned.
      s_->bin_x = s_->bin_y = 1;
      s_->num_x = caps_.chip_width;
      s_->num_y = caps_.chip_height;
      s_->start_x = s_->start_y = 0;
      s_->read_mode = default_read_mode();
    }
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    s_->want[i] = false;
  }
  if (!other) close_link();
}

void Unit::connect_async(Face f, bool on) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The monitor does the work, so this returns at once; clients follow it with connecting() and
    // connected().
    s_->pending[static_cast<int>(f)] = on;
    s_->wake = true;
  }
  cv_.notify_all();
}

// ---- frame settings ----------------------------------------------------------------------

#define ZEL_GET(field)                \
  require(Face::camera);              \
  std::lock_guard<std::mutex> g(mu_); \
  return s_->field

// In this and the getters below, the macro calls require() before it locks mu_, because require()
// locks the same mutex and the mutex is not recursive.
int Unit::bin_x() const {
  ZEL_GET(bin_x);
}
int Unit::bin_y() const {
  ZEL_GET(bin_y);
}
int Unit::num_x() const {
  ZEL_GET(num_x);
}
int Unit::num_y() const {
  ZEL_GET(num_y);
}
int Unit::start_x() const {
  ZEL_GET(start_x);
}
int Unit::start_y() const {
  ZEL_GET(start_y);
}
int Unit::gain() const {
  if (!caps_.gain_max) throw DeviceError(kNotImplemented, "this camera has no gain setting");
  ZEL_GET(gain);
}
int Unit::camera_state() const {
  ZEL_GET(state);
}
#undef ZEL_GET

void Unit::set_bin_x(int v) {
  require(Face::camera);
  if (v < 1 || v > caps_.max_bin_x)
    throw DeviceError(kInvalidValue, "BinX " + std::to_string(v) + " is outside 1 to " +
                                         std::to_string(caps_.max_bin_x));
  std::lock_guard<std::mutex> g(mu_);
  s_->bin_x = v;
  // A camera that bins both axes alike gets the other axis set along, so the pair stays equal. The
  // subframe is not rescaled: after going from 1 to 2 on a 4000-pixel row, a NumX of 4000 is
  // refused at the start of an exposure until the client lowers it to 2000 or less.
  if (!caps_.asymmetric_binning) s_->bin_y = v;
}

void Unit::set_bin_y(int v) {
  require(Face::camera);
  if (v < 1 || v > caps_.max_bin_y)
    throw DeviceError(kInvalidValue, "BinY " + std::to_string(v) + " is outside 1 to " +
                                         std::to_string(caps_.max_bin_y));
  std::lock_guard<std::mutex> g(mu_);
  s_->bin_y = v;
  if (!caps_.asymmetric_binning) s_->bin_x = v;
}

// Subframe writes are kept as they are; StartExposure checks them together.
void Unit::set_num_x(int v) {
  require(Face::camera);
  std::lock_guard<std::mutex> g(mu_);
  s_->num_x = v;
}
void Unit::set_num_y(int v) {
  require(Face::camera);
  std::lock_guard<std::mutex> g(mu_);
  s_->num_y = v;
}
void Unit::set_start_x(int v) {
  require(Face::camera);
  std::lock_guard<std::mutex> g(mu_);
  s_->start_x = v;
}
void Unit::set_start_y(int v) {
  require(Face::camera);
  std::lock_guard<std::mutex> g(mu_);
  s_->start_y = v;
}

std::vector<std::string> Unit::readout_modes() const {
  require(Face::camera);
  // A camera without read modes shows one placeholder entry, matching index 0 in readout_mode()
  // and set_readout_mode().
  if (caps_.read_modes.empty()) return {"Default"};
  return caps_.read_modes;
}

int Unit::readout_mode() const {
  require(Face::camera);
  std::lock_guard<std::mutex> g(mu_);
  return caps_.read_modes.empty() ? 0 : s_->read_mode;
}

void Unit::set_readout_mode(int v) {
  require(Face::camera);
  // At least 1, so that index 0 is accepted for the placeholder entry.
  const int n = std::max<int>(1, static_cast<int>(caps_.read_modes.size()));
  if (v < 0 || v >= n)
    throw DeviceError(kInvalidValue, "ReadoutMode " + std::to_string(v) + " is outside 0 to " +
                                         std::to_string(n - 1));
  std::lock_guard<std::mutex> g(mu_);
  if (s_->state != kIdle)
    throw DeviceError(kInvalidOperation, "the read mode cannot change during an exposure");
  s_->read_mode = v;
}

void Unit::set_gain(int v) {
  require(Face::camera);
  if (!caps_.gain_max) throw DeviceError(kNotImplemented, "this camera has no gain setting");
  if (v < 0 || v > *caps_.gain_max)
    throw DeviceError(kInvalidValue, "Gain " + std::to_string(v) + " is outside 0 to " +
                                         std::to_string(*caps_.gain_max));
  std::lock_guard<std::mutex> lib(lib_mu_);
  require(Face::camera);
  check(link_->set_gain(v), "setting the gain");
  std::lock_guard<std::mutex> g(mu_);
  // Stored after the camera took it, since open_link() sends this value again on the next
  // connection.
  s_->gain = v;
}

int Unit::max_adu() {
  require(Face::camera);
  std::lock_guard<std::mutex> lib(lib_mu_);
  require(Face::camera);
  // Returned as it is if the library writes no value.
  int v = 65535;
  link_->max_adu(&v);
  return v;
}

double Unit::electrons_per_adu() {
  require(Face::camera);
  std::lock_guard<std::mutex> lib(lib_mu_);
  require(Face::camera);
  double v = 0;
  // The preset 0 and values too small to be meaningful count as "not told".
  if (link_->electrons_per_adu(&v) || v < 0.00001)
    throw DeviceError(kNotImplemented, "this camera does not tell its electrons per ADU");
  return v;
}

// ---- exposure -----------------------------------------------------------------------------

int Unit::percent_completed() const {
  require(Face::camera);
  std::lock_guard<std::mutex> g(mu_);
  switch (s_->state) {
    case kExposing: {
      // Avoids dividing by zero for an exposure of length 0.
      if (s_->duration <= 0) return 100;
      const double done = std::chrono::duration<double>(Clock::now() - s_->started).count();
      // 3 s into a 10 s exposure gives 30. The clamp holds the result at 100 while an ended
      // exposure waits for its frame.
      return std::clamp(static_cast<int>(done / s_->duration * 100.0), 0, 100);
    }
    case kIdle:
      return s_->ready ? 100 : 0;
    default:
      return 100;
  }
}

bool Unit::image_ready() const {
  require(Face::camera);
  std::lock_guard<std::mutex> g(mu_);
  // The failure is raised when no exposure runs and no frame is there, and again on later calls
  // until start_exposure() clears it. After an abort there is no failure, so the answer is simply
  // false.
  if (!s_->ready && !s_->exposing && s_->failure)
    throw DeviceError(kDriverError, "the last exposure failed: " + *s_->failure);
  return s_->ready;
}

double Unit::last_exposure_duration() const {
  require(Face::camera);
  std::lock_guard<std::mutex> g(mu_);
  // Set together with last_start when a frame has arrived, so it also tells whether the start time
  // is valid.
  if (!s_->last_duration) throw DeviceError(kInvalidOperation, "no exposure was made yet");
  return *s_->last_duration;
}

std::string Unit::last_exposure_start_time() const {
  require(Face::camera);
  std::lock_guard<std::mutex> g(mu_);
  if (!s_->last_duration) throw DeviceError(kInvalidOperation, "no exposure was made yet");
  return s_->last_start;
}

std::shared_ptr<const Image> Unit::image() const {
  require(Face::camera);
  std::lock_guard<std::mutex> g(mu_);
  if (!s_->ready || !s_->image) throw DeviceError(kInvalidOperation, "there is no image to read");
  // The caller shares ownership, so a frame being sent stays valid when the next exposure drops it
  // from State.
  return s_->image;
}

// Checks a copy of the settings first, without waiting for the camera, then takes lib_mu_ and
// sends exactly that copy. A setting changed by another client in between counts for the next
// exposure. The monitor fetches the frame; this returns once the camera has started.
void Unit::start_exposure(double duration, bool light) {
  require(Face::camera);
  if (duration < 0) throw DeviceError(kInvalidValue, "Duration must not be negative");
  if (duration > caps_.exposure_max_s)
    throw DeviceError(kInvalidValue, "Duration is above the longest exposure of this camera");
  State want;
  {
    std::lock_guard<std::mutex> g(mu_);
    want.bin_x = s_->bin_x;
    want.bin_y = s_->bin_y;
    want.num_x = s_->num_x;
    want.num_y = s_->num_y;
    want.start_x = s_->start_x;
    want.start_y = s_->start_y;
    want.read_mode = s_->read_mode;
    if (s_->state != kIdle)
      throw DeviceError(kInvalidOperation, "an exposure or download is in progress");
  }
  if (want.bin_x != want.bin_y && !caps_.asymmetric_binning)
    throw DeviceError(kInvalidOperation, "this camera bins both axes alike (BinX = BinY)");
  // Integer division drops an incomplete binned pixel: 4001 columns binned by 2 give 2000. StartX
  // 1500 with NumX 600 reaches 2100 and is refused, while NumX 500 just fits.
  const int max_x = caps_.chip_width / want.bin_x, max_y = caps_.chip_height / want.bin_y;
  auto bad = [](const std::string &what) { throw DeviceError(kInvalidValue, what); };
  if (want.num_x < 1 || want.num_y < 1) bad("NumX and NumY must be at least 1");
  if (want.start_x < 0 || want.start_y < 0) bad("StartX and StartY must not be negative");
  if (want.start_x + want.num_x > max_x)
    bad("StartX + NumX (" + std::to_string(want.start_x + want.num_x) + ") is beyond the " +
        std::to_string(max_x) + " binned columns");
  if (want.start_y + want.num_y > max_y)
    bad("StartY + NumY (" + std::to_string(want.start_y + want.num_y) + ") is beyond the " +
        std::to_string(max_y) + " binned rows");

  std::lock_guard<std::mutex> lib(lib_mu_);
  require(Face::camera);
  {
    std::lock_guard<std::mutex> g(mu_);
    // Asked again because another client may have started an exposure while this one waited for
    // lib_mu_.
    if (s_->state != kIdle)
      throw DeviceError(kInvalidOperation, "an exposure or download is in progress");
    // The previous frame is given up here, after the checks, so a refused request leaves it
    // readable.
    s_->ready = false;
    s_->failure.reset();
    s_->image.reset();
  }
  check(link_->set_binning(want.bin_x, want.bin_y), "setting the binning");
  check(link_->set_read_mode(want.read_mode), "setting the read mode");
  // Both clocks are read just before the start command: the steady one measures progress, the
  // system one gives the start time if the camera has no usable stamp.
  const Clock::time_point started = Clock::now();
  const auto started_utc = std::chrono::system_clock::now();
  check(link_->start_exposure(duration, light, want.start_x, want.start_y, want.num_x, want.num_y),
        "starting the exposure");
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set after the camera accepted the start; if a call above throws, the state is still idle.
    s_->state = kExposing;
    s_->exposing = true;
    s_->stop_requested = false;
    s_->duration = duration;
    s_->started = started;
    s_->started_utc = started_utc;
    s_->wake = true;
  }
  cv_.notify_all();
}

// Ends the exposure and discards its frame. With nothing running it returns quietly. The first
// check refuses quickly during a download; the second is needed because the exposure may have
// ended while waiting for lib_mu_.
void Unit::abort_exposure() {
  require(Face::camera);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (s_->state == kIdle) return;
    if (s_->state != kExposing)
      throw DeviceError(kInvalidOperation, "the frame is being read; it can no longer be aborted");
  }
  std::lock_guard<std::mutex> lib(lib_mu_);
  require(Face::camera);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (s_->state != kExposing) {
      if (s_->state == kIdle) return;
      throw DeviceError(kInvalidOperation, "the frame is being read; it can no longer be aborted");
    }
  }
  check(link_->abort_exposure(false), "aborting the exposure");
  std::lock_guard<std::mutex> g(mu_);
  s_->exposing = false;
  s_->state = kIdle;
  s_->ready = false;
  s_->image.reset();
}

// Ends the exposure early but keeps what was collected. The state stays kExposing until
// follow_exposure() has fetched the frame, and a second stop in that time does nothing.
void Unit::stop_exposure() {
  require(Face::camera);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (s_->state == kIdle || s_->stop_requested) return;
    if (s_->state != kExposing)
      throw DeviceError(kInvalidOperation, "the frame is already being read");
  }
  std::lock_guard<std::mutex> lib(lib_mu_);
  require(Face::camera);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (s_->state != kExposing) return;  // it ended meanwhile: its frame comes anyway
  }
  check(link_->abort_exposure(true), "stopping the exposure");
  std::lock_guard<std::mutex> g(mu_);
  s_->stop_requested = true;
  s_->stop_at = Clock::now();
  // A 300 s exposure stopped after 42 s counts as 42 s from here on, both for the progress and for
  // the last exposure's duration.
  s_->duration = std::chrono::duration<double>(s_->stop_at - s_->started).count();
  s_->wake = true;
  cv_.notify_all();
}

// ---- cooling ------------------------------------------------------------------------------

double Unit::ccd_temperature() const {
  require(Face::camera);
  if (!caps_.cooler) throw DeviceError(kNotImplemented, "this camera has no temperature sensor");
  std::lock_guard<std::mutex> g(mu_);
  if (!s_->ccd_temp) throw DeviceError(kInvalidValue, "the chip temperature is not known yet");
  // The value poll_readings() or open_link() stored last; no camera call is made here, so it can
  // be a few seconds old, or older during an exposure.
  return *s_->ccd_temp;
}

double Unit::heat_sink_temperature() const {
  require(Face::camera);
  if (!caps_.heat_sink_sensor) throw DeviceError(kNotImplemented, "this camera has no such sensor");
  std::lock_guard<std::mutex> g(mu_);
  if (!s_->heat_sink) throw DeviceError(kInvalidValue, "the temperature is not known yet");
  return *s_->heat_sink;
}

double Unit::cooler_power() const {
  require(Face::camera);
  if (!caps_.cooler_power)
    throw DeviceError(kNotImplemented, "this camera does not tell its cooler power");
  std::lock_guard<std::mutex> g(mu_);
  // Reads as 0 until the first power reading has arrived.
  return s_->power.value_or(0.0);
}

bool Unit::cooler_on() const {
  require(Face::camera);
  if (!caps_.cooler) throw DeviceError(kNotImplemented, "this camera has no cooler");
  std::lock_guard<std::mutex> g(mu_);
  return s_->cooler_on;
}

double Unit::set_ccd_temperature() const {
  require(Face::camera);
  if (!caps_.cooler) throw DeviceError(kNotImplemented, "this camera has no cooler");
  std::lock_guard<std::mutex> g(mu_);
  return s_->setpoint;
}

// Switches on by sending the stored set-point and off by sending a warm target. The stored
// set-point is not changed by switching off, so switching on again returns to it.
void Unit::set_cooler_on(bool on) {
  require(Face::camera);
  if (!caps_.cooler) throw DeviceError(kNotImplemented, "this camera has no cooler");
  std::lock_guard<std::mutex> lib(lib_mu_);
  require(Face::camera);
  double target = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    target = s_->setpoint;
  }
  if (!on) {
    // The library has no cooler switch: a set-point above the ambient stops the cooling.
    double ambient = kAmbientUnknown;
    // An empty result means the sensor was read and ambient holds its value; otherwise the default
    // is put back, whatever the failed call left there. A heat sink at 22 degrees gives a target
    // of 27.
    if (caps_.heat_sink_sensor && !link_->heat_sink_temperature(&ambient)) {
    } else {
      ambient = kAmbientUnknown;
    }
    target = ambient + kCoolerOffMargin;
  }
  check(link_->set_ramp(settings_.ramp(unique_id_)), "setting the cooling ramp");
  check(link_->set_temperature(target),
        on ? "switching the cooler on" : "switching the cooler off");
  std::lock_guard<std::mutex> g(mu_);
  s_->cooler_on = on;
}

void Unit::set_set_ccd_temperature(double celsius) {
  require(Face::camera);
  if (!caps_.cooler) throw DeviceError(kNotImplemented, "this camera has no cooler");
  // Written as a negated range test so that a NaN is refused as well.
  if (!(celsius >= kSetPointMin && celsius <= kSetPointMax)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "SetCCDTemperature %.2f is outside %.0f to %.0f degrees",
                  celsius, kSetPointMin, kSetPointMax);
    throw DeviceError(kInvalidValue, buf);
  }
  std::lock_guard<std::mutex> lib(lib_mu_);
  require(Face::camera);
  bool on = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    on = s_->cooler_on;
  }
  // With the cooler off the value is just stored, and set_cooler_on() sends it later. With the
  // cooler on it is stored only if the camera accepted it.
  if (on) {
    check(link_->set_ramp(settings_.ramp(unique_id_)), "setting the cooling ramp");
    check(link_->set_temperature(celsius), "setting the temperature");
  }
  std::lock_guard<std::mutex> g(mu_);
  s_->setpoint = celsius;
}

// ---- guiding ------------------------------------------------------------------------------

void Unit::pulse_guide(int direction, int duration_ms) {
  require(Face::camera);
  if (!caps_.guide_port) throw DeviceError(kNotImplemented, "this camera has no guide port");
  if (direction < 0 || direction > 3)
    throw DeviceError(kInvalidValue, "Direction must be 0 (North) to 3 (West)");
  if (duration_ms < 0 || duration_ms > 32767)
    throw DeviceError(kInvalidValue, "Duration must be 0 to 32767 ms");
  // North and West drive the positive side of each axis.
  int ra = 0, dec = 0;
  // One axis moves per call: direction 1 with 500 ms gives ra 0 and dec -500.
  switch (direction) {
    case 0:
      dec = duration_ms;
      break;
    case 1:
      dec = -duration_ms;
      break;
    case 2:
      ra = -duration_ms;
      break;
    default:
      ra = duration_ms;
      break;
  }
  if (duration_ms == 0) return;
  std::lock_guard<std::mutex> lib(lib_mu_);
  require(Face::camera);
  check(link_->guide(ra, dec), "guiding");
  std::lock_guard<std::mutex> g(mu_);
  s_->guiding = true;
  s_->guide_started = Clock::now();
  // The expected end, from which poll_guiding() knows when to start asking the camera.
  s_->guide_until = s_->guide_started + std::chrono::milliseconds(duration_ms);
  s_->wake = true;
  cv_.notify_all();
}

bool Unit::is_pulse_guiding() const {
  require(Face::camera);
  if (!caps_.guide_port) throw DeviceError(kNotImplemented, "this camera has no guide port");
  std::lock_guard<std::mutex> g(mu_);
  return s_->guiding;
}

// ---- filter wheel -------------------------------------------------------------------------

int Unit::position() const {
  require(Face::wheel);
  std::lock_guard<std::mutex> g(mu_);
  return s_->position;
}

void Unit::set_position(int p) {
  require(Face::wheel);
  const int n = static_cast<int>(caps_.filters.size());
  if (p < 0 || p >= n)
    throw DeviceError(kInvalidValue, "Position " + std::to_string(p) + " is outside 0 to " +
                                         std::to_string(n - 1));
  {
    std::lock_guard<std::mutex> g(mu_);
    // The monitor makes the move. A newer request replaces one that has not begun, and position()
    // reports -1 from now on.
    s_->move_to = p;
    s_->position = -1;
    s_->wake = true;
  }
  cv_.notify_all();
}

// ---- the monitor --------------------------------------------------------------------------

void Unit::monitor() {
  // One pass sleeps, runs the connection requests, then either serves the open link or tries to
  // reopen a lost one. The poll steps take their own locks, so none is held between them.
  for (;;) {
    std::optional<bool> pending[2];
    bool open = false;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait_for(lk, kTick, [this] { return s_->stop || s_->wake; });
      if (s_->stop) return;
      s_->wake = false;
      for (int i = 0; i < 2; ++i) {
        // Copied so that the requests run without mu_, which set_connected() locks itself.
        pending[i] = s_->pending[i];
      }
      // Taken before the requests run and so possibly out of date below; the steps that use link_
      // therefore test it again under lib_mu_.
      open = s_->open;
    }
    for (int i = 0; i < 2; ++i) {
      if (!pending[i]) continue;
      try {
        set_connected(static_cast<Face>(i), *pending[i]);
      } catch (const DeviceError &e) {
        // The client that asked has already been answered, so a failure goes to the log and shows
        // as not connected.
        log_line(name() + ": " + e.what());
      }
      std::lock_guard<std::mutex> g(mu_);
      s_->pending[i].reset();
    }
    try {
      if (open) {
        follow_exposure();
        run_filter_move();
        poll_guiding();
        poll_readings();
      } else {
        try_reopen();
      }
    } catch (const DeviceError &e) {
      log_line(name() + ": " + e.what());
    }
  }
}

// Waits for the exposure's end, asks for the frame, reads it and publishes it with its start time.
// lib_mu_ is held from the readiness query to the end, so other camera calls wait during the
// download.
void Unit::follow_exposure() {
  double remaining = 0;
  bool stopping = false;
  Clock::time_point stop_at;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!s_->exposing) return;
    // Negative once the exposure time has passed.
    remaining = s_->duration - std::chrono::duration<double>(Clock::now() - s_->started).count();
    stopping = s_->stop_requested;
    stop_at = s_->stop_at;
  }
  // Nothing can be ready before the exposure ends.
  if (!stopping && remaining > 0.1) return;
  std::lock_guard<std::mutex> lib(lib_mu_);
  if (!link_) return;
  bool ready = false;
  if (std::optional<Error> e = link_->image_ready(&ready)) {
    if (e->lost) return lost(e->text);
    // A readiness query refused now is asked again at the next tick.
  }
  if (!ready) {
    // A 60 s exposure is given up when 180 s have passed since its start, a stopped one 15 s after
    // the stop.
    const bool late =
        stopping ? Clock::now() - stop_at > kStopGrace : remaining < -kFrameGraceSeconds;
    if (late) {
      std::lock_guard<std::mutex> g(mu_);
      s_->exposing = false;
      s_->state = kIdle;
      s_->failure = stopping ? "the camera kept no frame of the stopped exposure"
                             : "the frame did not arrive";
      if (!stopping) log_line(name() + ": " + *s_->failure);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set before the long read, so that abort_exposure() and stop_exposure() can refuse at once
    // instead of waiting for lib_mu_.
    s_->state = caps_.camera_timed ? kReading : kDownload;
  }
  Frame f;
  std::optional<Error> e = link_->read_frame(&f);
  if (e) {
    if (e->lost) return lost(e->text);
    std::lock_guard<std::mutex> g(mu_);
    s_->exposing = false;
    s_->state = kIdle;
    s_->failure = "reading the frame: " + e->text;
    log_line(name() + ": " + *s_->failure);
    return;
  }
  Timestamp ts;
  // The camera's stamp is used if it was read without error and passes plausible().
  const bool gps = !link_->exposure_time_stamp(&ts) && plausible(ts);
  auto img = std::make_shared<const Image>(std::move(f));
  std::lock_guard<std::mutex> g(mu_);
  // Image, ready flag, state and start time change under one lock, so a client that sees the frame
  // ready also finds matching data.
  s_->image = std::move(img);
  s_->ready = true;
  s_->exposing = false;
  s_->state = kIdle;
  s_->last_duration = s_->duration;
  s_->last_start = gps ? stamp_text(ts) : utc_text(s_->started_utc);
}

void Unit::run_filter_move() {
  std::optional<int> to;
  {
    std::lock_guard<std::mutex> g(mu_);
    to = s_->move_to;
    // Taken out before the move, so that a request arriving during it can be told apart below.
    s_->move_to.reset();
  }
  if (!to) return;
  std::lock_guard<std::mutex> lib(lib_mu_);
  if (!link_) return;
  std::optional<Error> e = link_->set_filter(*to);
  if (e && e->lost) return lost(e->text);
  if (e) log_line(name() + ": moving the wheel to " + std::to_string(*to) + ": " + e->text);
  std::lock_guard<std::mutex> g(mu_);
  // The position stays -1, and the next pass carries out the newer move.
  if (s_->move_to) return;  // another move was asked meanwhile
  // A failed move leaves the wheel where the camera last put it.
  s_->position = e ? s_->last_position : *to;
  s_->last_position = s_->position;
}

void Unit::poll_guiding() {
  Clock::time_point until, started;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!s_->guiding) return;
    until = s_->guide_until;
    started = s_->guide_started;
  }
  const Clock::time_point now = Clock::now();
  // Spares the camera queries in the early part of a pulse: one of 500 ms is first asked about
  // after 400 ms.
  if (now < until - 100ms) return;  // the camera times the pulse itself
  bool moving = false;
  bool known = false;
  {
    std::lock_guard<std::mutex> lib(lib_mu_);
    if (!link_) return;
    std::optional<Error> e = link_->guiding(&moving);
    if (e && e->lost) return lost(e->text);
    known = !e;
  }
  // Without an answer (the camera busy with a download), the pulse's own length.
  if (!known) moving = now < until;
  // Ends the wait even if the camera still reports movement 2 s after the expected end.
  if (now > until + 2s) moving = false;
  if (!moving) {
    std::lock_guard<std::mutex> g(mu_);
    // The start time identifies the pulse: if a new one began during the query, its flag must stay
    // set.
    if (s_->guide_started == started) s_->guiding = false;
  }
}

void Unit::poll_readings() {
  if (!caps_.cooler) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    // No readings during an exposure. next_reading is not moved on in that case, so an overdue
    // reading follows soon after the frame.
    if (Clock::now() < s_->next_reading || s_->exposing) return;
    s_->next_reading = Clock::now() + kReadingPeriod;
  }
  double t = 0, sink = 0, power = 0;
  std::optional<Error> et, es, ep;
  {
    std::lock_guard<std::mutex> lib(lib_mu_);
    if (!link_) return;
    et = link_->chip_temperature(&t);
    if (et && et->lost) return lost(et->text);
    if (caps_.heat_sink_sensor) es = link_->heat_sink_temperature(&sink);
    if (caps_.cooler_power) ep = link_->cooler_power(&power);
  }
  std::lock_guard<std::mutex> g(mu_);
  // A failed reading leaves the previous value in place.
  if (!et) s_->ccd_temp = t;
  if (caps_.heat_sink_sensor && !es) s_->heat_sink = sink;
  if (caps_.cooler_power && !ep) s_->power = power;
}

void Unit::try_reopen() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!(s_->want[0] || s_->want[1]) || Clock::now() < s_->next_reopen) return;
    // Moved on before the attempt, so that failed attempts are also spaced by the period.
    s_->next_reopen = Clock::now() + kReopenPeriod;
  }
  std::lock_guard<std::mutex> lib(lib_mu_);
  // A client's connect may have opened the link while this waited for lib_mu_.
  if (link_) return;
  try {
    // The wishes were kept, so the faces count as connected again once this succeeds, with their
    // frame settings as before the loss.
    open_link();
    log_line(name() + " is back");
  } catch (const DeviceError &) {
    // Still away; looked for again later.
  }
}

}  // namespace zelalpaca
