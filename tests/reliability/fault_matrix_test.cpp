// The fault-injection matrix: every command of initialization, exposure,
// readout and the features of each camera family, crossed with every fault
// the bus can produce. Every cell must end in the failure the command layer
// specifies (result and text), leave no lock held, and leave the handle in a
// state where the next operation behaves: a disconnected handle is refused
// with "Camera is not connected", a connected one answers a retry.
//
// One TEST per family (one process each under ctest), so a hang takes down
// one family only; every call runs under a deadline. Each test prints its
// totals as "fault matrix <family>: <survived>/<cells> cells survived".
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "camera_rig.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using zelsim::CommandFault;
using zelsim::FaultKind;
using zelsim::UrbOutcome;

enum class Fault {
  kRequestStall,  // the request transfer stalls (the camera never sees it)
  kReplyStall,    // the reply read stalls
  kReplyTimeout,  // the reply never comes (the command time-out fires)
  kReplyIo,       // the reply read fails with an I/O error
  kGone,          // the camera leaves the bus while answering
  kStatus81,
  kStatus82,
  kStatus83,
  kStatus84,
  kStatus85,
  kShort,  // the reply is one byte short
};
constexpr Fault kCommandFaults[] = {
    Fault::kRequestStall, Fault::kReplyStall, Fault::kReplyTimeout, Fault::kReplyIo,
    Fault::kGone,         Fault::kStatus81,   Fault::kStatus82,     Fault::kStatus83,
    Fault::kStatus84,     Fault::kStatus85,   Fault::kShort,
};

const char *fault_name(Fault f) {
  switch (f) {
    case Fault::kRequestStall:
      return "request stall";
    case Fault::kReplyStall:
      return "reply stall";
    case Fault::kReplyTimeout:
      return "reply time-out";
    case Fault::kReplyIo:
      return "reply I/O error";
    case Fault::kGone:
      return "device gone";
    case Fault::kStatus81:
      return "status 0x81";
    case Fault::kStatus82:
      return "status 0x82";
    case Fault::kStatus83:
      return "status 0x83";
    case Fault::kStatus84:
      return "status 0x84";
    case Fault::kStatus85:
      return "status 0x85";
    case Fault::kShort:
      return "short reply";
  }
  return "?";
}

bool is_transfer_fault(Fault f) {
  return f == Fault::kRequestStall || f == Fault::kReplyStall || f == Fault::kReplyTimeout ||
         f == Fault::kReplyIo || f == Fault::kGone;
}

// The text the command layer leaves for a fault ("" where it keeps the
// text, which the connected guard has just emptied).
std::string expected_text(Fault f) {
  if (is_transfer_fault(f)) return "Camera is not connected";
  switch (f) {
    case Fault::kStatus81:
      return "Invalid index";
    case Fault::kStatus82:
      return "Invalid parameter";
    case Fault::kStatus83:
      return "Unknown instruction";
    case Fault::kStatus84:
      return "Command failed";
    default:
      return "";
  }
}

void arm(UsbRig &rig, Fault f, uint8_t code, int skip, size_t reply_len) {
  CommandFault c;
  c.opcode = code;
  c.skip = skip;
  c.times = 1;
  switch (f) {
    case Fault::kRequestStall:
      c.kind = FaultKind::kTransfer;
      c.endpoint = 0x01;
      c.outcome = UrbOutcome::kStall;
      break;
    case Fault::kReplyStall:
    case Fault::kReplyTimeout:
    case Fault::kReplyIo:
    case Fault::kGone:
      c.kind = FaultKind::kTransfer;
      c.endpoint = 0x81;
      c.outcome = f == Fault::kReplyStall     ? UrbOutcome::kStall
                  : f == Fault::kReplyTimeout ? UrbOutcome::kNever
                  : f == Fault::kReplyIo      ? UrbOutcome::kIoError
                                              : UrbOutcome::kGone;
      break;
    case Fault::kShort:
      c.kind = FaultKind::kShort;
      c.length = reply_len - 1;
      break;
    default:
      c.kind = FaultKind::kStatus;
      c.status =
          static_cast<uint8_t>(0x81 + (static_cast<int>(f) - static_cast<int>(Fault::kStatus81)));
      break;
  }
  rig.cam->inject(c);
}

