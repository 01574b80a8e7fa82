// The emulated USB bus seen through the real libusb: plain libusb calls
// against a small throw-away device model.
#include <libusb.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tiny_usb_model.h"
#include "usb_fixture.h"

namespace {

using zelsim::UrbOutcome;

using zelsim::testing::kVendor;
using zelsim::testing::pattern;
using zelsim::testing::TinyModel;

// Limit in milliseconds for transfers that should finish long before it. Tests that want a
// time-out pass a shorter value of their own.
constexpr unsigned kTimeoutMs = 2000;

// Shares its name with the fixture it derives from, so a bare UsbBusTest in this file means this
// class, with open_claimed added.
class UsbBusTest : public zelsim::testing::UsbBusTest {
 protected:
  // Opens the first device of `ctx` with `product_id` and claims interface 0.
  libusb_device_handle *open_claimed(libusb_context *ctx, uint16_t product_id) {
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, kVendor, product_id);
    EXPECT_NE(h, nullptr);
    // The checks are EXPECT because gtest's ASSERT macros only work in functions returning void. A
    // null handle therefore reaches the caller, which has to stop on it with its own ASSERT_NE. A
    // failed claim still returns the open handle.
    if (h) {
      EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    }
    return h;
  }
};

// A close reaches the bus a little after libusb_close returns.
template <class F>
bool eventually(F condition) {
  // The condition is tested before the clock, so it runs at least once and an already true one
  // returns without sleeping. After that it is polled about every millisecond for up to two
  // seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// User plus system time of the whole process, so the work of every thread counts, not just the
// caller's. With 1 s 250000 us of user time and 0 s 500000 us of system time the result is 1.75.
// Only the difference between two calls is useful.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Product ids of the kVendor devices, in the order libusb lists them. If listing fails, n is
// negative, the loop does not run and the result is empty, so an empty result alone does not prove
// an empty bus.
std::vector<uint16_t> listed_products(libusb_context *ctx) {
  std::vector<uint16_t> out;
  libusb_device **list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(list[i], &dd) == 0 && dd.idVendor == kVendor)
      out.push_back(dd.idProduct);
  }
  // The 1 also drops the list's reference on each device, so no pointer from the list may be used
  // after this.
  if (list) libusb_free_device_list(list, 1);
  return out;
}

TEST_F(UsbBusTest, EnumeratesDevicesInAttachOrderWithTheirDescriptors) {
  // The ids are deliberately out of numeric order: a list sorted by product id would fail the
  // comparison below. 0x0402 alone gets manufacturer index 0.
  const std::vector<uint16_t> products = {0x0412, 0x0402, 0x0C00, 0x0401};
  for (uint16_t p : products) attach(std::make_shared<TinyModel>(p, p == 0x0402 ? 0 : 1));
  zelsim::testing::LibusbContext ctx;
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(listed_products(ctx.get()), products);

  libusb_device **list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx.get(), &list);
  // Here n counts every device in the context, whatever its vendor, so this also fails if anything
  // but the four attached models is visible.
  ASSERT_EQ(n, static_cast<ssize_t>(products.size()));
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor dd{};
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
    EXPECT_EQ(dd.iManufacturer, dd.idProduct == 0x0402 ? 0 : 1);
    EXPECT_EQ(libusb_get_bus_number(list[i]), 1);
    libusb_config_descriptor *config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(list[i], &config), 0);
    // Has to be an ASSERT, as does the endpoint count below: the lines after them index into these
    // arrays.
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor &itf = config->interface[0].altsetting[0];
    ASSERT_EQ(itf.bNumEndpoints, 3);
    const std::array<uint8_t, 3> eps = {0x01, 0x81, 0x82};
    for (int e = 0; e < 3; ++e) {
      EXPECT_EQ(itf.endpoint[e].bEndpointAddress, eps[e]);
      // The low two bits of bmAttributes hold the transfer type; the mask drops the rest.
      EXPECT_EQ(itf.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
      EXPECT_EQ(itf.endpoint[e].wMaxPacketSize, 512);
    }
    libusb_free_config_descriptor(config);
  }
  libusb_free_device_list(list, 1);
  // Relies on the bus numbering devices from 1 in attach order. Listing devices and reading their
  // descriptors must not count as opening them.
  for (int id = 1; id <= 4; ++id) EXPECT_FALSE(bus().was_opened(id));
}

