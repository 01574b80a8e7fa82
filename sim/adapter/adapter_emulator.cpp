#include "adapter_emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "model_data.h"

namespace zelsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kRequestMagic[8] = {0x01, 0x00, 0xF5, 0xE4, 0xD3, 0xC2, 0xB1, 0xA0};
constexpr uint8_t kReplyMagic[8] = {0x01, 0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
constexpr uint32_t kMaxRequest = 4096;  // longer frames are garbage: drop the peer

// Reply codes of the adapter.
constexpr uint32_t kUnplugged = 1, kInvalidIndex = 2, kInvalidParameter = 3, kUnknown = 4,
                   kWaitingForFix = 6;

// The adapter's opcodes.
enum Opcode : uint32_t {
  kListCameras = 1,
  kOpenCamera = 2,
  kSetBinning = 3,
  kSetFilter = 4,
  kSetReadMode = 5,
  kSetTemperature = 6,
  kSetRamp = 7,
  kSetHeating = 8,
  kSetPreflash = 9,
  kGetValue = 10,
  kStartExposure = 11,
  kAbortExposure = 12,
  kImageReady = 13,
  kReadImage = 14,  // older adapters
  kSetFan = 17,
  kGuide = 18,
  kGuiding = 19,
  kSetClockTiming = 20,
  kFirmwareVersion = 21,
  kSetGain = 22,
  kFilterPositions = 23,
  kTarnOverscan = 24,
  kTarnBothGains = 25,
  kHardwareBinning = 26,
  kImageTimeStamp = 27,
  kGpsData = 28,
  kBinningMode = 29,
  kStartExposureTrigger = 30,
  kReadImageAndExpose = 31,  // newer adapters
  kOpenShutter = 32,
  kCloseShutter = 33,
};

uint32_t le32(const uint8_t *p) {
  // Each byte is widened before the shift, since a byte promoted to int could be shifted into the
  // sign bit by 24.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
float lef32(const uint8_t *p) {
  uint32_t b = le32(p);
  float v;
  // Copying the bits avoids reading an integer object through a float pointer, which the language
  // does not allow.
  memcpy(&v, &b, 4);
  return v;
}
double lef64(const uint8_t *p) {
  // The low word comes first, as in Writer::f64.
  uint64_t b = le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
  double v;
  memcpy(&v, &b, 8);
  return v;
}

class Writer {
 public:
  Writer &u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Writer &u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  Writer &u32(uint32_t v) {
    return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
  }
  Writer &f32(float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    return u32(b);
  }
  Writer &f64(double v) {
    uint64_t b;
    memcpy(&b, &v, 8);
    return u32(static_cast<uint32_t>(b)).u32(static_cast<uint32_t>(b >> 32));
  }
  Writer &text(const std::string &s, size_t n) {
    for (size_t i = 0; i < n; ++i) u8(i + 1 < n && i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  std::vector<uint8_t> bytes;
};

bool cooled(uint16_t product_id) {
  return has_cooler(product_family(product_id).klass);
}

// Brings the chip and the cooler power up to now (see AdapterCameraSpec).
void advance_thermal(const AdapterCameraSpec &s, AdapterCameraState &st) {
  const Clock::time_point now = Clock::now();
  double minutes = std::chrono::duration<double>(now - st.thermal_at).count() / 60.0;
  st.thermal_at = now;
  const double target = st.regulating
                            ? std::clamp<double>(st.set_point, s.ambient - s.max_delta, s.ambient)
                            : s.ambient;
  const double rate = std::max(s.max_rate_per_minute, 1e-9);
  const double band = std::max(s.proportional_band, 1e-6);
  if (minutes > 0) {
    double error = st.chip_temperature - target;
    if (std::fabs(error) > band) {
      const double to_band = (std::fabs(error) - band) / rate;
      if (minutes <= to_band) {
        st.chip_temperature -= std::copysign(rate * minutes, error);
        minutes = 0;
        error = st.chip_temperature - target;
      } else {
        minutes -= to_band;
        error = std::copysign(band, error);
      }
    }
    if (minutes > 0) st.chip_temperature = target + error * std::exp(-rate * minutes / band);
  }
  const double hold = (s.ambient - target) / std::max(s.max_delta, 1e-6);
  st.cooler_power =
      st.regulating ? std::clamp(hold + (st.chip_temperature - target) / band, 0.0, 1.0) : 0.0;
}

// The date and time fields of opcodes 27 and 28: the fixed instant, or the
// host's UTC at `at` (now when no exposure set it yet).
void time_fields(Writer &w, const AdapterClock &clock, std::chrono::system_clock::time_point at) {
  if (!clock.follows_host) {
    w.u32(clock.year).u32(clock.month).u32(clock.day).u32(clock.hour).u32(clock.minute);
    w.f64(clock.second);
    return;
  }
  if (at == std::chrono::system_clock::time_point{}) at = std::chrono::system_clock::now();
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const std::time_t whole = static_cast<std::time_t>(us / 1000000);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  w.u32(static_cast<uint32_t>(utc.tm_year + 1900))
      .u32(static_cast<uint32_t>(utc.tm_mon + 1))
      .u32(static_cast<uint32_t>(utc.tm_mday))
      .u32(static_cast<uint32_t>(utc.tm_hour))
      .u32(static_cast<uint32_t>(utc.tm_min));
  w.f64(utc.tm_sec + static_cast<double>(us % 1000000) / 1e6);
}

void camera_record(Writer &w, const AdapterCameraSpec &s, uint32_t camera_id) {
  // The field order and widths are the wire format, used both for the list of opcode 1 and for the
  // reply to opcode 2. They must add up to the 66 bytes that op_info declares.
  w.u32(camera_id).u16(s.info_flags).u8(s.filter_count).u16(s.info_extra);
  w.u16(s.chip_width).u16(s.chip_height).u16(s.pixel_width).u16(s.pixel_height);
  w.text(s.description, 15).text(s.info_text2, 15).text(s.info_text3, 15);
  w.u16(s.vendor_id).u16(s.product_id);
}

}  // namespace

AdapterCameraSpec adapter_camera(uint16_t product_id, uint32_t camera_id, uint16_t width,
                                 uint16_t height) {
  AdapterCameraSpec s;
  s.product_id = product_id;
  s.camera_id = camera_id;
  s.chip_width = width;
  s.chip_height = height;
  // Mixes both ids, so cameras of the same product with different camera ids get different seeds:
  // ids 1 and 2 of product 3072 give 3103 and 3134.
  s.seed = camera_id * 31 + product_id;
  return s;
}

// Shared by the connection list and the serving thread, so it outlives removal from the list. The
// camera fields are used by the serving thread alone, while done is atomic because other threads
// read it. The descriptor is closed only after the thread has been joined, so its number cannot be
// reused while the thread still uses it.
struct AdapterEmulator::Connection {
  int fd = -1;
  int number = 0;
  std::thread thread;
  std::atomic<bool> done{false};
  uint32_t camera_id = 0;
  bool camera_open = false;
};

AdapterEmulator::AdapterEmulator(std::vector<AdapterCameraSpec> cameras)
    : AdapterEmulator(std::move(cameras), Options{}) {}

AdapterEmulator::AdapterEmulator(std::vector<AdapterCameraSpec> cameras, Options options)
    : options_(std::move(options)) {
  for (auto &spec : cameras) {
    Camera c{std::move(spec), {}};
    c.state.filter_positions = c.spec.filter_count;
    c.state.chip_temperature = c.spec.ambient;
    // Starts the thermal clock now; otherwise the first update would cover a meaningless stretch
    // of time.
    c.state.thermal_at = Clock::now();
    cameras_.push_back(std::move(c));
  }
}

AdapterEmulator::~AdapterEmulator() {
  stop();
}

bool AdapterEmulator::start(std::string *error) {
  auto fail = [&](const char *what) {
    if (error) *error = std::string(what) + ": " + strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return false;
  };
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Started again after stop(): the same port, as an adapter coming back.
  a.sin_port = htons(port_ != 0 ? port_ : options_.port);
  if (inet_pton(AF_INET, options_.bind_address.c_str(), &a.sin_addr) != 1) {
    errno = EINVAL;
    return fail("bind address");
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return fail("bind");
  if (listen(listen_fd_, 16) != 0) return fail("listen");
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void AdapterEmulator::stop() {
  if (stopping_.exchange(true)) return;
  // Refuse from now on: a listening socket left open while the connections
  // wind down would still complete handshakes and then reset them.
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    all = connections_;
  }
  for (auto &c : all) shutdown(c->fd, SHUT_RDWR);
  for (auto &c : all)
    if (c->thread.joinable()) c->thread.join();
  for (auto &c : all) close(c->fd);
  {
    std::lock_guard<std::mutex> g(lock_);
    connections_.clear();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  changed_.notify_all();
}

void AdapterEmulator::accept_loop() {
  while (!stopping_) {
    reap_finished();
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stopping_ and clear away finished connections even when
    // nobody connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Sends small replies at once instead of letting TCP hold them back to merge them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that stops reading must not pin a sender thread for ever.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::lock_guard<std::mutex> g(lock_);
    // The number is set and the connection listed before its thread starts, so the first logged
    // request already carries the right number.
    c->number = ++accepted_;
    connections_.push_back(c);
    c->thread = std::thread([this, c] { serve(c); });
  }
}

// A long-running emulator serves many short connections (one per listing).
void AdapterEmulator::reap_finished() {
  // Finished connections are taken off the list under the lock but joined and closed after it is
  // released, so other connections are not held up.
  std::vector<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &c : finished) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
}

namespace {

// Reads n bytes; false on close, error or stop.
bool read_all(int fd, uint8_t *out, size_t n, const std::atomic<bool> &stopping) {
  // Waits in steps of 20 ms so that stop() is noticed. A peer that falls silent in the middle of a
  // frame is waited for until it closes or the emulator stops.
  size_t got = 0;
  while (got < n) {
    if (stopping) return false;
    pollfd p{fd, POLLIN, 0};
    int w = poll(&p, 1, 20);
    if (w < 0 && errno != EINTR) return false;
    if (w <= 0) continue;
    ssize_t rc = recv(fd, out + got, n - got, 0);
    if (rc == 0) return false;
    if (rc < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<size_t>(rc);
  }
  return true;
}

bool write_all(int fd, const uint8_t *data, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A send that runs into the socket's time limit also fails here and ends the
    // connection.
    ssize_t rc = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(rc);
  }
  return true;
}

}  // namespace

// Reads a 16-byte header, with the magic first, the length at offset 8 and the opcode at 12, then
// the rest of the frame. The length includes the header: opcode 2 with its 4-byte payload has
// length 20, so 4 more bytes are read.
void AdapterEmulator::serve(std::shared_ptr<Connection> c) {
  std::vector<uint8_t> frame;
  for (;;) {
    frame.assign(16, 0);
    if (!read_all(c->fd, frame.data(), 16, stopping_)) break;
    const uint32_t length = le32(frame.data() + 8);
    const bool good_magic = memcmp(frame.data(), kRequestMagic, 8) == 0;
    // The length is checked before the buffer grows, so a garbage value can neither cause a huge
    // allocation nor wrap the subtraction below.
    if (good_magic && length >= 16 && length <= kMaxRequest) {
      frame.resize(length);
      if (length > 16 && !read_all(c->fd, frame.data() + 16, length - 16, stopping_)) break;
    }
    {
      // Logged before it is handled, so a client that has its reply will find the request in the
      // log. Frames with a bad magic or length are logged too, with their header alone.
      std::lock_guard<std::mutex> g(lock_);
      AdapterRequest r;
      r.connection = c->number;
      r.opcode = le32(frame.data() + 12);
      r.length = length;
      r.frame = frame;
      requests_.push_back(std::move(r));
    }
    changed_.notify_all();
    // The real adapter cannot find the next frame after garbage: it hangs up.
    if (!good_magic || length < 16 || length > kMaxRequest) break;
    if (!handle(*c, frame)) break;
  }
  // Tells the peer that the connection is over. Closing is left to reap_finished() or stop(),
  // which join this thread first.
  shutdown(c->fd, SHUT_RDWR);
  c->done = true;
  changed_.notify_all();
}

// Returns the first queued fault that matches; opcode 0 in a fault matches any request. A positive
// times counts down and removes the fault after its last use, so times = 2 hits two requests,
// while times = 0 stays until clear_faults(). The caller holds lock_.
std::optional<AdapterFaultSpec> AdapterEmulator::take_fault(uint32_t opcode) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->opcode != 0 && it->opcode != opcode) continue;
    // Copied first, because the entry may be erased before the return.
    AdapterFaultSpec f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// The caller holds lock_. The pointer stays usable because cameras_ is filled in the constructor
// and not resized afterwards. If two cameras share an id, the first one is found.
AdapterEmulator::Camera *AdapterEmulator::find(uint32_t camera_id) {
  for (auto &c : cameras_)
    if (c.spec.camera_id == camera_id) return &c;
  return nullptr;
}
const AdapterEmulator::Camera *AdapterEmulator::find(uint32_t camera_id) const {
  for (auto &c : cameras_)
    if (c.spec.camera_id == camera_id) return &c;
  return nullptr;
}

namespace {

// The adapter's binning: the mean of each block, or the sum capped at full
// 16-bit scale when the camera is configured to sum.
std::vector<uint16_t> render(const AdapterCameraSpec &spec, const AdapterCameraState &st,
                             const SkyParams &sky) {
  const size_t w = static_cast<size_t>(st.w), h = static_cast<size_t>(st.h);
  const int bx = static_cast<int>(std::max<uint32_t>(1, st.bin_x));
  const int by = static_cast<int>(std::max<uint32_t>(1, st.bin_y));
  std::vector<uint16_t> out(w * h);
  (void)spec;
  auto rows = [&](size_t first, size_t step) {
    for (size_t r = first; r < h; r += step) {
      for (size_t c = 0; c < w; ++c) {
        const int sx = (st.x + static_cast<int>(c)) * bx, sy = (st.y + static_cast<int>(r)) * by;
        uint32_t sum = 0;
        for (int j = 0; j < by; ++j)
          for (int i = 0; i < bx; ++i) sum += sky_pixel(sky, sx + i, sy + j);
        uint32_t v =
            st.binning_sum ? std::min<uint32_t>(sum, 65535) : sum / static_cast<uint32_t>(bx * by);
        out[r * w + c] = static_cast<uint16_t>(v);
      }
    }
  };
  // Large frames (benchmarks, the demo) are rendered on several threads.
  const size_t threads =
      w * h < (1u << 20) ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::thread> workers;
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(rows, t, threads);
  rows(0, threads);
  for (auto &worker : workers) worker.join();
  return out;
}

SkyParams sky_for(const AdapterCameraSpec &spec, const AdapterCameraState &st, bool panel) {
  SkyParams p;
  p.seed = spec.seed;
  p.exposure_s = std::max(0.0, st.exposure_s);
  p.temperature_c = st.set_point;
  p.light = st.use_shutter;
  p.max_value = spec.max_value;
  p.frame = st.frames_sent + 1;
  p.panel = panel;
  p.chip_width = spec.chip_width;
  p.chip_height = spec.chip_height;
  p.cheap = spec.cheap_pattern;
  return p;
}

std::string cache_key(const AdapterCameraSpec &spec, const AdapterCameraState &st,
                      const SkyParams &p) {
  // Light frames of the sky look alike from frame to frame; the others'
  // noise follows the frame count.
  const uint32_t frame = p.light && !p.panel ? 0 : p.frame;
  char key[256];
  snprintf(key, sizeof key, "%u/%u/%.9g/%.9g/%d/%u/%d,%d,%d,%d/%u,%u/%d/%u/%u/%d%d", spec.camera_id,
           p.seed, p.exposure_s, p.temperature_c, p.light ? 1 : 0, p.max_value, st.x, st.y, st.w,
           st.h, st.bin_x, st.bin_y, st.binning_sum ? 1 : 0, spec.product_id, frame,
           p.panel ? 1 : 0, p.cheap ? 1 : 0);
  return key;
}

}  // namespace

std::shared_ptr<const std::vector<uint8_t>> AdapterEmulator::render_wire_frame(Camera &cam) {
  const SkyParams sky = sky_for(cam.spec, cam.state, panel_);
  const std::string key = cache_key(cam.spec, cam.state, sky);
  cam.state.last_sky = sky;
  auto it = frame_cache_.find(key);
  if (it != frame_cache_.end()) return it->second;
  if (frame_cache_.size() > 4) frame_cache_.clear();
  const std::vector<uint16_t> pixels = render(cam.spec, cam.state, sky);
  // Older cameras deliver their rows bottom-up; the host side turns them.
  const bool bottom_up = cam.spec.product_id < 3072;
  const size_t w = static_cast<size_t>(cam.state.w), h = static_cast<size_t>(cam.state.h);
  auto wire = std::make_shared<std::vector<uint8_t>>(w * h * 2);
  for (size_t r = 0; r < h; ++r) {
    const uint16_t *src = pixels.data() + (bottom_up ? h - 1 - r : r) * w;
    uint8_t *dst = wire->data() + r * w * 2;
    for (size_t c = 0; c < w; ++c) {
      dst[2 * c] = static_cast<uint8_t>(src[c]);
      dst[2 * c + 1] = static_cast<uint8_t>(src[c] >> 8);
    }
  }
  frame_cache_[key] = wire;
  return wire;
}

std::vector<uint16_t> AdapterEmulator::expected_frame(uint32_t camera_id) const {
  std::lock_guard<std::mutex> g(lock_);
  const Camera *cam = find(camera_id);
  if (cam == nullptr || cam->state.w <= 0 || cam->state.h <= 0) return {};
  // The sky the frame was drawn from: a set-point changed since then must
  // not change the frame expected.
  const SkyParams sky =
      cam->state.frames_sent > 0 ? cam->state.last_sky : sky_for(cam->spec, cam->state, panel_);
  return render(cam->spec, cam->state, sky);
}

// One request being answered: what the handlers of the opcode table read
// and write. They run under the emulator's lock.
struct AdapterEmulator::Exchange {
  AdapterEmulator &emu;
  Connection &connection;
  const uint8_t *in;                   // the request payload, of the row's length
  Camera *cam;                         // the connection's camera; set when the row needs one
  std::unique_lock<std::mutex> &lock;  // a handler that waits lets it go meanwhile
  uint32_t code = 0;                   // the reply code
  Writer body;                         // the reply payload
  // Bytes that follow the reply on the stream (camera records, image).
  std::shared_ptr<const std::vector<uint8_t>> stream;
  AdapterCameraState &st() { return cam->state; }
};

// The handler of each opcode.
struct AdapterOps {
  using X = AdapterEmulator::Exchange;

  static void list_cameras(X &x) {
    const auto &cameras = x.emu.cameras_;
    const uint32_t n = x.emu.reported_count_.value_or(static_cast<uint32_t>(cameras.size()));
    x.body.u32(n);
    Writer records;
    const uint32_t sent = std::min<uint32_t>(n, 32);
    for (uint32_t i = 0; i < sent; ++i) {
      static const AdapterCameraSpec kBlank;
      const AdapterCameraSpec &s = cameras.empty() ? kBlank : cameras[i % cameras.size()].spec;
      camera_record(records, s, i < cameras.size() ? s.camera_id : 1000 + i);
    }
    x.stream = std::make_shared<const std::vector<uint8_t>>(std::move(records.bytes));
  }
  static void open_camera(X &x) {
    AdapterEmulator::Camera *want = x.emu.find(le32(x.in));
    if (want == nullptr) {
      x.code = kInvalidIndex;
      return;
    }
    x.connection.camera_open = true;
    x.connection.camera_id = want->spec.camera_id;
    want->state.opened = true;
    camera_record(x.body, want->spec, want->spec.camera_id);
  }
  static void firmware_version(X &x) {
    if (!x.emu.options_.firmware_version) {
      x.code = kUnknown;
      return;
    }
    x.body.u32(*x.emu.options_.firmware_version).u8(0);
  }
  static void set_binning(X &x) {
    x.st().bin_x = le32(x.in);
    x.st().bin_y = le32(x.in + 4);
    if (x.st().bin_x == 0 || x.st().bin_y == 0 || x.st().bin_x > 16 || x.st().bin_y > 16)
      x.code = kInvalidParameter;
  }
  static void set_filter(X &x) {
    if (le32(x.in) >= std::max<uint32_t>(1, x.st().filter_positions))
      x.code = kInvalidParameter;
    else
      x.st().filter = le32(x.in);
  }
  static void set_read_mode(X &x) { x.st().read_mode = le32(x.in); }
  static void set_temperature(X &x) {
    x.st().set_point = lef32(x.in);
    x.st().regulating = cooled(x.cam->spec.product_id);
    advance_thermal(x.cam->spec, x.st());
  }
  static void set_ramp(X &x) { x.st().ramp = lef32(x.in); }
  static void set_heating(X &x) { x.st().heating = x.in[0]; }
  static void set_preflash(X &x) {
    x.st().preflash_s = lef64(x.in);
    x.st().preflash_clears = le32(x.in + 8);
  }
  static void get_value(X &x) {
    const uint32_t index = le32(x.in);
    const AdapterCameraSpec &spec = x.cam->spec;
    auto v = spec.values.find(index);
    const bool second_sensor = index >= 1 && index <= 3;
    const bool cooler = cooled(spec.product_id);
    if (spec.unreadable.count(index))
      x.code = kInvalidIndex;
    else if (v != spec.values.end())
      x.body.f32(v->second);
    else if (index == 0)
      x.body.f32(static_cast<float>(x.st().chip_temperature));
    else if (cooler && index == 11)
      x.body.f32(static_cast<float>(x.st().cooler_power));
    else if (cooler && second_sensor)
      x.body.f32(static_cast<float>(spec.ambient));
    else
      x.code = kInvalidIndex;
  }
  static void start_exposure(X &x, bool trigger) {
    AdapterCameraState &st = x.st();
    const int32_t w = static_cast<int32_t>(le32(x.in + 16));
    const int32_t h = static_cast<int32_t>(le32(x.in + 20));
    if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > (1u << 28)) {
      x.code = kInvalidParameter;
      return;
    }
    st.exposure_s = lef64(x.in);
    st.x = static_cast<int32_t>(le32(x.in + 8));
    st.y = static_cast<int32_t>(le32(x.in + 12));
    st.w = w;
    st.h = h;
    st.use_shutter = x.in[24] != 0;
    st.trigger = trigger;
    st.exposing = true;
    st.ready = false;
    st.started = Clock::now();
    st.started_utc = std::chrono::system_clock::now();
  }
  static void start(X &x) { start_exposure(x, false); }
  static void start_on_trigger(X &x) { start_exposure(x, true); }
  static void abort_exposure(X &x) {
    AdapterCameraState &st = x.st();
    if (!st.exposing) return;
    st.exposing = false;
    st.ready = x.in[0] != 0;
    if (st.ready)  // the frame exposed so far
      st.exposure_s = std::chrono::duration<double>(Clock::now() - st.started).count();
  }
  static void image_ready(X &x) {
    AdapterCameraState &st = x.st();
    if (st.exposing &&
        std::chrono::duration<double>(Clock::now() - st.started).count() >= st.exposure_s) {
      st.exposing = false;
      st.ready = true;
    }
    x.body.u8(st.ready ? 1 : 0);
  }
  static void read_image(X &x, bool expose_again) {
    AdapterCameraState &st = x.st();
    if (st.w <= 0 || (!st.exposing && !st.ready)) {
      x.code = kInvalidParameter;
      return;
    }
    // The adapter waits for the exposure to end before it sends.
    while (st.exposing && !x.emu.stopping_) {
      const double left =
          st.exposure_s - std::chrono::duration<double>(Clock::now() - st.started).count();
      if (left <= 0) break;
      x.lock.unlock();
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.02)));
      x.lock.lock();
    }
    st.exposing = false;
    st.ready = false;
    x.stream = x.emu.render_wire_frame(*x.cam);
    st.frames_sent++;
    if (expose_again) {
      st.exposing = true;
      st.started = Clock::now();
      st.started_utc = std::chrono::system_clock::now();
    }
  }
  static void read(X &x) { read_image(x, false); }
  static void read_and_expose(X &x) { read_image(x, x.in[0] != 0); }
  static void set_fan(X &x) { x.st().fan = x.in[0]; }
  static void guide(X &x) {
    x.st().guide_ra = static_cast<int32_t>(le32(x.in));
    x.st().guide_dec = static_cast<int32_t>(le32(x.in + 4));
  }
  static void guiding(X &x) { x.body.u8(0); }
  static void set_clock_timing(X &x) {
    x.st().overlap_delay = le32(x.in);
    x.st().clock_delay = le32(x.in + 4);
  }
  static void set_gain(X &x) { x.st().gain = le32(x.in); }
  static void filter_positions(X &x) { x.body.u32(x.st().filter_positions); }
  static void tarn_overscan(X &x) { x.st().tarn_overscan = x.in[0] != 0; }
  static void tarn_both_gains(X &x) { x.st().tarn_both_gains = x.in[0] != 0; }
  static void hardware_binning(X &x) { x.st().hw_binning = x.in[0] != 0; }
  static void image_time_stamp(X &x) {
    if (!x.emu.clock_.fix) {
      x.code = kWaitingForFix;
      return;
    }
    time_fields(x.body, x.emu.clock_, x.st().started_utc);
  }
  static void gps_data(X &x) {
    const AdapterClock &clock = x.emu.clock_;
    if (!clock.fix) {
      x.code = kWaitingForFix;
      return;
    }
    time_fields(x.body, clock, std::chrono::system_clock::now());
    x.body.f64(clock.latitude)
        .f64(clock.longitude)
        .f64(clock.altitude)
        .u32(clock.satellites)
        .u8(clock.position_valid ? 1 : 0);
  }
  static void binning_mode(X &x) {
    x.st().binning_sum = x.in[0] != 0;
    x.st().binning_saturate = x.in[1] != 0;
  }
  static void open_shutter(X &x) { x.st().shutter_open = true; }
  static void close_shutter(X &x) { x.st().shutter_open = false; }
};

