// The command transfer, its wrappers, read_eeprom and the clear and power
// callbacks, against emulated cameras.
#include <cstring>
#include <mutex>

#include "library_helpers.h"
#include "transport_fixture.h"
#include "usb/timers.h"

using namespace usbtest;

namespace {

// A value read (0x0F all classes but 2): three reply bytes.
int read_value(camera_handle *h, uint8_t index, uint8_t (&reply)[3], size_t *received) {
  // The request is the command code followed by the index of the value, two bytes in all. The
  // reply is taken as a reference to an array of exactly three bytes, so the buffer passed on is
  // always full size and a shorter answer shows only in the count.
  const uint8_t request[] = {0x0F, index};
  return command_transfer(h, request, reply, received);
}

using zeltest::last_error;

}  // namespace

// Covers the plain exchange first and then the three wrappers, all on one handle. The initial
// count of 99 can't be mistaken for a real one, so a count of 3 proves that command_transfer wrote
// it.
TEST_F(UsbTransportTest, CommandExchangesRequestAndReply) {
  auto &cam = add_camera(spec_for(3092, 1));
  camera_handle *h = open_handle(0);
  ASSERT_NE(h, nullptr);
  uint8_t reply[3] = {};
  size_t received = 99;
  EXPECT_EQ(read_value(h, 128, reply, &received), 0);
  EXPECT_EQ(received, 3u);
  EXPECT_EQ(reply[0], 0x80);
  // The two bytes after the first form a little-endian word: 0x07 then 0x01 gives 0x07 | 0x01 << 8
  // = 0x0107.
  EXPECT_EQ(reply[1] | reply[2] << 8, 0x0107);
  // An ASSERT is needed here because the next line indexes the first request, which must exist.
  ASSERT_EQ(cam.requests().size(), 1u);
  EXPECT_EQ(cam.requests()[0].bytes, (std::vector<uint8_t>{0x0F, 128}));

  // Wrappers put their arguments on the wire little-endian.
  cam.clear_log();
  // The 16-bit argument 0x1234 has to leave as 0x34, 0x12, low byte first. The three single-byte
  // arguments of send_command3 keep their order, and send_command sends the code alone.
  EXPECT_EQ(send_command16(h, 0x0C, 0x1234), 0);
  EXPECT_EQ(send_command3(h, 0x17, 0, 0x10, 0x20), 0);
  EXPECT_EQ(send_command(h, 0x04), 0);
  const auto log = cam.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].bytes, (std::vector<uint8_t>{0x0C, 0x34, 0x12}));
  EXPECT_EQ(log[1].bytes, (std::vector<uint8_t>{0x17, 0, 0x10, 0x20}));
  EXPECT_EQ(log[2].bytes, (std::vector<uint8_t>{0x04}));
  EXPECT_TRUE(h->connected);
  zelcam_release(h);
}

// A one-byte answer in place of the three-byte value is a refusal: command_transfer returns -1 and
// reports a count of 1. Only the statuses 0x81 to 0x84 set a text here; 0x85 and 0x00 fail as well
// but must leave the last error as it was.
TEST_F(UsbTransportTest, StatusBytesGiveTheirTexts) {
  auto &cam = add_camera(spec_for(3092, 1));
  camera_handle *h = open_handle(0);
  ASSERT_NE(h, nullptr);
  struct Case {
    uint8_t status;
    const char *text;  // null: unchanged
  };
  for (const Case c : {Case{0x81, "Invalid index"}, Case{0x82, "Invalid parameter"},
                       Case{0x83, "Unknown instruction"}, Case{0x84, "Command failed"},
                       Case{0x85, nullptr}, Case{0x00, nullptr}}) {
    SCOPED_TRACE(c.status);
    // Seeding the error with a known text lets the rows without a text of their own prove that
    // nothing was overwritten. It also stops the text of the previous row from satisfying the
    // current one.
    set_error(h, {ZELCAM_OK, "before"});
    cam.answer_status(c.status, 0x0F);
    uint8_t reply[3] = {};
    size_t received = 0;
    EXPECT_EQ(read_value(h, 0, reply, &received), -1);
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(last_error(h), c.text != nullptr ? c.text : "before");
    EXPECT_TRUE(h->connected) << "a refusal is not a transfer failure";
  }
  zelcam_release(h);
}