// Runs each test body once per memory mode of the bus: true selects direct mode, false copying.
class UsbBusModeTest : public UsbBusTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    UsbBusTest::SetUp();
#if defined(__SANITIZE_THREAD__)
    // GTEST_SKIP returns from SetUp, so the mode is left alone and gtest does not run the test
    // body.
    if (GetParam()) GTEST_SKIP() << "direct mode hands memory over where TSan cannot see it";
#endif
    // Set here so that the mode is in force before a test body attaches its first device.
    bus().set_direct_mode(GetParam());
  }
};

// Becomes the last part of the test name, as in
// Modes/UsbBusModeTest.OpenClaimAndBulkExchange/Direct.
std::string mode_name(const ::testing::TestParamInfo<bool> &info) {
  return info.param ? "Direct" : "Copy";
}

TEST_P(UsbBusModeTest, OpenClaimAndBulkExchange) {
  auto model = std::make_shared<TinyModel>(0x0412);
  const int id = attach(model);
  zelsim::testing::LibusbContext ctx;
  libusb_device_handle *h = open_claimed(ctx.get(), 0x0412);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(bus().interface_claimed(id));

  std::array<uint8_t, 5> out = {1, 2, 3, 4, 5};
  int done = 0;
  ASSERT_EQ(libusb_bulk_transfer(h, 0x01, out.data(), out.size(), &done, kTimeoutMs), 0);
  EXPECT_EQ(done, 5);
  std::array<uint8_t, 64> in{};
  ASSERT_EQ(libusb_bulk_transfer(h, 0x81, in.data(), in.size(), &done, kTimeoutMs), 0);
  ASSERT_EQ(done, 5);  // a short reply ends the transfer
  // TinyModel stores what arrives on 0x01 in reverse and hands it out on 0x81, so the right bytes
  // in the right order prove that both directions carried the data.
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 5),
            (std::vector<uint8_t>{5, 4, 3, 2, 1}));

  unsigned char text[64] = {};
  // String 1 is the manufacturer string, because TinyModel's manufacturer index defaults to 1. The
  // call returns a length, or a negative error.
  EXPECT_GT(libusb_get_string_descriptor_ascii(h, 1, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(text), "Tiny Devices");

  EXPECT_EQ(libusb_release_interface(h, 0), 0);
  libusb_close(h);
  // The interface was released explicitly, so the release count need not wait for the close to
  // reach the bus. Both transfers are small enough to travel as one URB each.
  const auto c = bus().counters(id);
  EXPECT_EQ(c.opens, 1);
  EXPECT_EQ(c.claims, 1);
  EXPECT_EQ(c.releases, 1);
  EXPECT_EQ(c.bulk_out_urbs, 1);
  EXPECT_EQ(c.bulk_in_urbs, 1);
}

TEST_P(UsbBusModeTest, Reads64MiBIn2MiBBulkReadsWithEveryByteIntact) {
  attach(std::make_shared<TinyModel>(0x0412));
  zelsim::testing::LibusbContext ctx;
  libusb_device_handle *h = open_claimed(ctx.get(), 0x0412);
  ASSERT_NE(h, nullptr);
  constexpr size_t kChunk = 2 << 20;
  std::vector<uint8_t> buf(kChunk);
  // Stream position carried across reads: 32 reads of 2 MiB make the 64 MiB. A piece lost,
  // repeated or swapped, even between two reads, shifts the data against pattern().
  uint64_t pos = 0;
  for (int i = 0; i < 32; ++i) {
    // Wipes the previous read, so a stretch that is not written holds zeros instead of older
    // stream data.
    std::fill(buf.begin(), buf.end(), 0);
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x82, buf.data(), kChunk, &done, kTimeoutMs), 0);
    ASSERT_EQ(done, static_cast<int>(kChunk));
    size_t bad = 0;
    while (bad < kChunk && buf[bad] == pattern(pos + bad)) ++bad;
    // The scan stops at the first mismatch, so a failure prints its offset within this read. One
    // assertion per read also avoids millions of gtest checks.
    ASSERT_EQ(bad, kChunk) << "read " << i << ": first wrong byte";
    pos += kChunk;
  }
  libusb_close(h);
}

