/*
 * Simulates a USB camera at transfer level: control writes load firmware, bulk writes carry
 * commands, and bulk reads fetch replies from 0x81 and frame data from 0x82. A command passes the
 * armed faults, is looked up by code and camera family, then goes to the extensions and the
 * built-in handler, which change the state and queue chunks for later reads. One recursive mutex
 * guards the shared state, so public methods can call each other and extensions can call back
 * while a transfer is in progress. Callbacks that tell the emulation about removal or
 * re-enumeration run after the lock is released. Bulk traffic stalls until the firmware runs.
 */
#include "camera/sim_camera.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelsim {

// Decides the header of the identification reply: product 1028 sends one 16-bit flag word, while
// 1029 sends a flag byte, the filter count and an extra word.
bool uses_short_layout(uint16_t product_id) {
  return product_family(product_id).klass == 2 || (product_id >= 1026 && product_id <= 1028);
}

// ---------------------------------------------------------------------------
// Command table of the families. A code means different things in different
// families, so each row names the cameras it applies to; the first row that
// applies wins.

namespace {

constexpr uint8_t kOk = 0x80;
constexpr uint8_t kBadIndex = 0x81;
constexpr uint8_t kBadParameter = 0x82;
constexpr uint8_t kUnknown = 0x83;

// Both markers are negative, so the test for reply >= 0 in dispatch() queues no default answer for
// such a row.
constexpr int kNoReply = -1;   // the frame follows on 0x82 instead
constexpr int kVariable = -2;  // the handler decides the reply length

enum class Op {
  kIdentify,
  kBinBoth,        // family 2: one factor for both axes
  kBinX,           // family 3
  kBinY,           // family 3
  kSensorBinning,  // types 20 to 22: x, y, mode bits
  kReadMode,
  kClear,
  kShutterOpen,
  kShutterClose,
  kValue,
  kPower,
  kEeprom,
  kMemory,
  kSetpoint,
  kGain,
  kClockTiming,
  kFilterPositions,
  kReadout,  // frame transfer: the frame extension answers it
  kGeneric,  // accepted; status 0x80 and zero data unless an extension answers
};

// The facts about one camera that the predicates below test. find_row() fills it from the product
// id and its family entry.
struct Who {
  uint16_t pid;
  int type;
  int klass;
};

using Applies = bool (*)(const Who &);

bool all(const Who &) {
  return true;
}
bool c2(const Who &w) {
  return w.klass == 2;
}
bool c3(const Who &w) {
  return w.klass == 3;
}
bool not_c2(const Who &w) {
  return w.klass != 2;
}
bool type6(const Who &w) {
  return w.type == 6;
}
bool timed(const Who &w) {
  return w.type >= 20 && w.type <= 22;
}
bool new_dialect(const Who &w) {
  return w.pid >= 3072;
}
// Separates the two exposure styles of the newer cameras: these use 0x07 to 0x0A, while types 20
// to 22 use 0x24 to 0x28.
bool new_untimed(const Who &w) {
  return w.pid >= 3072 && !timed(w);
}
bool new_not_t22(const Who &w) {
  return w.pid >= 3072 && w.type != 22;
}
bool c3to7_10(const Who &w) {
  return (w.klass >= 3 && w.klass <= 7) || w.klass == 10;
}
bool c4to6(const Who &w) {
  return w.klass >= 4 && w.klass <= 6;
}
bool c5_6(const Who &w) {
  return w.klass == 5 || w.klass == 6;
}
bool c7_9to12(const Who &w) {
  return w.klass == 7 || (w.klass >= 9 && w.klass <= 12);
}
bool c3_6to12(const Who &w) {
  return w.klass == 3 || (w.klass >= 6 && w.klass <= 12);
}
bool c6to12(const Who &w) {
  return w.klass >= 6 && w.klass <= 12;
}
bool c10(const Who &w) {
  return w.klass == 10;
}

}  // namespace

namespace detail {

// One row of the command table. The argument count is exact: dispatch() refuses a request that is
// longer or shorter than 1 + args bytes.
struct CommandRow {
  uint8_t code;
  Applies applies;
  int args;   // argument bytes after the code
  int reply;  // data bytes after the status byte, kNoReply or kVariable
  Op op;
};

}  // namespace detail

