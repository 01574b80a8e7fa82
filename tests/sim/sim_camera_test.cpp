// The camera model on its own: the bytes it answers, its firmware upload and
// its fault selection. The library's suites test through libusb; these catch
// model faults that would otherwise show up as puzzling library failures.
#include "camera/sim_camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <set>
#include <thread>

#include "camera/models.h"

namespace zelsim {
namespace {

using namespace std::chrono_literals;

// Joins two reply bytes, low byte first, so 0x34 0x12 gives 0x1234. Nothing checks the range here:
// a test must assert the reply's size before it reads a field.
uint16_t le16(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Low byte first: 04 03 02 01 gives 0x01020304. The top byte is widened to unsigned before the
// shift, because as an int a value of 0x80 or more would be shifted into the sign bit.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Takes the whole 15-byte field and then cuts it at its first zero through c_str(). The inner
// string supplies its own terminator, so a field filled to the last byte still ends after 15
// characters.
std::string text_at(const std::vector<uint8_t> &b, size_t at) {
  return std::string(reinterpret_cast<const char *>(b.data() + at), 15).c_str();
}

// Type 0 with family 0 is the answer for an id the table does not hold. Neither number follows
// from the other: type 20 appears in families 8, 9 and 12, and type 21 in families 6 and 7, so
// each row checks both.
TEST(SimProductTable, FamiliesAndGaps) {
  struct Case {
    uint16_t pid;
    int type, klass;
  } cases[] = {
      {1026, 1, 3},   {1028, 2, 3},  {1041, 16, 2},  {1045, 17, 2}, {1200, 6, 3},  {1201, 6, 3},
      {3072, 7, 5},   {3073, 0, 0},  {3074, 12, 7},  {3115, 13, 7}, {3117, 21, 7}, {3121, 20, 9},
      {3138, 22, 10}, {3139, 0, 0},  {3153, 20, 12}, {3224, 11, 6}, {3229, 21, 6}, {3230, 0, 0},
      {3231, 0, 0},   {3233, 20, 8}, {0, 0, 0},      {1040, 0, 0},
  };
  for (const auto &c : cases) {
    const auto f = product_family(c.pid);
    EXPECT_EQ(f.type, c.type) << c.pid;
    EXPECT_EQ(f.klass, c.klass) << c.pid;
  }
}

// Pins each field to its byte offset. Neighbouring fields get values one apart (4096 and 4097,
// 9000 and 9001), so two swapped fields fail the test. The three texts take 15 bytes each from
// offsets 17, 32 and 47, which makes 47 + 15 = 62 bytes in all.
TEST(SimIdentification, StandardLayout) {
  ModelSpec s = models::class6();
  s.camera_id = 0x01020304;
  s.info_flags = 0x1FF;  // only the low byte travels
  s.filter_count = 7;
  s.info_extra = 0xBEEF;
  s.chip_width = 4096;
  s.chip_height = 4097;
  s.pixel_width = 9000;
  s.pixel_height = 9001;
  s.description = "exactly15chars!";
  s.info_text2 = "two";
  s.info_text3 = "a text much longer than fifteen";
  SimCamera cam(s);
  const auto r = cam.command({0x00});
  ASSERT_EQ(r.size(), 62u);
  EXPECT_EQ(le32(r, 1), 0x01020304u);
  EXPECT_EQ(r[5], 0xFF);
  EXPECT_EQ(r[6], 7);
  EXPECT_EQ(le16(r, 7), 0xBEEF);
  EXPECT_EQ(le16(r, 9), 4096);
  EXPECT_EQ(le16(r, 11), 4097);
  EXPECT_EQ(le16(r, 13), 9000);
  EXPECT_EQ(le16(r, 15), 9001);
  // 15 characters fill the field with no terminator.
  EXPECT_EQ(std::memcmp(r.data() + 17, "exactly15chars!", 15), 0);
  // A text shorter than its field must be followed by a zero, or text_at would return what comes
  // after it as well.
  EXPECT_EQ(text_at(r, 32), "two");
  // Too long a text is cut to its first 15 characters and must not run past the end of the reply.
  EXPECT_EQ(std::memcmp(r.data() + 47, "a text much lon", 15), 0);
}

// This layout has one 16-bit flag word at offset 5 where the standard one has a flag byte and a
// filter count. Width and height sit two bytes earlier, at 7 and 9, and the last text starts at
// 45, so the reply ends at 45 + 15 = 60 bytes.
TEST(SimIdentification, ShortLayoutCarriesTheFlagWord) {
  struct Case {
    ModelSpec spec;
    uint16_t flag_word;
  } cases[] = {
      {models::class2(), 0x0000},      {models::class2_signed(), 0x0002},
      {models::class3_1026(), 0x0004},  // 1026: bit 2 = 6 positions
      {models::class3_1027(), 0x1703},  // bits 0 and 1: count in bits 8-11
      {models::class3_1028(), 0x0001},  // bit 0 alone = 5 positions
  };
  for (auto &c : cases) {
    SimCamera cam(c.spec);
    const auto r = cam.command({0x00});
    ASSERT_EQ(r.size(), 60u) << c.spec.name;
    EXPECT_EQ(le32(r, 1), c.spec.camera_id) << c.spec.name;
    // For 0x1703 the low byte 0x03 sets bits 0 and 1, and bits 8-11 hold the count, 7.
    EXPECT_EQ(le16(r, 5), c.flag_word) << c.spec.name;
    EXPECT_EQ(le16(r, 7), c.spec.chip_width) << c.spec.name;
    EXPECT_EQ(le16(r, 9), c.spec.chip_height) << c.spec.name;
    EXPECT_EQ(text_at(r, 15), c.spec.description) << c.spec.name;
    EXPECT_EQ(text_at(r, 45), c.spec.info_text3) << c.spec.name;
  }
  // 1029 is family 3 but answers the standard layout.
  SimCamera cam(models::class3_1029());
  EXPECT_EQ(cam.command({0x00}).size(), 62u);
}

// Keeps the catalogue usable as a source of cameras: every entry has a product id the family table
// knows, no two share a camera id, and looking up an entry's name leads back to the same id.
TEST(SimCatalogue, EveryFamilyAndTypeWithDistinctIds) {
  std::set<int> classes, types;
  std::set<uint32_t> ids;
  for (const auto &e : models::catalogue()) {
    const auto f = product_family(e.spec.product_id);
    ASSERT_NE(f.type, 0) << e.name;
    classes.insert(f.klass);
    types.insert(f.type);
    // insert() reports false in second when the id is already in the set, so the later of two
    // duplicates is the one named in the failure.
    EXPECT_TRUE(ids.insert(e.spec.camera_id).second) << e.name;
    EXPECT_EQ(models::by_name(e.name).camera_id, e.spec.camera_id);
  }
  for (int c = 2; c <= 12; ++c) EXPECT_TRUE(classes.count(c)) << "class " << c;
  // Only the listed types are demanded; another type in the catalogue does not fail the test.
  for (int t : {1, 2, 3, 4, 5, 6, 20, 21, 22}) EXPECT_TRUE(types.count(t)) << "type " << t;
  EXPECT_EQ(models::class10(models::Size::kFull).chip_width, 9576);
  EXPECT_EQ(models::class10(models::Size::kFull).chip_height, 6388);
}

// --- Firmware upload ---------------------------------------------------------

std::array<uint8_t, 8> vendor_setup(uint16_t value, uint16_t length) {
  // The eight bytes of a USB setup packet: request type 0x40 (vendor, host to device), the
  // request, then value, index and length as 16-bit fields, low byte first. Value 0xE600 with one
  // data byte gives 40 A0 00 E6 00 00 01 00.
  return {0x40, 0xA0, static_cast<uint8_t>(value),  static_cast<uint8_t>(value >> 8),
          0,    0,    static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
}

// Sends one vendor write. The length in the setup packet is taken from the data, so the two agree
// as long as the data fits in 16 bits.
UrbResult control(SimCamera &cam, uint16_t value, std::vector<uint8_t> data) {
  const auto setup = vendor_setup(value, static_cast<uint16_t>(data.size()));
  return cam.control_out(setup, data);
}

// A complete upload: writing 1 to 0xE600 holds the controller, the segments follow, and writing 0
// there releases it. Only the release may ask for re-enumeration, exactly once, and only after it
// does the camera show a manufacturer string index and answer commands.
TEST(SimFirmware, UploadReleasesAndReenumerates) {
  SimCamera cam(models::class2_waiting());
  int reenumerations = 0;
  // Must be set before the upload: the count is checked straight after the release, without
  // waiting.
  cam.request_reenumeration = [&] { ++reenumerations; };
  EXPECT_EQ(cam.identity().manufacturer_index, 0);
  // Without its program the controller has no working bulk endpoints.
  EXPECT_EQ(cam.bulk_out(0x01, std::vector<uint8_t>{0x00}).outcome, UrbOutcome::kStall);

  EXPECT_EQ(control(cam, 0xE600, {0x01}).length, 1u);
  EXPECT_EQ(control(cam, 0x0000, {1, 2, 3}).length, 3u);
  // Starts at 0x0003 because the three bytes before it filled 0x0000 to 0x0002.
  EXPECT_EQ(control(cam, 0x0003, {4, 5}).length, 2u);
  EXPECT_EQ(reenumerations, 0);
  EXPECT_EQ(control(cam, 0xE600, {0x00}).outcome, UrbOutcome::kDone);
  EXPECT_EQ(reenumerations, 1);
  EXPECT_EQ(cam.identity().manufacturer_index, 1);
  EXPECT_EQ(cam.command({0x00}).size(), 60u);

  // The log outlives the re-enumeration and keeps the transfers in the order they were sent, the
  // hold and the release included.
  const auto log = cam.control_transfers();
  ASSERT_EQ(log.size(), 4u);
  const uint16_t values[] = {0xE600, 0x0000, 0x0003, 0xE600};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(log[i].request, 0xA0);
    EXPECT_EQ(log[i].value, values[i]);
  }
  EXPECT_EQ(log[0].data, std::vector<uint8_t>{0x01});
  EXPECT_EQ(log[2].data, (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(log[3].data, std::vector<uint8_t>{0x00});
  // One entry per segment, keyed by its start address, not one per byte: five bytes in two writes
  // give 2. The two writes to 0xE600 are not stored.
  EXPECT_EQ(cam.firmware_ram().size(), 2u);
}

TEST(SimFirmware, FailedSegmentLeavesTheControllerWaiting) {
  SimCamera cam(models::class3_waiting());
  int reenumerations = 0;
  cam.request_reenumeration = [&] { ++reenumerations; };
  // Endpoint 0x00 is the control pipe. With a skip of 2 the hold and the first segment pass, the
  // next transfer stalls, and the count of 1 lets the one after it through.
  cam.fail_next(0x00, UrbOutcome::kStall, 1, /*skip=*/2);  // the 3rd transfer
  EXPECT_EQ(control(cam, 0xE600, {0x01}).outcome, UrbOutcome::kDone);
  EXPECT_EQ(control(cam, 0x0000, {1, 2}).outcome, UrbOutcome::kDone);
  EXPECT_EQ(control(cam, 0x0002, {3, 4}).outcome, UrbOutcome::kStall);
  EXPECT_EQ(control(cam, 0x0004, {5}).outcome, UrbOutcome::kDone);
  const auto log = cam.control_transfers();
  // A stalled transfer is logged like the others and told apart only by its faulted flag.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[2].faulted);
  EXPECT_FALSE(log[3].faulted);
  EXPECT_EQ(cam.firmware_ram().count(0x0002), 0u);  // the stalled bytes never landed
  EXPECT_EQ(reenumerations, 0);
}

// Two conditions must both hold before a release starts the program: the controller was held, and
// a segment was written during that hold. The first release here lacks the segment, the second
// lacks the hold, and neither may re-enumerate.
TEST(SimFirmware, ReleaseWithoutSegmentsOrHoldStaysWaiting) {
  SimCamera cam(models::type6_1200_waiting());
  int reenumerations = 0;
  cam.request_reenumeration = [&] { ++reenumerations; };
  control(cam, 0xE600, {0x01});
  control(cam, 0xE600, {0x00});  // nothing written
  control(cam, 0x0000, {1});     // written while running, not held
  control(cam, 0xE600, {0x00});
  EXPECT_EQ(reenumerations, 0);
  EXPECT_EQ(cam.identity().manufacturer_index, 0);
}

// --- Commands ----------------------------------------------------------------

TEST(SimCommands, CodesFollowTheFamily) {
  // Requests are given whole, opcode first, and replies are compared byte for byte with the status
  // in front: 0x80 for done, 0x82 for a bad parameter, 0x83 for a command this model lacks. Values
  // follow low byte first, so 0x80 0xDC 0x05 carries 0x05DC = 1500. An empty reply means that
  // nothing was queued on 0x81.
  struct Case {
    ModelSpec spec;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
  } cases[] = {
      // 0x0F is the fan in family 2 and a value read elsewhere.
      {models::class2(), {0x0F, 3}, {0x80}},
      {models::class4(), {0x0F, 3}, {0x80, 0xDC, 0x05}},
      // No binning command from product id 3072 on, except types 20 to 22.
      {models::class4(), {0x01, 2}, {0x83}},
      {models::type20(), {0x01, 2, 2, 3}, {0x80}},
      {models::type20(), {0x01, 3, 3, 0}, {0x82}},  // the sensor bins 1 or 2 only
      // Camera-timed commands exist only for types 20 to 22.
      {models::class7(), {0x25}, {0x83}},
      {models::type21(), {0x25}, {0x80, 0x00}},
      // Power counters: families 3 and 6 to 12 only.
      {models::class5(), {0x11}, {0x83}},
      {models::class6(), {0x11}, {0x80, 0x2C, 0x01, 0xE8, 0x03}},
      // A request of the wrong length is a bad parameter.
      {models::class4(), {0x0F}, {0x82}},
      {models::class4(), {0x0C, 1, 2, 3}, {0x82}},
      {models::class3_1029(), {0x77}, {0x83}},
      // Read-mode arguments the family's firmware does not know.
      {models::class3_1029(), {0x03, 2}, {0x82}},
      {models::type6_1200(), {0x03, 2}, {0x80}},
      {models::class2(), {0x02, 0x03}, {0x82}},
      {models::class10(), {0x03, 3}, {0x82}},
      // Readout commands answer nothing on 0x81.
      {models::class3_1029(), {0x0B, 0, 0, 48, 0, 0, 0, 64, 0}, {}},
      {models::class2(), {0x04}, {}},
  };
  for (auto &c : cases) {
    // A new camera for each row, so that no state set by one request can change the reply to the
    // next.
    SimCamera cam(c.spec);
    // The opcode is converted to int because a uint8_t would be printed as a character, even after
    // std::hex.
    EXPECT_EQ(cam.command(c.request), c.reply)
        << c.spec.name << " code 0x" << std::hex << int(c.request[0]);
  }
}

// The same code does different things in different families, so each block reads the effect back
// from the snapshot. Code 0x02 sets the vertical binning on the first camera and the read mode on
// the second; 0x03 sets the read mode on the first and clears the sensor on the second; 0x0C opens
// the shutter on the first and sets the setpoint on the third.
TEST(SimCommands, StateCommandsPerFamily) {
  SimCamera c3(models::type6_1201());
  c3.command({0x01, 2});
  c3.command({0x02, 4});
  c3.command({0x03, 1});
  c3.command({0x0C});
  c3.command({0x10, 0x34, 0x12});
  c3.command({0x19, 0, 3});
  c3.command({0x04});
  auto s = c3.snapshot();
  EXPECT_EQ(s.bin_x, 2);
  EXPECT_EQ(s.bin_y, 4);
  EXPECT_EQ(s.read_mode_arg, 1);
  EXPECT_TRUE(s.shutter_open);
  EXPECT_EQ(s.setpoint_word, 0x1234);
  EXPECT_EQ(s.clock_timing, std::make_pair(uint8_t{0}, uint8_t{3}));
  EXPECT_EQ(s.sensor_clears, 1u);

  SimCamera c2(models::class2());
  // One argument sets both directions here, while the camera above needs 0x01 for x and 0x02 for
  // y.
  c2.command({0x01, 3});
  c2.command({0x02, 0x10});
  c2.command({0x03});
  s = c2.snapshot();
  EXPECT_EQ(s.bin_x, 3);
  EXPECT_EQ(s.bin_y, 3);
  EXPECT_EQ(s.read_mode_arg, 0x10);
  EXPECT_EQ(s.sensor_clears, 1u);

  SimCamera c7(models::type21());
  c7.command({0x05});
  // The gain is in the last two bytes, low byte first: 0xA5 + 0x07 * 256 = 165 + 1792 = 1957. The
  // setpoint in the next command works the same way: 0x2710 = 10000.
  c7.command({0x17, 0, 0xA5, 0x07});
  c7.command({0x0C, 0x10, 0x27});
  // Looked at between opening and closing, because the final snapshot could not show that the
  // shutter had ever opened.
  EXPECT_TRUE(c7.snapshot().shutter_open);
  c7.command({0x06});
  s = c7.snapshot();
  EXPECT_FALSE(s.shutter_open);
  EXPECT_EQ(s.gain, 1957);
  EXPECT_EQ(s.setpoint_word, 10000);
}

TEST(SimCommands, ValuesEepromAndMemory) {
  SimCamera c2(models::class2());
  EXPECT_EQ(c2.command({0x0E, 255}), (std::vector<uint8_t>{0x80, 0x80, 0x80}));
  EXPECT_EQ(c2.command({0x0E, 128}), (std::vector<uint8_t>{0x80, 0x07, 0x01}));
  // An index with no value behind it gets the bare status 0x81, with no value bytes after it.
  EXPECT_EQ(c2.command({0x0E, 3}), std::vector<uint8_t>{0x81});

  ModelSpec spec = models::class3_1030();
  SimCamera c3(spec);
  // The arguments are a start address and a byte count; the reply is the status followed by that
  // many bytes, hence count + 1 in size.
  auto r = c3.command({0x12, 0x53, 4});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(le16(r, 1), 16291);
  // The last read that fits: 250 + 6 = 256, so the final byte, r[6], is eeprom[255]. Starting at
  // 251 would need byte 256, and the whole read is refused instead of being shortened.
  r = c3.command({0x12, 250, 6});
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[6], spec.eeprom[255]);
  EXPECT_EQ(c3.command({0x12, 251, 6}), std::vector<uint8_t>{0x81});

  SimCamera c10(models::class10());
  // This family takes a four-byte address, low byte first (0x0003FF60), and then the count. The
  // stored words are signed, so they are cast before the comparison: 0xF92A is -1750.
  r = c10.command({0x12, 0x60, 0xFF, 0x03, 0x00, 8});
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(static_cast<int16_t>(le16(r, 3)), -1750);
  EXPECT_EQ(static_cast<int16_t>(le16(r, 7)), 22000);
  // Reads that run past the stored bytes see erased flash.
  r = c10.command({0x12, 0x64, 0xFF, 0x03, 0x00, 8});
  ASSERT_EQ(r.size(), 9u);
  // The read starts four bytes later than the one before, so only the last four stored bytes are
  // left. The high byte of 22000, formerly r[8], moves to r[4], and from r[5] on the reply is
  // 0xFF.
  EXPECT_EQ(r[4], 22000 >> 8);
  EXPECT_EQ(r[5], 0xFF);
  // With no stored data in this range the read still succeeds: status 0x80 and eight bytes of
  // 0xFF, not an error status.
  SimCamera erased(models::class10_3138());
  r = erased.command({0x12, 0x60, 0xFF, 0x03, 0x00, 8});
  std::vector<uint8_t> expected(9, 0xFF);
  expected[0] = 0x80;
  EXPECT_EQ(r, expected);
}

TEST(SimModels, RawWordsConvertToRealisticReadings) {
  // The host's conversions, written out here once more.
  auto other = models::class6();
  EXPECT_NEAR(other.value_words[0] * 0.00219729575 - 85.79743083, -10.0, 0.01);
  EXPECT_NEAR(other.value_words[2] * 18.125 / 65536, 12.0, 0.01);
  auto c2 = models::class2();
  // The tolerance is wider than for the model above because one step of the raw word is about 0.07
  // here; the nearest word can miss -10 by half a step, about 0.035.
  EXPECT_NEAR(c2.value_words[0] * 0.070313465 - 85.79743083, -10.0, 0.05);
  auto c2s = models::class2_signed();
  // This model's word is two's complement: 0xFF60 reads as -160, where an unsigned reading would
  // give 65376.
  EXPECT_EQ(static_cast<int16_t>(c2s.value_words[0]), -160);
  auto t1 = models::class3_1026();
  EXPECT_NEAR(t1.value_words[0] * 0.082651774 - 89.03645833, -10.0, 0.05);
  EXPECT_NEAR(t1.value_words[2] * 16.363636 / 2048, 12.0, 0.01);
  auto t3 = models::class3_1027();
  EXPECT_NEAR(t3.value_words[2] * 18.125 / 16384, 12.0, 0.01);
  EXPECT_NEAR(models::class4().value_words[0] / 256.0, 2.5, 0.01);
}

// --- Faults ------------------------------------------------------------------

TEST(SimFaults, SelectedByOpcodeAndCount) {
  SimCamera cam(models::class4());
  cam.answer_status(0x84, 0x0F, /*skip=*/2);  // the 3rd 0x0F from now
  const std::vector<uint8_t> ok{0x80, 0xDC, 0x05};
  EXPECT_EQ(cam.command({0x0F, 3}), ok);
  EXPECT_EQ(cam.command({0x04}), std::vector<uint8_t>{0x80});  // other codes do not count
  EXPECT_EQ(cam.command({0x0F, 3}), ok);
  EXPECT_EQ(cam.command({0x0F, 3}), std::vector<uint8_t>{0x84});
  EXPECT_EQ(cam.command({0x0F, 3}), ok);
  const auto log = cam.requests_with_code(0x0F);
  // Only the four 0x0F requests are returned, without the 0x04 sent between them, so the faulted
  // third one is at index 2.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_FALSE(log[1].faulted);
  EXPECT_TRUE(log[2].faulted);

  // Any code, every time, until cleared.
  CommandFault always;
  // No opcode is set, so the fault matches any code. It cuts the three-byte reply to two bytes,
  // and a times value of -1 keeps it from being used up.
  always.kind = FaultKind::kShort;
  always.length = 2;
  always.times = -1;
  cam.inject(always);
  EXPECT_EQ(cam.command({0x0F, 3}), (std::vector<uint8_t>{0x80, 0xDC}));
  EXPECT_EQ(cam.command({0x0F, 0}).size(), 2u);
  cam.clear_faults();
  EXPECT_EQ(cam.command({0x0F, 3}), ok);
}

// A failure on the way out and one on the way back look alike to a host, but differ in whether the
// command took effect. The count of sensor clears tells them apart.
TEST(SimFaults, TransferFaultsOnEachStage) {
  SimCamera cam(models::class6());
  std::vector<uint8_t> reply(64);

  // The request itself fails: the camera never acts on it.
  CommandFault out;
  out.kind = FaultKind::kTransfer;
  out.opcode = 0x04;
  out.endpoint = 0x01;
  out.outcome = UrbOutcome::kIoError;
  cam.inject(out);
  EXPECT_EQ(cam.bulk_out(0x01, std::vector<uint8_t>{0x04}).outcome, UrbOutcome::kIoError);
  EXPECT_EQ(cam.snapshot().sensor_clears, 0u);

  // The reply read fails: the command was carried out, its reply is lost.
  CommandFault in = out;
  in.endpoint = 0x81;
  in.outcome = UrbOutcome::kNever;
  cam.inject(in);
  EXPECT_EQ(cam.bulk_out(0x01, std::vector<uint8_t>{0x04}).outcome, UrbOutcome::kDone);
  EXPECT_EQ(cam.bulk_in(0x81, reply).outcome, UrbOutcome::kNever);
  EXPECT_EQ(cam.snapshot().sensor_clears, 1u);
  // The lost reply must leave the queue too; otherwise the next command would read this stale one
  // as its own.
  EXPECT_EQ(cam.queued_bytes(0x81), 0u);
  EXPECT_EQ(cam.command({0x04}), std::vector<uint8_t>{0x80});

  // Endpoint faults ignore the content; kGone leaves the bus for good.
  int removals = 0;
  cam.request_removal = [&] { ++removals; };
  // Set by endpoint, this fault fails the read but leaves the queue alone, unlike the reply fault
  // above, which consumed the reply.
  cam.fail_next(0x81, UrbOutcome::kStall);
  cam.bulk_out(0x01, std::vector<uint8_t>{0x04});
  EXPECT_EQ(cam.bulk_in(0x81, reply).outcome, UrbOutcome::kStall);
  EXPECT_EQ(cam.bulk_in(0x81, reply).length, 1u);  // the reply was still there
  cam.fail_next(0x01, UrbOutcome::kGone);
  EXPECT_EQ(cam.bulk_out(0x01, std::vector<uint8_t>{0x04}).outcome, UrbOutcome::kGone);
  // The failure was set on endpoint 0x01, but a camera that is gone fails on the others as well.
  EXPECT_EQ(cam.bulk_in(0x82, reply).outcome, UrbOutcome::kGone);
  cam.unplug();
  // The removal is asked for once in total, even though unplug() follows a camera that had already
  // gone.
  EXPECT_EQ(removals, 1);
  EXPECT_TRUE(cam.gone());
}

// A reply that is not due reads as pending, without blocking. The test moves the camera's own
// clock past the delay, so the five seconds are never really waited.
TEST(SimFaults, LateReplyIsPendingUntilDue) {
  SimCamera cam(models::class4());
  cam.answer_late(5000ms, 0x0F);
  std::vector<uint8_t> reply(64);
  ASSERT_EQ(cam.bulk_out(0x01, std::vector<uint8_t>{0x0F, 0}).outcome, UrbOutcome::kDone);
  EXPECT_EQ(cam.bulk_in(0x81, reply).outcome, UrbOutcome::kPending);
  cam.advance_clock(5001ms);
  const auto r = cam.bulk_in(0x81, reply);
  EXPECT_EQ(r.outcome, UrbOutcome::kDone);
  EXPECT_EQ(r.length, 3u);
  // Nothing queued: the device has nothing to say yet.
  EXPECT_EQ(cam.bulk_in(0x81, reply).outcome, UrbOutcome::kPending);
}

// A status fault replaces the command, in contrast to a lost reply, where the command has been
// carried out: the shutter must stay closed.
TEST(SimFaults, StatusFaultDoesNotExecute) {
  SimCamera cam(models::class7());
  cam.answer_status(0x82, 0x05);
  EXPECT_EQ(cam.command({0x05}), std::vector<uint8_t>{0x82});
  EXPECT_FALSE(cam.snapshot().shutter_open);
}

// --- Streams and extensions --------------------------------------------------

TEST(SimStream, ReadsAcrossBuffersAndGeneratedData) {
  SimCamera cam(models::class4());
  std::vector<uint8_t> a(10);
  std::iota(a.begin(), a.end(), 0);
  cam.queue_stream(a);
  // The offset counts from the start of this generated piece. Adding 10 continues the ramp after
  // the ten bytes queued before it, so byte i of the whole stream is i modulo 256.
  cam.queue_generated(1000, [](size_t offset, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(offset + i + 10);
  });
  cam.queue_stream(std::make_shared<const std::vector<uint8_t>>(6, 0xEE), cam.now() + 10s);
  std::vector<uint8_t> all;
  for (;;) {
    auto part = cam.read_stream(64);
    // Empty means that nothing more is due now, not that the queue is empty: the last buffer is
    // still waiting for its time.
    if (part.empty()) break;
    all.insert(all.end(), part.begin(), part.end());
  }
  ASSERT_EQ(all.size(), 1010u);  // the last buffer is not due yet
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<uint8_t>(i)) << i;
  // Bytes that are not due yet are counted too.
  EXPECT_EQ(cam.queued_bytes(0x82), 6u);
  cam.advance_clock(10s);
  EXPECT_EQ(cam.read_stream(64), std::vector<uint8_t>(6, 0xEE));

  // A reply longer than the host's buffer overflows and is lost.
  cam.bulk_out(0x01, std::vector<uint8_t>{0x00});
  std::vector<uint8_t> small(8);
  EXPECT_EQ(cam.bulk_in(0x81, small).outcome, UrbOutcome::kIoError);
  EXPECT_EQ(cam.queued_bytes(0x81), 0u);
}

// Writes down each opcode it is offered, so the test can see what the camera passes to an
// extension and what it keeps to itself. Claiming 0x05 puts the extension ahead of the camera's
// own handling of that code.
struct RecordingExtension : CameraExtension {
  std::vector<uint8_t> seen;
  bool claims(const SimCamera &, uint8_t opcode) const override { return opcode == 0x05; }
  // Returning true means the extension has queued the answer itself; false hands the command back
  // to the camera, which then gives its own reply.
  bool handle_command(SimCamera &cam, std::span<const uint8_t> rq) override {
    seen.push_back(rq[0]);
    if (rq[0] == 0x05) {  // open shutter, claimed before the core
      cam.queue_status(0x80);
      return true;
    }
    if (rq[0] == 0x25) {
      cam.queue_reply({0x80, 0x01});
      return true;
    }
    if (rq[0] == 0x27) {
      cam.queue_stream(std::vector<uint8_t>(4, 0x11));
      cam.queue_status(0x80);
      return true;
    }
    return false;
  }
  // Replaces the value for index 0 only; nullopt leaves the camera's own value in place for the
  // others.
  std::optional<uint16_t> value_word(SimCamera &, uint8_t sub) override {
    if (sub == 0) return 0x1234;
    return std::nullopt;
  }
};

TEST(SimExtension, OrderOfHandlers) {
  SimCamera cam(models::type22());
  auto ext = std::make_shared<RecordingExtension>();
  cam.add_extension(ext);
  EXPECT_EQ(cam.find_extension<RecordingExtension>(), ext.get());

  EXPECT_EQ(cam.command({0x05}), std::vector<uint8_t>{0x80});
  EXPECT_FALSE(cam.snapshot().shutter_open);  // the claim kept the core out
  cam.command({0x04});                        // core code: not offered
  EXPECT_EQ(cam.command({0x25}), (std::vector<uint8_t>{0x80, 0x01}));
  EXPECT_EQ(cam.command({0x2D}), (std::vector<uint8_t>{0x80, 0, 0, 0, 0}));  // declined
  EXPECT_EQ(cam.command({0x27}), std::vector<uint8_t>{0x80});
  EXPECT_EQ(cam.read_stream(64), std::vector<uint8_t>(4, 0x11));
  // The reading is answered through value_word, not handle_command, which is why 0x0F is missing
  // from the recorded codes. 0x1234 travels low byte first.
  EXPECT_EQ(cam.command({0x0F, 0}), (std::vector<uint8_t>{0x80, 0x34, 0x12}));
  EXPECT_EQ(cam.command({0x0F, 128}), (std::vector<uint8_t>{0x80, 0x07, 0x01}));
  EXPECT_EQ(cam.command({0x17, 0, 1, 0}), std::vector<uint8_t>{0x83});  // not for type 22
  // The list shows the order of handling: 0x17 was offered before the camera refused it with 0x83,
  // while 0x04, which the camera handles itself and nobody claims, was not offered.
  EXPECT_EQ(ext->seen, (std::vector<uint8_t>{0x05, 0x25, 0x2D, 0x27, 0x17}));
}

TEST(SimLog, WaitForRequestsFromAnotherThread) {
  SimCamera cam(models::class4());
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) cam.command({0x0F, 0});
  });
  // The worker may have finished before this wait begins, so requests already in the log must
  // count. EXPECT rather than ASSERT matters: an early return would destroy a thread not yet
  // joined and end the program.
  EXPECT_TRUE(cam.wait_for_requests(0x0F, 3, 5000ms));
  worker.join();
  EXPECT_EQ(cam.count_with_code(0x0F), 3u);
  cam.clear_log();
  // Clearing the log also forgets the three earlier requests, so this wait has to time out; 1 ms
  // keeps the expected failure short.
  EXPECT_FALSE(cam.wait_for_requests(0x0F, 1, 1ms));
}

}  // namespace
}  // namespace zelsim