// A result of 0 does not mean that the reply was complete. Callers that need a fixed length have
// to compare the count, as this test does with one byte received out of three.
TEST_F(UsbTransportTest, ShortRepliesAndNoReplyAreReportedThroughTheCount) {
  auto &cam = add_camera(spec_for(3092, 1));
  camera_handle *h = open_handle(0);
  ASSERT_NE(h, nullptr);
  cam.answer_short(1, 0x0F);
  uint8_t reply[3] = {};
  size_t received = 0;
  EXPECT_EQ(read_value(h, 0, reply, &received), 0);
  EXPECT_EQ(received, 1u);

  // No reply buffer: only the request goes out and the count is 0.
  received = 7;
  const uint8_t clear[] = {0x04};
  // With an empty reply span the read stage is left out, so the old count of 7 must be overwritten
  // with 0 and not left standing.
  EXPECT_EQ(command_transfer(h, clear, {}, &received), 0);
  EXPECT_EQ(received, 0u);
  cam.clear_queues();  // the status the camera queued is never read

  // Wrappers demand exactly one byte; a reply that says nothing fails.
  cam.answer_short(0, 0x04);
  // The request reaches the camera and an empty reply comes back. The wrapper turns that into -1,
  // but the handle stays connected because no transfer failed.
  EXPECT_EQ(send_command(h, 0x04), -1);
  EXPECT_TRUE(h->connected);
  zelcam_release(h);
}

// While a frame transfer holds transfer_lock only the family's readout
// commands pass; everything else is turned away unsent with result 1.
TEST_F(UsbTransportTest, FrameTransferLetsOnlyItsReadoutCommandsThrough) {
  // One row for each command family: the codes that must pass during a frame transfer and one code
  // that must not. The same code can fall on either side, as 0x04 is a readout command for 1043
  // and has to wait on 3092.
  struct Family {
    uint16_t pid;
    std::vector<uint8_t> readout;
    uint8_t other;  // a command of the family that must wait
  };
  const Family families[] = {
      {1043, {0x04, 0x05, 0x07, 0x08}, 0x0E},
      {3092, {0x09, 0x0A, 0x27, 0x28}, 0x04},
      {1200, {0x0B, 0x15}, 0x0F},
  };
  // All cameras are plugged in before the first is opened, so index i means the same row, device
  // and handle throughout the loop below.
  for (const Family &f : families) add_camera(spec_for(f.pid, f.pid));
  for (size_t i = 0; i < std::size(families); ++i) {
    const Family &f = families[i];
    SCOPED_TRACE(f.pid);
    // The cast is to a reference, so a device with a different model would throw std::bad_cast
    // here instead of yielding a null pointer.
    auto &cam = dynamic_cast<zelsim::SimCamera &>(device(i).model());
    camera_handle *h = open_handle(i);
    ASSERT_NE(h, nullptr);
    {
      // The test itself plays the frame transfer by holding the lock on the same thread that then
      // sends commands. command_transfer must therefore find the lock taken and return; waiting
      // for it would hang the test here.
      std::lock_guard<spin_lock> transfer(h->transfer_lock);
      size_t received = 77;
      uint8_t reply[3] = {};
      const uint8_t other[] = {f.other, 0};
      EXPECT_EQ(command_transfer(h, other, reply, &received), 1);
      EXPECT_EQ(received, 77u) << "count untouched";
      // The wrapper folds the result 1 into its own -1, so its callers can't tell a busy camera
      // from a refusal by the return value.
      EXPECT_EQ(send_command(h, f.other), -1) << "a wrapper fails without a text";
      EXPECT_EQ(cam.count_with_code(f.other), 0u);
      for (uint8_t code : f.readout) {
        // Only the first byte is sent, as the span has length 1. The empty reply span means that
        // whatever the camera answers stays queued.
        uint8_t req[16] = {code};
        size_t n = 0;
        EXPECT_EQ(command_transfer(h, std::span<const uint8_t>(req, 1), {}, &n), 0) << +code;
        EXPECT_EQ(cam.count_with_code(code), 1u) << +code;
      }
    }
    // The readout commands above left their answers unread. They have to go before the next
    // exchange, which would otherwise take an old answer for its own.
    cam.clear_queues();
    // Once the transfer ends the command goes out again.
    uint8_t reply[3] = {};
    size_t received = 0;
    const uint8_t other[] = {f.other, 0};
    // The check is only that the command is no longer turned away. Its actual result depends on
    // the family, since the same two-byte request is sent for three different codes. The count of
    // 1 below confirms that the earlier attempts never reached the camera.
    EXPECT_NE(command_transfer(h, other, reply, &received), 1);
    EXPECT_EQ(cam.count_with_code(f.other), 1u);
    EXPECT_TRUE(h->connected);
    zelcam_release(h);
  }
}

