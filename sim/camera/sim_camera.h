// SimCamera: one emulated camera as the library sees it from the other end of
// the wire. It speaks the USB command protocol of its family (requests on
// endpoint 0x01, replies on 0x81, frame data on 0x82) and the EZ-USB firmware
// upload (vendor request 0xA0 on the control endpoint).
//
// This is an independent second implementation of the protocol: it must not
// include or share any code of the library, so that a library fault is not
// mirrored here and hidden.
//
// The core answers identification, value reads, power counters, EEPROM and
// memory reads, binning, read mode, clearing, shutter, set-point, gain and
// sensor clock timing, and gives every other command of the family at least
// a well-formed reply. Frames, exposure timing, the thermal model and the
// accessories plug in as CameraExtensions (below).
//
// Threading: the USB emulation calls bulk_out/bulk_in/control_out/identity
// from its single worker thread; tests and the adapter emulator read and
// steer the camera from theirs. Every public method takes the camera's
// (recursive) lock, so any of them may be called from any thread, and
// extension hooks run with that lock held (they may call back into the
// camera freely but must not block).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model_data.h"
#include "usb_device_model.h"

namespace zelsim {

class SimCamera;
namespace detail {
struct CommandRow;
}

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Model identification: product_family() of model_data.h.

// The identification layout the camera answers: the short one (59 bytes) for
// family 2 and product ids 1026 to 1028, else the standard one (61 bytes).
bool uses_short_layout(uint16_t product_id);

// ---------------------------------------------------------------------------
// Model description. Plain data: copy one from models.h and tweak a field.

struct ModelSpec {
  uint16_t product_id = 0;
  uint32_t camera_id = 0;

  // Identification record. Standard layout: the low 8 bits of info_flags,
  // filter_count and info_extra are sent as they are. Short layout: the
  // 16-bit info_flags is sent as the flag word F, from which the host
  // derives flags, filter count and info_extra; filter_count is then only
  // what the filter-wheel re-initialization (0x1B/0x23) answers.
  uint16_t info_flags = 0;
  uint8_t filter_count = 0;
  uint16_t info_extra = 0;
  uint16_t chip_width = 64;
  uint16_t chip_height = 48;
  uint16_t pixel_width = 3800;  // nanometres
  uint16_t pixel_height = 3800;
  // Sent as 15 bytes each, NUL-padded; a text of 15 or more characters is
  // cut to 15 and sent without terminator (the host must terminate it).
  std::string description;
  std::string info_text2;
  std::string info_text3;

  // Words answered for value sub-indices 128 to 131 (firmware versions).
  std::array<uint16_t, 4> version_words{};
  // Raw words answered for the other value sub-indices: 0 chip temperature,
  // 1 second sensor, 2 supply voltage, 3 gain, 255 the family-2 subframe
  // probe (0x8080 when the camera reads sub-windows). A sub-index not listed
  // is answered with status 0x81 (bad index).
  std::map<uint8_t, uint16_t> value_words;
  // Command 0x11: the two cooler power counters.
  uint16_t power_count_on = 0;
  uint16_t power_count_total = 0;

  // Family 3 EEPROM (command 0x12, u8 address, u8 length).
  std::array<uint8_t, 256> eeprom{};
  // Family 10 memory (command 0x12, u32 address, u8 length): address of the
  // first byte -> bytes. Bytes outside every region read 0xFF (erased flash).
  std::map<uint32_t, std::vector<uint8_t>> memory;

  // Families 2 and 3: the controller starts without its program and
  // presents manufacturer index 0 until firmware is uploaded.
  bool needs_firmware = false;

