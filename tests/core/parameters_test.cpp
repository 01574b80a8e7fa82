// Boolean, integer and string parameters: pure look-ups on handle fields,
// checked for every row against cameras of every column, plus the values
// that need no camera traffic (frame-transfer cache, chip-temperature hold,
// power ratio, computed gains).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "api/api.h"
#include "core/core.h"
#include "core/gain_conversion.h"
#include "eth/eth.h"
#include "usb/usb.h"

namespace {

// Lets the tests return early, as a failed ASSERT does, without leaking a camera: unique_ptr hands
// the handle to zelcam_release on every way out of the scope.
struct handle_deleter {
  void operator()(camera_handle *h) const { zelcam_release(h); }
};
using handle_ptr = std::unique_ptr<camera_handle, handle_deleter>;

// One camera of the test set; every field the tables read comes from here.
struct profile {
  // Goes into the failure trace only. The P number should match the entry's place in kProfiles,
  // because the expectation columns are found by position.
  const char *name;
  // These have no default that would describe a camera, so every entry gives type, class and
  // product id. A handle left without type and class answers "Not implemented for this camera", as
  // UnidentifiedCamera shows.
  int type, cls;
  uint16_t pid;
  // Copied into info_flags unchanged. For class 3 the bits steer the shortest exposure: type 2
  // expects 100000 with 0x00 but 200000 with 0x44.
  uint16_t flags = 0x00;
  // Index 8 of the integer table does not echo this for every camera: P7 sets 4 and P16 sets 3,
  // yet both expect 0, while P0 gets its 5 back.
  uint8_t filters = 0;
  // Chip size as the handle stores it, which is not always the size reported: P4 sets a width of
  // 6276 and expects 6252 from integer index 1.
  uint16_t width = 768, height = 512;
  int variant = 0;
  // VersionIndices compares indices 129 and 135 directly with these two, so they can change
  // without touching a table row for those indices.
  uint16_t fw_minor = 0, build = 0;
  // Copied into h->config. P1 and P2 share a 9600 x 6422 chip, but P1, with both_gains on and
  // overscan off, expects 9536 x 12844 (2 * 6422), while P2, with overscan on, expects 9600 x
  // 6422.
  bool hw_binning = false, both_gains = false, overscan = false, micrometer = false,
       binning_sum = false;
  // Unlike the other switches, connected starts out true. P7 and P15 turn it off, and they are the
  // two columns that expect 0 at boolean index 0.
  bool subframe = false, connected = true, no_read_modes = false;
  int mode = 0;
  // bin_x and bin_y hold software binning, hw_x and hw_y on-sensor binning. The pixel limit of P0
  // shows the difference: it bins 4 x 4 and 2 x 2 and expects 4095 * 2 * 2 = 16380, so there only
  // the on-sensor pair counts.
  int bin_x = 1, bin_y = 1, hw_x = 1, hw_y = 1;
  // The colour test looks at the end of these texts. P7 keeps two blanks after its K on purpose
  // and still expects 1 at boolean index 128.
  const char *description = "", *text3 = "";
};

// Column of each camera: T = types 20-22, then classes 2, 3, 4/5, 6, 7.
// Only what differs from a plain connected camera (768 x 512, no options,
// binning 1 x 1, read mode 0) is written.
const profile kProfiles[] = {
    {.name = "P0 T20c7",
     .type = 20,
     .cls = 7,
     .pid = 3113,
     .flags = 0x15,
     .filters = 5,
     .width = 8336,
     .height = 6000,
     .variant = 7,
     .fw_minor = 3,
     .build = 6,
     .hw_binning = true,
     .micrometer = true,
     .binning_sum = true,
     .no_read_modes = true,
     .bin_x = 4,
     .bin_y = 4,
     .hw_x = 2,
     .hw_y = 2},
    {.name = "P1 T22c10 both gains",
     .type = 22,
     .cls = 10,
     .pid = 3136,
     .flags = 0x08,
     .width = 9600,
     .height = 6422,
     .variant = 6,
     .fw_minor = 7,
     .build = 11,
     .hw_binning = true,
     .both_gains = true,
     .bin_x = 2,
     .bin_y = 2},
    {.name = "P2 T22c10 pid3138",
     .type = 22,
     .cls = 10,
     .pid = 3138,
     .width = 9600,
     .height = 6422,
     .variant = 6,
     .fw_minor = 9,
     .build = 12,
     .hw_binning = true,
     .overscan = true,
     .mode = 1,
     .bin_x = 5,
     .bin_y = 4},
    {.name = "P3 T21c6",
     .type = 21,
     .cls = 6,
     .pid = 3229,
     .flags = 0x02,
     .width = 9576,
     .height = 6388,
     .variant = 1,
     .hw_binning = true,
     .binning_sum = true,
     .no_read_modes = true,
     .hw_x = 3,
     .hw_y = 2},
    {.name = "P4 T20c8",
     .type = 20,
     .cls = 8,
     .pid = 3232,
     .flags = 0x01,
     .filters = 3,
     .width = 6276,
     .height = 4210,
     .variant = 2,
     .fw_minor = 2,
     .build = 5,
     .hw_binning = true,
     .no_read_modes = true},
    {.name = "P5 T20c12",
     .type = 20,
     .cls = 12,
     .pid = 3153,
     .width = 11712,
     .height = 8000,
     .variant = 4,
     .fw_minor = 3,
     .no_read_modes = true},
    {.name = "P6 T20c6",
     .type = 20,
     .cls = 6,
     .pid = 3225,
     .width = 3000,
     .height = 2000,
     .variant = 1,
     .fw_minor = 3,
     .no_read_modes = true,
     .bin_x = 2,
     .bin_y = 2},
    {.name = "P7 c2 t16",
     .type = 16,
     .cls = 2,
     .pid = 1041,
     .filters = 4,
     .micrometer = true,
     .subframe = true,
     .connected = false,
     .text3 = "ABCK  "},
    {.name = "P8 c2 t15", .type = 15, .cls = 2, .pid = 1042, .text3 = "Q"},
    {.name = "P9 c2 t17", .type = 17, .cls = 2, .pid = 1045},
    {.name = "P10 c3 t1",
     .type = 1,
     .cls = 3,
     .pid = 1026,
     .flags = 0x0F,
     .filters = 2,
     .width = 1000,
     .height = 800,
     .micrometer = true,
     .description = "Zel C"},
    {.name = "P11 c3 t3", .type = 3, .cls = 3, .pid = 1027, .flags = 0x24},
    {.name = "P12 c3 t2", .type = 2, .cls = 3, .pid = 1028, .flags = 0x44},
    {.name = "P13 c3 t6", .type = 6, .cls = 3, .pid = 1200, .flags = 0x0A, .description = "X"},
    {.name = "P14 c3 t4", .type = 4, .cls = 3, .pid = 1030, .flags = 0x01},
    {.name = "P15 c4 t7",
     .type = 7,
     .cls = 4,
     .pid = 3075,
     .fw_minor = 2,
     .build = 2,
     .micrometer = true,
     .connected = false,
     .bin_x = 2},
    {.name = "P16 c4 t8",
     .type = 8,
     .cls = 4,
     .pid = 3076,
     .filters = 3,
     .fw_minor = 2,
     .build = 2,
     .no_read_modes = true},
    {.name = "P17 c5 t7",
     .type = 7,
     .cls = 5,
     .pid = 3072,
     .flags = 0x01,
     .fw_minor = 1,
     .build = 5,
     .mode = 2},
    {.name = "P18 c6 t9",
     .type = 9,
     .cls = 6,
     .pid = 3216,
     .fw_minor = 2,
     .build = 2,
     .mode = 1,
     .bin_x = 2,
     .bin_y = 2},
    {.name = "P19 c6 t10",
     .type = 10,
     .cls = 6,
     .pid = 3217,
     .filters = 5,
     .fw_minor = 2,
     .build = 2,
     .no_read_modes = true},
    {.name = "P20 c7 t12",
     .type = 12,
     .cls = 7,
     .pid = 3074,
     .flags = 0x18,
     .filters = 2,
     .fw_minor = 2,
     .build = 1,
     .micrometer = true},
    {.name = "P21 c7 t13",
     .type = 13,
     .cls = 7,
     .pid = 3105,
     .fw_minor = 2,
     .build = 2,
     .no_read_modes = true,
     .mode = 3},
};
// Sizes the expected array of every row. After adding a profile, extend each row as well: a
// missing last value is filled with 0, which is a real expectation and raises no compile error.
constexpr size_t kProfileCount = sizeof kProfiles / sizeof kProfiles[0];

// Builds a handle by writing its fields directly, with no device behind it. The column number n is
// mixed into the ids, pixel sizes and version words, so a query that reads the wrong field or the
// wrong camera gives a number that does not fit its column.
handle_ptr make(const profile &p, int n) {
  handle_ptr h(create_handle(nullptr, true));
  h->camera_type = p.type;
  h->camera_class = p.cls;
  h->camera_info.product_id = p.pid;
  // Row 0 of kIntegerRows lists these ids as 100, 101 and so on, so moving a profile to another
  // place changes the values expected there.
  h->camera_info.camera_id = static_cast<uint32_t>(100 + n);
  h->camera_info.info_flags = p.flags;
  h->camera_info.filter_count = p.filters;
  h->camera_info.chip_width = p.width;
  h->camera_info.chip_height = p.height;
  // Offsets of 4000 and 5000 keep width and height apart: column 3 expects 4003 at integer index 3
  // and 5003 at index 4.
  h->camera_info.pixel_width = static_cast<uint16_t>(4000 + n);
  h->camera_info.pixel_height = static_cast<uint16_t>(5000 + n);
  // strcpy checks no length, so a profile text must fit its fixed-size field together with the
  // terminator.
  strcpy(h->camera_info.description, p.description);
  strcpy(h->camera_info.info_text3, p.text3);
  h->sensor_variant = p.variant;
  // The version words start from 0x10, 0x20 and 300, so within one camera they never coincide.
  // Column 7 gets 23, 39 and 307, and VersionIndices repeats the same sums.
  h->firmware_major = static_cast<uint16_t>(0x10 + n);
  h->firmware_minor = p.fw_minor;
  h->version2_high = static_cast<uint16_t>(0x20 + n);
  h->version3 = static_cast<uint16_t>(300 + n);
  h->firmware_build = p.build;
  h->config.hw_binning = p.hw_binning;
  h->config.tarn_both_gains = p.both_gains;
  h->config.tarn_overscan = p.overscan;
  h->config.micrometer_filter_offsets = p.micrometer;
  h->config.binning_sum = p.binning_sum;
  h->subframe_capable = p.subframe;
  h->connected = p.connected;
  h->no_read_modes = p.no_read_modes;
  h->current_read_mode = p.mode;
  h->bin_x = p.bin_x;
  h->bin_y = p.bin_y;
  h->hw_bin_x = p.hw_x;
  h->hw_bin_y = p.hw_y;
  return h;
}

// The tables otherwise hold only zero and positive numbers, so negative markers cannot be mistaken
// for an expected value.
constexpr int NI = -100;  // "Not implemented for this camera"
// Used where a query returns -1 but leaves the caller's earlier error text in place, as at integer
// index 15 for P15 and P16.
constexpr int SL = -101;  // fails, error text unchanged

// One parameter index with its expected result for every camera. The position in expected is the
// position in kProfiles, so neither can be reordered alone.
struct expectation_row {
  int index;
  int expected[kProfileCount];
};

// Runs one query on every profile and compares result, value and error text.
template <typename Query>
void check_rows(const expectation_row *rows, size_t count, Query query) {
  for (size_t r = 0; r < count; ++r) {
    for (size_t p = 0; p < kProfileCount; ++p) {
      // Each cell gets a new handle, so nothing one query changes, the error text included, can
      // reach the next.
      auto h = make(kProfiles[p], static_cast<int>(p));
      // A known text is planted before the query, so a message left alone can be told from one
      // that was written.
      set_error(h.get(), {ZELCAM_OK, "previous"});
      const int want = rows[r].expected[p];
      int got = 0;
      int rc = query(h.get(), rows[r].index, &got);
      char text[512];
      zelcam_get_last_error(h.get(), text, sizeof text);
      // Hundreds of cells pass through the checks below, and a line number alone would not say
      // which camera and index failed.
      SCOPED_TRACE(std::string(kProfiles[p].name) + ", index " + std::to_string(rows[r].index));
      // For both failing markers only the return code and text are compared here. The value a
      // failed call leaves behind is checked in query_boolean and query_integer, which know
      // whether it must be false or -1.
      if (want == NI) {
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(text, "Not implemented for this camera");
      } else if (want == SL) {
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(text, "previous");
      } else {
        // Success must also leave the planted text alone: a query that works does not clear an
        // older error.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, want);
        EXPECT_STREQ(text, "previous");
      }
    }
  }
}

// Adapts the bool getter to the int result check_rows compares, as 1 or 0.
int query_boolean(camera_handle *h, int index, int *out) {
  // Starts at true so that a failing call passes the check below only if it really writes false.
  bool v = true;
  int rc = zelcam_get_boolean_parameter(h, index, &v);
  *out = v ? 1 : 0;
  if (rc != 0) {
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns without a value and
    // so compiles only in functions returning void.
    EXPECT_FALSE(v) << "a failed boolean query leaves false";
  }
  return rc;
}

// Passes out straight through. check_rows sets it to 0 beforehand, so finding -1 after a failure
// proves that the call wrote it.
int query_integer(camera_handle *h, int index, int *out) {
  int rc = zelcam_get_integer_parameter(h, index, out);
  if (rc != 0) {
    EXPECT_EQ(*out, -1) << "a failed integer query leaves -1";
  }
  return rc;
}

// clang-format off
//                                  T20c7 T22 T22' T21 T20c8 c12 T20c6 |c2:16 15 17|c3:1  3  2  6  4|c4:7 8 c5:7|c6:9 10|c7:12 13
const expectation_row kBooleanRows[] = {
    {0,    {1, 1, 1, 1, 1, 1, 1,   0, 1, 1,   1, 1, 1, 1, 1,   0, 1, 1,   1, 1,   1, 1}},
    {1,    {1, 0, 1, 1, 1, 1, 1,   1, 0, 0,   1, 1, 1, 1, 1,   1, 1, 1,   1, 1,   1, 1}},
    {2,    {0, 0, 1, 0, 0, 0, 0,   1, 1, 1,   1, 1, 1, 1, 1,   1, 0, 1,   1, 0,   1, 0}},
    {3,    {1, 1, 1, 0, 0, 0, 0,   0, 0, 0,   1, 1, 1, 1, 1,   0, 0, 0,   0, 0,   1, 1}},
    {4,    {1, 1, 1, 1, 1, 1, 1,   0, 0, 0,   1, 1, 1, 1, 1,   0, 0, 0,   1, 1,   1, 1}},
    {5,    {0, 0, 0, 1, 0, 0, 1,   1, 1, 1,   0, 0, 0, 0, 0,   0, 0, 1,   1, 1,   0, 0}},
    {6,    {1, 0, 0, 0, 1, 0, 0,   0, 0, 0,   1, 0, 0, 0, 0,   0, 0, 0,   1, 1,   1, 0}},
    {7,    {0, 0, 0, 1, 0, 0, 1,   1, 1, 1,   0, 0, 0, 0, 0,   1, 1, 1,   1, 1,   0, 0}},
    {8,    {1, 1, 1, 0, 0, 1, 0,   0, 0, 0,   0, 1, 1, 1, 1,   0, 0, 0,   0, 0,   1, 1}},
    {9,    {0, 1, 1, 0, 0, 0, 0,   0, 0, 0,   0, 1, 0, 1, 0,   0, 0, 0,   0, 0,   0, 0}},
    {10,   {0, 0, 1, 0, 1, 1, 1,   0, 0, 0,   1, 1, 1, 1, 1,   1, 1, 1,   1, 1,   1, 1}},
    {11,   {1, 0, 0, 0, 0, 0, 0,   0, 0, 0,   1, 0, 0, 0, 0,   0, 0, 0,   0, 0,   1, 0}},
    {12,   {1, 1, 1, 1, 1, 1, 1,   0, 0, 0,   1, 1, 1, 1, 1,   0, 0, 0,   1, 1,   1, 1}},
    {13,   {1, 1, 1, 1, 1, 1, 1,   0, 0, 0,   1, 1, 1, 1, 1,   1, 1, 1,   1, 1,   1, 1}},
    {14,   {1, 1, 1, 1, 1, 1, 1,   1, 1, 1,   0, 1, 0, 0, 0,   1, 1, 1,   1, 1,   1, 1}},
    {15,   {1, 1, 0, 0, 0, 0, 0,   0, 0, 0,   0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   1, 0}},
    {16,   {1, 0, 1, 1, 0, 0, 0,   0, 0, 0,   0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   0, 0}},
    {17,   {1, 0, 0, 0, 0, 0, 0,   0, 0, 0,   0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   0, 0}},
    {127,  {NI, NI, NI, NI, NI, NI, NI,   NI, NI, NI,   NI, NI, NI, NI, NI,   NI, NI, NI,   NI, NI,   NI, NI}},
    {128,  {1, 0, 0, 0, 1, 0, 0,   1, 1, 0,   1, 0, 0, 0, 0,   0, 0, 1,   0, 0,   0, 0}},
    {129,  {0, 0, 0, 0, 0, 0, 0,   0, 0, 0,   0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   0, 0}},
    {130,  {0, 0, 0, 0, 0, 0, 0,   0, 0, 0,   0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   0, 0}},
    {131,  {1, 0, 0, 1, 1, 1, 1,   1, 1, 0,   NI, NI, NI, NI, NI,   0, 0, 0,   0, 0,   1, 1}},
    {132,  {1, 0, 0, 1, 1, 1, 1,   1, 0, 0,   NI, NI, NI, NI, NI,   1, 1, 1,   1, 1,   1, 1}},
    {256,  {0, 0, 0, 0, 0, 0, 0,   0, 0, 0,   0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   0, 0}},
    {1024, {1, 1, 1, 1, 1, 1, 1,   0, 0, 0,   0, 0, 0, 0, 0,   1, 1, 1,   1, 1,   1, 1}},
};

// Rows 128, 129, 130, 134 and 135 are absent because VersionIndices computes them. Row 17 combines
// read mode and binning: P15 bins 2 x 1 in mode 0 and expects 2 * 254 = 508, P18 bins 2 x 2 in
// mode 1 and expects 4 * 4094 = 16376, and P2 bins 5 x 4 and expects 20 * 4095 = 81900. Changing a
// profile's binning or mode therefore means recomputing its column here.
const expectation_row kIntegerRows[] = {
    {0,   {100, 101, 102, 103, 104, 105, 106,   107, 108, 109,   110, 111, 112, 113, 114,   115, 116, 117,   118, 119,   120, 121}},
    {1,   {8336, 9536, 9600, 9576, 6252, 11664, 3000,   768, 768, 768,   1000, 768, 768, 768, 768,   768, 768, 768,   768, 768,   768, 768}},
    {2,   {6000, 12844, 6422, 6388, 4210, 8000, 2000,   512, 512, 512,   800, 512, 512, 512, 512,   512, 512, 512,   512, 512,   512, 512}},
    {3,   {4000, 4001, 4002, 4003, 4004, 4005, 4006,   4007, 4008, 4009,   4010, 4011, 4012, 4013, 4014,   4015, 4016, 4017,   4018, 4019,   4020, 4021}},
    {4,   {5000, 5001, 5002, 5003, 5004, 5005, 5006,   5007, 5008, 5009,   5010, 5011, 5012, 5013, 5014,   5015, 5016, 5017,   5018, 5019,   5020, 5021}},
    {5,   {2, 2, 4, 2, 4, 4, 4,   1, 1, 1,   4, 4, 4, 4, 4,   4, 4, 4,   4, 4,   4, 4}},
    {6,   {2, 2, 4, 2, 4, 4, 4,   1, 1, 1,   4, 4, 4, 4, 4,   4, 4, 4,   4, 4,   4, 4}},
    {7,   {0, 1, 4, 0, 0, 0, 0,   2, 2, 2,   2, 2, 2, 3, 2,   4, 0, 2,   4, 0,   2, 0}},
    {8,   {5, 0, 0, 0, 3, 0, 0,   0, 0, 0,   2, 0, 0, 0, 0,   0, 0, 0,   0, 5,   2, 0}},
    {9,   {45, 21, 21, 49, 139, 164, 49,   125, 125, 125,   250000, 250000, 200000, 100000, 200000,   125, 125, 125,   125, 125,   125, 125}},
    {10,  {429496729, 88648124, 88648124, 429496729, 429496729, 429496729, 429496729,   NI, NI, NI,   NI, NI, NI, NI, NI,   NI, NI, NI,   NI, NI,   NI, NI}},
    {11,  {NI, NI, NI, NI, NI, NI, NI,   32767, 32767, 32767,   NI, NI, NI, NI, NI,   32767, 32767, 32767,   32767, 32767,   32767, 32767}},
    {12,  {0, 0, 0, 0, 0, 0, 0,   1, 1, 1,   0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   0, 0}},
    {13,  {0, 1, 0, 0, 0, 0, 0,   0, 0, 0,   1, 1, 1, 2, 1,   0, 0, 0,   0, 0,   0, 0}},
    {14,  {100, 100, 100, NI, NI, 100, NI,   NI, NI, NI,   1, 1, 1, 2, 1,   NI, NI, NI,   NI, NI,   100, 100}},
    {15,  {NI, NI, NI, NI, NI, NI, NI,   1, 1, 1,   NI, NI, NI, NI, NI,   SL, SL, 1,   1, 1,   NI, NI}},
    {16,  {4030, NI, NI, 1957, 4030, 4030, 4030,   NI, NI, NI,   NI, NI, NI, NI, NI,   240, 240, 240,   240, 240,   240, 240}},
    {17,  {16380, 16380, 81900, 65535, 65535, 65535, 16383,   65535, 65535, 65535,   65535, 65535, 65535, 65535, 65535,   508, 4094, 254,   16376, 254,   254, 4094}},
    {131, {0, 0, 0, 0, 0, 0, 0,   0, 0, 0,   0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   0, 0}},
    {132, {12, 12, 12, 12, 12, 12, 12,   12, 12, 12,   12, 12, 12, 12, 12,   12, 12, 12,   12, 12,   12, 12}},
    {133, {1, 1, 1, 1, 1, 1, 1,   1, 1, 1,   1, 1, 1, 1, 1,   1, 1, 1,   1, 1,   1, 1}},
    {136, {0, 0, 0, 0, 0, 0, 0,   NI, NI, NI,   0, 0, 0, 0, 0,   0, 0, 0,   0, 0,   0, 0}},
};
// clang-format on

TEST(BooleanParameters, EveryRowEveryColumn) {
  // The row count has to be taken here, where the array type is still known; check_rows receives
  // only a pointer.
  check_rows(kBooleanRows, std::size(kBooleanRows), query_boolean);
}

TEST(IntegerParameters, EveryRowEveryColumn) {
  check_rows(kIntegerRows, std::size(kIntegerRows), query_integer);
}

// Version indices read the handle's version fields; class 2 has no third
// word, build or index 136.
TEST(IntegerParameters, VersionIndices) {
  // Runs over the same profiles as the tables but derives each expected number from the column,
  // repeating the offsets used in make. Both places must change together.
  for (size_t p = 0; p < kProfileCount; ++p) {
    auto h = make(kProfiles[p], static_cast<int>(p));
    SCOPED_TRACE(kProfiles[p].name);
    int v = 0;
    ASSERT_EQ(zelcam_get_integer_parameter(h.get(), 128, &v), 0);
    EXPECT_EQ(v, 0x10 + static_cast<int>(p));
    ASSERT_EQ(zelcam_get_integer_parameter(h.get(), 129, &v), 0);
    EXPECT_EQ(v, kProfiles[p].fw_minor);
    ASSERT_EQ(zelcam_get_integer_parameter(h.get(), 130, &v), 0);
    EXPECT_EQ(v, 0x20 + static_cast<int>(p));
    // For class 2 the calls on 134 and 135 must fail and overwrite v with -1, so a value left from
    // the query before would be noticed.
    const bool class2 = kProfiles[p].cls == 2;
    EXPECT_EQ(zelcam_get_integer_parameter(h.get(), 134, &v), class2 ? -1 : 0);
    EXPECT_EQ(v, class2 ? -1 : 300 + static_cast<int>(p));
    EXPECT_EQ(zelcam_get_integer_parameter(h.get(), 135, &v), class2 ? -1 : 0);
    EXPECT_EQ(v, class2 ? -1 : kProfiles[p].build);
  }
}

// Uses a fully identified camera, so a rejection can only come from the index and not from a
// missing column.
TEST(Parameters, IndicesOutsideTheTablesAreInvalid) {
  auto h = make(kProfiles[0], 0);
  // Mostly the edges of the boolean table: 18 follows 17, 126 precedes 127, and 257, 1023 and 1025
  // surround 256 and 1024. 127 is left out because it is a known index that reports "Not
  // implemented for this camera" instead.
  for (int index : {-1, INT_MIN, 18, 100, 126, 257, 1023, 1025, INT_MAX}) {
    bool b = true;
    // Wipes the text of the previous round, which would otherwise satisfy the comparison even if
    // this call wrote nothing.
    clear_error(h.get());
    EXPECT_EQ(zelcam_get_boolean_parameter(h.get(), index, &b), -1) << index;
    EXPECT_FALSE(b);
    char text[64];
    zelcam_get_last_error(h.get(), text, sizeof text);
    EXPECT_STREQ(text, "Invalid index");
  }
  // The two tables have different gaps: 127, 256 and 1024 are known to the boolean query but
  // invalid here, and 137 lies just past the last integer index, 136.
  for (int index : {-1, INT_MIN, 18, 127, 137, 256, 1024, INT_MAX}) {
    int v = 5;
    clear_error(h.get());
    EXPECT_EQ(zelcam_get_integer_parameter(h.get(), index, &v), -1) << index;
    EXPECT_EQ(v, -1);
    char text[64];
    zelcam_get_last_error(h.get(), text, sizeof text);
    EXPECT_STREQ(text, "Invalid index");
  }
}

// Covers a null handle first, where only the return code and the output can be checked, and then a
// null output with a valid handle, where the error text can be read too.
TEST(Parameters, NullArguments) {
  bool b = true;
  int i = 5;
  char s[8] = "xyz";
  float f = 3.0f;
  // Even without a handle the output must be reset to its failure value, so each variable starts
  // with something else: true, 5, "xyz" and 3.0.
  EXPECT_EQ(zelcam_get_boolean_parameter(nullptr, 0, &b), -1);
  EXPECT_FALSE(b);
  EXPECT_EQ(zelcam_get_integer_parameter(nullptr, 0, &i), -1);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(zelcam_get_string_parameter(nullptr, 1, s, sizeof s), -1);
  EXPECT_STREQ(s, "");
  EXPECT_EQ(zelcam_get_value(nullptr, 0, &f), -1);
  EXPECT_EQ(f, 0.0f);
  // With handle and output both null there is nowhere to report or write, and the call must still
  // return -1.
  EXPECT_EQ(zelcam_get_boolean_parameter(nullptr, 0, nullptr), -1);
  EXPECT_EQ(zelcam_get_string_parameter(nullptr, 1, nullptr, 8), -1);

  auto h = make(kProfiles[0], 0);
  char text[64];
  // All four calls run while this array is being filled, in the order written. The text read after
  // the loop is therefore the one standing after the last of them.
  struct {
    const char *what;
    int rc;
  } calls[] = {
      {"boolean", zelcam_get_boolean_parameter(h.get(), 0, nullptr)},
      {"integer", zelcam_get_integer_parameter(h.get(), 0, nullptr)},
      {"string null", zelcam_get_string_parameter(h.get(), 0, nullptr, 8)},
      {"value", zelcam_get_value(h.get(), 0, nullptr)},
  };
  for (const auto &c : calls) EXPECT_EQ(c.rc, -1) << c.what;
  zelcam_get_last_error(h.get(), text, sizeof text);
  EXPECT_STREQ(text, "Invalid parameter");

  // Size 0: nothing is written.
  clear_error(h.get());
  // With size 0 there is no room even for a terminator, so the buffer keeps its text, unlike the
  // null-handle call above, which empties an 8-byte buffer.
  char untouched[4] = "abc";
  EXPECT_EQ(zelcam_get_string_parameter(h.get(), 1, untouched, 0), -1);
  EXPECT_STREQ(untouched, "abc");
  zelcam_get_last_error(h.get(), text, sizeof text);
  EXPECT_STREQ(text, "Invalid parameter");
}

// Queries answer without a connected camera; values need one.
TEST(Parameters, ValuesNeedAConnectedCamera) {
  auto h = make(kProfiles[7], 7);  // not connected
  bool b = true;
  EXPECT_EQ(zelcam_get_boolean_parameter(h.get(), 0, &b), 0);
  // Here false is the answer and not a failure mark, since the call returned 0. b started as true,
  // so the query must have written it.
  EXPECT_FALSE(b);
  float f = 9.0f;
  EXPECT_EQ(zelcam_get_value(h.get(), 0, &f), -1);
  char text[64];
  zelcam_get_last_error(h.get(), text, sizeof text);
  EXPECT_STREQ(text, "Camera is not connected");
}

TEST(StringParameters, TextsAndBoundedCopies) {
  // Index 0 reads description, 2 reads info_text2 and 3 reads info_text3, while index 1 gives a
  // fixed text that no handle field supplies. P10 is used because it has a description.
  auto h = make(kProfiles[10], 10);
  strcpy(h->camera_info.info_text2, "SN 4711");
  strcpy(h->camera_info.info_text3, "IMX571");
  char buf[64];
  ASSERT_EQ(zelcam_get_string_parameter(h.get(), 0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Zel C");
  ASSERT_EQ(zelcam_get_string_parameter(h.get(), 1, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Brelland Instruments");
  ASSERT_EQ(zelcam_get_string_parameter(h.get(), 2, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "SN 4711");
  ASSERT_EQ(zelcam_get_string_parameter(h.get(), 3, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "IMX571");

  char small[10];
  // Filled with x so that the terminator has to come from the call. Ten bytes hold nine
  // characters, which cuts the text right after its first blank, and shortening still counts as
  // success.
  memset(small, 'x', sizeof small);
  ASSERT_EQ(zelcam_get_string_parameter(h.get(), 1, small, sizeof small), 0);
  EXPECT_STREQ(small, "Brelland ");
  // The smallest usable buffer holds the terminator alone, and the call still returns 0.
  char one[1] = {'x'};
  ASSERT_EQ(zelcam_get_string_parameter(h.get(), 1, one, 1), 0);
  EXPECT_EQ(one[0], '\0');

  for (int index : {-1, 4, 100}) {
    // Refilled in every round, so an empty result shows that the failing call cleared the buffer.
    strcpy(buf, "junk");
    EXPECT_EQ(zelcam_get_string_parameter(h.get(), index, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    char text[64];
    zelcam_get_last_error(h.get(), text, sizeof text);
    EXPECT_STREQ(text, "Invalid index");
  }
}

// An identification text that fills its whole field still comes out
// terminated and no longer than the field.
TEST(StringParameters, UnterminatedFieldStaysBounded) {
  auto h = make(kProfiles[10], 10);
  // memset leaves no terminator anywhere in the field, so a plain string copy would not stop at
  // its end. The E's put into info_text2 would show in the result if the copy ran on into that
  // field.
  memset(h->camera_info.description, 'D', sizeof h->camera_info.description);
  memset(h->camera_info.info_text2, 'E', sizeof h->camera_info.info_text2);
  char buf[64];
  ASSERT_EQ(zelcam_get_string_parameter(h.get(), 0, buf, sizeof buf), 0);
  // Fifteen characters are far fewer than the 64-byte buffer could take, so the limit comes from
  // the field and not from the caller's size.
  EXPECT_EQ(std::string(buf), std::string(15, 'D'));
}

// The colour-sensor letters of classes 2 and 3.
TEST(BooleanParameters, ColourSensorFromText) {
  // The last character that is not blank or tab decides: K for type 16, Q for type 18, C for class
  // 3. "Q \t " therefore counts as colour, while "Qx", a lower-case "Zel c" and texts that are
  // empty or all blanks do not.
  struct {
    int type, cls;
    const char *text;
    bool colour;
  } cases[] = {
      {16, 2, "XK", true},    {16, 2, "XQ", false},    {18, 2, "XQ", true},    {18, 2, "XK", false},
      {18, 2, "Q \t ", true}, {18, 2, "", false},      {18, 2, "   ", false},  {18, 2, "Qx", false},
      {5, 3, "Zel C", true},  {5, 3, "Zel C  ", true}, {5, 3, "Zel c", false}, {5, 3, "", false},
  };
  for (const auto &c : cases) {
    handle_ptr h(create_handle(nullptr, true));
    h->camera_type = c.type;
    h->camera_class = c.cls;
    h->camera_info.info_flags = 0x01;  // must not matter for classes 2 and 3
    // Class 2 keeps the letter in info_text3 and class 3 in description, so the case text goes to
    // the field its class reads.
    strcpy(c.cls == 2 ? h->camera_info.info_text3 : h->camera_info.description, c.text);
    // Starts as the opposite of the expected answer, so a call that leaves b alone fails in either
    // direction.
    bool b = !c.colour;
    ASSERT_EQ(zelcam_get_boolean_parameter(h.get(), 128, &b), 0);
    EXPECT_EQ(b, c.colour) << c.type << " '" << c.text << "'";
  }
}

// Shortest exposure of class 3 by type and flags; largest pixel value of
// classes 4 and 5 by read mode.
TEST(IntegerParameters, Class3ShortestExposureAndClass45PixelLimit) {
  // Type 1 expects 250000 whatever the flags are, and type 6 stays at 100000 even with 0x44. Type
  // 3 expects 250000 with 0x04 but 100000 with 0x40, so it matters which bit is set and not merely
  // that one is.
  struct {
    int type;
    uint16_t flags;
    int us;
  } exposures[] = {
      {1, 0x00, 250000}, {1, 0xFF, 250000}, {2, 0x00, 100000}, {3, 0x40, 100000}, {3, 0x04, 250000},
      {2, 0x44, 200000}, {4, 0x00, 100000}, {5, 0x01, 200000}, {6, 0x44, 100000},
  };
  for (const auto &c : exposures) {
    handle_ptr h(create_handle(nullptr, true));
    h->camera_type = c.type;
    h->camera_class = 3;
    h->camera_info.info_flags = c.flags;
    int v = 0;
    ASSERT_EQ(zelcam_get_integer_parameter(h.get(), 9, &v), 0);
    EXPECT_EQ(v, c.us) << c.type << " flags " << c.flags;
  }
  // Without no_read_modes the even modes 0 and 2 give 254 and the odd modes 1 and 3 give 4094.
  // With no_read_modes set, modes 0 and 2 give 4094 as well.
  struct {
    int mode;
    bool no_read_modes;
    int limit;
  } limits[] = {{0, false, 254},  {1, false, 4094}, {2, false, 254},
                {3, false, 4094}, {0, true, 4094},  {2, true, 4094}};
  for (const auto &c : limits) {
    handle_ptr h(create_handle(nullptr, true));
    h->camera_type = 7;
    h->camera_class = 5;
    h->current_read_mode = c.mode;
    h->no_read_modes = c.no_read_modes;
    // Unequal factors show that both directions enter the product: 3 * 2 * 254 = 1524 and 3 * 2 *
    // 4094 = 24564. Using one of them twice would give 9 or 4 times the limit.
    h->bin_x = 3;
    h->bin_y = 2;
    int v = 0;
    ASSERT_EQ(zelcam_get_integer_parameter(h.get(), 17, &v), 0);
    EXPECT_EQ(v, 6 * c.limit) << c.mode << "/" << c.no_read_modes;
  }
}

// Pixel limits multiply binning fields; no binning value makes them wrap.
TEST(IntegerParameters, PixelLimitDoesNotOverflow) {
  // Bin 50000 already gives 2.5e9 combined pixels, more than INT_MAX. INT_MAX squared still fits
  // 64 bits but no longer does once multiplied by 4094, so a wider integer alone is not enough.
  // Type 21 with summing stops at 65535 instead, and the last case is an ordinary product, 4 * 4 *
  // 4095 = 65520, which must not be clamped.
  struct {
    int type, cls, mode;
    bool sum;
    int bin;
    int expected;
  } cases[] = {
      {22, 10, 1, false, 100000, INT_MAX}, {9, 6, 1, false, INT_MAX, INT_MAX},
      {7, 4, 1, false, 50000, INT_MAX},    {21, 6, 0, true, INT_MAX, 65535},
      {22, 10, 2, false, 4, 65520},
  };
  for (const auto &c : cases) {
    handle_ptr h(create_handle(nullptr, true));
    h->camera_type = c.type;
    h->camera_class = c.cls;
    h->current_read_mode = c.mode;
    h->config.binning_sum = c.sum;
    // Both directions get the same value, so the limit grows with the square of bin.
    h->bin_x = h->bin_y = c.bin;
    int v = 0;
    ASSERT_EQ(zelcam_get_integer_parameter(h.get(), 17, &v), 0);
    EXPECT_EQ(v, c.expected) << c.type << " bin " << c.bin;
  }
}

// A camera the library could not identify has no column: it answers nothing
// but the indices that are invalid everywhere.
TEST(Parameters, UnidentifiedCamera) {
  // camera_type and camera_class are deliberately not set after creation.
  handle_ptr h(create_handle(nullptr, true));
  bool b = true;
  EXPECT_EQ(zelcam_get_boolean_parameter(h.get(), 0, &b), -1);
  int v = 0;
  EXPECT_EQ(zelcam_get_integer_parameter(h.get(), 0, &v), -1);
  EXPECT_EQ(v, -1);
  char text[64];
  zelcam_get_last_error(h.get(), text, sizeof text);
  EXPECT_STREQ(text, "Not implemented for this camera");
  // 50 belongs to no row, and the text must change from the one just read. The index is thus
  // judged before the missing column matters.
  EXPECT_EQ(zelcam_get_integer_parameter(h.get(), 50, &v), -1);
  zelcam_get_last_error(h.get(), text, sizeof text);
  EXPECT_STREQ(text, "Invalid index");
}

// ---- Values answered without camera traffic ------------------------------------

handle_ptr connected_usb(int type, int cls, uint16_t pid) {
  handle_ptr h(create_handle(nullptr, true));
  h->camera_type = type;
  h->camera_class = cls;
  h->camera_info.product_id = pid;
  // Without this flag zelcam_get_value stops with "Camera is not connected" before it looks at the
  // index.
  h->connected = true;
  return h;
}

// While a frame transfer runs every index answers from its cache slot,
// including indices the camera does not support.
TEST(Values, CacheAnswersDuringFrameTransfer) {
  auto h = connected_usb(9, 6, 3216);
  // Slot k holds 10 + k, so the returned number names the slot it came from: 14 means slot 4.
  for (int slot = 0; slot < 9; ++slot) h->value_cache[slot] = 10.0f + slot;
  // This flag switches zelcam_get_value to the cache. The same index 255 is rejected in
  // InvalidIndicesByClass, where the flag is not set.
  h->frame_read_running = true;
  // Indices 1, 2 and 3 share slot 1; 10, 11 and 20 use slots 2, 3 and 4; 128 to 131 use slots 5 to
  // 8. Index 0 and the unknown ones, 255, 7 and -3, get slot 0.
  struct {
    int index;
    float value;
  } cases[] = {{0, 10},   {1, 11},   {2, 11},   {3, 11},   {10, 12},  {11, 13}, {20, 14},
               {128, 15}, {129, 16}, {130, 17}, {131, 18}, {255, 10}, {7, 10},  {-3, 10}};
  const time_t stamp = h->chip_temperature_time;
  for (const auto &c : cases) {
    float f = -1.0f;
    EXPECT_EQ(zelcam_get_value(h.get(), c.index, &f), 0) << c.index;
    EXPECT_EQ(f, c.value) << c.index;
  }
  EXPECT_EQ(h->chip_temperature_time, stamp) << "no request was made";
}

// Within 10 s of the last request the chip temperature comes from the cache.
TEST(Values, ChipTemperatureHoldAnswersFromCache) {
  auto h = connected_usb(9, 6, 3216);
  // Slot 0 belongs to index 0, the chip temperature.
  h->value_cache[0] = -12.5f;
  const time_t now = time(nullptr);
  // Nine seconds is the largest age tried, one second short of the hold.
  for (time_t age : {0, 1, 9}) {
    h->chip_temperature_time = now - age;
    float f = 0.0f;
    ASSERT_EQ(zelcam_get_value(h.get(), 0, &f), 0) << age;
    EXPECT_EQ(f, -12.5f);
    // If a cached answer renewed the stamp, a caller asking more often than every 10 s would keep
    // extending the hold and never get a fresh reading.
    EXPECT_EQ(h->chip_temperature_time, now - age) << "the stamp stays";
  }
}

// For these class 3 cameras index 11 returns h->power_ratio as it stands. It is 0 on a new handle,
// and -1 comes back as a normal value with return code 0.
TEST(Values, PowerRatioOfOldCamerasComesFromTheTimer) {
  for (uint16_t pid : {1026, 1027, 1028}) {
    // The type is derived from the product id, so this test also depends on determine_camera_type
    // knowing all three ids.
    auto h = connected_usb(determine_camera_type(pid), 3, pid);
    float f = 1.0f;
    ASSERT_EQ(zelcam_get_value(h.get(), 11, &f), 0);
    EXPECT_EQ(f, 0.0f) << "before the first power tick";
    h->power_ratio = -1.0f;
    ASSERT_EQ(zelcam_get_value(h.get(), 11, &f), 0);
    EXPECT_EQ(f, -1.0f);
  }
}

// Validity depends on the class: index 11 is rejected for classes 2 and 5 here, although class 3
// answers it in the power ratio test. Every rejection must also reset the output from 5 to 0.
TEST(Values, InvalidIndicesByClass) {
  struct {
    int type, cls;
    uint16_t pid;
    int index;
  } cases[] = {
      {16, 2, 1041, 1}, {16, 2, 1041, 3}, {16, 2, 1041, 11}, {16, 2, 1041, 20}, {7, 4, 3075, 1},
      {7, 5, 3072, 10}, {7, 5, 3072, 11}, {7, 5, 3072, 255}, {9, 6, 3216, 255}, {1, 3, 1026, 255},
      {9, 6, 3216, 4},  {9, 6, 3216, -1}, {9, 6, 3216, 132}, {9, 6, 3216, 21},
  };
  for (const auto &c : cases) {
    auto h = connected_usb(c.type, c.cls, c.pid);
    float f = 5.0f;
    EXPECT_EQ(zelcam_get_value(h.get(), c.index, &f), -1) << c.cls << "/" << c.index;
    EXPECT_EQ(f, 0.0f);
    char text[64];
    zelcam_get_last_error(h.get(), text, sizeof text);
    EXPECT_STREQ(text, "Invalid index");
  }
}

// Gain of the camera-timed cameras, computed from the last gain setting.
TEST(Values, ComputedGain) {
  // Type 21 expects K * (1 - gain / 2048) with the gain capped at 1957, so 5000 leaves 91 / 2048
  // of K. Type 20 divides by 4095 and caps at 4030, leaving 65 / 4095. These caps are the limits
  // listed at integer index 16. With sum set, the result is multiplied by the binned pixels, taken
  // from hw_bin when hw_binning is on and from bin otherwise. Type 22 ignores gain and binning.
  struct {
    int type, cls;
    uint16_t pid;
    uint32_t gain;
    bool sum, hw_binning;
    int mode, bin, hw_bin;
    double expected;
  } cases[] = {
      // Type 21: K = 4.53.
      {21, 6, 3229, 0, false, false, 0, 1, 1, 4.53},
      {21, 6, 3229, 0, true, false, 0, 2, 1, 4.53 * 4},  // software binning 2x2
      {21, 6, 3229, 0, true, true, 0, 1, 2, 4.53 * 4},   // on-sensor binning 2x2
      {21, 7, 3117, 1024, false, false, 0, 1, 1, 4.53 * (1 - 1024.0 / 2048)},
      {21, 7, 3117, 5000, false, false, 0, 1, 1, 4.53 * (1 - 1957.0 / 2048)},
      // Type 20: K = 3.1 in class 7, 0.78 elsewhere.
      {20, 7, 3113, 0, false, false, 0, 1, 1, 3.1},
      {20, 8, 3232, 0, false, false, 0, 1, 1, 0.78},
      {20, 12, 3153, 4095, false, false, 0, 1, 1, 0.78 * 65.0 / 4095},
      {20, 9, 3120, 2048, true, false, 0, 3, 1, 0.78 * (1 - 2048.0 / 4095) * 9},
      // Type 22: by read mode only.
      {22, 10, 3136, 100, true, false, 2, 2, 1, 19.5},
      {22, 10, 3136, 100, true, false, 1, 2, 1, 0.85},
  };
  for (const auto &c : cases) {
    auto h = connected_usb(c.type, c.cls, c.pid);
    h->gain_setting = c.gain;
    h->config.binning_sum = c.sum;
    h->config.hw_binning = c.hw_binning;
    h->current_read_mode = c.mode;
    // Square binning, so bin 2 means a factor of 4 and bin 3 a factor of 9.
    h->bin_x = h->bin_y = c.bin;
    h->hw_bin_x = h->hw_bin_y = c.hw_bin;
    float f = 0.0f;
    ASSERT_EQ(zelcam_get_value(h.get(), 20, &f), 0);
    // The tolerance is relative because the expected gains run from about 0.012 to 19.5, and a
    // fixed margin would be too loose for the small ones or too tight for a float at the large
    // ones.
    EXPECT_NEAR(f, c.expected, 1e-4 * c.expected) << c.type << "/" << c.cls << " gain " << c.gain;
    // Slot 4 is the one index 20 reads during a frame transfer.
    EXPECT_EQ(h->value_cache[4], 0.0f) << "computed gains are not cached";
  }
}

TEST(GainConversion, Curves) {
  // Types 20 and 21 follow -20 * log10(1 - gain / full scale), with 4095 and 2048 as full scale.
  // Gain 1024 on type 21 leaves one half, about 6.02 dB. Gains 4030, 4095 and 65535 on type 20
  // expect the same result because the gain is capped at 4030; without the cap, 4095 would take
  // the logarithm of zero.
  struct {
    int type;
    uint16_t gain;
    double db;
  } cases[] = {
      {7, 0, 0.0},
      {9, 300, 24.0},
      {14, 240, 24.0},
      {12, 125, 12.5},
      {20, 0, 0.0},
      {20, 4030, -20 * std::log10(65.0 / 4095)},
      {20, 4095, -20 * std::log10(65.0 / 4095)},
      {20, 65535, -20 * std::log10(65.0 / 4095)},
      {21, 1024, -20 * std::log10(0.5)},
      {21, 5000, -20 * std::log10(91.0 / 2048)},
  };
  for (const auto &c : cases) {
    handle_ptr h(create_handle(nullptr, true));
    h->camera_type = c.type;
    // Neither start value is a possible result here, so even the 0 dB expected for gain 0 has to
    // be written by the call.
    double db = -1, factor = -1;
    ASSERT_EQ(gain_to_db_and_factor(h.get(), c.gain, &db, &factor), 0) << c.type;
    EXPECT_NEAR(db, c.db, 1e-9) << c.type << " " << c.gain;
    // The factor must agree with the decibel value as 10^(dB / 20), so 0 dB goes with a factor of
    // 1.
    EXPECT_NEAR(factor, std::pow(10.0, c.db / 20), 1e-9);
  }
  handle_ptr h(create_handle(nullptr, true));
  h->camera_type = 20;
  double db = 0, factor = 0;
  ASSERT_EQ(gain_to_db_and_factor(h.get(), 4095, &db, &factor), 0);
  // Plain numbers check the cap independently of the formula used in the table: 4095 / 65 is
  // exactly 63, and 20 * log10(63) is about 35.99.
  EXPECT_NEAR(db, 35.99, 0.01);
  EXPECT_NEAR(factor, 63.0, 0.01);
  // These types have no gain curve. The call must fail and set both outputs to 0, a factor that no
  // real curve value produces. Type 22 is among them, its gain in ComputedGain depending on the
  // read mode alone.
  for (int type : {0, 1, 6, 15, 22}) {
    h->camera_type = type;
    db = factor = 5;
    EXPECT_EQ(gain_to_db_and_factor(h.get(), 10, &db, &factor), -1) << type;
    EXPECT_EQ(db, 0.0);
    EXPECT_EQ(factor, 0.0);
  }
}

}  // namespace