// A failed transfer ends the handle: the exact error line, "Camera is not
// connected", and guarded calls fail without sending anything.
TEST_F(UsbTransportTest, TransferFailureDisconnectsTheHandle) {
  // The endpoint picks the stage that fails: 0x01 carries the request out and 0x81 brings the
  // reply in. In the expected line in_len is the request's two bytes and out_len the reply's
  // three, so a failure at 0x81 shows in_transferred 2 and a failure at 0x01 shows 0.
  struct Case {
    uint8_t endpoint;
    zelsim::UrbOutcome outcome;
    const char *line;
  };
  const Case cases[] = {
      {0x81, zelsim::UrbOutcome::kNever,
       "[zelcam] error: libusb_bulk_transfer failed(): cmd: 0x0f, write_res: false, read_res: -7, "
       "LIBUSB_ERROR_TIMEOUT, in_transferred: 2, out_transferred: 0, in_len: 2, out_len: 3\n"},
      {0x81, zelsim::UrbOutcome::kStall,
       "[zelcam] error: libusb_bulk_transfer failed(): cmd: 0x0f, write_res: false, read_res: -9, "
       "LIBUSB_ERROR_PIPE, in_transferred: 2, out_transferred: 0, in_len: 2, out_len: 3\n"},
      {0x01, zelsim::UrbOutcome::kStall,
       "[zelcam] error: libusb_bulk_transfer failed(): cmd: 0x0f, write_res: true, read_res: -9, "
       "LIBUSB_ERROR_PIPE, in_transferred: 0, out_transferred: 0, in_len: 2, out_len: 3\n"},
      {0x81, zelsim::UrbOutcome::kIoError,
       "[zelcam] error: libusb_bulk_transfer failed(): cmd: 0x0f, write_res: false, read_res: -1, "
       "LIBUSB_ERROR_IO, in_transferred: 2, out_transferred: 0, in_len: 2, out_len: 3\n"},
  };
  // Each row gets a camera of its own, because a failed transfer leaves its handle unusable for
  // the next row.
  for (size_t i = 0; i < std::size(cases); ++i) add_camera(spec_for(3092, 10 + i));
  // The row whose reply never comes waits for the whole timeout, so the limit is what keeps this
  // test short. It is set without a handle and has to be lifted again at the end, where 0 means no
  // limit.
  set_command_timeout_ms(200);  // the 60 s of the protocol, shortened
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(i);
    auto &cam = dynamic_cast<zelsim::SimCamera &>(device(i).model());
    camera_handle *h = open_handle(i);
    ASSERT_NE(h, nullptr);

    cam.fail_next(c.endpoint, c.outcome);
    testing::internal::CaptureStderr();
    uint8_t reply[3] = {};
    size_t received = 0;
    EXPECT_EQ(read_value(h, 0, reply, &received), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_FALSE(h->connected);
    EXPECT_EQ(last_error(h), "Camera is not connected");

    // The failed read may already be in the log, so it is emptied first. Anything found afterwards
    // was sent by the guarded calls.
    cam.clear_log();
    EXPECT_EQ(check_connected(h), -1);
    // Both timer callbacks are called directly, so the result does not depend on a timer expiring.
    // They return nothing, which leaves the empty log as the evidence that they stopped at the
    // connection check.
    clean_timer_notify_function(h);
    power_timer_notify_function(h);
    float value = 0;
    EXPECT_EQ(zelcam_get_value(h, 0, &value), -1);
    EXPECT_TRUE(cam.requests().empty()) << "guarded work sends nothing";
    EXPECT_EQ(last_error(h), "Camera is not connected");
    zelcam_release(h);
  }
  set_command_timeout_ms(0);
}