  // Sensor full scale, for the frame generation (4095, 16383, 65535 ...).
  uint16_t max_value = 65535;
  // Seed of the synthetic sky of this camera.
  uint32_t sky_seed = 1;
  // Free-form name for diagnostics and catalogue look-ups.
  std::string name;
};

// ---------------------------------------------------------------------------
// State the core keeps that extensions and tests read (and may change).

struct CameraState {
  // Binning programmed into the camera: family 2 sets both axes with 0x01;
  // family 3 sets x with 0x01 and y with 0x02; types 20 to 22 set the
  // on-sensor binning with 0x01 x, y, mode bits.
  uint8_t bin_x = 1;
  uint8_t bin_y = 1;
  uint8_t bin_mode = 0;  // types 20 to 22: bit 0 saturate, bit 1 sum
  // Last read-mode argument as sent (0x02 selector in family 2, 0x03
  // argument elsewhere); nullopt until the host sets one.
  std::optional<uint8_t> read_mode_arg;
  // Last gain word of 0x17 (u8 0, u16 gain).
  uint16_t gain = 0;
  // Last temperature set-point word (0x0C from product id 3072, 0x10 in
  // family 3); nullopt until the host sets one.
  std::optional<uint16_t> setpoint_word;
  bool shutter_open = false;
  uint32_t sensor_clears = 0;  // clear-sensor commands received
  // Type 6 sensor clock timing of 0x19 (overlap delay, clock delay).
  std::optional<std::pair<uint8_t, uint8_t>> clock_timing;
};

// ---------------------------------------------------------------------------
// Request log.

struct LoggedRequest {
  uint8_t endpoint = 0x01;
  std::vector<uint8_t> bytes;  // the request as the host sent it
  Clock::time_point time;      // camera clock (see now())
  bool faulted = false;        // a fault injection hit this request
};

struct LoggedControl {
  uint8_t request_type = 0;  // bmRequestType
  uint8_t request = 0;       // bRequest (0xA0: firmware load)
  uint16_t value = 0;        // wValue (address, 0xE600 CPU control)
  uint16_t index = 0;
  std::vector<uint8_t> data;
  Clock::time_point time;
  bool faulted = false;  // failed by fail_next(0x00, ...)
};

// ---------------------------------------------------------------------------
// Fault injection, targeted at commands.

enum class FaultKind {
  kTransfer,  // the transfer on `endpoint` completes with `outcome`
  kStatus,    // the reply's status byte is `status`, no data follows
  kShort,     // the reply is cut to `length` bytes (status included)
  kLate,      // the reply becomes readable only `delay` after the request
  kNoReply,   // the command is executed but nothing is queued on 0x81
};

struct CommandFault {
  FaultKind kind = FaultKind::kStatus;
  // Only requests with this command code count; nullopt: every request.
  std::optional<uint8_t> opcode;
  // Matching requests to let pass first: "the 3rd 0x0F from now" is
  // skip = 2.
  int skip = 0;
  // Matching requests the fault hits once it starts; -1: every one.
  int times = 1;

  // kTransfer: which transfer of the exchange fails. 0x01: the request
  // itself (the camera never sees it); 0x81: the reply read that follows
  // (the command is executed); 0x82: the next frame read.
  uint8_t endpoint = 0x81;
  UrbOutcome outcome = UrbOutcome::kStall;
  uint8_t status = 0x83;               // kStatus
  size_t length = 1;                   // kShort
  std::chrono::milliseconds delay{0};  // kLate
};

// ---------------------------------------------------------------------------
// Extension hook.
//
// Frame generation, the thermal model and the accessories are extensions
// registered on a camera. For each request on 0x01 of a code in the
// family's command table, whose length the table fixes (a wrong length is
// answered 0x82 before anyone sees it), the camera asks in order:
//   0. every extension's observe() (it sees the request, handles nothing);
//   1. the extensions that claim() the code, in registration order;
//   2. the core, for the codes it implements for the family;
//   3. every extension's handle_command(), in registration order;
//   4. the table's default: status 0x80 and zero data of the reply's length
//      (nothing for the readout commands, whose frame is an extension's).
// A code not in the family's table goes to every extension's
// handle_command() (length unchecked) and is otherwise answered 0x83, as
// the firmware answers codes of other families.
// The first handler that returns true ends the search. A handler queues its
// own reply (queue_reply) and frame data (queue_stream / queue_generated).
// All hooks run with the camera's lock held, from whatever thread delivered
// the request; they must not block.
class CameraExtension {
 public:
  virtual ~CameraExtension() = default;

  // Codes to be offered to this extension before the core handles them.
  virtual bool claims(const SimCamera &, uint8_t /*opcode*/) const { return false; }

  // One request, code byte first. Return true when handled.
  virtual bool handle_command(SimCamera &cam, std::span<const uint8_t> request) = 0;

