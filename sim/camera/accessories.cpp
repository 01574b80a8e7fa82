// Attached devices of the emulated camera: thermal model, filter wheel, fan,
// heating, preflash, guide port and GPS receiver.

#include "camera/accessories.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace zelsim {
namespace {

// Implements camera extensions that each claim some opcodes by camera class, change their own
// state and queue exactly one reply for a request they handle. Nothing runs in the background:
// temperature, guide pulses and GPS time are worked out from the camera's clock when somebody
// asks. The public accessors take the camera's lock, while the command handlers take none
// themselves. add_accessories() at the end decides which devices a camera gets.
constexpr uint8_t kOk = 0x80;
constexpr uint8_t kBadParameter = 0x82;
constexpr uint8_t kFailed = 0x84;

// Little-endian: the bytes 34 12 give 0x1234. The caller must make sure that at + 1 lies inside
// the span.
uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool regulated(const SimCamera &cam) {
  return has_cooler(cam.camera_class());
}
bool pid_1026_to_1028(const SimCamera &cam) {
  return cam.product_id() >= 1026 && cam.product_id() <= 1028;
}
bool timed(const SimCamera &cam) {
  return camera_timed(cam.camera_type());
}

uint16_t clamp16(double v) {
  // Written as a negation so that NaN also gives 0; converting NaN or an out-of-range double to an
  // integer is undefined.
  if (!(v > 0)) return 0;
  if (v > 65535) return 65535;
  return static_cast<uint16_t>(v);
}

// --- Civil calendar (days since 1970-01-01), for the live receiver.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor. An era
  // is 400 years or 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. For 1970-01-01 the year is 1969, era 4, yoe 369 and doy 306, so
  // doe is 135080 and the result 4 * 146097 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// Inverse of days_from_civil(), working on the same March-based years.
void civil_from_days(int64_t z, int *y, int *m, int *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far before dividing by 365. Day 0 has doe 135080, which
  // gives (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*m <= 2));
}
GpsDate add_seconds(const GpsDate &t, double seconds) {
  const double day_seconds = t.hour * 3600.0 + t.minute * 60.0 + t.second + seconds;
  // The floor makes negative sums borrow from the day before. 23:59:59.5 plus 1 s is 86400.5 s,
  // hence one day and a rest of 0.5 s.
  const double days = std::floor(day_seconds / 86400.0);
  const double rest = day_seconds - days * 86400.0;
  GpsDate out;
  civil_from_days(
      days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) +
          static_cast<int64_t>(days),
      &out.year, &out.month, &out.day);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>((rest - out.hour * 3600.0) / 60);
  out.second = rest - out.hour * 3600.0 - out.minute * 60.0;
  return out;
}

// "hhmmss.ss" with `decimals` digits, never rounding up to 60 seconds.
std::string time_field(const GpsDate &t, int decimals) {
  decimals = std::clamp(decimals, 0, 6);
  const long long scale = static_cast<long long>(std::pow(10, decimals));
  long long units = std::llround(t.second * static_cast<double>(scale));
  // 59.999 s with two decimals rounds to 6000 hundredths; the cap makes it 5999, printed as 59.99,
  // because a field of 60 would need a carry into minutes, hours and date.
  units = std::min(units, 60 * scale - 1);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%02lld", t.hour, t.minute, units / scale);
  std::string s = buf;
  if (decimals > 0) {
    std::string frac = std::to_string(units % scale);
    // Restores the leading zeros that to_string drops: 5 hundredths become ".05".
    s += "." + std::string(static_cast<size_t>(decimals) - frac.size(), '0') + frac;
  }
  return s;
}