// One row of the fault table: the outcome injected on an endpoint and the libusb error it must
// turn into. The name ends up in the test name, so it must be unique and made of letters and
// digits.
struct OutcomeCase {
  const char *name;
  uint8_t endpoint;
  UrbOutcome outcome;
  int error;
};

// gtest finds this by argument type and prints the case name where it would otherwise dump the
// struct's bytes.
void PrintTo(const OutcomeCase &c, std::ostream *os) {
  *os << c.name;
}

class UsbBusOutcomeTest : public UsbBusTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(UsbBusOutcomeTest, OutcomeBecomesLibusbError) {
  const OutcomeCase &c = GetParam();
  auto model = std::make_shared<TinyModel>(0x0412);
  const int id = attach(model);
  zelsim::testing::LibusbContext ctx;
  libusb_device_handle *h = open_claimed(ctx.get(), 0x0412);
  ASSERT_NE(h, nullptr);
  // Queued in the model and used up by the next transfer on that endpoint, so the follow-up
  // transfers below meet a healthy device.
  model->inject(c.endpoint, c.outcome);
  std::array<uint8_t, 64> buf{};
  // Starts at -1 so that the later check for 0 shows libusb really wrote the count.
  int done = -1;
  // kNever can only end through libusb's own time-out, so the test waits out this full time; 200
  // ms keeps it short.
  const unsigned timeout = c.outcome == UrbOutcome::kNever ? 200 : kTimeoutMs;
  // Bit 7 of an endpoint address marks the IN direction: 0x81 reads up to 64 bytes, 0x01 writes 3.
  EXPECT_EQ(
      libusb_bulk_transfer(h, c.endpoint, buf.data(), c.endpoint & 0x80 ? 64 : 3, &done, timeout),
      c.error);
  EXPECT_EQ(done, 0);
  if (c.outcome == UrbOutcome::kGone) {
    // Lets the bus finish taking the device away before its presence is checked.
    ASSERT_TRUE(bus().settle());
    EXPECT_FALSE(bus().present(id));
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf.data(), 1, &done, kTimeoutMs),
              LIBUSB_ERROR_NO_DEVICE);
  } else {
    // The endpoint works again afterwards (a never-completing URB was
    // discarded by libusb's time-out).
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, buf.data(), 3, &done, kTimeoutMs), 0);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf.data(), 64, &done, kTimeoutMs), 0);
    // The three bytes written just above come back, so nothing from the failed transfer is left
    // over in the reply.
    EXPECT_EQ(done, 3);
  }
  if (c.outcome == UrbOutcome::kNever) {
    EXPECT_EQ(bus().counters(id).discarded_urbs, 1);
  }
  libusb_close(h);
}

// The lambda names each case after its row, for example
// Faults/UsbBusOutcomeTest.OutcomeBecomesLibusbError/StallIn.
INSTANTIATE_TEST_SUITE_P(
    Faults, UsbBusOutcomeTest,
    ::testing::Values(OutcomeCase{"StallIn", 0x81, UrbOutcome::kStall, LIBUSB_ERROR_PIPE},
                      OutcomeCase{"StallOut", 0x01, UrbOutcome::kStall, LIBUSB_ERROR_PIPE},
                      OutcomeCase{"IoErrorIn", 0x82, UrbOutcome::kIoError, LIBUSB_ERROR_IO},
                      OutcomeCase{"GoneIn", 0x81, UrbOutcome::kGone, LIBUSB_ERROR_NO_DEVICE},
                      OutcomeCase{"GoneOut", 0x01, UrbOutcome::kGone, LIBUSB_ERROR_NO_DEVICE},
                      OutcomeCase{"NeverIn", 0x81, UrbOutcome::kNever, LIBUSB_ERROR_TIMEOUT},
                      OutcomeCase{"NeverOut", 0x01, UrbOutcome::kNever, LIBUSB_ERROR_TIMEOUT}),
    [](const auto &info) { return info.param.name; });