  // Lets an extension supply a live value word (0x0E/0x0F sub-index) in
  // place of the ModelSpec's fixed one, e.g. the chip temperature of a
  // thermal model. nullopt: not this extension's.
  virtual std::optional<uint16_t> value_word(SimCamera &, uint8_t /*sub_index*/) {
    return std::nullopt;
  }
  // Likewise for the two counters of 0x11.
  virtual std::optional<std::pair<uint16_t, uint16_t>> power_counters(SimCamera &) {
    return std::nullopt;
  }

  // Sees every well-formed request of the family's table before any handler
  // runs, whoever then handles it, so that an extension can react to a
  // command another one owns (the GPS latch on an exposure start). Must not
  // queue replies.
  virtual void observe(SimCamera &, std::span<const uint8_t> /*request*/) {}

  // Called before every bulk_in on 0x82 (and 0x81), so that an extension
  // can queue data that became due (e.g. an exposure that just ended).
  virtual void poll(SimCamera &, uint8_t /*endpoint*/) {}
};

// Fills `out` with the stream bytes at `offset` .. offset + out.size() of a
// generated buffer; lets a frame of any size be produced straight into the
// host's transfer buffer without a copy of the whole frame.
using StreamProducer = std::function<void(size_t offset, std::span<uint8_t> out)>;

// ---------------------------------------------------------------------------

class SimCamera : public UsbDeviceModel {
 public:
  explicit SimCamera(ModelSpec spec);
  ~SimCamera() override;

  SimCamera(const SimCamera &) = delete;
  SimCamera &operator=(const SimCamera &) = delete;

  // UsbDeviceModel.
  UsbIdentity identity() const override;
  UrbResult control_out(std::span<const uint8_t, 8> setup, std::span<const uint8_t> data) override;
  UrbResult bulk_out(uint8_t endpoint, std::span<const uint8_t> data) override;
  UrbResult bulk_in(uint8_t endpoint, std::span<uint8_t> buffer) override;

  // Model and derived family.
  const ModelSpec &spec() const { return spec_; }
  // Under lock() from other threads. The product id (and so the family) is
  // fixed at construction; change it in the ModelSpec before building.
  ModelSpec &mutable_spec() { return spec_; }
  uint16_t product_id() const { return spec_.product_id; }
  int camera_type() const { return family_.type; }
  int camera_class() const { return family_.klass; }
  bool firmware_running() const;

  // Shared state. state() is for extension hooks (lock held) or under
  // lock(); snapshot() copies it under the lock for any thread.
  CameraState &state() { return state_; }
  CameraState snapshot() const;
  std::unique_lock<std::recursive_mutex> lock() const {
    return std::unique_lock<std::recursive_mutex>(mu_);
  }

  // Extensions (the camera owns them; registration order matters).
  void add_extension(std::shared_ptr<CameraExtension> ext);
  template <class T>
  T *find_extension() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (auto &e : extensions_)
      if (auto *p = dynamic_cast<T *>(e.get())) return p;
    return nullptr;
  }

  // --- Replies and frame data (extensions and the core use these).
  // One reply on 0x81 (status byte first); each reply is read by one bulk_in.
  void queue_reply(std::vector<uint8_t> bytes);
  // Status byte alone, or status byte and data.
  void queue_status(uint8_t status);
  // Frame bytes on 0x82, readable from `ready_at` on (default: at once).
  // A bulk_in on 0x82 reads across consecutive queued buffers.
  void queue_stream(std::vector<uint8_t> bytes,
                    std::optional<Clock::time_point> ready_at = std::nullopt);
  void queue_stream(std::shared_ptr<const std::vector<uint8_t>> bytes,
                    std::optional<Clock::time_point> ready_at = std::nullopt);
  void queue_generated(size_t total, StreamProducer producer,
                       std::optional<Clock::time_point> ready_at = std::nullopt);
  // Bytes still queued on an endpoint (0x81 or 0x82).
  size_t queued_bytes(uint8_t endpoint) const;
  void clear_queues();

  // Value word of a sub-index as the camera would answer it now (extension
  // first, then the ModelSpec); nullopt: bad index.
  std::optional<uint16_t> current_value_word(uint8_t sub_index);
  void set_value_word(uint8_t sub_index, uint16_t word);

  // --- Camera clock: real steady time plus an offset that tests may
  // advance to skip long waits of time-driven extensions.
  Clock::time_point now() const;
  void advance_clock(Clock::duration d);