// Degrees and minutes run together as NMEA wants them: 47.2692 with two degree digits gives
// "4716.1520". The sign is dropped here, so the caller must add the hemisphere letter.
std::string coordinate_field(double value, int degree_digits) {
  const double a = std::fabs(value);
  int deg = static_cast<int>(a);
  double minutes = (a - deg) * 60.0;
  // From this value on, four decimals would print as 60.0000, so the degree is carried instead.
  if (minutes >= 59.99995) {
    ++deg;
    minutes = 0;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*d%07.4f", degree_digits, deg, minutes);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Thermal model

ThermalModel::ThermalModel(SimCamera &cam, ThermalConfig config)
    : cam_(cam), config_(config), chip_(config.initial), last_(cam.now()) {}

// Inverts the matching scales of temperature_to_word(), apart from its rounding, so a change to
// one needs the same change in the other. On the general scale the word 39047 is about 0 degrees,
// and one degree is about 455 steps.
double ThermalModel::word_to_setpoint(const SimCamera &cam, uint16_t w) {
  if (pid_1026_to_1028(cam)) {
    return cam.camera_type() == 1 ? (w - 1077.248) / 12.09895385 : (w - 9761.707047) / 113.7762163;
  }
  return (w - 39046.828188) / 455.1048652;
}

// Rounded down, so that the host's reading is never above the chip.
uint16_t ThermalModel::temperature_to_word(const SimCamera &cam, double t) {
  if (cam.camera_class() == 2) {
    // Signed sixteenths of a degree in two's complement: -10 degrees gives -160, sent as 0xFF60.
    if (cam.spec().info_flags & 0x02)
      return static_cast<uint16_t>(static_cast<int16_t>(std::floor(t * 16)));
    return clamp16(std::floor((t + 85.79743083) / 0.070313465));
  }
  if (pid_1026_to_1028(cam)) {
    return cam.camera_type() == 1 ? clamp16(std::floor((t + 89.03645833) / 0.082651774))
                                  : clamp16(std::floor((t + 85.79743083) / 0.008789183));
  }
  if (cam.camera_class() == 4 || cam.camera_class() == 5) return clamp16(std::floor(t * 256));
  // 20 degrees comes to about 48148.9 and is sent as 48148, which reads back as slightly less than
  // 20.
  return clamp16(std::floor((t + 85.79743083) / 0.00219729575));
}

std::optional<double> ThermalModel::setpoint() {
  // advance() and effort() get here with the lock already held, so the camera's lock must allow
  // the same thread to take it again.
  auto g = cam_.lock();
  if (!regulated(cam_) || !cam_.state().setpoint_word) return std::nullopt;
  return word_to_setpoint(cam_, *cam_.state().setpoint_word);
}

namespace {

// The temperature the chip settles at: the set-point within what a cooler
// that only cools can reach.
double settle_target(std::optional<double> sp, const ThermalConfig &c) {
  if (!sp) return c.ambient;
  // With ambient 20 and max_delta 45, a set-point of -40 settles at -25 and one of 30 settles at
  // 20.
  return std::clamp(*sp, c.ambient - c.max_delta, c.ambient);
}

// Full rate while outside the band, then an exponential tail whose speed is
// continuous at the band's edge.
double approach(double chip, double target, double minutes, const ThermalConfig &c) {
  // The lower limits on rate and band keep the divisions below finite when either is configured as
  // 0.
  const double rate = std::max(c.max_rate_per_minute, 1e-9);
  const double band = std::max(c.proportional_band, 1e-6);
  double error = chip - target;
  // The linear part. With rate 6 and band 2, a chip at 20 heading for 0 needs (20 - 2) / 6 = 3
  // minutes to reach the band; a shorter time ends in here.
  if (std::fabs(error) > band) {
    const double to_band = (std::fabs(error) - band) / rate;
    if (minutes <= to_band) return chip - std::copysign(rate * minutes, error);
    minutes -= to_band;
    error = std::copysign(band, error);
  }
  // Starts with slope band * rate / band = rate, which joins the linear part without a kink. One
  // minute after entering the band of that example, 2 * exp(-3), or about 0.1 degrees, is left.
  return target + error * std::exp(-rate * minutes / band);
}

}  // namespace

// Brings the chip up to the present in one step, however long the gap. Methods that read or change
// the thermal state call it first, so that time already passed is charged to the old conditions.
void ThermalModel::advance() {
  const Clock::time_point now = cam_.now();
  const double minutes = std::chrono::duration<double>(now - last_).count() / 60.0;
  // Moved on even while held, so that releasing the hold does not make up for the held time in one
  // jump.
  last_ = now;
  if (held_ || minutes <= 0) return;
  chip_ = approach(chip_, settle_target(setpoint(), config_), minutes, config_);
}

double ThermalModel::chip_temperature() {
  auto g = cam_.lock();
  advance();
  return chip_;
}

void ThermalModel::set_chip_temperature(double celsius) {
  auto g = cam_.lock();
  advance();
  chip_ = celsius;
}

void ThermalModel::set_ambient(double celsius) {
  auto g = cam_.lock();
  advance();
  config_.ambient = celsius;
}

void ThermalModel::hold(bool on) {
  auto g = cam_.lock();
  advance();
  // Set after advance(), so the time before the hold still counts.
  held_ = on;
}

double ThermalModel::effort() {
  auto g = cam_.lock();
  advance();
  const auto sp = setpoint();
  if (!sp) return 0.0;
  const double target = settle_target(sp, config_);
  // What holding the target takes, plus the regulator's share for the way
  // still to go; pinned at the cooler's limit that is full power.
  const double hold = (config_.ambient - target) / std::max(config_.max_delta, 1e-6);
  // Negative once the chip is below its target, which eases the power off. With ambient 20,
  // max_delta 45, band 2 and target -2.5, holding takes 0.5, and a chip one degree too warm adds
  // another 0.5: full power.
  const double pull = (chip_ - target) / std::max(config_.proportional_band, 1e-6);
  return std::clamp(hold + pull, 0.0, 1.0);
}

std::optional<uint16_t> ThermalModel::value_word(SimCamera &cam, uint8_t sub_index) {
  if (sub_index == 0) return temperature_to_word(cam, chip_temperature());
  // The second sensor shows ambient and exists only on cooled cameras; other indices give no
  // value.
  if (sub_index == 1 && regulated(cam)) return temperature_to_word(cam, config_.ambient);
  return std::nullopt;
}

std::optional<std::pair<uint16_t, uint16_t>> ThermalModel::power_counters(SimCamera &cam) {
  // In thousandths: an effort of 0.25 becomes 250, paired with 750 on the old controllers and with
  // 1000 on the newer ones. Without a set-point the first count is 0.
  const auto on = static_cast<uint16_t>(std::lround(effort() * 1000));
  // The old controllers count on and off periods; the newer ones on and all.
  if (pid_1026_to_1028(cam)) return std::make_pair(on, static_cast<uint16_t>(1000 - on));
  return std::make_pair(on, static_cast<uint16_t>(1000));
}

// ---------------------------------------------------------------------------
// Filter wheel

FilterWheel::FilterWheel(SimCamera &cam) : cam_(cam), positions_(cam.spec().filter_count) {}

// The first opcode of each pair moves the wheel, the second asks for its number of positions. The
// numbers are reused by other classes for other devices, so the class has to be checked first.
bool FilterWheel::claims(const SimCamera &cam, uint8_t op) const {
  const int k = cam.camera_class();
  if (k == 3) return op == 0x0E || op == 0x1B;
  if (k >= 6 && k <= 12) return op == 0x10 || op == 0x23;
  return false;
}

bool FilterWheel::handle_command(SimCamera &cam, std::span<const uint8_t> rq) {
  if (!claims(cam, rq[0])) return false;
  if (rq[0] == 0x1B || rq[0] == 0x23) {
    cam.queue_reply({kOk, static_cast<uint8_t>(positions_)});
    return true;
  }
  // Positions count from 0. A wheel with no positions rejects every move, and a rejected move
  // leaves position_ as it was.
  if (rq.size() < 2 || rq[1] >= positions_) {
    cam.queue_status(kBadParameter);
    return true;
  }
  // The move takes no time: the new position holds as soon as the command is answered.
  position_ = rq[1];
  cam.queue_status(kOk);
  return true;
}

int FilterWheel::positions() {
  auto g = cam_.lock();
  return positions_;
}
int FilterWheel::position() {
  auto g = cam_.lock();
  return position_;
}
void FilterWheel::exchange(int positions) {
  auto g = cam_.lock();
  // The limit keeps the count within the single byte of the query's reply. The new wheel starts at
  // position 0.
  positions_ = std::clamp(positions, 0, 255);
  position_ = 0;
}

// ---------------------------------------------------------------------------
// Fan, heating, preflash, guide port

Accessories::Accessories(SimCamera &cam) : cam_(cam) {}

// The single table of which opcode means what on which class; claims() and handle_command() both
// go through it and so cannot disagree. The same number differs by class: 0x18 is the preflash on
// class 3 but the guide port on classes 4 to 6.
Accessories::Device Accessories::device_of(const SimCamera &cam, uint8_t op) const {
  const int k = cam.camera_class();
  if ((k == 2 && op == 0x0F) || ((k == 5 || k == 6) && op == 0x0D)) return Device::kFan;
  if ((k == 3 && op == 0x17) || ((k == 7 || (k >= 9 && k <= 12)) && op == 0x0E))
    return Device::kHeating;
  if ((k == 3 && op == 0x18) || (k == 10 && op == 0x15)) return Device::kPreflash;
  if ((k == 2 && op == 0x10) || (k >= 4 && k <= 6 && op == 0x18)) return Device::kGuide;
  if ((k == 2 && op == 0x11) || (k >= 4 && k <= 6 && op == 0x19 && cam.camera_type() != 6))
    return Device::kGuideQuery;
  return Device::kNone;
}

bool Accessories::claims(const SimCamera &cam, uint8_t op) const {
  return device_of(cam, op) != Device::kNone;
}

std::pair<uint16_t, uint16_t> Accessories::remaining() {
  if (pulses_.empty()) return {0, 0};
  // Only the latest pulse counts; a new one replaces whatever was left of the one before, on both
  // axes.
  const GuidePulse &p = pulses_.back();
  const double elapsed = std::chrono::duration<double, std::milli>(cam_.now() - p.start).count();
  auto left = [elapsed](int16_t d) {
    // Widened to int before abs, since 32768 does not fit an int16_t. The sign is only the
    // direction: a pulse of -500 ms has 299.5 ms left after 200.5 ms.
    const double l = std::abs(static_cast<int>(d)) - elapsed;
    // Rounded up, so that the answer reaches 0 only when the pulse is really over; 299.5 becomes
    // 300.
    return static_cast<uint16_t>(l > 0 ? std::ceil(l) : 0);
  };
  return {left(p.ra_ms), left(p.dec_ms)};
}

// The request must be long enough for its opcode, as the fields are read by position. Cases that
// break share the plain OK status at the end; those that queue their own reply return at once, or
// the host would get two.
bool Accessories::handle_command(SimCamera &cam, std::span<const uint8_t> rq) {
  const bool class2 = cam.camera_class() == 2;
  switch (device_of(cam, rq[0])) {
    case Device::kNone:
      return false;
    case Device::kFan:
      fan_ = rq[1];
      break;
    case Device::kHeating:
      heating_ = rq[1];
      break;
    case Device::kPreflash: {
      const bool class10 = cam.camera_class() == 10;
      // Class 10 sends the clears before the time, class 3 after it.
      const uint8_t clears = class10 ? rq[1] : rq[3];
      const uint16_t ms = class10 ? get16(rq, 2) : get16(rq, 1);
      // A refused preflash leaves the previous setting in place.
      if (clears > 16) {
        cam.queue_status(kBadParameter);
        return true;
      }
      preflash_ = std::make_pair(ms, clears);
      break;
    }
    case Device::kGuide: {
      // Both axes are signed 16-bit milliseconds, right ascension first; class 2 has them straight
      // after the opcode, the others one byte later.
      const size_t at = class2 ? 1 : 2;
      pulses_.push_back({static_cast<int16_t>(get16(rq, at)),
                         static_cast<int16_t>(get16(rq, at + 2)), cam.now()});
      break;
    }
    case Device::kGuideQuery: {
      const auto [ra, dec] = remaining();
      if (class2) {
        // Class 2 only learns whether a pulse is running; the others get the milliseconds left on
        // each axis.
        cam.queue_reply({kOk, static_cast<uint8_t>(ra != 0 || dec != 0)});
      } else {
        std::vector<uint8_t> r{kOk, 0};
        put16(r, ra);
        put16(r, dec);
        cam.queue_reply(std::move(r));
      }
      return true;
    }
  }
  cam.queue_status(kOk);
  return true;
}

std::optional<uint8_t> Accessories::fan_speed() {
  auto g = cam_.lock();
  return fan_;
}
std::optional<uint8_t> Accessories::heating_level() {
  auto g = cam_.lock();
  return heating_;
}
std::optional<std::pair<uint16_t, uint8_t>> Accessories::preflash() {
  auto g = cam_.lock();
  return preflash_;
}
std::vector<GuidePulse> Accessories::pulses() {
  auto g = cam_.lock();
  return pulses_;
}
bool Accessories::guiding() {
  auto g = cam_.lock();
  const auto [ra, dec] = remaining();
  return ra != 0 || dec != 0;
}

// ---------------------------------------------------------------------------
// GPS

std::string nmea_checksum(const std::string &name, const std::string &body) {
  // XOR of everything between the "$" and the "*" of the full sentence. The name and its comma are
  // included although the bodies built below do not carry them.
  uint8_t x = 0;
  for (char c : name) x ^= static_cast<uint8_t>(c);
  x ^= static_cast<uint8_t>(',');
  for (char c : body) x ^= static_cast<uint8_t>(c);
  char buf[8];
  std::snprintf(buf, sizeof buf, "*%02X", x);
  return buf;
}

// Returns the sentence without its "$GPZDA," but with the checksum. 21:07:13.25 on 18 December
// 2026 with two decimals starts "210713.25,18,12,2026,00,00*"; the two zero fields are the local
// zone, so the time is UTC.
std::string zda_body(const GpsDate &t, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ",%02d,%02d,%04d,00,00", t.day, t.month, t.year);
  const std::string body = time_field(t, decimals) + buf;
  return body + nmea_checksum("GPZDA", body);
}

std::string gga_body(const GpsDate &t, const GpsFix &f, int decimals) {
  char tail[96];
  std::snprintf(tail, sizeof tail, ",%d,%02d,%.1f,%.1f,M,46.9,M,,", f.quality, f.satellites,
                f.dilution, f.altitude);
  // Latitude has two degree digits and longitude three, so 11.4041 east becomes "01124.2460,E".
  const std::string body = time_field(t, decimals) + "," + coordinate_field(f.latitude, 2) +
                           (f.latitude < 0 ? ",S," : ",N,") + coordinate_field(f.longitude, 3) +
                           (f.longitude < 0 ? ",W" : ",E") + tail;
  return body + nmea_checksum("GPGGA", body);
}

std::string gga_no_fix_body(const GpsDate &t) {
  // Quality 0 and empty position fields are how a GGA sentence says that there is no fix.
  const std::string body = time_field(t, 2) + ",,,,,0,00,99.99,,M,,M,,";
  return body + nmea_checksum("GPGGA", body);
}

GpsReceiver::GpsReceiver(SimCamera &cam) : cam_(cam) {
  // The camera's own oscillator, a little off its nominal rate.
  const int k = cam.camera_class();
  // live_report() turns the fraction of a second into ticks with this same count, so the ticks and
  // the answer to 0x2D agree.
  clock_count_ = k == 10 ? 25000000u : k == 7 ? 72000000u : 72040000u;
}

bool GpsReceiver::claims(const SimCamera &cam, uint8_t op) const {
  return timed(cam) && op >= 0x2A && op <= 0x2D;
}

void GpsReceiver::observe(SimCamera &cam, std::span<const uint8_t> rq) {
  // In live mode request 0x24 freezes the time into stamp_, which 0x2A returns later however long
  // the host waits. Fixed stamps are not overwritten, because setting one ends live mode.
  if (timed(cam) && !rq.empty() && rq[0] == 0x24 && live_) stamp_ = live_report();
}

void GpsReceiver::set_current(GpsTimeReport report) {
  auto g = cam_.lock();
  // Live mode has to end here, or 0x2B would go on answering from the running clock and ignore
  // this report.
  live_ = false;
  current_ = std::move(report);
}
void GpsReceiver::set_exposure_stamp(GpsTimeReport report) {
  auto g = cam_.lock();
  live_ = false;
  stamp_ = std::move(report);
}
void GpsReceiver::set_position(GpsPositionReport report) {
  auto g = cam_.lock();
  // Takes precedence over the live position and leaves live mode on.
  position_ = std::move(report);
}
void GpsReceiver::set_clock_count(std::optional<uint32_t> count) {
  auto g = cam_.lock();
  // Without a count, request 0x2D fails and clock_count() returns 0.
  clock_count_ = count;
}
uint32_t GpsReceiver::clock_count() {
  auto g = cam_.lock();
  return clock_count_.value_or(0);
}

void GpsReceiver::run_live_now_at_sample_site() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  GpsFix fix;
  fix.latitude = 47.2692;
  fix.longitude = 11.4041;
  fix.altitude = 574.0;
  // struct tm counts years from 1900 and months from 0.
  run_live({utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
            static_cast<double>(utc.tm_sec)},
           fix);
}