namespace {

// Every opcode the adapter knows: its request and reply payload lengths as
// the adapter firmware defines them, whether it needs the connection's
// camera (without one it answers code 1), and its handler.
struct OpRow {
  uint32_t opcode;
  int request;
  int reply;
  bool camera;
  void (*handle)(AdapterEmulator::Exchange &);
};

constexpr OpRow kOps[] = {
    {kListCameras, 0, 4, false, AdapterOps::list_cameras},
    {kOpenCamera, 4, 66, false, AdapterOps::open_camera},
    {kSetBinning, 8, 0, true, AdapterOps::set_binning},
    {kSetFilter, 4, 0, true, AdapterOps::set_filter},
    {kSetReadMode, 4, 0, true, AdapterOps::set_read_mode},
    {kSetTemperature, 4, 0, true, AdapterOps::set_temperature},
    {kSetRamp, 4, 0, true, AdapterOps::set_ramp},
    {kSetHeating, 1, 0, true, AdapterOps::set_heating},
    {kSetPreflash, 12, 0, true, AdapterOps::set_preflash},
    {kGetValue, 4, 4, true, AdapterOps::get_value},
    {kStartExposure, 25, 0, true, AdapterOps::start},
    {kAbortExposure, 1, 0, true, AdapterOps::abort_exposure},
    {kImageReady, 0, 1, true, AdapterOps::image_ready},
    {kReadImage, 0, 0, true, AdapterOps::read},
    {kSetFan, 1, 0, true, AdapterOps::set_fan},
    {kGuide, 8, 0, true, AdapterOps::guide},
    {kGuiding, 0, 1, true, AdapterOps::guiding},
    {kSetClockTiming, 8, 0, true, AdapterOps::set_clock_timing},
    {kFirmwareVersion, 0, 5, false, AdapterOps::firmware_version},
    {kSetGain, 4, 0, true, AdapterOps::set_gain},
    {kFilterPositions, 0, 4, true, AdapterOps::filter_positions},
    {kTarnOverscan, 4, 0, true, AdapterOps::tarn_overscan},
    {kTarnBothGains, 4, 0, true, AdapterOps::tarn_both_gains},
    {kHardwareBinning, 1, 0, true, AdapterOps::hardware_binning},
    {kImageTimeStamp, 0, 28, true, AdapterOps::image_time_stamp},
    {kGpsData, 0, 57, true, AdapterOps::gps_data},
    {kBinningMode, 2, 0, true, AdapterOps::binning_mode},
    {kStartExposureTrigger, 25, 0, true, AdapterOps::start_on_trigger},
    {kReadImageAndExpose, 1, 0, true, AdapterOps::read_and_expose},
    {kOpenShutter, 0, 0, true, AdapterOps::open_shutter},
    {kCloseShutter, 0, 0, true, AdapterOps::close_shutter},
};

const OpRow *find_op(uint32_t opcode) {
  for (const OpRow &row : kOps)
    if (row.opcode == opcode) return &row;
  return nullptr;
}

}  // namespace

