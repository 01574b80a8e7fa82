// Discovery over the emulated bus: enumeration, identification layouts and
// the open/claim rules.
#include <cerrno>
#include <chrono>
#include <map>

#include "transport_fixture.h"

using namespace usbtest;
using zelsim::ModelSpec;

namespace {

// The callback receives just the id and no context pointer, so the ids have to be gathered in a
// variable at file scope.
std::vector<int> g_reported;
void collect(int id) {
  g_reported.push_back(id);
}

// The list is emptied first because it outlives a single call. The caller gets a copy, which a
// later enumeration can't change.
std::vector<int> enumerate() {
  g_reported.clear();
  zelcam_enumerate_usb(collect);
  return g_reported;
}

}  // namespace

// Selection needs both the vendor and a known product id: one fake has a known product id under
// another vendor, the other has the right vendor with an unknown product id. Both sit between real
// cameras, so skipping them must not disturb the order of the ids.
TEST_F(UsbTransportTest, EnumerationReportsCamerasInDeviceOrderAndSkipsOthersUnopened) {
  add_camera(spec_for(3092, 11));
  auto &foreign = add_fake(std::make_shared<FakeDevice>(0x1234, 3092));
  auto &unknown = add_fake(std::make_shared<FakeDevice>(kZelVendorId, 3073));
  add_camera(spec_for(3225, 22));
  add_camera(spec_for(1043, 33));  // class 2, already running its firmware

  testing::internal::CaptureStderr();
  EXPECT_EQ(enumerate(), (std::vector<int>{11, 22, 33}));
  // The silent stderr shows that skipped devices are not treated as errors.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_FALSE(device(1).was_opened());
  EXPECT_FALSE(device(2).was_opened());
  // The sum is 0 only if neither fake saw a bulk or control transfer. Together with was_opened
  // this shows that the decision is made from the descriptors alone.
  EXPECT_EQ(foreign.bulk + foreign.controls + unknown.bulk + unknown.controls, 0);
  // These are the positions of the three real cameras on the bus. Each is claimed once to be
  // identified and released again, so a later open finds the interface free.
  for (size_t i : {0u, 3u, 4u}) {
    EXPECT_EQ(device(i).counters().claims, 1) << i;
    EXPECT_FALSE(zelsim::UsbBus::instance().interface_claimed(device(i).id())) << i;
  }
  EXPECT_TRUE(recorded_sleeps().empty()) << "no camera waited for firmware";
}