namespace {

// The same code can need a different length per family: 0x10 takes 4 argument bytes in class 2, 2
// in class 3 and 1 in classes 6 to 12. A fixed-length command that changes no state needs only a
// kGeneric row here; an op of its own also needs a case in core_handle().
const detail::CommandRow kCommands[] = {
    {0x00, all, 0, kVariable, Op::kIdentify},
    {0x01, c2, 1, 0, Op::kBinBoth},
    {0x01, c3, 1, 0, Op::kBinX},
    {0x01, timed, 3, 0, Op::kSensorBinning},
    {0x02, c2, 1, 0, Op::kReadMode},
    {0x02, c3, 1, 0, Op::kBinY},
    {0x03, c2, 0, 0, Op::kClear},
    {0x03, c3to7_10, 1, 0, Op::kReadMode},
    {0x04, c2, 0, kNoReply, Op::kReadout},
    {0x04, not_c2, 0, 0, Op::kClear},
    {0x05, c2, 2, kNoReply, Op::kReadout},
    {0x05, c3, 0, 0, Op::kGeneric},  // horizontal clear
    {0x05, new_dialect, 0, 0, Op::kShutterOpen},
    {0x06, c3, 0, 0, Op::kGeneric},  // vertical shift to row 0
    {0x06, new_dialect, 0, 0, Op::kShutterClose},
    {0x07, c2, 8, kNoReply, Op::kReadout},
    {0x07, c3, 0, 0, Op::kGeneric},           // vertical shift
    {0x07, new_untimed, 1, 0, Op::kGeneric},  // begin exposure
    {0x08, c2, 10, kNoReply, Op::kReadout},
    {0x08, c3, 2, 0, Op::kGeneric},           // vertical shift with clear
    {0x08, new_untimed, 2, 0, Op::kGeneric},  // end exposure
    {0x09, c3, 2, 0, Op::kGeneric},           // horizontal shift with clear
    {0x09, new_untimed, 9, kNoReply, Op::kReadout},
    {0x0A, new_untimed, 13, kNoReply, Op::kReadout},
    {0x0B, c3, 8, kNoReply, Op::kReadout},
    {0x0C, c3, 0, 0, Op::kShutterOpen},
    {0x0C, new_dialect, 2, 0, Op::kSetpoint},
    {0x0D, c3, 0, 0, Op::kShutterClose},
    {0x0D, c5_6, 1, 0, Op::kGeneric},  // fan
    {0x0E, c2, 1, 2, Op::kValue},
    {0x0E, c3, 1, 0, Op::kGeneric},        // filter wheel
    {0x0E, c7_9to12, 1, 0, Op::kGeneric},  // window heating
    {0x0F, c2, 1, 0, Op::kGeneric},        // fan
    {0x0F, not_c2, 1, 2, Op::kValue},
    {0x10, c2, 4, 0, Op::kGeneric},  // guide pulse
    {0x10, c3, 2, 0, Op::kSetpoint},
    {0x10, c6to12, 1, 0, Op::kGeneric},  // filter wheel
    {0x11, c2, 0, 1, Op::kGeneric},      // guide pulse in progress
    {0x11, c3_6to12, 0, 4, Op::kPower},
    {0x12, c3, 2, kVariable, Op::kEeprom},
    {0x12, c10, 5, kVariable, Op::kMemory},
    {0x15, c3, 11, kNoReply, Op::kReadout},
    {0x15, c10, 3, 0, Op::kGeneric},  // preflash
    {0x17, c3, 1, 0, Op::kGeneric},   // window heating
    {0x17, new_not_t22, 3, 0, Op::kGain},
    {0x18, c3, 3, 0, Op::kGeneric},     // preflash
    {0x18, c4to6, 5, 0, Op::kGeneric},  // guide pulse
    {0x19, c4to6, 0, 5, Op::kGeneric},  // guide pulse in progress
    {0x19, type6, 2, 0, Op::kClockTiming},
    {0x1B, c3, 0, 1, Op::kFilterPositions},
    {0x23, c6to12, 0, 1, Op::kFilterPositions},
    {0x24, timed, 13, 0, Op::kGeneric},  // start exposure
    {0x25, timed, 0, 1, Op::kGeneric},   // image ready
    {0x26, timed, 1, 1, Op::kGeneric},   // abort exposure
    {0x27, timed, 0, kNoReply, Op::kReadout},
    {0x28, timed, 0, kNoReply, Op::kReadout},
    {0x2A, timed, 0, 19, Op::kGeneric},  // time stamp of the last image
    {0x2B, timed, 0, 19, Op::kGeneric},  // GPS time
    {0x2C, timed, 0, 9, Op::kGeneric},   // GPS position
    {0x2D, timed, 0, 4, Op::kGeneric},   // clock count
};

}  // namespace

// ---------------------------------------------------------------------------
// Queued data.

struct SimCamera::Chunk {
  // Exactly one of the three sources is used.
  std::vector<uint8_t> own;
  // Shared ownership lets one frame buffer be queued several times without a copy, and keeps it
  // alive until its last chunk has been read.
  std::shared_ptr<const std::vector<uint8_t>> shared;
  // Called with the offset and the span to fill each time a part is read, so a large frame need
  // not exist in memory as a whole.
  StreamProducer producer;
  size_t total = 0;
  size_t offset = 0;
  // The default is the clock's epoch, which makes the chunk readable at once; a later time holds
  // it back until now() reaches it.
  Clock::time_point ready_at{};

  size_t remaining() const { return total - offset; }
  // Copies the next out.size() bytes and moves the offset on. The caller must not ask for more
  // than remaining(); both readers limit the span first.
  void copy_out(std::span<uint8_t> out) {
    if (producer) {
      producer(offset, out);
    } else {
      const uint8_t *src = shared ? shared->data() : own.data();
      std::memcpy(out.data(), src + offset, out.size());
    }
    offset += out.size();
  }
};