TEST_P(UsbBusModeTest, VendorControlTransferReachesTheModelWithItsSetupPacket) {
  auto model = std::make_shared<TinyModel>(0x0412);
  attach(model);
  zelsim::testing::LibusbContext ctx;
  libusb_device_handle *h = open_claimed(ctx.get(), 0x0412);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> segment(1008);
  for (size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(libusb_control_transfer(h, 0x40, 0xA0, 0x1234, 0, segment.data(),
                                    static_cast<uint16_t>(segment.size()), 5000),
            1008);
  const auto controls = model->controls();
  ASSERT_EQ(controls.size(), 1u);
  // The setup packet is little-endian: value 0x1234 becomes 34 12, and the length 1008, which is
  // 0x03F0, becomes F0 03. As the value is not 0xE600, the model records the request without
  // re-enumerating.
  EXPECT_EQ(controls[0].setup, (std::vector<uint8_t>{0x40, 0xA0, 0x34, 0x12, 0, 0, 0xF0, 0x03}));
  EXPECT_EQ(controls[0].data, segment);
  // Vendor requests from the device are not part of the protocol.
  uint8_t byte = 0;
  // 0xC0 is 0x40 with the device-to-host bit set. libusb reports a stalled control request as
  // LIBUSB_ERROR_PIPE.
  EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0xA0, 0, 0, &byte, 1, 5000), LIBUSB_ERROR_PIPE);
  libusb_close(h);
}

INSTANTIATE_TEST_SUITE_P(Modes, UsbBusModeTest, ::testing::Values(true, false), mode_name);

// Hot-plug events in order of arrival. Each entry owns a device reference taken in on_hotplug,
// which the test has to drop with libusb_unref_device.
struct HotplugLog {
  std::mutex mu;
  std::vector<std::pair<libusb_hotplug_event, libusb_device *>> events;
};

int LIBUSB_CALL on_hotplug(libusb_context *, libusb_device *dev, libusb_hotplug_event event,
                           void *user) {
  auto *log = static_cast<HotplugLog *>(user);
  std::lock_guard lock(log->mu);
  // The extra reference keeps the device object valid after the callback returns, even for a
  // device that has left.
  log->events.push_back({event, libusb_ref_device(dev)});
  // Zero keeps the callback registered; any other value would make libusb remove it after this
  // event.
  return 0;
}

// Runs libusb's events until `count` hot-plug events arrived or 5 s passed.
bool wait_events(libusb_context *ctx, HotplugLog &log, size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    // Waits in slices of at most 50 ms, so the deadline is checked regularly even when nothing
    // happens.
    timeval tv{0, 50000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    // Taken only after event handling: on_hotplug runs inside that call and locks the same
    // non-recursive mutex, so holding it earlier would deadlock.
    std::lock_guard lock(log.mu);
    if (log.events.size() >= count) return true;
  }
  return false;
}

