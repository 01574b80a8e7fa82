// Faults under the plug-ins: each deliverable is driven through the host
// harness, exactly as the host drives it, while the emulated camera or the
// adapter emulator misbehaves on the command that the host call needs. Every
// cell must end in the host result the driver owes (an error code, or 0 where
// the driver only reports the failure on standard error), within a deadline,
// with the host mutex released, and leave a driver that behaves: a camera
// still there links again after a disconnect, a camera that is gone is
// refused cleanly.
//
// Each cell loads the plug-in afresh (its own libusb context, its own
// adapter socket), with a new camera or a fresh emulator fault. Each TEST
// prints "plug-in faults <transport>: <survived>/<cells> cells survived".
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter_emulator.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "cells.h"
#include "imaging.h"
#include "session.h"
#include "usb_bus.h"

namespace {

using namespace std::chrono_literals;
using reliability::bounded;
using reliability::TempConfig;
using zelsim::CommandFault;
using zelsim::FaultKind;
using zelsim::UrbOutcome;
constexpr enumCameraIndex kIndex = CI_PLUGIN;

// The host polled an exposure that neither completed nor failed.
constexpr int kStuck = -1000;

// What a cell's host call must return.
enum class Want {
  kError,     // a host error code
  kZero,      // 0: the driver reports the failure on standard error only
  kNotLinked  // 215
};

// Cells that fail over faults of the library's design that are still open
// (listed, counted as failed, but not failing the test); a known cell that
// starts to survive is pointed out so that it leaves this list.
//  - a readout that times out waits for the frame read's own time-out, far
//    beyond the host's poll deadline of this test;
//  - a status byte answered to the readout command itself (which expects no
//    reply) is left queued, and the frame and the next link meet it.
bool knownFault(const std::string &cell) {
  static const char *const kKnown[] = {"frame readout (0x09) / time-out",
                                       "frame readout (0x09) / status 0x84"};
  for (const char *k : kKnown)
    if (cell.rfind(k, 0) == 0) return true;
  return false;
}

struct Tally {
  int cells = 0, survived = 0, known = 0;
  std::vector<std::string> failures, notes;
  void add(const std::string &cell, const std::string &why) {
    ++cells;
    if (why.empty()) {
      ++survived;
      if (knownFault(cell)) notes.push_back(cell + ": survives now, take it off the known list");
    } else if (knownFault(cell)) {
      ++known;
      notes.push_back("KNOWN " + cell + ": " + why);
    } else {
      failures.push_back(cell + ": " + why);
    }
  }
  void print(const char *transport) const {
    std::printf("plug-in faults %s: %d/%d cells survived (%d known faults)\n", transport, survived,
                cells, known);
    for (const std::string &f : failures) std::printf("  FAILED %s\n", f.c_str());
    for (const std::string &n : notes) std::printf("  %s\n", n.c_str());
    std::fflush(stdout);
    EXPECT_TRUE(failures.empty()) << failures.size() << " cells failed (listed above)";
  }
};

std::string checkResult(int rc, Want want) {
  switch (want) {
    case Want::kError:
      if (rc == kStuck) return "the exposure neither completed nor failed; ";
      return rc == 0 ? "the host was told 0; " : "";
    case Want::kZero:
      return rc != 0 ? "result " + std::to_string(rc) + ", 0 expected; " : "";
    case Want::kNotLinked:
      return rc != 215 ? "result " + std::to_string(rc) + ", 215 expected; " : "";
  }
  return "";
}

std::string checkMutex(const x2host::HostServices &s) {
  std::string why;
  if (s.mutex->held.load()) why += "host mutex left held; ";
  if (s.mutex->recursiveLocks.load() != 0) why += "host mutex locked twice; ";
  if (s.mutex->foreignUnlocks.load() != 0) why += "host mutex unlocked by another thread; ";
  return why;
}

// Host calls of the cells.
int queryTemperature(CameraDriverInterface &cam) {
  double t = 0, power = 0, setpoint = 0;
  bool regulating = false;
  char text[64] = {};
  return cam.CCQueryTemperature(t, power, text, sizeof text, regulating, setpoint);
}
int frame(x2host::Driver &d) {
  x2host::FrameRequest r;
  r.seconds = 0.3;  // host-timed on the USB cameras (longer than one combined command)
  r.timeoutSeconds = 2;
  x2host::Frame f;
  std::string error;
  const int rc = x2host::takeFrame(d, r, f, error);
  // A stuck exposure is not a failure the driver reported.
  return error == "the exposure did not complete" ? kStuck : rc;
}
int moveFilter(x2host::Driver &d) {
  return d.filterWheel()->startFilterWheelMoveTo(2);
}

// After the cell: a camera still there links again and answers; one that is
// gone is refused.
std::string checkAfter(x2host::Driver &d, bool gone, const std::string &cell) {
  std::string why;
  CameraDriverInterface &cam = *d.camera();
  if (bounded([&] { return d.disconnect(); }, cell + " disconnect") != 0)
    why += "disconnect failed; ";
  const int link = bounded([&] { return d.link(); }, cell + " re-link");
  if (gone) {
    if (link != 215) why += "link to a gone camera gave " + std::to_string(link) + "; ";
    if (bounded([&] { return moveFilter(d); }, cell + " filter") == 0)
      why += "a filter move without a camera succeeded; ";
    return why;
  }
  if (link != 0) return why + "re-link failed: " + std::to_string(link) + "; ";
  int count = 0;
  if (bounded([&] { return d.filterWheel()->filterCount(count); }, cell + " count") != 0 ||
      count <= 0)
    why += "filter count after re-link failed; ";
  if (bounded([&] { return moveFilter(d); }, cell + " filter") != 0)
    why += "filter move after re-link failed; ";
  if (bounded([&] { return queryTemperature(cam); }, cell + " temp") != 0)
    why += "temperature after re-link failed; ";
  return why;
}

// ---- USB --------------------------------------------------------------------

enum class UsbFault { kStall, kTimeout, kIo, kGone, kStatus84, kAfterBytes };
const char *usbFaultName(UsbFault f) {
  switch (f) {
    case UsbFault::kStall:
      return "stall";
    case UsbFault::kTimeout:
      return "time-out";
    case UsbFault::kIo:
      return "I/O error";
    case UsbFault::kGone:
      return "device gone";
    case UsbFault::kStatus84:
      return "status 0x84";
    case UsbFault::kAfterBytes:
      return "frame fails after bytes";
  }
  return "?";
}

struct UsbRow {
  const char *name;
  uint8_t code;  // the command the host call needs
  Want want;
  std::function<int(x2host::Driver &)> call;  // null: the link is the call
  int times = 1;  // -1: every such command (the link retries once by design)
  // The identification waits with a time-out of its own (a minute), which
  // the command time-out does not shorten: no time-out cell there.
  bool ownTimeout = false;
  // A refusing status on this command is ignored by design (the start-up
  // goes on): the link succeeds with a working camera.
  bool statusIgnored = false;
};

int nextCameraId() {
  static int id = 300;
  return ++id;
}

class PluginFaults : public ::testing::Test {};

TEST_F(PluginFaults, UsbDeliverable) {
  const TempConfig config("[driver]\nClearTime=0\n");
  // A time-out cell shortens the USB command time-out through the
  // configuration, as a user would.
  const TempConfig short_timeout("[driver]\nClearTime=0\nCommandTimeout=300\n");
  const UsbRow rows[] = {
      {"link (identify 0x00)", 0x00, Want::kNotLinked, nullptr, -1, true},
      {"link (version read 0x0F)", 0x0F, Want::kNotLinked, nullptr, -1, false, true},
      {"frame start (begin 0x07)", 0x07, Want::kError, frame},
      {"frame end (end 0x08)", 0x08, Want::kError, frame},
      {"frame readout (0x09)", 0x09, Want::kError, frame},
      {"temperature (value 0x0F)", 0x0F, Want::kZero,
       [](x2host::Driver &d) { return queryTemperature(*d.camera()); }},
      {"regulation (set-point 0x0C)", 0x0C, Want::kZero,
       [](x2host::Driver &d) { return d.camera()->CCRegulateTemp(true, -10.0); }},
      {"filter move (0x10)", 0x10, Want::kError, moveFilter},
      {"relays (guide 0x18)", 0x18, Want::kError,
       [](x2host::Driver &d) {
         return d.camera()->CCActivateRelays(10, 0, 0, 5, true, false, false);
       }},
  };
  const UsbFault faults[] = {UsbFault::kStall, UsbFault::kTimeout, UsbFault::kIo, UsbFault::kGone,
                             UsbFault::kStatus84};
  Tally tally;

  auto runCell = [&](const UsbRow &row, UsbFault fault, size_t after) {
    std::string cell = std::string(row.name) + " / " + usbFaultName(fault);
    if (fault == UsbFault::kAfterBytes) cell += " (" + std::to_string(after) + ")";
    zelsim::ModelSpec spec = zelsim::models::class6();  // cooler, filter wheel, guide port
    spec.camera_id = static_cast<uint32_t>(nextCameraId());
    spec.chip_width = 64;
    spec.chip_height = 48;
    auto sim = std::make_shared<zelsim::SimCamera>(spec);
    auto frames = zelsim::add_frames(*sim);
    auto device = std::make_unique<zelsim::ScopedUsbDevice>(sim);
    if (!device->ok()) return tally.add(cell, "no emulated bus");
    std::string why;
    {
      x2host::SessionOptions options;
      options.plugin = X2_USB_PLUGIN;
      options.configFile = fault == UsbFault::kTimeout ? short_timeout.path() : config.path();
      options.progress = false;
      x2host::Session session(options, stderr);
      x2host::HostServices &services = session.services();
      services.settings->set("zelusb", "last_id", std::to_string(spec.camera_id));
      std::string error;
      if (!session.open(error)) return tally.add(cell, "harness: " + error);
      x2host::Driver &driver = *session.driver();
      if (row.call && bounded([&] { return driver.link(); }, cell + " link") != 0)
        return tally.add(cell, "link before the fault failed");

      CommandFault c;
      c.opcode = row.code;
      c.times = row.times;
      switch (fault) {
        case UsbFault::kStall:
        case UsbFault::kTimeout:
        case UsbFault::kIo:
        case UsbFault::kGone:
          c.kind = FaultKind::kTransfer;
          c.endpoint = 0x81;
          c.outcome = fault == UsbFault::kStall     ? UrbOutcome::kStall
                      : fault == UsbFault::kTimeout ? UrbOutcome::kNever
                      : fault == UsbFault::kIo      ? UrbOutcome::kIoError
                                                    : UrbOutcome::kGone;
          break;
        case UsbFault::kStatus84:
          c.kind = FaultKind::kStatus;
          c.status = 0x84;
          break;
        case UsbFault::kAfterBytes:
          break;
      }
      sim->clear_log();
      if (fault == UsbFault::kAfterBytes)
        frames->fail_after(after, UrbOutcome::kIoError);
      else
        sim->inject(c);
      const int rc = bounded([&] { return row.call ? row.call(driver) : driver.link(); }, cell);
      if (fault != UsbFault::kAfterBytes) {
        bool hit = false;
        for (const auto &r : sim->requests_with_code(row.code)) hit = hit || r.faulted;
        if (!hit) why += "the fault never reached the command; ";
      }
      why += checkResult(
          rc, row.statusIgnored && fault == UsbFault::kStatus84 ? Want::kZero : row.want);
      if (!row.call && rc == 0 && !row.statusIgnored)
        why += "linked to \"" + driver.text([](auto &cam, auto &t) { cam.deviceInfoModel(t); }) +
               "\"; ";
      why += checkMutex(services);
      sim->clear_faults();
      why += checkAfter(driver, fault == UsbFault::kGone, cell);
      why += checkMutex(services);
    }  // the plug-in (and its libusb) goes before the device
    device.reset();
    tally.add(cell, why);
  };

  for (const UsbRow &row : rows)
    for (UsbFault f : faults)
      if (!(row.ownTimeout && f == UsbFault::kTimeout)) runCell(row, f, 0);
  for (size_t after : {size_t{0}, size_t{700}, size_t{3000}})
    runCell(rows[4], UsbFault::kAfterBytes, after);
  tally.print("usb");
}

// ---- Ethernet ---------------------------------------------------------------

struct EthRow {
  const char *name;
  uint32_t opcode;
  Want want;
  std::function<int(x2host::Driver &)> call;  // null: the link is the call
};

struct EthFault {
  const char *name;
  zelsim::AdapterFault kind;
  uint32_t value;
};

TEST_F(PluginFaults, EthDeliverable) {
  const TempConfig config("[driver]\nReceiveTimeout = 300\nSendTimeout = 300\n");
  zelsim::AdapterCameraSpec spec = zelsim::adapter_camera(3216, 11, 64, 48);
  spec.filter_count = 5;
  zelsim::AdapterEmulator adapter({spec});
  std::string error;
  ASSERT_TRUE(adapter.start(&error)) << error;

  const EthRow rows[] = {
      {"link (open 2)", 2, Want::kNotLinked, nullptr},
      {"exposure start (11)", 11, Want::kError, frame},
      {"exposure poll (13)", 13, Want::kError, frame},
      {"readout (31)", 31, Want::kError, frame},
      {"temperature (value 10)", 10, Want::kZero,
       [](x2host::Driver &d) { return queryTemperature(*d.camera()); }},
  };
  const EthFault faults[] = {{"bad magic", zelsim::AdapterFault::BadMagic, 0},
                             {"reply code 4", zelsim::AdapterFault::ReplyCode, 4},
                             {"closed mid-image", zelsim::AdapterFault::CloseMidImage, 1000},
                             {"closed without a reply", zelsim::AdapterFault::Close, 0},
                             {"silent adapter", zelsim::AdapterFault::Silence, 0}};
  Tally tally;
  for (const EthRow &row : rows) {
    for (const EthFault &fault : faults) {
      // The image follows the readout reply only.
      if (fault.kind == zelsim::AdapterFault::CloseMidImage && row.opcode != 31) continue;
      const std::string cell = std::string(row.name) + " / " + fault.name;
      std::string why;
      x2host::SessionOptions options;
      options.plugin = X2_ETH_PLUGIN;
      options.configFile = config.path();
      options.adapterPort = adapter.port();
      options.progress = false;
      x2host::Session session(options, stderr);
      x2host::HostServices &services = session.services();
      services.settings->set("zeleth", "last_ip", "127.0.0.1");
      services.settings->set("zeleth", "last_id", "11");
      if (!session.open(error)) {
        tally.add(cell, "harness: " + error);
        continue;
      }
      x2host::Driver &driver = *session.driver();
      if (row.call && bounded([&] { return driver.link(); }, cell + " link") != 0) {
        tally.add(cell, "link before the fault failed");
        continue;
      }
      adapter.clear_requests();
      // The link opens twice (the remembered camera, then the first listed):
      // fail every opening.
      adapter.add_fault({fault.kind, row.opcode, fault.value, row.call ? 1 : -1});
      const int rc = bounded([&] { return row.call ? row.call(driver) : driver.link(); }, cell);
      bool reached = false;
      for (const auto &r : adapter.requests()) reached = reached || r.opcode == row.opcode;
      if (!reached) why += "the request never went out; ";
      why += checkResult(rc, row.want);
      why += checkMutex(services);
      adapter.clear_faults();
      why += checkAfter(driver, false, cell);
      why += checkMutex(services);
      tally.add(cell, why);
    }
  }
  tally.print("eth");
}

}  // namespace