// Wraps a copy of the fault that fired, so bulk_out() can still use it after take_command_fault()
// has erased the original from the list.
struct SimCamera::ArmedFault {
  CommandFault fault;
};

namespace {

// Reads a low-byte-first word, so bytes 0x34 0x12 give 0x1234. Both bytes must exist; for commands
// the length check in dispatch() ensures that.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The read-mode arguments each family's firmware knows.
bool valid_read_mode_arg(const ProductFamily &f, uint8_t arg) {
  // Class 2 knows two separate values, while the other classes accept a range starting at 0. In
  // class 3 the limit depends on the type: argument 2 is valid for type 6 and refused for the
  // rest.
  switch (f.klass) {
    case 2:
      return arg == 0x02 || arg == 0x10;  // normal, slow read
    case 3:
      return arg <= (f.type == 6 ? 2 : 1);
    case 10:
      return arg <= 2;
    default:
      return arg <= 3;
  }
}

// Writes a fixed field of 15 bytes: shorter text is padded with zeros and longer text is cut. Text
// of 15 characters or more therefore has no terminating zero.
void put_text(std::vector<uint8_t> &v, const std::string &s) {
  for (size_t i = 0; i < 15; ++i) v.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}

}  // namespace

// ---------------------------------------------------------------------------

SimCamera::SimCamera(ModelSpec spec)
    : spec_(std::move(spec)), family_(product_family(spec_.product_id)) {}

// Defined in this file because the queues own Chunk objects, and Chunk is a complete type only
// here.
SimCamera::~SimCamera() = default;

UsbIdentity SimCamera::identity() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  UsbIdentity id;
  id.product_id = spec_.product_id;
  // The manufacturer index is what tells a host the two stages apart: 0 while the camera waits for
  // firmware, 1 once it runs.
  id.manufacturer_index = firmware_running() ? 1 : 0;
  return id;
}

// True from the start for models that need no upload; for the others it turns true when
// control_out() accepts the release of the CPU.
bool SimCamera::firmware_running() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return !spec_.needs_firmware || firmware_loaded_;
}

CameraState SimCamera::snapshot() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return state_;
}

void SimCamera::add_extension(std::shared_ptr<CameraExtension> ext) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (ext) extensions_.push_back(std::move(ext));
}

// Builds the reply field by field, so the order of the pushes is the wire format. The short layout
// gives 1 + 4 + 2 + 8 + 45 = 60 bytes, the standard one 62, since its flag byte, filter count and
// extra word take 4 bytes instead of 2.
std::vector<uint8_t> SimCamera::identification_reply() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<uint8_t> r;
  r.push_back(kOk);  // leading byte; hosts do not examine it
  put32(r, spec_.camera_id);
  if (uses_short_layout(spec_.product_id)) {
    put16(r, spec_.info_flags);  // flag word F
  } else {
    // Only the low 8 bits of the flags fit this layout; higher bits set in the spec are not sent.
    r.push_back(static_cast<uint8_t>(spec_.info_flags));
    r.push_back(spec_.filter_count);
    put16(r, spec_.info_extra);
  }
  put16(r, spec_.chip_width);
  put16(r, spec_.chip_height);
  put16(r, spec_.pixel_width);
  put16(r, spec_.pixel_height);
  put_text(r, spec_.description);
  put_text(r, spec_.info_text2);
  put_text(r, spec_.info_text3);
  return r;
}

std::map<uint16_t, std::vector<uint8_t>> SimCamera::firmware_ram() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return ram_;
}

// --- Firmware upload ------------------------------------------------------