  // --- Request log.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_with_code(uint8_t code) const;
  size_t count_with_code(uint8_t code) const;
  std::vector<LoggedControl> control_transfers() const;
  void clear_log();
  // Waits (on the caller's thread, which must not hold lock()) until at
  // least `count` requests with `code` have arrived since the last
  // clear_log(); false on time-out. Log times are camera-clock times.
  bool wait_for_requests(uint8_t code, size_t count, std::chrono::milliseconds timeout) const;

  // --- Fault injection.
  // After `skip` more transfers on `endpoint` (0x00 control, 0x01, 0x81,
  // 0x82) have passed, the next `count` (-1: all) complete with `outcome`,
  // whatever they carry. kGone takes the camera off the bus for good.
  // A later call for the same endpoint replaces the earlier one.
  void fail_next(uint8_t endpoint, UrbOutcome outcome, int count = 1, int skip = 0);
  void inject(const CommandFault &fault);
  // Shorthands for inject().
  void answer_status(uint8_t status, std::optional<uint8_t> opcode = std::nullopt, int skip = 0);
  void answer_short(size_t length, std::optional<uint8_t> opcode = std::nullopt, int skip = 0);
  void answer_late(std::chrono::milliseconds delay, std::optional<uint8_t> opcode = std::nullopt,
                   int skip = 0);
  void clear_faults();
  // The camera drops off the bus: request_removal() runs once and every
  // later transfer completes with kGone.
  void unplug();
  bool gone() const;
  // Whether the release after an upload re-enumerates (default true); false
  // emulates a controller that never comes back with its firmware.
  void set_reenumerate_on_release(bool on);

  // --- Conveniences for tests and the adapter emulator: one exchange
  // straight on the model, without the USB emulation. command() sends the
  // request and returns the reply on 0x81 (empty when none is queued).
  std::vector<uint8_t> command(std::span<const uint8_t> request);
  std::vector<uint8_t> command(std::initializer_list<uint8_t> request);
  // Reads up to `max` bytes of frame data on 0x82 (whatever is ready now).
  std::vector<uint8_t> read_stream(size_t max);

  // The identification reply this camera sends (leading byte included).
  std::vector<uint8_t> identification_reply() const;
  // Firmware RAM written by segment transfers: address -> bytes, in the
  // order of their addresses.
  std::map<uint16_t, std::vector<uint8_t>> firmware_ram() const;

 private:
  struct Chunk;
  struct ArmedFault;

  void dispatch(std::span<const uint8_t> request);
  bool core_handle(const detail::CommandRow &row, std::span<const uint8_t> request);
  const detail::CommandRow *find_row(uint8_t code) const;
  void log_request(std::span<const uint8_t> bytes, bool faulted);
  std::optional<ArmedFault> take_command_fault(uint8_t code);
  std::optional<UrbOutcome> take_endpoint_fault(uint8_t endpoint);
  void go_off_bus(std::unique_lock<std::recursive_mutex> &held);
  UrbResult read_reply(std::span<uint8_t> buffer);
  UrbResult read_stream_into(std::span<uint8_t> buffer);

  ModelSpec spec_;
  ProductFamily family_;
  CameraState state_;

  mutable std::recursive_mutex mu_;
  mutable std::condition_variable_any log_cv_;
  std::vector<std::shared_ptr<CameraExtension>> extensions_;

  std::deque<std::unique_ptr<Chunk>> replies_;  // 0x81
  std::deque<std::unique_ptr<Chunk>> stream_;   // 0x82

  std::vector<LoggedRequest> log_;
  std::vector<LoggedControl> control_log_;

  struct EndpointFault {
    UrbOutcome outcome;
    int count;
    int skip;
  };
  std::map<uint8_t, EndpointFault> endpoint_faults_;
  std::vector<CommandFault> command_faults_;
  // A reply-side fault armed by the last request, applied to the next
  // bulk_in on its endpoint.
  std::map<uint8_t, UrbOutcome> pending_transfer_faults_;

  Clock::duration clock_offset_{};
  bool firmware_loaded_ = false;
  bool cpu_held_ = false;
  bool ram_written_ = false;
  bool reenumerate_on_release_ = true;
  bool gone_ = false;
  bool removal_sent_ = false;
  std::map<uint16_t, std::vector<uint8_t>> ram_;
};

}  // namespace zelsim