void GpsReceiver::run_live(GpsDate at, GpsFix fix) {
  auto g = cam_.lock();
  live_ = true;
  live_at_ = at;
  live_fix_ = fix;
  // Ties the given date to the camera's clock; later times are live_at_ plus what has passed since
  // this point. Old reports are dropped, so 0x2A has no stamp until the next 0x24, but a position
  // set earlier stays.
  live_start_ = cam_.now();
  current_.reset();
  stamp_.reset();
}

// The message of the last pulse, and the ticks counted since it.
GpsTimeReport GpsReceiver::live_report() {
  const double elapsed = std::chrono::duration<double>(cam_.now() - live_start_).count();
  const GpsDate now = add_seconds(live_at_, elapsed);
  const double fraction = now.second - std::floor(now.second);
  GpsDate pulse = now;
  pulse.second = std::floor(now.second);
  GpsTimeReport r;
  // At 13.25 s and 72000000 ticks per second the text says 13.00 and the ticks are 18000000; the
  // host adds the two to get the full time.
  r.ticks = static_cast<uint32_t>(fraction * clock_count_.value_or(72000000u));
  r.seconds = 0;
  r.text = zda_body(pulse, 2);
  return r;
}

std::vector<uint8_t> GpsReceiver::time_reply(const GpsTimeReport &r) const {
  std::vector<uint8_t> out{kOk};
  put32(out, r.ticks);
  put32(out, r.seconds);
  // The fixed part takes 10 bytes, which leaves 54 for text within 64. An explicit length_byte is
  // sent as given, even if it contradicts the text.
  out.push_back(r.length_byte.value_or(static_cast<uint8_t>(std::min<size_t>(r.text.size(), 54))));
  out.insert(out.end(), r.text.begin(), r.text.end());
  // The camera sends at least its fixed part and at most 64 bytes.
  if (out.size() < 20) out.resize(20, 0);
  // Applied after the padding, so a test can ask for a reply shorter than the usual minimum; the
  // 64-byte cap comes last and still holds.
  if (r.reply_size) out.resize(*r.reply_size, 0);
  if (out.size() > 64) out.resize(64);
  return out;
}