UrbResult SimCamera::control_out(std::span<const uint8_t, 8> setup, std::span<const uint8_t> data) {
  // Filled under the lock and called after it is released; it stays empty unless this transfer
  // starts the new firmware.
  std::function<void()> after;
  UrbResult result;
  {
    std::unique_lock<std::recursive_mutex> g(mu_);
    if (gone_) return {UrbOutcome::kGone, 0};
    LoggedControl c;
    c.request_type = setup[0];
    c.request = setup[1];
    c.value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
    c.index = static_cast<uint16_t>(setup[4] | (setup[5] << 8));
    c.data.assign(data.begin(), data.end());
    c.time = now();
    // The fault is taken before the request is examined, so it also uses up its count on requests
    // that would have stalled anyway. The transfer is logged either way, with its faulted mark.
    const auto fault = take_endpoint_fault(0x00);
    c.faulted = fault.has_value();
    control_log_.push_back(c);
    log_cv_.notify_all();
    if (fault) {
      if (*fault == UrbOutcome::kGone) go_off_bus(g);
      return {*fault, 0};
    }

    constexpr uint8_t kVendorOut = 0x40;
    constexpr uint8_t kFirmwareLoad = 0xA0;
    constexpr uint16_t kCpuControl = 0xE600;
    if (c.request_type != kVendorOut || c.request != kFirmwareLoad) return {UrbOutcome::kStall, 0};

    // An upload has three stages: write 1 to the CPU control address to hold the CPU, write the
    // program blocks, then write 0 to release it. Only bit 0 of the first data byte counts.
    if (c.value == kCpuControl && !c.data.empty()) {
      if (c.data[0] & 1) {
        cpu_held_ = true;
        // Each hold starts afresh: blocks written before it do not count, so holding and releasing
        // without a write in between starts nothing.
        ram_written_ = false;
      } else {
        const bool loaded = cpu_held_ && ram_written_;
        cpu_held_ = false;
        // A camera that already runs its firmware does not restart on a second upload, and tests
        // can switch re-enumeration off to play a camera that never comes back.
        if (loaded && !firmware_running() && reenumerate_on_release_) {
          // The controller runs its new program: it leaves the bus and comes
          // back presenting its manufacturer string.
          firmware_loaded_ = true;
          // The new program starts with empty queues and default state. The logs and the armed
          // faults survive, so a test can arm a fault before the upload and inspect the transfers
          // after it.
          replies_.clear();
          stream_.clear();
          state_ = CameraState{};
          after = request_reenumeration;
        }
      }
    } else {
      // Blocks are kept by start address as they arrived. A second write to the same address
      // replaces the block, and adjacent blocks are not merged.
      ram_[c.value] = c.data;
      if (cpu_held_) ram_written_ = true;
    }
    result = {UrbOutcome::kDone, data.size()};
  }
  // Outside the lock: the emulation may call back into identity().
  if (after) after();
  return result;
}

// --- Requests ---------------------------------------------------------------

const detail::CommandRow *SimCamera::find_row(uint8_t code) const {
  const Who who{spec_.product_id, family_.type, family_.klass};
  for (const auto &r : kCommands)
    if (r.code == code && r.applies(who)) return &r;
  return nullptr;
}

// Records the request and wakes wait_for_requests(). bulk_out() calls it before the command is
// carried out, so refused and faulted requests are in the log too.
void SimCamera::log_request(std::span<const uint8_t> bytes, bool faulted) {
  LoggedRequest r;
  r.endpoint = 0x01;
  r.bytes.assign(bytes.begin(), bytes.end());
  r.time = now();
  r.faulted = faulted;
  log_.push_back(std::move(r));
  log_cv_.notify_all();
}

// Picks at most one fault for a request, the earliest armed one that is due. Matching faults that
// still have a skip count it down even when another has fired; others that are due stay armed for
// later requests. With skip 2, a fault fires on the third matching request.
std::optional<SimCamera::ArmedFault> SimCamera::take_command_fault(uint8_t code) {
  std::optional<ArmedFault> fired;
  for (auto &f : command_faults_) {
    if (f.opcode && *f.opcode != code) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (fired || f.times == 0) continue;
    fired = ArmedFault{f};
    // A negative count is never reduced, so such a fault stays until clear_faults().
    if (f.times > 0) --f.times;
  }
  std::erase_if(command_faults_, [](const CommandFault &f) { return f.times == 0; });
  return fired;
}

// Works per transfer, not per command. Skipped transfers count down first, then each one fails
// until the count reaches 0 and the entry is erased; a negative count keeps failing.
std::optional<UrbOutcome> SimCamera::take_endpoint_fault(uint8_t endpoint) {
  auto it = endpoint_faults_.find(endpoint);
  if (it == endpoint_faults_.end()) return std::nullopt;
  EndpointFault &f = it->second;
  if (f.skip > 0) {
    --f.skip;
    return std::nullopt;
  }
  const UrbOutcome o = f.outcome;
  if (f.count > 0 && --f.count == 0) endpoint_faults_.erase(it);
  return o;
}

// Marks the camera as gone and reports the removal once. It may return with the lock released, so
// callers must return without touching shared state afterwards. The callback is copied first
// because it runs outside the lock, where it can call back into the camera.
void SimCamera::go_off_bus(std::unique_lock<std::recursive_mutex> &held) {
  gone_ = true;
  if (removal_sent_) return;
  removal_sent_ = true;
  auto removal = request_removal;
  held.unlock();
  if (removal) removal();
}