bool fault_hit(const UsbRig &rig, uint8_t code) {
  for (const auto &r : rig.cam->requests_with_code(code))
    if (r.faulted) return true;
  return false;
}

// No lock of the handle may be left held by a failed call.
bool locks_free(camera_handle *h) {
  if (!h->command_lock.try_lock()) return false;
  h->command_lock.unlock();
  if (!h->transfer_lock.try_lock()) return false;
  h->transfer_lock.unlock();
  return !h->frame_read_running.load();
}

// What a disconnected handle must answer.
bool refused(camera_handle *h) {
  float v = 0;
  return zelcam_get_value(h, 0, &v) == -1 && error_text(h) == "Camera is not connected";
}

struct Row {
  const char *name;
  uint8_t code;
  size_t reply_len;  // status byte included
  std::function<int(camera_handle *)> call;
  int skip = 0;                                       // matching requests to let pass
  std::function<void(camera_handle *)> cleanup = {};  // after each call (abort, ...)
  // The identification: its reply's status byte is not examined, a short
  // reply leaves the record zero (no camera of the wanted id), and its
  // 60 s time-out is its own (not the command layer's), so that cell is
  // left out.
  bool identify = false;
  // Text of a reply cut one byte short, where the caller names it.
  const char *short_text = "";
};

struct Family {
  const char *name;
  zelsim::ModelSpec spec;
  std::vector<Row> init_rows;  // call unused: the initialization is the call
  std::vector<Row> rows;
  std::vector<Row> readouts;  // readout commands: frame faults
};

struct Tally {
  int cells = 0, survived = 0;
  std::vector<std::string> failures;
  void fail(const std::string &cell, const std::string &why) {
    failures.push_back(cell + ": " + why);
  }
};

uint32_t next_camera_id() {
  static uint32_t id = 100;
  return ++id;
}

// One cell of an exported operation.
void run_cell(const Family &fam, const Row &row, Fault f, Tally &t) {
  const std::string cell = std::string(fam.name) + " / " + row.name + " / " + fault_name(f);
  ++t.cells;
  UsbRig rig(small_model(fam.spec, next_camera_id()));
  if (!rig.on_bus()) return t.fail(cell, "no emulated bus");
  camera_handle *h = rig.open();
  if (h == nullptr) return t.fail(cell, "initialization failed");
  rig.cam->clear_log();
  if (f == Fault::kReplyTimeout) set_command_timeout_ms(300);
  arm(rig, f, row.code, row.skip, row.reply_len);
  const int rc = bounded([&] { return row.call(h); }, 30s, cell.c_str());
  set_command_timeout_ms(0);
  const std::string text = error_text(h);
  const bool connected = h->connected.load();
  if (row.cleanup && connected) row.cleanup(h);
  std::string why;
  if (!fault_hit(rig, row.code)) why += "fault never reached the command; ";
  if (rc != -1 && !(is_transfer_fault(f) && rc < 0)) why += "result " + std::to_string(rc) + "; ";
  const std::string want = f == Fault::kShort ? std::string(row.short_text) : expected_text(f);
  if (text != want) why += "text \"" + text + "\" expected \"" + want + "\"; ";
  if (!locks_free(h)) why += "a lock was left held; ";
  if (is_transfer_fault(f)) {
    if (connected) why += "still connected after a transfer failure; ";
    if (!refused(h)) why += "disconnected handle not refused; ";
  } else {
    if (!connected) why += "disconnected by a refused command; ";
    rig.cam->clear_faults();
    const int again = bounded([&] { return row.call(h); }, 30s, cell.c_str());
    if (again != 0) why += "retry failed: " + std::to_string(again) + " " + error_text(h) + "; ";
    if (row.cleanup) row.cleanup(h);
  }
  if (why.empty()) {
    ++t.survived;
  } else {
    t.fail(cell, why);
  }
}