bool AdapterEmulator::handle(Connection &c, const std::vector<uint8_t> &frame) {
  const uint32_t op = le32(frame.data() + 12);
  const size_t in_size = frame.size() - 16;
  const OpRow *row = find_op(op);

  uint32_t code = 0;
  Writer body;
  std::shared_ptr<const std::vector<uint8_t>> stream;
  // Stray bytes after the reply (and image), on demand.
  std::vector<uint8_t> trailer;
  std::optional<AdapterFaultSpec> fault;
  {
    std::unique_lock<std::mutex> g(lock_);
    fault = take_fault(op);
    Camera *cam = c.camera_open ? find(c.camera_id) : nullptr;
    if (row == nullptr) {
      code = kUnknown;
    } else if (in_size != static_cast<size_t>(row->request)) {
      code = kInvalidParameter;
    } else if (row->camera && cam == nullptr) {
      code = kUnplugged;
    } else {
      Exchange x{*this, c, frame.data() + 16, cam, g, 0, {}, {}};
      if (row->camera) advance_thermal(cam->spec, cam->state);
      row->handle(x);
      code = x.code;
      body = std::move(x.body);
      stream = std::move(x.stream);
    }
  }

  if (fault && fault->kind == AdapterFault::ReplyCode) code = fault->value;
  // A failed request carries its full fixed length, zero-filled, and nothing
  // follows it.
  const size_t reply_payload = row ? static_cast<size_t>(row->reply) : 0;
  if (code != 0) {
    body.bytes.assign(reply_payload, 0);
    stream.reset();
  }
  static const std::vector<uint8_t> kNothing;
  const std::vector<uint8_t> &image = stream ? *stream : kNothing;
  body.bytes.resize(reply_payload, 0);

  Writer reply;
  for (uint8_t b : kReplyMagic) reply.u8(b);
  reply.u32(static_cast<uint32_t>(20 + reply_payload)).u32(0).u32(code);
  if (options_.garble_reply_length)
    for (int i = 8; i < 16; ++i) reply.bytes[i] = 0xFF;
  reply.bytes.insert(reply.bytes.end(), body.bytes.begin(), body.bytes.end());

  if (fault) {
    switch (fault->kind) {
      case AdapterFault::BadMagic:
        reply.bytes[0] ^= 0x5A;
        break;
      case AdapterFault::CloseMidReply:
        write_all(c.fd, reply.bytes.data(), std::min<size_t>(fault->value, reply.bytes.size()));
        return false;
      case AdapterFault::CloseMidImage:
      case AdapterFault::ShortImage:
        write_all(c.fd, reply.bytes.data(), reply.bytes.size());
        write_all(c.fd, image.data(), std::min<size_t>(fault->value, image.size()));
        if (fault->kind == AdapterFault::CloseMidImage) return false;
        return true;  // silent from here on; the stream stays as it is
      case AdapterFault::Silence:
        return true;
      case AdapterFault::Close:
        return false;
      case AdapterFault::Delay:
        for (uint32_t waited = 0; waited < fault->value && !stopping_; waited += 5)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
      case AdapterFault::SlowStream: {
        std::vector<uint8_t> all = reply.bytes;
        all.insert(all.end(), image.begin(), image.end());
        const size_t piece = std::max<uint32_t>(1, fault->value);
        for (size_t at = 0; at < all.size() && !stopping_; at += piece) {
          if (!write_all(c.fd, all.data() + at, std::min(piece, all.size() - at))) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
      }
      case AdapterFault::ExtraBytes:
        trailer.insert(trailer.end(), fault->value, 0xEE);
        break;
      case AdapterFault::ReplyCode:
        break;
    }
  }
  if (!write_all(c.fd, reply.bytes.data(), reply.bytes.size())) return false;
  if (!image.empty() && !write_all(c.fd, image.data(), image.size())) return false;
  if (!trailer.empty() && !write_all(c.fd, trailer.data(), trailer.size())) return false;
  return true;
}

std::vector<AdapterRequest> AdapterEmulator::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void AdapterEmulator::clear_requests() {
  std::lock_guard<std::mutex> g(lock_);
  requests_.clear();
}

// Returns false if fewer than n requests are in the log when the time is up. The count starts
// again after clear_requests().
bool AdapterEmulator::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, timeout, [&] { return requests_.size() >= n; });
}