UrbResult SimCamera::bulk_out(uint8_t endpoint, std::span<const uint8_t> data) {
  std::unique_lock<std::recursive_mutex> g(mu_);
  if (gone_) return {UrbOutcome::kGone, 0};
  if (endpoint != 0x01 || !firmware_running()) return {UrbOutcome::kStall, 0};
  // Endpoint faults come before command faults: a transfer that fails here is not dispatched and
  // does not use up a command fault's skip or count.
  if (auto f = take_endpoint_fault(0x01)) {
    if (!data.empty()) log_request(data, true);
    if (*f == UrbOutcome::kGone) go_off_bus(g);
    return {*f, 0};
  }
  // An empty transfer has no code byte, so it completes here before data[0] is read.
  if (data.empty()) return {UrbOutcome::kDone, 0};

  const auto fault = take_command_fault(data[0]);
  if (!fault) {
    log_request(data, false);
    dispatch(data);
    return {UrbOutcome::kDone, data.size()};
  }
  const CommandFault &f = fault->fault;
  log_request(data, true);
  switch (f.kind) {
    case FaultKind::kTransfer:
      // A fault on the outgoing endpoint means the command did not arrive, so it is not carried
      // out. For another endpoint the command does run, and the failure waits for the next read
      // there.
      if (f.endpoint == 0x01) {
        if (f.outcome == UrbOutcome::kGone) go_off_bus(g);
        return {f.outcome, 0};
      }
      dispatch(data);
      pending_transfer_faults_[f.endpoint] = f.outcome;
      break;
    case FaultKind::kStatus:
      // A camera that refuses a command does not carry it out.
      queue_status(f.status);
      break;
    case FaultKind::kShort:
    case FaultKind::kLate:
    case FaultKind::kNoReply: {
      // The queue lengths before dispatch() mark where this command's output begins, so the
      // changes below leave earlier replies and frames alone.
      const size_t replies_before = replies_.size();
      const size_t stream_before = stream_.size();
      dispatch(data);
      if (f.kind == FaultKind::kNoReply) {
        // Only the reply is dropped. The command has changed the camera's state, and frame data it
        // queued can still be read.
        replies_.resize(replies_before);
      } else if (f.kind == FaultKind::kShort) {
        if (replies_.size() > replies_before) {
          auto &c = *replies_[replies_before];
          // Shortens the first new reply and never pads it: with length 1, a 3-byte value reply
          // shrinks to its status byte, while length 10 leaves it whole.
          c.own.resize(std::min(c.own.size(), f.length));
          c.total = c.own.size();
        }
      } else {
        // The delay counts from now, but a chunk that was already due later keeps its own time, so
        // a frame is not made ready early.
        const auto at = now() + f.delay;
        for (size_t i = replies_before; i < replies_.size(); ++i)
          replies_[i]->ready_at = std::max(replies_[i]->ready_at, at);
        for (size_t i = stream_before; i < stream_.size(); ++i)
          stream_[i]->ready_at = std::max(stream_[i]->ready_at, at);
      }
      break;
    }
  }
  return {UrbOutcome::kDone, data.size()};
}

// Routes one request. A known command of the right length goes to observers, then to an extension
// that claims it, the core, the remaining extensions and finally the default answer. The first
// handler that accepts it ends the search.
void SimCamera::dispatch(std::span<const uint8_t> request) {
  const uint8_t code = request[0];
  const detail::CommandRow *row = find_row(code);
  if (!row) {
    // Not a command of this family: try the extensions, then refuse it the
    // way the camera firmware does.
    for (auto &e : extensions_)
      if (e->handle_command(*this, request)) return;
    queue_status(kUnknown);
    return;
  }
  if (request.size() != static_cast<size_t>(1 + row->args)) {
    queue_status(kBadParameter);
    return;
  }
  // Observers see each known, well-formed command before it takes effect, so they still find the
  // old state. Commands refused above do not reach them.
  for (auto &e : extensions_) e->observe(*this, request);
  // An extension that claims a code replaces the core's behaviour for it; without the claim it is
  // asked only after the core has declined.
  for (auto &e : extensions_)
    if (e->claims(*this, code) && e->handle_command(*this, request)) return;
  if (core_handle(*row, request)) return;
  for (auto &e : extensions_)
    if (e->handle_command(*this, request)) return;
  // Nobody answered, so the row's length gives a plausible reply: code 0x19 in classes 4 to 6 gets
  // 0x80 and five zero bytes. A frame command has a negative length and queues nothing, so a read
  // on 0x81 stays pending.
  if (row->reply >= 0) {
    std::vector<uint8_t> r(1 + static_cast<size_t>(row->reply), 0);
    r[0] = kOk;
    queue_reply(std::move(r));
  }
}