// One cell of the initialization: a command of the start-up fails.
void run_init_cell(const Family &fam, const Row &row, Fault f, Tally &t) {
  const std::string cell = std::string(fam.name) + " / init " + row.name + " / " + fault_name(f);
  if (row.identify && f == Fault::kReplyTimeout) return;
  ++t.cells;
  UsbRig rig(small_model(fam.spec, next_camera_id()));
  if (!rig.on_bus()) return t.fail(cell, "no emulated bus");
  if (f == Fault::kReplyTimeout) set_command_timeout_ms(300);
  arm(rig, f, row.code, row.skip, row.reply_len);
  camera_handle *h = bounded([&] { return rig.open(); }, 60s, cell.c_str());
  set_command_timeout_ms(0);
  std::string why;
  if (!fault_hit(rig, row.code)) why += "fault never reached the command; ";
  if (row.identify) {
    // Every fault leaves the identification without its data here (a
    // status fault of the emulation sends the status byte alone).
    if (h != nullptr) why += "opened a camera whose identification failed; ";
  } else if (h != nullptr) {
    if (!locks_free(h)) why += "a lock was left held; ";
    if (is_transfer_fault(f)) {
      // Results of start-up commands may be ignored, but the transfer failure
      // still disconnects the handle.
      if (h->connected.load()) why += "still connected after a transfer failure; ";
      if (!refused(h)) why += "disconnected handle not refused; ";
    } else {
      float v = 0;
      rig.cam->clear_faults();
      if (!h->connected.load()) why += "disconnected by a refused command; ";
      if (zelcam_get_value(h, 2, &v) != 0 && zelcam_get_value(h, 0, &v) != 0)
        why += "first operation after the start-up failed: " + error_text(h) + "; ";
    }
  } else if (!is_transfer_fault(f)) {
    why += "initialization refused over an ignored command result; ";
  }
  if (why.empty()) {
    ++t.survived;
  } else {
    t.fail(cell, why);
  }
}

enum class FrameFault {
  kRequestStall,
  kRequestGone,
  kAfterBytesStall,
  kAfterBytesIo,
  kAfterBytesGone,
  kStatusAfter
};

// One cell of a frame transfer.
void run_readout_cell(const Family &fam, const Row &row, FrameFault f, size_t after, Tally &t) {
  static const char *names[] = {"request stall",         "request gone",     "stall after bytes",
                                "I/O error after bytes", "gone after bytes", "status after frame"};
  const std::string cell = std::string(fam.name) + " / " + row.name + " / " +
                           names[static_cast<int>(f)] + " (" + std::to_string(after) + ")";
  ++t.cells;
  UsbRig rig(small_model(fam.spec, next_camera_id()));
  if (!rig.on_bus()) return t.fail(cell, "no emulated bus");
  camera_handle *h = rig.open();
  if (h == nullptr) return t.fail(cell, "initialization failed");
  rig.cam->clear_log();
  const size_t frames_before = rig.frames->frames_sent();
  switch (f) {
    case FrameFault::kRequestStall:
    case FrameFault::kRequestGone: {
      CommandFault c;
      c.kind = FaultKind::kTransfer;
      c.opcode = row.code;
      c.endpoint = 0x01;
      c.outcome = f == FrameFault::kRequestStall ? UrbOutcome::kStall : UrbOutcome::kGone;
      rig.cam->inject(c);
      break;
    }
    case FrameFault::kAfterBytesStall:
      rig.frames->fail_after(after, UrbOutcome::kStall);
      break;
    case FrameFault::kAfterBytesIo:
      rig.frames->fail_after(after, UrbOutcome::kIoError);
      break;
    case FrameFault::kAfterBytesGone:
      rig.frames->fail_after(after, UrbOutcome::kGone);
      break;
    case FrameFault::kStatusAfter:
      rig.frames->set_status_after_frame(0x84);
      break;
  }
  const int rc = bounded([&] { return row.call(h); }, 40s, cell.c_str());
  const bool connected = h->connected.load();
  std::string why;
  if (f <= FrameFault::kRequestGone && !fault_hit(rig, row.code))
    why += "fault never reached the readout command; ";
  if (f > FrameFault::kRequestGone && rig.frames->frames_sent() == frames_before)
    why += "no frame was sent; ";
  if (rc >= 0) why += "result " + std::to_string(rc) + "; ";
  if (error_text(h) != "Camera is not connected") why += "text \"" + error_text(h) + "\"; ";
  if (!locks_free(h)) why += "a lock or frame_read_running was left; ";
  bool ready = true;
  if (connected && zelcam_image_ready(h, &ready) == 0 && ready && f != FrameFault::kStatusAfter &&
      f != FrameFault::kRequestStall)
    why += "image reported ready after a failed transfer; ";
  const bool gone = f == FrameFault::kRequestGone || f == FrameFault::kAfterBytesGone;
  if (gone) {
    // The camera left the bus: whatever the handle says now, the next
    // operation fails and from then on the handle is refused.
    float v = 0;
    if (connected && zelcam_get_value(h, 2, &v) != -1) why += "a gone camera answered; ";
    if (!refused(h)) why += "handle of a gone camera not refused; ";
  } else if (connected) {
    // The handle stayed connected: a new exposure must work.
    rig.frames->set_status_after_frame(0x80);
    rig.cam->clear_faults();
    const int again = bounded([&] { return row.call(h); }, 40s, cell.c_str());
    if (again != 0) why += "retry failed: " + error_text(h) + "; ";
  } else if (!refused(h)) {
    why += "disconnected handle not refused; ";
  }
  if (why.empty()) {
    ++t.survived;
  } else {
    t.fail(cell, why);
  }
}

