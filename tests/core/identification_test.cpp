// Product id table, predicates, sensor variants, sensor timings and the
// identification record's wire layout.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"

namespace {

// Checks how the library identifies a camera, comparing its answers with tables of expected
// numbers and needing no device. A product id gives a type and a class, and these, with chip
// width, firmware and configuration, decide read modes, sensor variant, timing and hardware
// binning. The tests fill only the handle fields they need and let a smart pointer release the
// handle, also when an ASSERT ends the test early. The last tests take the identification record
// through parsing and serializing and check its bytes.
struct handle_deleter {
  void operator()(camera_handle *h) const { zelcam_release(h); }
};
using handle_ptr = std::unique_ptr<camera_handle, handle_deleter>;

// Sets type and class directly instead of deriving them from a product id, so a test can also try
// pairs the id table never gives, such as type 20 with class 5.
handle_ptr make_handle(int type, int cls) {
  handle_ptr h(create_handle(nullptr, true));
  h->camera_type = type;
  h->camera_class = cls;
  return h;
}

// Type 0 with class 0 stands for an id that is not in the table.
struct pid_case {
  uint32_t pid;
  int type;
  int cls;
};

// Every listed id, plus the gaps and neighbours where a range-based table
// would go wrong.
const pid_case kPidCases[] = {
    {1026, 1, 3},
    {1027, 3, 3},
    {1028, 2, 3},
    {1029, 5, 3},
    {1030, 4, 3},
    {1041, 16, 2},
    {1042, 15, 2},
    {1043, 19, 2},
    {1044, 18, 2},
    {1045, 17, 2},
    {1200, 6, 3},
    {1201, 6, 3},
    {3072, 7, 5},
    {3074, 12, 7},
    {3075, 7, 4},
    {3076, 8, 4},
    {3089, 8, 5},
    {3091, 7, 5},
    {3092, 8, 5},
    {3094, 7, 5},
    {3095, 8, 5},
    {3105, 13, 7},
    {3108, 13, 7},
    {3111, 13, 7},
    {3115, 13, 7},
    {3106, 14, 7},
    {3109, 14, 7},
    {3112, 14, 7},
    {3116, 14, 7},
    {3107, 12, 7},
    {3110, 12, 7},
    {3114, 12, 7},
    {3113, 20, 7},
    {3117, 21, 7},
    {3120, 20, 9},
    {3121, 20, 9},
    {3136, 22, 10},
    {3137, 22, 10},
    {3138, 22, 10},
    {3152, 20, 11},
    {3153, 20, 12},
    {3216, 9, 6},
    {3219, 9, 6},
    {3222, 9, 6},
    {3217, 10, 6},
    {3220, 10, 6},
    {3223, 10, 6},
    {3218, 11, 6},
    {3221, 11, 6},
    {3224, 11, 6},
    {3225, 20, 6},
    {3229, 21, 6},
    {3232, 20, 8},
    {3233, 20, 8},
    // Not in the table.
    {0, 0, 0},
    {1025, 0, 0},
    {1031, 0, 0},
    {1040, 0, 0},
    {1046, 0, 0},
    {1199, 0, 0},
    {1202, 0, 0},
    {3071, 0, 0},
    {3073, 0, 0},
    {3077, 0, 0},
    {3090, 0, 0},
    {3093, 0, 0},
    {3118, 0, 0},
    {3139, 0, 0},
    {3226, 0, 0},
    {3230, 0, 0},
    {3231, 0, 0},
    {3234, 0, 0},
    {0x10000 + 1026, 0, 0},
    {0xFFFFFFFFu, 0, 0},
};

// Among the unlisted ids, 0x10000 + 1026 has the same low 16 bits as the listed 1026, so a lookup
// that cut the id to 16 bits would wrongly find it.
TEST(Identification, ProductIdTable) {
  for (const pid_case &c : kPidCases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(determine_camera_type(c.pid), c.type);
    EXPECT_EQ(determine_camera_class(c.pid), c.cls);
  }
}

// The consequences the rest of the library relies on hold for every id.
TEST(Identification, FamiliesAreConsistent) {
  // The bound lies above the highest listed id, 3233, so the gaps between the ranges are walked
  // too.
  for (uint32_t pid = 0; pid < 4000; ++pid) {
    int type = determine_camera_type(pid), cls = determine_camera_class(pid);
    SCOPED_TRACE(pid);
    // Type and class are either both zero or both set; an id known to only one of the two
    // functions fails here.
    ASSERT_EQ(type == 0, cls == 0);
    if (type == 0) continue;
    // Comparing two conditions for equality checks both directions: class 2 has no types but 15 to
    // 19, and those types occur in no other class.
    EXPECT_EQ(cls == 2, type >= 15 && type <= 19);
    EXPECT_EQ(cls == 3, type >= 1 && type <= 6);
    EXPECT_EQ(pid >= 3072, cls >= 4 && cls <= 12);
    // This holds one way only, since classes 6 to 12 also contain lower types, such as type 12 in
    // class 7.
    if (type >= 20) {
      EXPECT_TRUE(cls >= 6 && cls <= 12);
    }
  }
}

TEST(Identification, NoReadModes) {
  // The class stays 0, so the answer has to come from the type alone. The range runs past both
  // ends of the types in use, 1 to 22.
  for (int type = -1; type <= 32; ++type) {
    auto h = make_handle(type, 0);
    bool expected = type == 8 || type == 10 || type == 11 || type == 13 || type == 14 ||
                    type == 20 || type == 21;
    EXPECT_EQ(compute_no_read_modes(h.get()), expected) << "type " << type;
  }
}

TEST(Identification, SensorVariant) {
  // The widths sit on both sides of a threshold: in class 6, 8336 gives variant 7 and 8335 gives
  // 1. The last four rows expect 0 because type and class do not go together or have no variants,
  // even at a width that would otherwise select one.
  struct {
    int type, cls, width, variant;
  } cases[] = {
      {20, 6, 8336, 7},  {20, 6, 8335, 1},   {21, 7, 8336, 7},   {21, 7, 768, 1},
      {20, 8, 6276, 2},  {20, 8, 6275, 3},   {20, 9, 6276, 2},   {20, 9, 9600, 3},
      {22, 10, 6276, 6}, {20, 11, 11712, 4}, {20, 12, 11712, 4}, {20, 12, 14208, 5},
      {20, 5, 8336, 0},  {9, 6, 8336, 0},    {12, 7, 6276, 0},   {1, 3, 768, 0},
  };
  for (const auto &c : cases) {
    auto h = make_handle(c.type, c.cls);
    h->camera_info.chip_width = static_cast<uint16_t>(c.width);
    // No row expects 99, so a function that left the field alone would fail, also where the answer
    // is 0.
    h->sensor_variant = 99;
    determine_sensor_variant(h.get());
    EXPECT_EQ(h->sensor_variant, c.variant) << c.type << "/" << c.cls << "/" << c.width;
  }
}

TEST(Identification, SensorTiming) {
  struct {
    int variant, row_time, lead_rows, trailing_rows;
  } rows[] = {{1, 878, 3048, 25},   {2, 2496, 4224, 45},   {3, 2810, 6440, 45},
              {4, 2948, 8862, 111}, {5, 3300, 10766, 103}, {7, 814, 5706, 44}};
  // Both types must give the same timing for a variant; the type only decides whether there is a
  // timing at all.
  for (int type : {20, 21}) {
    for (const auto &r : rows) {
      auto h = make_handle(type, 7);
      h->sensor_variant = r.variant;
      const sensor_timing *t = sensor_timing_for(h.get());
      ASSERT_NE(t, nullptr) << type << "/" << r.variant;
      EXPECT_EQ(t->row_time, r.row_time);
      EXPECT_EQ(t->lead_rows, r.lead_rows);
      EXPECT_EQ(t->trailing_rows, r.trailing_rows);
    }
    // Variant 6 is a valid result of determine_sensor_variant, for type 22, yet has no timing, so
    // callers must be ready for a null pointer.
    for (int variant : {0, 6, 8, -1}) {
      auto h = make_handle(type, 7);
      h->sensor_variant = variant;
      EXPECT_EQ(sensor_timing_for(h.get()), nullptr) << variant;
    }
  }
  // Variant 1 has a timing for types 20 and 21, so the null here is due to the type.
  auto h = make_handle(22, 10);
  h->sensor_variant = 1;
  EXPECT_EQ(sensor_timing_for(h.get()), nullptr);
}

TEST(Identification, HardwareBinningActive) {
  // The rows pin down the firmware limits: type 20 is active at minor 3 but not at 2, type 21
  // already at 0, and id 3136 at 7 but not at 6. Id 3138 shares type 22 with 3136 and stays
  // inactive even at 9, so the type alone does not decide.
  struct {
    int type;
    uint16_t pid;
    bool hw_binning;
    uint16_t minor;
    bool active;
  } cases[] = {
      {20, 3113, true, 3, true},  {20, 3113, true, 2, false},  {20, 3113, false, 9, false},
      {21, 3117, true, 0, true},  {21, 3117, false, 0, false}, {22, 3136, true, 7, true},
      {22, 3136, true, 6, false}, {22, 3138, true, 9, false},  {12, 3074, true, 9, false},
  };
  for (const auto &c : cases) {
    // The class is derived from the id, so each row describes a camera that the id table really
    // contains.
    auto h = make_handle(c.type, determine_camera_class(c.pid));
    h->camera_info.product_id = c.pid;
    h->config.hw_binning = c.hw_binning;
    h->firmware_minor = c.minor;
    EXPECT_EQ(hardware_binning_active(h.get()), c.active)
        << c.type << "/" << c.pid << "/" << c.hw_binning << "/" << c.minor;
  }
}

// A record whose every byte differs, so a field read from the wrong offset
// or in the wrong byte order shows.
void fill_pattern(uint8_t (&wire)[camera_info_wire_size]) {
  // The record is 66 bytes long, so the values run from 0x30 to 0x71 without wrapping, and a
  // byte's value tells its offset.
  for (size_t i = 0; i < camera_info_wire_size; ++i) wire[i] = static_cast<uint8_t>(0x30 + i);
}

TEST(Identification, CameraInfoParseLayout) {
  uint8_t wire[camera_info_wire_size];
  fill_pattern(wire);
  camera_info info;
  ASSERT_TRUE(camera_info_parse(wire, &info));
  // Numbers are stored low byte first: bytes 0 to 3 hold 30 31 32 33 and read as 0x33323130.
  // Fields follow without padding, so chip_width starts at the odd offset 9.
  EXPECT_EQ(info.camera_id, 0x33323130u);
  EXPECT_EQ(info.info_flags, 0x3534);
  EXPECT_EQ(info.filter_count, 0x36);
  EXPECT_EQ(info.info_extra, 0x3837);
  EXPECT_EQ(info.chip_width, 0x3A39);
  EXPECT_EQ(info.chip_height, 0x3C3B);
  EXPECT_EQ(info.pixel_width, 0x3E3D);
  EXPECT_EQ(info.pixel_height, 0x403F);
  // Texts: 14 bytes taken, the 15th forced to NUL.
  EXPECT_EQ(0, memcmp(info.description, wire + 17, 14));
  EXPECT_EQ(info.description[14], '\0');
  EXPECT_EQ(0, memcmp(info.info_text2, wire + 32, 14));
  EXPECT_EQ(info.info_text2[14], '\0');
  EXPECT_EQ(0, memcmp(info.info_text3, wire + 47, 14));
  EXPECT_EQ(info.info_text3[14], '\0');
  // The third text takes bytes 47 to 61, so the vendor id starts at 62, where the pattern gives
  // 0x30 + 62 = 0x6E.
  EXPECT_EQ(info.vendor_id, (0x6F << 8) | 0x6E);
  EXPECT_EQ(info.product_id, (0x71 << 8) | 0x70);
}

TEST(Identification, CameraInfoRejectsShortRecord) {
  uint8_t wire[camera_info_wire_size] = {};
  camera_info info;
  // A marker: a rejected record must leave the caller's structure as it was, even when just one
  // byte is missing.
  info.camera_id = 77;
  EXPECT_FALSE(camera_info_parse(std::span<const uint8_t>(wire, camera_info_wire_size - 1), &info));
  EXPECT_EQ(info.camera_id, 77u);
  EXPECT_FALSE(camera_info_parse(std::span<const uint8_t>(), &info));
  EXPECT_FALSE(camera_info_parse(wire, nullptr));
}

TEST(Identification, CameraInfoRoundTrip) {
  camera_info in;
  in.camera_id = 0xDEADBEEF;
  in.info_flags = 0x00A5;
  in.filter_count = 7;
  in.info_extra = 0x1234;
  in.chip_width = 9576;
  in.chip_height = 6388;
  in.pixel_width = 3760;
  in.pixel_height = 3800;
  // A text carries at most 14 characters through the record; this one has 13.
  strcpy(in.description, "Zel 461 Pro C");
  strcpy(in.info_text2, "SN 000123");
  strcpy(in.info_text3, "IMX461Q");
  in.vendor_id = 0x1347;
  in.product_id = 3229;
  uint8_t wire[camera_info_wire_size];
  // Filled with a value other than zero, so that a terminator or field that was not written shows
  // up.
  memset(wire, 0xEE, sizeof wire);
  camera_info_serialize(in, wire);
  EXPECT_EQ(wire[0], 0xEF);
  EXPECT_EQ(wire[3], 0xDE);
  EXPECT_EQ(wire[6], 7);
  // 9576 is 0x2568, so 0x68 comes first and 0x25 second.
  EXPECT_EQ(wire[9], 9576 & 0xFF);
  EXPECT_EQ(wire[10], 9576 >> 8);
  // Bytes 31, 46 and 61 are the last of the three 15-byte text fields and must hold the NUL.
  EXPECT_EQ(wire[31], 0);
  EXPECT_EQ(wire[46], 0);
  EXPECT_EQ(wire[61], 0);
  EXPECT_EQ(wire[62], 0x47);
  EXPECT_EQ(wire[63], 0x13);
  EXPECT_EQ(wire[64], 3229 & 0xFF);
  EXPECT_EQ(wire[65], 3229 >> 8);
  camera_info out;
  ASSERT_TRUE(camera_info_parse(wire, &out));
  uint8_t again[camera_info_wire_size];
  camera_info_serialize(out, again);
  // again is not filled beforehand, so this comparison depends on the serializer writing every
  // byte. It also covers the fields that are not compared one by one below.
  EXPECT_EQ(0, memcmp(wire, again, sizeof wire));
  EXPECT_STREQ(out.description, "Zel 461 Pro C");
  EXPECT_STREQ(out.info_text2, "SN 000123");
  EXPECT_STREQ(out.info_text3, "IMX461Q");
  EXPECT_EQ(out.camera_id, in.camera_id);
  EXPECT_EQ(out.product_id, in.product_id);
}

// A record whose text fields are full (no NUL) still yields terminated texts.
TEST(Identification, CameraInfoTextsAlwaysTerminated) {
  uint8_t wire[camera_info_wire_size];
  memset(wire, 'A', sizeof wire);
  camera_info info;
  ASSERT_TRUE(camera_info_parse(wire, &info));
  EXPECT_EQ(strlen(info.description), 14u);
  EXPECT_EQ(strlen(info.info_text2), 14u);
  EXPECT_EQ(strlen(info.info_text3), 14u);
  // Written over the same buffer, which still holds 'A' everywhere, so the zeros below can only
  // come from the serializer.
  camera_info_serialize(info, wire);
  EXPECT_EQ(wire[31], 0);
  EXPECT_EQ(wire[46], 0);
  EXPECT_EQ(wire[61], 0);
}

}  // namespace