TEST_F(UsbTransportTest, EnumerationWithoutZelCamerasCallsNothingAndLogsNothing) {
  add_fake(std::make_shared<FakeDevice>(0x1d6b, 0x0002));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(enumerate().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(device(0).was_opened());
}

// The null callback has to be noticed before the bus is walked, which is why the camera present
// must remain unopened.
TEST_F(UsbTransportTest, EnumerationWithoutCallbackLogsAndDoesNothing) {
  add_camera(spec_for(3092, 1));
  testing::internal::CaptureStderr();
  zelcam_enumerate_usb(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelcam] error: zelcam_enumerate_usb(): No callback function\n");
  EXPECT_FALSE(device(0).was_opened());
}

// A failed identification does not end the enumeration or drop the camera. It is reported as 0, so
// the ids 5 and 6 are lost while the third camera still appears as 7.
TEST_F(UsbTransportTest, CameraThatDoesNotIdentifyIsReportedWithIdZero) {
  auto &shorty = add_camera(spec_for(3092, 5));
  shorty.answer_short(10, 0x00);
  auto &stalled = add_camera(spec_for(3092, 6));
  // The fault is tied to the identification code and to the reply endpoint, so the request goes
  // out and the stall hits the answer.
  zelsim::CommandFault stall;
  stall.kind = zelsim::FaultKind::kTransfer;
  stall.opcode = 0x00;
  stall.endpoint = 0x81;
  stall.outcome = zelsim::UrbOutcome::kStall;
  stalled.inject(stall);
  add_camera(spec_for(3092, 7));

  EXPECT_EQ(enumerate(), (std::vector<int>{0, 0, 7}));
  for (size_t i = 0; i < 3; ++i) {
    // The interface must be released on the failure path too, or the camera would look busy to the
    // next open.
    EXPECT_FALSE(zelsim::UsbBus::instance().interface_claimed(device(i).id())) << i;
  }
}

// The three layouts of the identification reply and the filter-count rules
// of the short one.
TEST_F(UsbTransportTest, IdentificationParsesEveryLayout) {
  // Each row gives what the camera sends and what the parsed record must hold. In the short layout
  // the flag word is split up: 0x3503 gives flags 0x03 from the low byte, 5 filters from bits 8 to
  // 11 and 3 as the extra value from the top four bits. For type 1, bit 1 takes precedence over
  // bit 2, so 0x0006 means no filters.
  struct Case {
    uint16_t pid;
    uint16_t flags;  // the flag word F for the short layout
    uint8_t filters_sent;
    uint16_t flags_expected;
    uint8_t filters_expected;
    uint16_t extra_expected;
  };
  const Case cases[] = {
      {3092, 0x5A, 7, 0x5A, 7, 0x1234},  // standard layout: fields as sent
      {1043, 0x3503, 0, 0x03, 5, 0x3},   // class 2, bits 0 and 1: bits 8..11
      {1041, 0x0001, 0, 0x01, 5, 0},     // bit 0 only: 5
      {1045, 0x0002, 0, 0x02, 6, 0},     // bit 1 only: 6
      {1044, 0x0000, 0, 0x00, 0, 0},     // neither: none
      {1027, 0x0A03, 0, 0x03, 10, 0},    // 1027 follows the class 2 rule
      {1026, 0x0006, 0, 0x06, 0, 0},     // type 1: bit 1 set: no wheel
      {1026, 0x0004, 0, 0x04, 6, 0},     // type 1: bit 2: 6
      {1026, 0x0001, 0, 0x01, 5, 0},     // type 1: otherwise 5
  };
  // Expectations are looked up by the id found in the record, so the test does not rely on the
  // order in which libusb lists the devices.
  std::map<uint32_t, Case> by_id;
  uint32_t next_id = 100;
  for (const Case &c : cases) {
    ModelSpec s = spec_for(c.pid, next_id);
    s.info_flags = c.flags;
    s.filter_count = c.filters_sent;
    s.info_extra = c.pid == 3092 ? 0x1234 : 0;
    // The width is derived from the id, 1100 for camera 100, so a record mixed up between two
    // cameras fails the width check below.
    s.chip_width = static_cast<uint16_t>(1000 + next_id);
    s.chip_height = 800;
    s.pixel_width = 5400;
    s.pixel_height = 5500;
    s.description = "Fifteen chars!!";  // 15 characters: the last is cut
    s.info_text2 = "second";
    s.info_text3 = "third text";
    add_camera(s);
    by_id[next_id++] = c;
  }

  // This test works below zelcam_enumerate_usb, so it has to set libusb up itself before asking
  // for the device list.
  usb_setup();
  libusb_device **list = nullptr;
  ssize_t n = usb_device_list(&list);
  ASSERT_GT(n, 0);
  size_t seen = 0;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
    libusb_device_handle *dh = nullptr;
    ASSERT_EQ(usb_open_device(list[i], &dh), 0);
    camera_info info;
    usb_identify(dh, d.idProduct, &info);
    usb_close_device(dh);
    // The id must be known before the map is indexed, because operator[] would quietly insert an
    // empty row for an unknown one.
    ASSERT_TRUE(by_id.count(info.camera_id)) << info.camera_id;
    const Case &c = by_id[info.camera_id];
    SCOPED_TRACE(testing::Message() << "pid " << c.pid << " flags " << c.flags);
    ++seen;
    EXPECT_EQ(info.info_flags, c.flags_expected);
    EXPECT_EQ(info.filter_count, c.filters_expected);
    EXPECT_EQ(info.info_extra, c.extra_expected);
    EXPECT_EQ(info.chip_width, 1000 + info.camera_id);
    EXPECT_EQ(info.chip_height, 800);
    EXPECT_EQ(info.pixel_width, 5400);
    EXPECT_EQ(info.pixel_height, 5500);
    // Fourteen characters remain of the fifteen sent.
    EXPECT_STREQ(info.description, "Fifteen chars!");
    EXPECT_STREQ(info.info_text2, "second");
    EXPECT_STREQ(info.info_text3, "third text");
    EXPECT_EQ(info.vendor_id, kZelVendorId);
    EXPECT_EQ(info.product_id, c.pid);
  }
  // The second argument drops the reference held on each device, so the list is freed only after
  // every handle opened from it has been closed.
  libusb_free_device_list(list, 1);
  // The checks in the loop run only for devices that were found. This count ensures that no row
  // was passed over.
  EXPECT_EQ(seen, std::size(cases));
}