// Carries out the commands whose effect is plain state or spec data, and queues their reply.
// Returning true means an answer was queued, including a refusal; false passes the command on.
// Arguments are read without further checks because dispatch() has verified the length.
bool SimCamera::core_handle(const detail::CommandRow &row, std::span<const uint8_t> rq) {
  auto ok = [this] { queue_status(kOk); };
  auto refuse = [this](uint8_t status) {
    queue_status(status);
    return true;
  };
  switch (row.op) {
    case Op::kIdentify:
      queue_reply(identification_reply());
      return true;
    case Op::kBinBoth:
      if (rq[1] == 0) return refuse(kBadParameter);
      state_.bin_x = state_.bin_y = rq[1];
      ok();
      return true;
    case Op::kBinX:
    case Op::kBinY:
      if (rq[1] == 0) return refuse(kBadParameter);
      (row.op == Op::kBinX ? state_.bin_x : state_.bin_y) = rq[1];
      ok();
      return true;
    case Op::kSensorBinning: {
      const bool one = rq[1] == 1 && rq[2] == 1;
      const bool two = rq[1] == 2 && rq[2] == 2;
      // The sensor bins 1 x 1 or 2 x 2 only.
      if (!one && !two) return refuse(kBadParameter);
      state_.bin_x = rq[1];
      state_.bin_y = rq[2];
      state_.bin_mode = rq[3];
      ok();
      return true;
    }
    case Op::kReadMode:
      if (!valid_read_mode_arg(family_, rq[1])) return refuse(kBadParameter);
      state_.read_mode_arg = rq[1];
      ok();
      return true;
    case Op::kClear:
      ++state_.sensor_clears;
      ok();
      return true;
    case Op::kShutterOpen:
    case Op::kShutterClose:
      state_.shutter_open = row.op == Op::kShutterOpen;
      ok();
      return true;
    case Op::kValue: {
      const auto w = current_value_word(rq[1]);
      if (!w) return refuse(kBadIndex);
      std::vector<uint8_t> r{kOk};
      put16(r, *w);
      queue_reply(std::move(r));
      return true;
    }
    case Op::kPower: {
      std::pair<uint16_t, uint16_t> counts{spec_.power_count_on, spec_.power_count_total};
      // The first extension that offers counters wins; the fixed numbers of the spec are used when
      // none does.
      for (auto &e : extensions_)
        if (auto p = e->power_counters(*this)) {
          counts = *p;
          break;
        }
      std::vector<uint8_t> r{kOk};
      put16(r, counts.first);
      put16(r, counts.second);
      queue_reply(std::move(r));
      return true;
    }
    case Op::kEeprom: {
      const size_t addr = rq[1], n = rq[2];
      // The whole range must lie inside the EEPROM. With 256 bytes, address 250 and length 6 is
      // accepted, while length 7 is refused rather than cut short.
      if (addr + n > spec_.eeprom.size()) return refuse(kBadIndex);
      std::vector<uint8_t> r(1 + n);
      r[0] = kOk;
      std::memcpy(r.data() + 1, spec_.eeprom.data() + addr, n);
      queue_reply(std::move(r));
      return true;
    }
    case Op::kMemory: {
      const uint32_t addr = static_cast<uint32_t>(rq[1] | (rq[2] << 8) | (rq[3] << 16)) |
                            (static_cast<uint32_t>(rq[4]) << 24);
      const size_t n = rq[5];
      std::vector<uint8_t> r(1 + n, 0xFF);  // erased flash reads 0xFF
      r[0] = kOk;
      // Lays the known regions over the erased background, so a read may start before a region,
      // end after it or span several. Four bytes from 0x10 with a 2-byte region at 0x12 give 0xFF,
      // 0xFF and then the region's two bytes.
      for (const auto &[base, bytes] : spec_.memory) {
        for (size_t i = 0; i < n; ++i) {
          // The sum is 64 bits wide, so a read near the top of the 32-bit address space does not
          // wrap round to address 0.
          const uint64_t a = static_cast<uint64_t>(addr) + i;
          if (a >= base && a < static_cast<uint64_t>(base) + bytes.size())
            r[1 + i] = bytes[static_cast<size_t>(a - base)];
        }
      }
      queue_reply(std::move(r));
      return true;
    }
    case Op::kSetpoint:
      state_.setpoint_word = le16(rq, 1);
      ok();
      return true;
    case Op::kGain:
      // The gain is in bytes 2 and 3, low byte first: 0x34 0x12 there gives 0x1234.
      state_.gain = le16(rq, 2);
      ok();
      return true;
    case Op::kClockTiming:
      state_.clock_timing = std::make_pair(rq[1], rq[2]);
      ok();
      return true;
    case Op::kFilterPositions:
      queue_reply({kOk, spec_.filter_count});
      return true;
    case Op::kReadout:
    case Op::kGeneric:
      // Declined here so that dispatch() offers the command to the extensions and then falls back
      // to the default answer.
      return false;
  }
  return false;
}

// --- Replies and frames ---------------------------------------------------

UrbResult SimCamera::bulk_in(uint8_t endpoint, std::span<uint8_t> buffer) {
  std::unique_lock<std::recursive_mutex> g(mu_);
  if (gone_) return {UrbOutcome::kGone, 0};
  if ((endpoint != 0x81 && endpoint != 0x82) || !firmware_running()) return {UrbOutcome::kStall, 0};
  // An endpoint fault fails the transfer but leaves the queue untouched, so the same reply can
  // still be read by a later transfer.
  if (auto f = take_endpoint_fault(endpoint)) {
    if (*f == UrbOutcome::kGone) go_off_bus(g);
    return {*f, 0};
  }
  if (auto it = pending_transfer_faults_.find(endpoint); it != pending_transfer_faults_.end()) {
    // The reply (or frame) of the faulted command is lost with its transfer.
    const UrbOutcome o = it->second;
    pending_transfer_faults_.erase(it);
    auto &q = endpoint == 0x81 ? replies_ : stream_;
    if (!q.empty()) q.pop_front();
    if (o == UrbOutcome::kGone) go_off_bus(g);
    return {o, 0};
  }
  // Gives extensions the chance to queue data that has become due just before the queues are
  // looked at.
  for (auto &e : extensions_) e->poll(*this, endpoint);
  return endpoint == 0x81 ? read_reply(buffer) : read_stream_into(buffer);
}