// CommandTimeout may lengthen the protocol's 60 s as well as shorten it; a
// test's limit only ever shortens.
TEST(CommandTimeout, TheConfiguredValueHoldsBothWaysUnderATestsLimit) {
  struct Case {
    int32_t configured;
    unsigned test_limit;
    unsigned used;
  } const cases[] = {
      {0, 0, kBulkTimeoutMs}, {-5, 0, kBulkTimeoutMs}, {500, 0, 500}, {120000, 0, 120000},
      {120000, 300, 300},     {200, 300, 200},         {0, 300, 300},
  };
  camera_handle h;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.configured);
    h.config.command_timeout = c.configured;
    // The setter hands back the previous limit, which is restored at the end of each round so that
    // no row's limit leaks into the next row or another test.
    const unsigned before = set_command_timeout_ms(c.test_limit);
    EXPECT_EQ(command_timeout_ms_for(&h), c.used);
    set_command_timeout_ms(before);
  }
}

TEST_F(UsbTransportTest, AdapterHandleIsRefusedWithoutCrash) {
  camera_handle *h = create_handle(nullptr, true);  // no device opened
  ASSERT_NE(h, nullptr);
  // The flag is set by hand so that the missing device, and not a cleared flag, is what
  // command_transfer has to notice. The flag must still be set afterwards.
  h->connected = true;
  uint8_t reply[3] = {};
  size_t received = 5;
  const uint8_t request[] = {0x0F, 0};
  EXPECT_EQ(command_transfer(h, request, reply, &received), -1);
  EXPECT_EQ(send_command(h, 0x04), -1);
  EXPECT_TRUE(h->connected);
  uint8_t eeprom[4] = {1, 2, 3, 4};
  read_eeprom(h, 0, 4, eeprom);
  // read_eeprom returns nothing, so a cleared buffer is its only sign of failure. The OR of the
  // four bytes is 0 only if each one is 0.
  EXPECT_EQ(eeprom[0] | eeprom[1] | eeprom[2] | eeprom[3], 0);
  EXPECT_EQ(command_transfer(nullptr, request, reply, &received), -1);
  zelcam_release(h);
}

TEST_F(UsbTransportTest, ReadEepromCopiesTheDataOrZeroes) {
  zelsim::ModelSpec s = spec_for(1200, 1);
  // Every cell gets a value derived from its address, so a read from the wrong offset shows up.
  // Address 0x20 holds 0x20 ^ 0x5A = 0x7A.
  for (int i = 0; i < 256; ++i) s.eeprom[i] = static_cast<uint8_t>(i ^ 0x5A);
  auto &cam = add_camera(s);
  camera_handle *h = open_handle(0);
  ASSERT_NE(h, nullptr);
  uint8_t buf[16];
  memset(buf, 0xEE, sizeof buf);
  read_eeprom(h, 0x20, 8, buf);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], (0x20 + i) ^ 0x5A) << i;
  EXPECT_EQ(buf[8], 0xEE) << "nothing beyond length";
  // The request carries the offset and the length after the code.
  EXPECT_EQ(cam.requests().back().bytes, (std::vector<uint8_t>{0x12, 0x20, 8}));

  // The first fault refuses the read with a status byte, the second delivers five of the eight
  // bytes. Both must clear the whole length: a partial read is not kept, so a caller never sees
  // five real bytes followed by three stale ones.
  for (int fault = 0; fault < 2; ++fault) {
    memset(buf, 0xEE, sizeof buf);
    if (fault == 0) cam.answer_status(0x82, 0x12);
    if (fault == 1) cam.answer_short(5, 0x12);
    read_eeprom(h, 0x20, 8, buf);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 0) << fault << " " << i;
  }
  zelcam_release(h);
}