// The record starts with its creation defaults, so a failure that merely left it alone would look
// like a plausible sensor size. Identification has to wipe it.
TEST_F(UsbTransportTest, FailedIdentificationLeavesTheRecordAllZero) {
  auto &cam = add_camera(spec_for(3092, 9));
  cam.answer_status(0x80, 0x00);  // a bare status byte instead of the record
  libusb_device *dev = find_device(0);
  ASSERT_NE(dev, nullptr);
  libusb_device_handle *dh = nullptr;
  ASSERT_EQ(usb_open_device(dev, &dh), 0);
  camera_info info;  // creation defaults: 768 x 512 ...
  usb_identify(dh, 3092, &info);
  usb_close_device(dh);
  // memcmp also compares padding bytes, which ordinary initialization need not clear. The
  // reference is therefore filled with memset over its whole size.
  const camera_info zero = [] {
    camera_info z;
    memset(static_cast<void *>(&z), 0, sizeof z);
    return z;
  }();
  EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
}

// ---- Open and claim ---------------------------------------------------------

TEST_F(UsbTransportTest, BusyInterfaceIsGivenUpAtOnce) {
  add_camera(spec_for(3092, 1));
  // Five failures are queued but one must be used up: busy means that somebody else holds the
  // interface, so there is no retry and no wait.
  zelsim::UsbBus::instance().fail_next_claims(device(0).id(), 5, EBUSY);
  libusb_device *dev = find_device(0);
  // The handle starts as a made-up non-null value to prove that usb_open_device sets it to null on
  // failure. It must never be used as a handle.
  libusb_device_handle *dh = reinterpret_cast<libusb_device_handle *>(1);
  EXPECT_EQ(usb_open_device(dev, &dh), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(dh, nullptr);
  EXPECT_EQ(device(0).counters().claim_failures, 1);
  EXPECT_TRUE(recorded_sleeps().empty());
}

// Five attempts are made in all. With two failures the third claim succeeds, with four the fifth
// does, and with five the open gives up and returns the error for EINVAL, LIBUSB_ERROR_OTHER.
TEST_F(UsbTransportTest, OtherClaimFailuresAreRetriedUpToFiveTimesOneSecondApart) {
  struct Case {
    int failures;
    int expected_rc;
  };
  const Case cases[] = {{2, 0}, {4, 0}, {5, LIBUSB_ERROR_OTHER}};
  for (size_t i = 0; i < std::size(cases); ++i) add_camera(spec_for(3092, i));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.failures);
    {
      // The recorded waits are shared by the whole test, so they are emptied under their lock
      // before each row. Otherwise the waits of earlier rows would be counted again.
      std::lock_guard<std::mutex> g(sleeps_lock);
      sleeps.clear();
    }
    zelsim::UsbBus::instance().fail_next_claims(device(i).id(), c.failures, EINVAL);
    libusb_device_handle *dh = nullptr;
    EXPECT_EQ(usb_open_device(find_device(i), &dh), c.expected_rc);
    EXPECT_EQ(dh != nullptr, c.expected_rc == 0);
    // In the last row the handle is null, which usb_close_device ignores.
    usb_close_device(dh);
    // Every failure is followed by a one-second wait, the fifth included.
    EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>(static_cast<size_t>(c.failures), 1u));
    EXPECT_EQ(device(i).counters().claim_failures, c.failures);
    // The claims counter covers successes only, so a row that recovers ends at 1 however many
    // attempts it took.
    EXPECT_EQ(device(i).counters().claims, c.expected_rc == 0 ? 1 : 0);
  }
}