TEST_F(UsbBusTest, ReenumerationIsSeenByAnExistingContextWithTheNewManufacturerIndex) {
  // Manufacturer index 0 makes this the model that still waits for its firmware; only then does
  // the release request re-enumerate it.
  auto model = std::make_shared<TinyModel>(0x0412, 0);
  const int id = attach(model);
  const uint8_t first_devnum = bus().devnum(id);
  zelsim::testing::LibusbContext ctx;
  HotplugLog log;
  libusb_hotplug_callback_handle cb;
  // Registered without the enumerate flag, so the device already present is not reported and the
  // first event logged is its departure.
  ASSERT_EQ(libusb_hotplug_register_callback(
                ctx.get(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                LIBUSB_HOTPLUG_NO_FLAGS, kVendor, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, &log, &cb),
            0);
  libusb_device_handle *h = open_claimed(ctx.get(), 0x0412);
  ASSERT_NE(h, nullptr);
  // Both requests go to 0xE600, but the model reacts only to a data byte of 0. The first is merely
  // recorded; the second brings the device back with index 1.
  uint8_t hold = 1, run = 0;
  EXPECT_EQ(libusb_control_transfer(h, 0x40, 0xA0, 0xE600, 0, &hold, 1, 5000), 1);
  EXPECT_EQ(libusb_control_transfer(h, 0x40, 0xA0, 0xE600, 0, &run, 1, 5000), 1);
  ASSERT_TRUE(wait_events(ctx.get(), log, 2));
  {
    std::lock_guard lock(log.mu);
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[0].first, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    EXPECT_EQ(log.events[1].first, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    libusb_device_descriptor dd{};
    ASSERT_EQ(libusb_get_device_descriptor(log.events[1].second, &dd), 0);
    EXPECT_EQ(dd.idProduct, 0x0412);
    EXPECT_EQ(dd.iManufacturer, 1);
    // A new address shows that the device really left and came back, rather than having its
    // descriptor changed in place.
    EXPECT_NE(libusb_get_device_address(log.events[1].second), first_devnum);
    for (auto &[e, d] : log.events) libusb_unref_device(d);
  }
  EXPECT_TRUE(bus().settle());
  EXPECT_TRUE(bus().present(id));
  EXPECT_EQ(bus().counters(id).reenumerations, 1);
  // The old handle belongs to the device that left.
  uint8_t byte = 0;
  int done = 0;
  EXPECT_EQ(libusb_bulk_transfer(h, 0x01, &byte, 1, &done, kTimeoutMs), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(h);
  // The new one works.
  libusb_device_handle *again = open_claimed(ctx.get(), 0x0412);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(libusb_bulk_transfer(again, 0x01, &byte, 1, &done, kTimeoutMs), 0);
  libusb_close(again);
  // The bus keeps the same id and counters across the re-enumeration, so the opens before and
  // after it add up to 2.
  EXPECT_EQ(bus().counters(id).opens, 2);
  libusb_hotplug_deregister_callback(ctx.get(), cb);
}

TEST_F(UsbBusTest, DeviceAttachedAfterTheContextArrivesAndLeavesThroughHotplug) {
  zelsim::testing::LibusbContext ctx;
  HotplugLog log;
  libusb_hotplug_callback_handle cb;
  ASSERT_EQ(libusb_hotplug_register_callback(
                ctx.get(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                LIBUSB_HOTPLUG_NO_FLAGS, kVendor, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, &log, &cb),
            0);
  auto model = std::make_shared<TinyModel>(0x0412);
  const int id = attach(model);
  // libusb's events have to be handled here first, so that the context knows the new device before
  // it is opened.
  ASSERT_TRUE(wait_events(ctx.get(), log, 1));
  libusb_device_handle *h = open_claimed(ctx.get(), 0x0412);
  ASSERT_NE(h, nullptr);
  uint8_t byte = 0;
  int done = 0;
  EXPECT_EQ(libusb_bulk_transfer(h, 0x01, &byte, 1, &done, kTimeoutMs), 0);
  // The removal starts from the device's side, unlike a detach() call on the bus.
  model->request_removal();
  ASSERT_TRUE(wait_events(ctx.get(), log, 2));
  EXPECT_FALSE(bus().present(id));
  EXPECT_EQ(libusb_bulk_transfer(h, 0x01, &byte, 1, &done, kTimeoutMs), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(h);
  {
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.events[0].first, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    EXPECT_EQ(log.events[1].first, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    for (auto &[e, d] : log.events) libusb_unref_device(d);
  }
  // The context is still the one that saw the device, so its own list must have dropped it too.
  EXPECT_TRUE(listed_products(ctx.get()).empty());
  libusb_hotplug_deregister_callback(ctx.get(), cb);
}

TEST_F(UsbBusTest, ClaimFailuresAndKernelDriver) {
  const int busy = attach(std::make_shared<TinyModel>(0x0412));
  // A product id of its own lets the open by vendor and product pick this device rather than the
  // first one.
  const int bound = attach(std::make_shared<TinyModel>(0x0413), {.kernel_driver_bound = true});
  zelsim::testing::LibusbContext ctx;

  libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx.get(), kVendor, 0x0412);
  ASSERT_NE(h, nullptr);
  // Exactly two claims fail; the third attempt below must succeed without reopening the handle.
  bus().fail_next_claims(busy, 2, EBUSY);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(h, 0), 0);
  EXPECT_EQ(bus().counters(busy).claim_failures, 2);
  // A second client cannot take a claimed interface; closing the first
  // frees it, as the kernel does.
  libusb_device_handle *other = libusb_open_device_with_vid_pid(ctx.get(), kVendor, 0x0412);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);
  libusb_close(h);
  EXPECT_EQ(libusb_claim_interface(other, 0), 0);
  libusb_close(other);
  EXPECT_EQ(bus().counters(busy).opens, 2);
  // Neither handle released its interface explicitly, so both releases come from closing, and the
  // second may still be on its way. Failed claims add nothing to this count.
  EXPECT_TRUE(eventually([&] { return bus().counters(busy).releases == 2; }));
  EXPECT_EQ(bus().open_handles(busy), 0);

  libusb_device_handle *k = libusb_open_device_with_vid_pid(ctx.get(), kVendor, 0x0413);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(k, 0), 1);
  // While the kernel driver is bound the claim must fail; the same call succeeds once the driver
  // is detached.
  EXPECT_EQ(libusb_claim_interface(k, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_detach_kernel_driver(k, 0), 0);
  EXPECT_EQ(libusb_kernel_driver_active(k, 0), 0);
  EXPECT_EQ(libusb_claim_interface(k, 0), 0);
  EXPECT_EQ(bus().counters(bound).driver_detaches, 1);
  libusb_close(k);
}

TEST_F(UsbBusTest, IdleWaitOnAPendingTransferDoesNotBurnACore) {
  auto model = std::make_shared<TinyModel>(0x0412);
  attach(model);
  zelsim::testing::LibusbContext ctx;
  libusb_device_handle *h = open_claimed(ctx.get(), 0x0412);
  ASSERT_NE(h, nullptr);
  std::array<uint8_t, 64> buf = {9, 8, 7};
  int done = 0;
  // Leaves a three-byte reply in the model, so the delayed read below has something to return when
  // the busy time ends.
  ASSERT_EQ(libusb_bulk_transfer(h, 0x01, buf.data(), 3, &done, kTimeoutMs), 0);

  // One second in which the device is busy (kPending, polled by the bus),
  // then one second of a transfer that never completes.
  model->busy_for(std::chrono::milliseconds(1000));
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  // The 5 s limit is well above the busy second, so this read ends with data, not with a time-out.
  ASSERT_EQ(libusb_bulk_transfer(h, 0x81, buf.data(), 64, &done, 5000), 0);
  EXPECT_EQ(done, 3);
  model->inject(0x81, UrbOutcome::kNever);
  EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf.data(), 64, &done, 1000), LIBUSB_ERROR_TIMEOUT);
  const double cpu = cpu_seconds() - cpu0;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // Guards the CPU check: had the transfers returned early, low CPU use would prove nothing. The
  // two waits add up to about 2 s, and 1.9 leaves some slack.
  EXPECT_GE(wall, 1.9);
  // A busy-polling libusb would cost about the whole two seconds.
  EXPECT_LT(cpu, 0.5) << "CPU time over " << wall << " s of waiting";
  libusb_close(h);
}

}  // namespace