// The clear command depends on the class: 0x03 for the class 2 camera and 0x04 for the class 5
// one.
TEST_F(UsbTransportTest, ClearCallbackClearsOnlyAnIdleSensor) {
  auto &c2 = add_camera(spec_for(1043, 1));
  auto &c5 = add_camera(spec_for(3092, 2));
  camera_handle *h2 = open_handle(0);
  camera_handle *h5 = open_handle(1);
  ASSERT_NE(h2, nullptr);
  ASSERT_NE(h5, nullptr);
  clean_timer_notify_function(h2);
  clean_timer_notify_function(h5);
  EXPECT_EQ(codes_of(c2.requests()), std::vector<uint8_t>{0x03});
  EXPECT_EQ(codes_of(c5.requests()), std::vector<uint8_t>{0x04});

  // The two flags are raised one at a time, so each is shown to block the clear by itself. The
  // request count stays at 1, the clear sent while the sensor was idle.
  h5->exposure_running = true;
  clean_timer_notify_function(h5);
  h5->exposure_running = false;
  h5->frame_read_running = true;
  clean_timer_notify_function(h5);
  h5->frame_read_running = false;
  EXPECT_EQ(c5.requests().size(), 1u);
  clean_timer_notify_function(nullptr);  // traced, nothing else
  zelcam_release(h2);
  zelcam_release(h5);
}

// The ratio is the first counter divided by the sum of both: 300 and 100 give 300 / 400 = 0.75.
// With both at 0 there is nothing to divide by, and -1 marks the ratio as unknown.
TEST_F(UsbTransportTest, PowerCallbackTurnsTheCountersIntoARatio) {
  struct Case {
    uint16_t a, b;
    float ratio;
  };
  const Case cases[] = {{300, 100, 0.75f}, {5, 0, 1.0f}, {0, 5, 0.0f}, {0, 0, -1.0f}};
  zelsim::ModelSpec s = spec_for(1026, 1);
  auto &cam = add_camera(s);
  camera_handle *h = open_handle(0);
  ASSERT_NE(h, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << "/" << c.b);
    {
      // Both counters change under one hold of the camera's lock, so a request can't see one new
      // and one old value. The block ends before the callback sends its command.
      auto lock = cam.lock();
      cam.mutable_spec().power_count_on = c.a;
      cam.mutable_spec().power_count_total = c.b;
    }
    // No row expects 42, so a callback that leaves the field alone is caught.
    h->power_ratio = 42.0f;
    power_timer_notify_function(h);
    EXPECT_FLOAT_EQ(h->power_ratio, c.ratio);
    EXPECT_EQ(cam.requests().back().bytes, std::vector<uint8_t>{0x11});
  }
  // A short reply or a transfer under way leaves -1 or nothing at all.
  cam.answer_short(3, 0x11);
  power_timer_notify_function(h);
  EXPECT_FLOAT_EQ(h->power_ratio, -1.0f);
  const size_t sent = cam.requests().size();
  // During a frame read the callback must return before it touches the ratio, so 0.5 survives and
  // the request count does not grow.
  h->frame_read_running = true;
  h->power_ratio = 0.5f;
  power_timer_notify_function(h);
  EXPECT_FLOAT_EQ(h->power_ratio, 0.5f);
  EXPECT_EQ(cam.requests().size(), sent);
  h->frame_read_running = false;
  zelcam_release(h);
}