// The one test that pays the real waits of a claim that keeps failing.
TEST_F(UsbTransportTest, ClaimRetriesReallyWaitAboutFiveSeconds) {
  add_camera(spec_for(3092, 1));
  // A null function puts the real sleep back in place of the recording one. Five waits of one
  // second make 5 s, and the bound of 4900 ms leaves a little room for the clock.
  set_usb_sleep(nullptr);
  zelsim::UsbBus::instance().fail_next_claims(device(0).id(), 5, EINVAL);
  libusb_device *dev = find_device(0);
  libusb_device_handle *dh = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(usb_open_device(dev, &dh), LIBUSB_ERROR_OTHER);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

// A claim can't succeed while a kernel driver holds the interface, so the detach has to come
// first. Closing the device must give the interface back.
TEST_F(UsbTransportTest, KernelDriverIsDetachedBeforeTheClaim) {
  zelsim::UsbDeviceOptions bound;
  bound.kernel_driver_bound = true;
  add_camera(spec_for(3092, 1), bound);
  libusb_device_handle *dh = nullptr;
  ASSERT_EQ(usb_open_device(find_device(0), &dh), 0);
  EXPECT_GE(device(0).counters().driver_detaches, 1);
  EXPECT_TRUE(zelsim::UsbBus::instance().interface_claimed(device(0).id()));
  usb_close_device(dh);
  EXPECT_FALSE(zelsim::UsbBus::instance().interface_claimed(device(0).id()));
  usb_close_device(nullptr);  // ignored
}

TEST_F(UsbTransportTest, DeviceThatCannotBeOpenedIsSkippedAfterTheOpenErrorLine) {
  add_camera(spec_for(3092, 1));
  libusb_device *dev = find_device(0);
  ASSERT_NE(dev, nullptr);
  // The device is unplugged after it was looked up, so the pointer is still valid while the open
  // itself fails.
  device(0).detach();
  testing::internal::CaptureStderr();
  libusb_device_handle *dh = nullptr;
  EXPECT_LT(usb_open_device(dev, &dh), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 matches only at the start of the text. The remainder is left open
  // because it carries the particular libusb error.
  EXPECT_EQ(err.rfind("[zelcam] error: my_libusb_open(): libusb_open failed: ", 0), 0u) << err;
  EXPECT_EQ(dh, nullptr);
}

// The exit handler can run while a camera is open. It must count its teardown yet keep the
// context, since the open handle still depends on it, as the identification afterwards shows.
TEST_F(UsbTransportTest, ExitHandlerLeavesTheContextToOpenDevices) {
  add_camera(spec_for(3092, 1));
  libusb_device_handle *dh = nullptr;
  ASSERT_EQ(usb_open_device(find_device(0), &dh), 0);
  const unsigned before = usb_teardown_count();
  usb_exit_handler();  // e.g. the process ends while a camera is still open
  EXPECT_EQ(usb_teardown_count(), before + 1);
  ASSERT_NE(g_usb_context, nullptr) << "an open device keeps its context";
  camera_info info;
  usb_identify(dh, 3092, &info);  // the device still works
  EXPECT_EQ(info.camera_id, 1u);
  usb_close_device(dh);
}