void AdapterEmulator::add_fault(AdapterFaultSpec fault) {
  std::lock_guard<std::mutex> g(lock_);
  // Appended at the end, so when several faults match a request, the one added earlier is used
  // first.
  faults_.push_back(fault);
}

void AdapterEmulator::clear_faults() {
  std::lock_guard<std::mutex> g(lock_);
  faults_.clear();
}

void AdapterEmulator::set_firmware_version(std::optional<uint32_t> version) {
  std::lock_guard<std::mutex> g(lock_);
  options_.firmware_version = version;
}

void AdapterEmulator::set_reported_camera_count(std::optional<uint32_t> count) {
  std::lock_guard<std::mutex> g(lock_);
  // Affects the answer to opcode 1 alone; an empty value restores the real number of cameras.
  reported_count_ = count;
}

// A number overrides the simulated reading. An empty value does not bring the simulation back but
// makes the index unreadable.
void AdapterEmulator::set_value(uint32_t camera_id, uint32_t index, std::optional<float> value) {
  std::lock_guard<std::mutex> g(lock_);
  Camera *cam = find(camera_id);
  if (cam == nullptr) return;
  if (value) {
    cam->spec.values[index] = *value;
    cam->spec.unreadable.erase(index);
  } else {
    cam->spec.values.erase(index);
    cam->spec.unreadable.insert(index);
  }
}

