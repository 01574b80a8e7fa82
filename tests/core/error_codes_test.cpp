// The code beside the error text: one failure per code, through the emulated
// USB camera over the real libusb and the adapter emulator over a socket,
// each with the text it comes with.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter_emulator.h"
#include "camera/frames.h"
#include "camera/models.h"
#include "camera/sim_camera.h"
#include "library_helpers.h"
#include "usb/usb.h"
#include "usb_rig.h"
#include "zelcam.h"

namespace {

using namespace std::chrono_literals;

// Provokes one failure after another through the library's C interface and compares the code and
// text left on the handle with the expected pair. Tables of cases are played in order by
// expect_failure on one shared handle, so a case may depend on the state the case before it left,
// such as a running exposure or a broken connection. The fixtures supply the device: an emulated
// USB camera, or an adapter emulator on a local port. A failed open yields no handle to ask, so
// the opening tests read code and text from output arguments.
struct failure_case {
  const char *name;
  // The call's return value is dropped; what counts is what it leaves on the handle. Lambdas that
  // capture locals by reference must run while the test body that owns those locals is still
  // active.
  std::function<void(camera_handle *)> provoke;
  zelcam_error code;
  const char *text;  // nullptr: the text is not this code's business
};

// Provokes first, then reads the code and text back from the handle. An ASSERT that fails inside
// provoke only leaves the lambda, so the checks below still run. The text must match exactly, and
// "" is a real expectation: no text may be left.
void expect_failure(camera_handle *h, const failure_case &c) {
  SCOPED_TRACE(c.name);
  c.provoke(h);
  EXPECT_EQ(zelcam_get_last_error_code(h), c.code)
      << zelcam_describe(ZELCAM_KIND_ERROR, zelcam_get_last_error_code(h), nullptr);
  if (c.text != nullptr) {
    EXPECT_EQ(zeltest::last_error(h), c.text);
  }
}

// The sleep hook and the command timeout are set without a handle, so they outlive any one camera
// and have to be put back after each test. config_ is a member so that the configuration exists
// before a test body opens a camera.
class ErrorCodes : public testing::Test {
 protected:
  void SetUp() override {
    // The unary plus turns the captureless lambda into a plain function pointer. Waits made
    // through this hook return at once.
    set_usb_sleep(+[](unsigned) {});
  }
  // Runs even when a test body stops at a failed ASSERT, so the 200 ms timeout set below cannot
  // reach the next test. The rig is torn down while the sleep replacement is still in place.
  void TearDown() override {
    set_command_timeout_ms(0);
    rig_.teardown();
    set_usb_sleep(nullptr);
  }
  zeltest::UsbRig rig_;
  zeltest::config_file config_{zeltest::config_file::driver("ClearTime=0")};
};

TEST_F(ErrorCodes, UsbCameraOnePerCode) {
  zelsim::ModelSpec spec = zelsim::models::class3_1029();
  spec.camera_id = 100;
  auto cam = rig_.add_camera(spec);
  const auto frames = zelsim::add_frames(*cam);
  camera_handle *h = rig_.open(100);
  ASSERT_NE(h, nullptr);
  // These outlive every lambda below that captures them. pixels is deliberately tiny: 8 elements,
  // 16 bytes.
  float value = 0;
  int number = 0;
  uint16_t pixels[8] = {};

  // The order matters: "no frame yet" needs a handle that has not exposed, the abort needs the
  // exposure started just before it, and the broken transfer comes late because the handle is
  // unusable afterwards.
  const failure_case cases[] = {
      {"success",
       [&](camera_handle *c) { zelcam_get_value(c, ZELCAM_VALUE_CHIP_TEMPERATURE, &value); },
       ZELCAM_OK, ""},
      {"null output",
       [&](camera_handle *c) { zelcam_get_value(c, ZELCAM_VALUE_CHIP_TEMPERATURE, nullptr); },
       ZELCAM_ERROR_INVALID_PARAMETER, "Invalid parameter"},
      {"index outside the table",
       [&](camera_handle *c) { zelcam_get_integer_parameter(c, 50, &number); },
       ZELCAM_ERROR_INVALID_INDEX, "Invalid index"},
      {"no gain on this family",
       [&](camera_handle *c) { zelcam_get_integer_parameter(c, ZELCAM_INT_MAX_GAIN, &number); },
       ZELCAM_ERROR_NOT_IMPLEMENTED, "Not implemented for this camera"},
      {"no frame yet", [&](camera_handle *c) { zelcam_read_image(c, pixels, sizeof pixels); },
       ZELCAM_ERROR_NO_IMAGE, "No image available"},
      {"legacy read while exposing",
       [&](camera_handle *c) {
         // Five seconds keep the exposure running when the read on the next line arrives. The
         // following case aborts it, so that later cases can start afresh.
         ASSERT_EQ(zelcam_start_exposure(c, 5.0, true, 0, 0, 16, 16), 0);
         zelusb_read_frame(c, 0, 0, 4, 1, pixels, sizeof pixels);
       },
       ZELCAM_ERROR_BUSY, "Exposure in progress"},
      {"the abort that follows", [&](camera_handle *c) { zelcam_abort_exposure(c, false); },
       ZELCAM_OK, ""},
      {"frame longer than the buffer",
       [&](camera_handle *c) {
         // A 16 by 16 frame has 256 pixels, and pixels holds 8, so the read has to refuse rather
         // than write past the end.
         ASSERT_EQ(zelcam_start_exposure(c, 0.01, true, 0, 0, 16, 16), 0);
         zelcam_read_image(c, pixels, sizeof pixels);
       },
       ZELCAM_ERROR_BUFFER_TOO_SHORT, "Image buffer too short"},
      {"camera answers \"failed\"",
       [&](camera_handle *c) {
         // The status is set up first and met by the command that follows. This case and the next
         // share one code, REFUSED, and only the text tells them apart.
         cam->answer_status(0x84);
         zelcam_open_shutter(c);
       },
       ZELCAM_ERROR_REFUSED, "Command failed"},
      {"camera does not know the command",
       [&](camera_handle *c) {
         cam->answer_status(0x83);
         zelcam_open_shutter(c);
       },
       ZELCAM_ERROR_REFUSED, "Unknown instruction"},
      {"transfer breaks",
       [&](camera_handle *c) {
         // Here it is the other way round: this case and the next share one text, and the code
         // separates the call that broke the connection (IO) from a later call on the dead handle
         // (NOT_CONNECTED).
         cam->fail_next(0x01, zelsim::UrbOutcome::kIoError);
         zelcam_open_shutter(c);
       },
       ZELCAM_ERROR_IO, "Camera is not connected"},
      {"the handle after that",
       [&](camera_handle *c) { zelcam_get_value(c, ZELCAM_VALUE_CHIP_TEMPERATURE, &value); },
       ZELCAM_ERROR_NOT_CONNECTED, "Camera is not connected"},
  };
  for (const failure_case &c : cases) expect_failure(h, c);

  // A camera that goes silent: its own handle, since the one above is gone.
  rig_.release(h);
  // The same camera id is opened again, which also shows that a camera can be reopened after a
  // broken transfer once the old handle is released.
  zelcam_error why = ZELCAM_OK;
  char text[128] = {};
  h = zelcam_open_usb(100, &why, text, sizeof text);
  ASSERT_NE(h, nullptr) << text;
  // Set after opening, so that only the command under test runs under it. The answer comes after 2
  // s, ten times the limit, so the timeout wins clearly.
  set_command_timeout_ms(200);
  expect_failure(h, {"no answer in time",
                     [&](camera_handle *c) {
                       cam->answer_late(2s);
                       zelcam_open_shutter(c);
                     },
                     ZELCAM_ERROR_TIMEOUT, "Camera is not connected"});

  zelcam_release(h);
  // Without a handle there is no stored code to return, so the query itself reports the bad
  // argument.
  EXPECT_EQ(zelcam_get_last_error_code(nullptr), ZELCAM_ERROR_INVALID_PARAMETER);
}

// Opening reports why it failed; the plain initialization still gives NULL.
TEST_F(ErrorCodes, OpeningSaysWhy) {
  zelsim::ModelSpec spec = zelsim::models::class6();
  spec.camera_id = 101;
  rig_.add_camera(spec);
  zelcam_error code = ZELCAM_OK;
  // Filled in beforehand so that the comparison after the failed open proves the text was written.
  char text[128] = "untouched";

  EXPECT_EQ(zelcam_open_usb(999, &code, text, sizeof text), nullptr);
  EXPECT_EQ(code, ZELCAM_ERROR_NOT_FOUND);
  EXPECT_STREQ(text, "Camera not found");

  // code and text still hold the "not found" result here, so OK and "" below show that a
  // successful open overwrites both.
  camera_handle *first = zelcam_open_usb(101, &code, text, sizeof text);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(code, ZELCAM_OK);
  EXPECT_STREQ(text, "");
  // The interface is claimed: the second open meets libusb's busy answer.
  EXPECT_EQ(zelcam_open_usb(101, &code, text, sizeof text), nullptr);
  EXPECT_EQ(code, ZELCAM_ERROR_IN_USE);
  EXPECT_STREQ(text, "Camera in use by another program");
  EXPECT_EQ(zelcam_initialize_usb(101), nullptr);
  // NULL outputs are allowed.
  EXPECT_EQ(zelcam_open_usb(101, nullptr, nullptr, 0), nullptr);
  zelcam_release(first);

  // Releasing the first handle gave the interface back. code still holds IN_USE from the refused
  // open, so OK must come from this call, even with no text buffer given.
  camera_handle *again = zelcam_open_usb(101, &code, nullptr, 0);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(code, ZELCAM_OK);
  zelcam_release(again);
}

// Each test calls start() itself instead of relying on SetUp, because the adapter's firmware
// version differs between tests.
class AdapterErrorCodes : public testing::Test {
 protected:
  void start(uint32_t firmware = 59) {
    emu_ = std::make_unique<zelsim::AdapterEmulator>(
        std::vector<zelsim::AdapterCameraSpec>{zelsim::adapter_camera(3216, 5)});
    std::string error;
    ASSERT_TRUE(emu_->start(&error)) << error;
    emu_->set_firmware_version(firmware);
    // The port is known only once the emulator runs, so the configuration is written after it has
    // started and before a test opens a camera.
    config_.write("[driver]\nIP=127.0.0.1\nPort=" + std::to_string(emu_->port()) +
                  "\nReceiveTimeout=300\n");
  }
  void TearDown() override {
    // The check covers a test that ends before start() made an emulator. One test stops the
    // emulator itself, so stop() may run twice.
    if (emu_) emu_->stop();
  }
  std::unique_ptr<zelsim::AdapterEmulator> emu_;
  zeltest::config_file config_;
};

// Faults are tied to this opcode, and the tests meet them by reading the chip temperature.
constexpr uint32_t kValueOpcode = 10;

TEST_F(AdapterErrorCodes, OnePerCode) {
  // Older than the default of 59, so that the trigger case below is turned down for its firmware.
  start(50);
  camera_handle *h = zelcam_initialize_eth(5);
  ASSERT_NE(h, nullptr);
  float value = 0;
  // Builds a provoke function that queues a fault and then makes the request that meets it. code
  // is captured by value because the parameter is gone by the time the case runs; value belongs to
  // the test body and may be held by reference.
  const auto reply_code = [&](uint32_t code) {
    return [this, code, &value](camera_handle *c) {
      emu_->add_fault({zelsim::AdapterFault::ReplyCode, kValueOpcode, code});
      zelcam_get_value(c, ZELCAM_VALUE_CHIP_TEMPERATURE, &value);
    };
  };
  const failure_case cases[] = {
      {"unplugged", reply_code(1), ZELCAM_ERROR_UNPLUGGED, "Camera was unplugged"},
      {"bad index", reply_code(2), ZELCAM_ERROR_INVALID_INDEX, "Invalid index"},
      {"bad parameter", reply_code(3), ZELCAM_ERROR_INVALID_PARAMETER, "Invalid parameter"},
      {"unknown instruction", reply_code(4), ZELCAM_ERROR_REFUSED, "Unknown instruction"},
      {"GPS packet", reply_code(5), ZELCAM_ERROR_GPS_CORRUPTED, "GPS packet corrupted"},
      {"GPS fix", reply_code(6), ZELCAM_ERROR_GPS_NO_FIX, "Waiting for GPS fix"},
      {"a code of no meaning", reply_code(77), ZELCAM_ERROR_REFUSED, "Unknown return code"},
      {"trigger on old adapter firmware",
       [](camera_handle *c) {
         // Only a part of the text is checked here, so the case passes nullptr to skip the exact
         // comparison.
         zelcam_start_exposure_trigger(c, 1.0, true, 0, 0, 8, 8);
         EXPECT_NE(zeltest::last_error(c).find("adapter firmware version"), std::string::npos);
       },
       ZELCAM_ERROR_FIRMWARE_TOO_OLD, nullptr},
      {"USB-only command", [](camera_handle *c) { zelusb_clear(c); }, ZELCAM_ERROR_NOT_IMPLEMENTED,
       "Not implemented for this camera"},
      // The adapter's connection failing under a request leaves the text as
      // it was (empty after the guard); the code says what happened.
      {"silent adapter",
       [&](camera_handle *c) {
         // No reply comes, so the call ends by the ReceiveTimeout written in start().
         emu_->add_fault({zelsim::AdapterFault::Silence, kValueOpcode, 0});
         zelcam_get_value(c, ZELCAM_VALUE_CHIP_TEMPERATURE, &value);
       },
       ZELCAM_ERROR_TIMEOUT, ""},
      {"adapter closes",
       [&](camera_handle *c) {
         // The next case reads through the same handle without reopening it and expects success,
         // so the library has to restore the connection by itself.
         emu_->add_fault({zelsim::AdapterFault::Close, kValueOpcode, 0});
         zelcam_get_value(c, ZELCAM_VALUE_CHIP_TEMPERATURE, &value);
       },
       ZELCAM_ERROR_IO, ""},
      {"reconnected",
       [&](camera_handle *c) { zelcam_get_value(c, ZELCAM_VALUE_CHIP_TEMPERATURE, &value); },
       ZELCAM_OK, ""},
  };
  for (const failure_case &c : cases) expect_failure(h, c);
  zelcam_release(h);
}

TEST_F(AdapterErrorCodes, OpeningSaysWhy) {
  start();
  zelcam_error code = ZELCAM_OK;
  char text[128] = {};
  EXPECT_EQ(zelcam_open_eth(999, &code, text, sizeof text), nullptr);
  EXPECT_EQ(code, ZELCAM_ERROR_NOT_FOUND);
  EXPECT_STREQ(text, "Camera not found");

  camera_handle *h = zelcam_open_eth(5, &code, text, sizeof text);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(code, ZELCAM_OK);
  zelcam_release(h);

  // Out of descriptors: the socket itself cannot be made.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor number. With 0 to 6 open it gives 7, and a limit of 7
  // then allows numbers up to 6 only, so no new one can be made. Closing the copy leaves that
  // number free but out of reach.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  h = zelcam_open_eth(5, &code, text, sizeof text);
  // Restored before the checks, since the limit covers the whole process, including the emulator
  // and the test's own later work.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(code, ZELCAM_ERROR_SYSTEM);

  // With nothing listening on the port, the connection itself fails. That differs from id 999
  // above, where the adapter is reached but has no such camera.
  emu_->stop();
  EXPECT_EQ(zelcam_open_eth(5, &code, text, sizeof text), nullptr);
  EXPECT_EQ(code, ZELCAM_ERROR_UNREACHABLE);
  EXPECT_STREQ(text, "Connection failed");
}

// The names agree with the tables the library answers from: an index has a
// name exactly when it is not "Invalid index". (A query that succeeds leaves
// the code, as it leaves the text, of the failure before.)
TEST_F(AdapterErrorCodes, EveryAnsweredIndexIsNamed) {
  start();
  camera_handle *h = zelcam_initialize_eth(5);
  ASSERT_NE(h, nullptr);
  // Starts below zero to cover a negative index as well.
  for (int index = -1; index <= 1100; ++index) {
    bool flag = false;
    int number = 0;
    char text[64];
    int rc = zelcam_get_boolean_parameter(h, index, &flag);
    // An index counts as known if the query succeeds or fails for another reason than
    // INVALID_INDEX, for instance NOT_IMPLEMENTED. rc is tested first because after a success the
    // stored code may still belong to an earlier index.
    EXPECT_EQ(rc == 0 || zelcam_get_last_error_code(h) != ZELCAM_ERROR_INVALID_INDEX,
              zelcam_describe(ZELCAM_KIND_BOOL, index, nullptr) != nullptr)
        << "boolean " << index;
    rc = zelcam_get_integer_parameter(h, index, &number);
    EXPECT_EQ(rc == 0 || zelcam_get_last_error_code(h) != ZELCAM_ERROR_INVALID_INDEX,
              zelcam_describe(ZELCAM_KIND_INT, index, nullptr) != nullptr)
        << "integer " << index;
    rc = zelcam_get_string_parameter(h, index, text, sizeof text);
    EXPECT_EQ(rc == 0 || zelcam_get_last_error_code(h) != ZELCAM_ERROR_INVALID_INDEX,
              zelcam_describe(ZELCAM_KIND_STRING, index, nullptr) != nullptr)
        << "string " << index;
  }
  EXPECT_STREQ(zelcam_describe(ZELCAM_KIND_INT, ZELCAM_INT_CHIP_WIDTH, nullptr), "chip_width");
  zelcam_release(h);
}

// Every code has a name and a meaning, and nothing past the last one has.
TEST(Vocabulary, EveryErrorCodeIsDescribed) {
  // Relies on the codes running without gaps from ZELCAM_OK to ZELCAM_ERROR_SYSTEM; a code added
  // after the last one needs this bound moved.
  for (int code = ZELCAM_OK; code <= ZELCAM_ERROR_SYSTEM; ++code) {
    const char *meaning = nullptr;
    EXPECT_NE(zelcam_describe(ZELCAM_KIND_ERROR, code, &meaning), nullptr) << code;
    EXPECT_NE(meaning, nullptr) << code;
  }
  // Starts non-null so that the check below proves a failed lookup resets the pointer.
  const char *meaning = "x";
  EXPECT_EQ(zelcam_describe(ZELCAM_KIND_ERROR, ZELCAM_ERROR_SYSTEM + 1, &meaning), nullptr);
  EXPECT_EQ(meaning, nullptr);
}

}  // namespace