std::vector<uint8_t> GpsReceiver::position_reply(const GpsPositionReport &r) const {
  std::vector<uint8_t> out{kOk};
  // Status and length take 2 bytes, which leaves 62 for the text.
  out.push_back(r.length_byte.value_or(static_cast<uint8_t>(std::min<size_t>(r.text.size(), 62))));
  out.insert(out.end(), r.text.begin(), r.text.end());
  if (out.size() < 10) out.resize(10, 0);
  if (r.reply_size) out.resize(*r.reply_size, 0);
  if (out.size() > 64) out.resize(64);
  return out;
}

bool GpsReceiver::handle_command(SimCamera &cam, std::span<const uint8_t> rq) {
  if (!claims(cam, rq[0])) return false;
  switch (rq[0]) {
    case 0x2A:
    case 0x2B: {
      std::optional<GpsTimeReport> r = rq[0] == 0x2A ? stamp_ : current_;
      // Only 0x2B follows the running clock; 0x2A keeps to the stamp frozen by observe().
      if (live_ && rq[0] == 0x2B) r = live_report();
      if (!r) {  // no receiver pulse yet
        GpsTimeReport none;
        // All ones in the tick field, together with an empty text, stand for a pulse that never
        // came.
        none.ticks = 0xFFFFFFFFu;
        r = none;
      }
      cam.queue_reply(time_reply(*r));
      return true;
    }
    case 0x2C: {
      GpsPositionReport r;
      // A position set explicitly wins over the live fix, and without either the answer is a
      // sentence with no fix.
      if (position_) {
        r = *position_;
      } else if (live_) {
        r.text = gga_body(add_seconds(live_at_, 0), live_fix_);
      } else {
        r.text = gga_no_fix_body(GpsDate{});
      }
      cam.queue_reply(position_reply(r));
      return true;
    }
    case 0x2D: {
      if (!clock_count_) {
        cam.queue_status(kFailed);
        return true;
      }
      std::vector<uint8_t> out{kOk};
      put32(out, *clock_count_);
      cam.queue_reply(std::move(out));
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

AccessorySet add_accessories(SimCamera &cam, ThermalConfig thermal) {
  AccessorySet set;
  set.thermal = std::make_shared<ThermalModel>(cam, thermal);
  cam.add_extension(set.thermal);
  const int k = cam.camera_class();
  // The same classes that FilterWheel::claims() accepts; keep the two in step. On other cameras
  // set.wheel stays empty, as set.gps does on cameras without timing, so callers must check before
  // use.
  if (k == 3 || (k >= 6 && k <= 12)) {
    set.wheel = std::make_shared<FilterWheel>(cam);
    cam.add_extension(set.wheel);
  }
  set.devices = std::make_shared<Accessories>(cam);
  cam.add_extension(set.devices);
  if (timed(cam)) {
    set.gps = std::make_shared<GpsReceiver>(cam);
    cam.add_extension(set.gps);
  }
  return set;
}

}  // namespace zelsim