// Delivers one whole reply per transfer and never joins two. A front reply that is not yet due
// holds back those behind it, which keeps answers in command order.
UrbResult SimCamera::read_reply(std::span<uint8_t> buffer) {
  if (replies_.empty() || replies_.front()->ready_at > now()) return {UrbOutcome::kPending, 0};
  auto c = std::move(replies_.front());
  replies_.pop_front();
  // A reply longer than the host's buffer overflows the transfer; the
  // reply is lost, as on the wire.
  if (c->remaining() > buffer.size()) return {UrbOutcome::kIoError, 0};
  const size_t n = c->remaining();
  c->copy_out(buffer.first(n));
  return {UrbOutcome::kDone, n};
}

// Treats the queue as one byte stream across chunk borders. With chunks of 300 and 400 bytes, a
// 512-byte read takes 300 + 212 and leaves 188 for the next. It stops at the first chunk not yet
// due, and the time is taken once so that one read uses one moment throughout.
UrbResult SimCamera::read_stream_into(std::span<uint8_t> buffer) {
  size_t done = 0;
  const auto t = now();
  while (done < buffer.size() && !stream_.empty() && stream_.front()->ready_at <= t) {
    auto &c = *stream_.front();
    const size_t n = std::min(c.remaining(), buffer.size() - done);
    c.copy_out(buffer.subspan(done, n));
    done += n;
    if (c.remaining() == 0) stream_.pop_front();
  }
  // Pending means that nothing was ready; a partly filled buffer completes as a short transfer. A
  // zero-length buffer completes at once.
  if (done == 0 && !buffer.empty()) return {UrbOutcome::kPending, 0};
  return {UrbOutcome::kDone, done};
}

void SimCamera::queue_reply(std::vector<uint8_t> bytes) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto c = std::make_unique<Chunk>();
  c->total = bytes.size();
  c->own = std::move(bytes);
  replies_.push_back(std::move(c));
}

void SimCamera::queue_status(uint8_t status) {
  queue_reply({status});
}

void SimCamera::queue_stream(std::vector<uint8_t> bytes,
                             std::optional<Clock::time_point> ready_at) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (bytes.empty()) return;
  auto c = std::make_unique<Chunk>();
  c->total = bytes.size();
  c->own = std::move(bytes);
  c->ready_at = ready_at.value_or(Clock::time_point{});
  stream_.push_back(std::move(c));
}

void SimCamera::queue_stream(std::shared_ptr<const std::vector<uint8_t>> bytes,
                             std::optional<Clock::time_point> ready_at) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!bytes || bytes->empty()) return;
  auto c = std::make_unique<Chunk>();
  c->total = bytes->size();
  c->shared = std::move(bytes);
  c->ready_at = ready_at.value_or(Clock::time_point{});
  stream_.push_back(std::move(c));
}

// The total must be known in advance because it decides when the chunk is used up. The producer
// runs during a bulk read, with the camera's lock held.
void SimCamera::queue_generated(size_t total, StreamProducer producer,
                                std::optional<Clock::time_point> ready_at) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (total == 0 || !producer) return;
  auto c = std::make_unique<Chunk>();
  c->total = total;
  c->producer = std::move(producer);
  c->ready_at = ready_at.value_or(Clock::time_point{});
  stream_.push_back(std::move(c));
}

// Counts unread bytes, including chunks whose time has not come. Any endpoint other than 0x81 is
// taken as the frame stream.
size_t SimCamera::queued_bytes(uint8_t endpoint) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  const auto &q = endpoint == 0x81 ? replies_ : stream_;
  size_t n = 0;
  for (const auto &c : q) n += c->remaining();
  return n;
}

void SimCamera::clear_queues() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  replies_.clear();
  stream_.clear();
}

// Looks up a word in three stages. Indexes 128 to 131 come from the version words, so 130 reads
// element 2, and extensions cannot override them. For the rest, an extension's answer goes before
// the stored word. An empty result makes the value command answer 0x81.
std::optional<uint16_t> SimCamera::current_value_word(uint8_t sub_index) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (sub_index >= 128 && sub_index <= 131) return spec_.version_words[sub_index - 128];
  for (auto &e : extensions_)
    if (auto w = e->value_word(*this, sub_index)) return w;
  auto it = spec_.value_words.find(sub_index);
  if (it == spec_.value_words.end()) return std::nullopt;
  return it->second;
}

// Changes the stored word only: for indexes outside 128 to 131, an extension that supplies the
// word still takes precedence when it is read.
void SimCamera::set_value_word(uint8_t sub_index, uint16_t word) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (sub_index >= 128 && sub_index <= 131)
    spec_.version_words[sub_index - 128] = word;
  else
    spec_.value_words[sub_index] = word;
}