void run_family(const Family &fam) {
  Tally t;
  for (const Row &row : fam.init_rows)
    for (Fault f : kCommandFaults) run_init_cell(fam, row, f, t);
  for (const Row &row : fam.rows)
    for (Fault f : kCommandFaults) run_cell(fam, row, f, t);
  for (const Row &row : fam.readouts) {
    run_readout_cell(fam, row, FrameFault::kRequestStall, 0, t);
    run_readout_cell(fam, row, FrameFault::kRequestGone, 0, t);
    for (size_t after : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{1201}}) {
      run_readout_cell(fam, row, FrameFault::kAfterBytesStall, after, t);
      run_readout_cell(fam, row, FrameFault::kAfterBytesIo, after, t);
    }
    run_readout_cell(fam, row, FrameFault::kAfterBytesGone, 100, t);
    if (row.reply_len > 0) run_readout_cell(fam, row, FrameFault::kStatusAfter, 0, t);
  }
  printf("fault matrix %s: %d/%d cells survived\n", fam.name, t.survived, t.cells);
  for (const std::string &s : t.failures) printf("  FAILED %s\n", s.c_str());
  fflush(stdout);
  ::testing::Test::RecordProperty("cells", t.cells);
  ::testing::Test::RecordProperty("survived", t.survived);
  EXPECT_EQ(t.survived, t.cells) << t.failures.size() << " cells failed (listed above)";
}

// ---- Calls of the rows ------------------------------------------------------

int value0(camera_handle *h) {
  float v;
  return zelcam_get_value(h, 0, &v);
}
int set_temp(camera_handle *h) {
  return zelcam_set_temperature(h, -10);
}
int filter1(camera_handle *h) {
  return zelcam_set_filter(h, 1);
}
int reinit_wheel(camera_handle *h) {
  int n;
  return zelcam_reinit_filter_wheel(h, &n);
}
int fan(camera_handle *h) {
  return zelcam_set_fan(h, 2);
}
int heating(camera_handle *h) {
  return zelcam_set_window_heating(h, 3);
}
int gain(camera_handle *h) {
  return zelcam_set_gain(h, 100);
}
int read_mode1(camera_handle *h) {
  return zelcam_set_read_mode(h, 1);
}
int open_shutter(camera_handle *h) {
  return zelcam_open_shutter(h);
}
int close_shutter(camera_handle *h) {
  return zelcam_close_shutter(h);
}
int guide(camera_handle *h) {
  return zelcam_move_telescope(h, 100, -100);
}
int guiding(camera_handle *h) {
  bool m;
  return zelcam_move_in_progress(h, &m);
}
int preflash(camera_handle *h) {
  return zelcam_set_preflash(h, 0.1, 2);
}
int host_timed_start(camera_handle *h) {
  return zelcam_start_exposure(h, 5.0, true, 0, 0, 40, 30);
}
void abort_no_download(camera_handle *h) {
  zelcam_abort_exposure(h, false);
}
int timed_start(camera_handle *h) {
  return zelcam_start_exposure(h, 0.02, true, 0, 0, 40, 30);
}
int ready_query(camera_handle *h) {
  bool r;
  return zelcam_image_ready(h, &r);
}
// The camera latches the time stamp when an exposure starts.
int stamp(camera_handle *h) {
  if (zelcam_start_exposure(h, 0.02, true, 0, 0, 40, 30) != 0) return -2;
  int y, mo, d, hr, mi;
  double s;
  return zelcam_get_image_time_stamp(h, &y, &mo, &d, &hr, &mi, &s);
}
int gps(camera_handle *h) {
  int y, mo, d, hr, mi, sat;
  double s, lat, lon, alt;
  bool fix;
  return zelcam_get_gps_data(h, &lat, &lon, &alt, &y, &mo, &d, &hr, &mi, &s, &sat, &fix);
}
int eeprom_probe(camera_handle *h) {
  uint8_t b[4] = {1, 1, 1, 1};
  read_eeprom(h, 0, 4, b);
  return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0 ? -1 : 0;
}