void AdapterEmulator::advance_thermal_clock(uint32_t camera_id, Clock::duration d) {
  std::lock_guard<std::mutex> g(lock_);
  Camera *cam = find(camera_id);
  if (cam == nullptr) return;
  advance_thermal(cam->spec, cam->state);
  // Moving the last update back by d makes the next call simulate that much extra time, so ten
  // minutes of cooling pass at once.
  cam->state.thermal_at -= d;
  advance_thermal(cam->spec, cam->state);
}

void AdapterEmulator::set_filter_positions(uint32_t camera_id, uint32_t positions) {
  std::lock_guard<std::mutex> g(lock_);
  // Changes both the count reported by opcode 23 and the range that opcode 4 accepts.
  if (Camera *cam = find(camera_id)) cam->state.filter_positions = positions;
}

void AdapterEmulator::set_clock(const AdapterClock &clock) {
  std::lock_guard<std::mutex> g(lock_);
  clock_ = clock;
}

void AdapterEmulator::set_panel(bool on) {
  std::lock_guard<std::mutex> g(lock_);
  panel_ = on;
}

AdapterCameraState AdapterEmulator::state(uint32_t camera_id) const {
  std::lock_guard<std::mutex> g(lock_);
  const Camera *cam = find(camera_id);
  // A copy, whose temperature and cooler power date from the last thermal update rather than from
  // now. An unknown id gives a default state.
  return cam ? cam->state : AdapterCameraState{};
}

int AdapterEmulator::connections_accepted() const {
  std::lock_guard<std::mutex> g(lock_);
  // Counts connections since construction, including those that have ended.
  return accepted_;
}

int AdapterEmulator::connections_open() const {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  // Finished connections can stay listed until the acceptor clears them, so they are skipped here.
  for (auto &c : connections_)
    if (!c->done) ++n;
  return n;
}

}  // namespace zelsim