// --- Clock ----------------------------------------------------------------

Clock::time_point SimCamera::now() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return Clock::now() + clock_offset_;
}

void SimCamera::advance_clock(Clock::duration d) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Zero and negative steps are ignored, so the offset cannot move the simulated time backwards.
  if (d > Clock::duration::zero()) clock_offset_ += d;
}

// --- Log ------------------------------------------------------------------

std::vector<LoggedRequest> SimCamera::requests() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return log_;
}

std::vector<LoggedRequest> SimCamera::requests_with_code(uint8_t code) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<LoggedRequest> out;
  for (const auto &r : log_)
    if (!r.bytes.empty() && r.bytes[0] == code) out.push_back(r);
  return out;
}

size_t SimCamera::count_with_code(uint8_t code) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [code](const auto &r) {
    return !r.bytes.empty() && r.bytes[0] == code;
  }));
}

std::vector<LoggedControl> SimCamera::control_transfers() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return control_log_;
}

void SimCamera::clear_log() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  log_.clear();
  control_log_.clear();
}

// Counts from the start of the log, so requests already recorded satisfy the wait at once. The
// timeout runs in real time and advance_clock() does not shorten it. Do not call it from an
// extension hook: the wait gives up only one level of the recursive lock, and the thread sending
// requests could not get in.
bool SimCamera::wait_for_requests(uint8_t code, size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock<std::recursive_mutex> g(mu_);
  return log_cv_.wait_for(g, timeout, [&] { return count_with_code(code) >= count; });
}

// --- Faults ---------------------------------------------------------------

void SimCamera::fail_next(uint8_t endpoint, UrbOutcome outcome, int count, int skip) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (count == 0) return;
  // One fault is held per endpoint, and a new one replaces the old. With count 2 and skip 1, the
  // first transfer passes, the next two fail and the fourth passes again.
  endpoint_faults_[endpoint] = {outcome, count, std::max(skip, 0)};
}

// Command faults add up, unlike endpoint faults, and are tried in the order in which they were
// armed.
void SimCamera::inject(const CommandFault &fault) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (fault.times == 0) return;
  command_faults_.push_back(fault);
}

// Arms a refusal: the command is logged but not carried out, and only the status byte is queued.
// Without an opcode it matches any command.
void SimCamera::answer_status(uint8_t status, std::optional<uint8_t> opcode, int skip) {
  CommandFault f;
  f.kind = FaultKind::kStatus;
  f.status = status;
  f.opcode = opcode;
  f.skip = skip;
  inject(f);
}

void SimCamera::answer_short(size_t length, std::optional<uint8_t> opcode, int skip) {
  CommandFault f;
  f.kind = FaultKind::kShort;
  f.length = length;
  f.opcode = opcode;
  f.skip = skip;
  inject(f);
}

void SimCamera::answer_late(std::chrono::milliseconds delay, std::optional<uint8_t> opcode,
                            int skip) {
  CommandFault f;
  f.kind = FaultKind::kLate;
  f.delay = delay;
  f.opcode = opcode;
  f.skip = skip;
  inject(f);
}

// Also forgets failures waiting for a read, so a reply that was about to be lost becomes readable
// again. A camera that has left the bus stays gone.
void SimCamera::clear_faults() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  endpoint_faults_.clear();
  command_faults_.clear();
  pending_transfer_faults_.clear();
}

void SimCamera::unplug() {
  std::unique_lock<std::recursive_mutex> g(mu_);
  go_off_bus(g);
}

bool SimCamera::gone() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return gone_;
}

void SimCamera::set_reenumerate_on_release(bool on) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  reenumerate_on_release_ = on;
}

// --- Direct exchanges -------------------------------------------------------

std::vector<uint8_t> SimCamera::command(std::span<const uint8_t> request) {
  // Uses the same path as a host transfer, so the request is logged and armed faults apply. An
  // empty result can mean a failed transfer, a reply not yet due or a reply of zero bytes. If
  // older replies are waiting, the oldest is returned, not the one to this request.
  const auto out = bulk_out(0x01, request);
  if (out.outcome != UrbOutcome::kDone) return {};
  std::vector<uint8_t> reply(4096);
  const auto in = bulk_in(0x81, reply);
  if (in.outcome != UrbOutcome::kDone) return {};
  reply.resize(in.length);
  return reply;
}

std::vector<uint8_t> SimCamera::command(std::initializer_list<uint8_t> request) {
  const std::vector<uint8_t> rq(request);
  return command(std::span<const uint8_t>(rq));
}

// Returns up to max bytes of what is ready now and does not wait for the rest, so a delayed frame
// may need several calls.
std::vector<uint8_t> SimCamera::read_stream(size_t max) {
  std::vector<uint8_t> out(max);
  const auto in = bulk_in(0x82, out);
  if (in.outcome != UrbOutcome::kDone) return {};
  out.resize(in.length);
  return out;
}

}  // namespace zelsim