// A frame in the caller's thread: exposures of at most 0.25 s are one
// combined command.
int short_exposure(camera_handle *h) {
  if (zelcam_start_exposure(h, 0.05, true, 0, 0, 40, 30) != 0) return -1;
  std::vector<uint16_t> img(40 * 30);
  return zelcam_read_image(h, img.data(), img.size() * 2);
}
// Camera-timed families: start, poll, then the read transfers the frame.
int timed_frame(camera_handle *h) {
  if (zelcam_start_exposure(h, 0.02, true, 0, 0, 40, 30) != 0) return -1;
  bool ready = false;
  for (int i = 0; i < 400 && !ready; ++i) {
    if (zelcam_image_ready(h, &ready) != 0) return -1;
    if (!ready) std::this_thread::sleep_for(5ms);
  }
  std::vector<uint16_t> img(40 * 30);
  return zelcam_read_image(h, img.data(), img.size() * 2);
}
// Host-timed: the exposure timer's thread closes the shutter and transfers;
// a failure there must leave no frame ready, and the call to read fails.
int host_timed_frame(camera_handle *h) {
  if (zelcam_start_exposure(h, 0.4, true, 0, 0, 40, 30) != 0) return -1;
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    if (zelcam_image_ready(h, &ready) != 0) break;
    if (!ready) std::this_thread::sleep_for(10ms);
  }
  if (!ready) {
    const std::string text = error_text(h);
    set_error(
        h, {ZELCAM_ERROR_NOT_CONNECTED, text.empty() ? "Camera is not connected" : text.c_str()});
    return -1;
  }
  std::vector<uint16_t> img(40 * 30);
  return zelcam_read_image(h, img.data(), img.size() * 2);
}

// ---- Families -----------------------------------------------------------------

// Value reads 128 to 131 of the start-up: the first of them.
Row init_row(const char *name, uint8_t code, size_t reply_len, int skip = 0) {
  Row r{name, code, reply_len, nullptr, skip};
  r.identify = code == 0x00;
  return r;
}

TEST(FaultMatrix, Class6HostTimed) {
  run_family({"class 6 (3216)",
              zelsim::models::class6(),
              {init_row("identify 0x00", 0x00, 62), init_row("version read 0x0F", 0x0F, 3),
               init_row("shutter open 0x05", 0x05, 1), init_row("shutter close 0x06", 0x06, 1),
               init_row("clear 0x04", 0x04, 1)},
              {{"value 0x0F", 0x0F, 3, value0},
               {"set temperature 0x0C", 0x0C, 1, set_temp},
               {"filter 0x10", 0x10, 1, filter1},
               {"wheel re-init 0x23", 0x23, 2, reinit_wheel},
               {"fan 0x0D", 0x0D, 1, fan},
               {"gain 0x17", 0x17, 1, gain},
               {"read mode 0x03", 0x03, 1, read_mode1},
               {"open shutter 0x05", 0x05, 1, open_shutter},
               {"close shutter 0x06", 0x06, 1, close_shutter},
               {"guide 0x18", 0x18, 1, guide},
               {"guiding 0x19", 0x19, 6, guiding},
               {"begin exposure 0x07", 0x07, 1, host_timed_start, 0, abort_no_download}},
              {{"expose and read 0x0A", 0x0A, 1, short_exposure},
               {"timer readout 0x09", 0x09, 1, host_timed_frame}}});
}

TEST(FaultMatrix, Class3) {
  run_family({"class 3 (1029)",
              zelsim::models::class3_1029(),
              {init_row("identify 0x00", 0x00, 62), init_row("version read 0x0F", 0x0F, 3),
               init_row("shutter open 0x0C", 0x0C, 1), init_row("clear 0x04", 0x04, 1)},
              {{"value 0x0F", 0x0F, 3, value0},
               {"set temperature 0x10", 0x10, 1, set_temp},
               {"filter 0x0E", 0x0E, 1, filter1},
               {"wheel re-init 0x1B", 0x1B, 2, reinit_wheel},
               {"heating 0x17", 0x17, 1, heating},
               {"preflash 0x18", 0x18, 1, preflash},
               {"read mode 0x03", 0x03, 1, read_mode1},
               {"open shutter 0x0C", 0x0C, 1, open_shutter},
               {"close shutter 0x0D", 0x0D, 1, close_shutter},
               {"eeprom 0x12", 0x12, 5, eeprom_probe}},
              {{"expose and read 0x15", 0x15, 0, short_exposure},
               {"timer readout 0x0B", 0x0B, 0, host_timed_frame}}});
}

TEST(FaultMatrix, Class2) {
  run_family({"class 2 (1042)",
              zelsim::models::class2(),
              {init_row("identify 0x00", 0x00, 60), init_row("version read 0x0E", 0x0E, 3),
               init_row("clear 0x03", 0x03, 1)},
              {{"value 0x0E", 0x0E, 3, value0},
               {"fan 0x0F", 0x0F, 1, fan},
               {"guide 0x10", 0x10, 1, guide},
               {"guiding 0x11", 0x11, 2, guiding},
               {"read mode 0x02", 0x02, 1, read_mode1}},
              {{"expose and read 0x08", 0x08, 0, short_exposure},
               {"timer readout 0x07", 0x07, 0, host_timed_frame}}});
}

TEST(FaultMatrix, CameraTimedType20) {
  run_family(
      {"type 20 (3232)",
       zelsim::models::class8(),
       {init_row("identify 0x00", 0x00, 62), init_row("version read 0x0F", 0x0F, 3),
        init_row("sensor binning 0x01", 0x01, 1), init_row("clear 0x04", 0x04, 1)},
       {{"value 0x0F", 0x0F, 3, value0},
        {"set temperature 0x0C", 0x0C, 1, set_temp},
        {"gain 0x17", 0x17, 1, gain},
        {"start 0x24", 0x24, 1, timed_start, 0, abort_no_download},
        {"ready 0x25", 0x25, 2, ready_query},
        {"time stamp 0x2A", 0x2A, 20, stamp, 0, abort_no_download, false, "GPS packet corrupted"},
        {"gps position 0x2C", 0x2C, 10, gps, 0, {}, false, "GPS packet corrupted"}},
       {{"read frame 0x27", 0x27, 1, timed_frame}}});
}

TEST(FaultMatrix, CameraTimedType22) {
  run_family({"type 22 (3137)",
              zelsim::models::type22(),
              {init_row("identify 0x00", 0x00, 62), init_row("coefficients 0x12", 0x12, 9),
               init_row("sensor binning 0x01", 0x01, 1)},
              {{"value 0x0F", 0x0F, 3, value0},
               {"heating 0x0E", 0x0E, 1, heating},
               {"preflash 0x15", 0x15, 1, preflash},
               {"read mode 0x03", 0x03, 1, read_mode1},
               {"start 0x24", 0x24, 1, timed_start, 0, abort_no_download}},
              {{"read frame 0x27", 0x27, 1, timed_frame}}});
}

}  // namespace
}  // namespace reliability
