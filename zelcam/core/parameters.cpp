// The parameter model: capability answers (boolean, integer, string) looked up
// from the handle. (The measured values are read by the transports.)
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "core/core.h"
#include "core/family.h"

namespace {

// ---- Table cells -----------------------------------------------------------

// One cell of a parameter table: a constant, "Not implemented for this
// camera", a failure without a new error text, or a rule on the handle that
// resolves to one of the others.
struct cell {
  // The constant kind must stay first: it has the value 0, so a cell missing from a row's
  // initializer becomes the constant 0.
  enum kind_t : uint8_t { constant, not_implemented, silent_failure, rule } kind;
  // Read only for the constant kind.
  int value;
  // Set only for the rule kind. It may return another rule, but the chain must end in a different
  // kind, because look_up keeps resolving until it does.
  cell (*compute)(const camera_handle *);
};

constexpr cell K(int v) {
  return {cell::constant, v, nullptr};
}
// Booleans travel through the same int cells as integers; boolean_parameter turns any nonzero
// value back into true.
constexpr cell B(bool v) {
  return K(v ? 1 : 0);
}
constexpr cell NI{cell::not_implemented, 0, nullptr};
// Fails like NI but leaves the handle's error text as it was.
constexpr cell SILENT{cell::silent_failure, 0, nullptr};
// Takes a plain function pointer, so a lambda used in a table must not capture anything; all its
// input comes through the handle.
constexpr cell R(cell (*f)(const camera_handle *)) {
  return {cell::rule, 0, f};
}

// Columns: cameras of types 20 to 22 by their own rules, the others by class.
enum column { col_t20_22, col_c2, col_c3, col_c45, col_c6, col_c7, column_count };

// Picks the table column, or returns false with *out unset when neither type nor class has one.
bool column_of(const camera_handle *h, column *out) {
  // Tested before the class because camera-timed cameras can also be of class 6 or 7 and would
  // otherwise land in the columns of those classes.
  if (camera_timed(h)) {
    *out = col_t20_22;
    return true;
  }
  switch (h->camera_class) {
    case 2:
      *out = col_c2;
      return true;
    case 3:
      *out = col_c3;
      return true;
    case 4:
    case 5:
      *out = col_c45;
      return true;
    case 6:
      *out = col_c6;
      return true;
    case 7:
      *out = col_c7;
      return true;
    // Includes class 0, which determine_camera_class returns for an unlisted product id.
    default:
      return false;
  }
}

// One index of a table (its name and meaning: zelcam_describe's table).
struct row {
  int index;
  // Adding or moving an enumerator of column means changing every row of both tables in the same
  // way.
  cell cells[column_count];  // in the order of enum column
};

// Answers index from table: 0 with *value, or -1 with the error text the
// cell asks for.
template <size_t N>
int look_up(camera_handle *h, const row (&table)[N], int index, int *value) {
  // The scan does not stop at a match, so if an index were listed twice the later row would win.
  const row *found = nullptr;
  for (const row &r : table)
    if (r.index == index) found = &r;
  if (found == nullptr) {
    // The index is checked before the column, so an unknown index is reported as such even on an
    // unidentified camera.
    set_error(h, kInvalidIndex);
    return -1;
  }
  column col;
  if (!column_of(h, &col)) {
    // Only an unidentified camera has no column.
    set_error(h, kNotImplemented);
    return -1;
  }
  // Worked on as a copy, so that resolving a rule replaces the local cell and leaves the constant
  // table alone.
  cell c = found->cells[col];
  while (c.kind == cell::rule) c = c.compute(h);
  switch (c.kind) {
    // The one path that writes *value; the callers rely on their own defaults for the others.
    case cell::constant:
      *value = c.value;
      return 0;
    case cell::not_implemented:
      set_error(h, kNotImplemented);
      return -1;
    default:
      return -1;  // silent failure
  }
}

// ---- Handle facts the tables use ---------------------------------------------

bool flag(const camera_handle *h, int bit) {
  // Bit 0 is the lowest: with info_flags 0x0024, bits 2 and 5 answer true.
  return (h->camera_info.info_flags >> bit) & 1u;
}
bool has_filters(const camera_handle *h) {
  return h->camera_info.filter_count > 0;
}
// Looks at the configuration alone; the rules below combine it with a type or class test, so the
// setting has no effect on other cameras.
bool both_gains(const camera_handle *h) {
  return h->config.tarn_both_gains;
}
bool class_in(const camera_handle *h, std::initializer_list<int> classes) {
  return std::find(classes.begin(), classes.end(), h->camera_class) != classes.end();
}
bool type_in(const camera_handle *h, std::initializer_list<int> types) {
  return std::find(types.begin(), types.end(), h->camera_type) != types.end();
}

// A product of handle fields, saturated at the int range so that no
// binning value can make it overflow.
int clamped_product(int64_t a, int64_t b, int64_t c) {
  int64_t ab = 0, abc = 0;
  // The builtin reports a 64-bit overflow instead of letting it happen, which would be undefined;
  // the operand signs then decide which end of the range to return.
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc))
    return ((a < 0) ^ (b < 0) ^ (c < 0)) ? INT32_MIN : INT32_MAX;
  // A product that fits 64 bits can still exceed int: 65535 * 65535 is 4294836225 and comes back
  // as 2147483647.
  return static_cast<int>(std::clamp<int64_t>(abc, INT32_MIN, INT32_MAX));
}

// Colour sensor test of classes 2 and 3: the last non-blank character of an
// identification text.
bool text_ends_with(const char (&text)[15], char letter) {
  char buffer[32];
  // Bounded by the field size, so a text without a NUL is read no further than its 15 bytes, which
  // fit the buffer with the terminator.
  size_t n = strnlen(text, sizeof text);
  memcpy(buffer, text, n);
  // Trailing blanks are cut next; the cast to unsigned char there is needed because isspace is
  // undefined for negative char values.
  buffer[n] = '\0';
  while (n > 0 && isspace(static_cast<unsigned char>(buffer[n - 1]))) buffer[--n] = '\0';
  // An empty or all-blank text answers false. The comparison is case-sensitive: "ABC  " ends with
  // 'C' but not with 'c'.
  return n > 0 && buffer[n - 1] == letter;
}

// ---- Boolean parameters --------------------------------------------------------

using H = const camera_handle *;

// Rules run at query time, so an answer follows the handle: the connection state, the loaded
// configuration and the firmware numbers may change it between two calls.
const row kBooleanParameters[] = {
    {ZELCAM_BOOL_CONNECTED,
     {R([](H h) { return B(h->connected.load()); }), R([](H h) { return B(h->connected.load()); }),
      R([](H h) { return B(h->connected.load()); }), R([](H h) { return B(h->connected.load()); }),
      R([](H h) { return B(h->connected.load()); }),
      R([](H h) { return B(h->connected.load()); })}},
    {ZELCAM_BOOL_SUBFRAME,
     {R([](H h) { return B(h->camera_class == 10 ? !both_gains(h) : true); }),
      R([](H h) { return B(h->subframe_capable); }), K(1), K(1), K(1), K(1)}},
    {ZELCAM_BOOL_READ_MODES,
     {R([](H h) { return B(h->camera_class == 10 ? !both_gains(h) : false); }), K(1), K(1),
      R([](H h) { return B(!h->no_read_modes); }), R([](H h) { return B(!h->no_read_modes); }),
      R([](H h) { return B(!h->no_read_modes); })}},
    {ZELCAM_BOOL_SHUTTER,
     {R([](H h) {
        // Class 6 means a camera-timed one here; a class 6 camera of another type is answered by
        // its own column.
        return B(!class_in(h, {6, 8, 12}));
      }),
      K(0), K(1), K(0), K(0), K(1)}},
    {ZELCAM_BOOL_COOLER, {K(1), K(0), K(1), K(0), K(1), K(1)}},
    {ZELCAM_BOOL_FAN,
     {R([](H h) { return B(h->camera_class == 6); }), K(1), K(0),
      R([](H h) { return B(h->camera_class == 5); }), K(1), K(0)}},
    {ZELCAM_BOOL_FILTERS,
     {R([](H h) { return B(has_filters(h)); }), K(0), R([](H h) { return B(has_filters(h)); }),
      K(0), K(1), R([](H h) { return B(has_filters(h)); })}},
    {ZELCAM_BOOL_GUIDE_PORT,
     {R([](H h) { return B(h->camera_class == 6); }), K(1), K(0), K(1), K(1), K(0)}},
    {ZELCAM_BOOL_WINDOW_HEATING,
     {R([](H h) {
        // Keep these classes in step with the rule of ZELCAM_INT_MAX_WINDOW_HEATING, which answers
        // "not implemented" for the same ones.
        return B(!class_in(h, {6, 8}));
      }),
      K(0), R([](H h) { return B(h->camera_type != 1); }), K(0), K(0), K(1)}},
    {ZELCAM_BOOL_PREFLASH,
     {R([](H h) { return B(h->camera_class == 10); }), K(0), R([](H h) {
        // The deciding flag bit depends on the type: info_flags 0x0002 gives true for type 4 but
        // false for type 2, which looks at bit 5. Type 1 answers false whatever its flags.
        if (type_in(h, {2, 3})) return B(flag(h, 5));
        if (h->camera_type == 1) return B(false);
        return B(flag(h, 1));
      }),
      K(0), K(0), K(0)}},
    {ZELCAM_BOOL_ASYMMETRIC_BINNING,
     {R([](H h) { return B(!hardware_binning_active(h)); }), K(0), K(1), K(1), K(1), K(1)}},
    {ZELCAM_BOOL_MICROMETER_OFFSETS,
     {R([](H h) { return B(h->config.micrometer_filter_offsets); }), K(0),
      R([](H h) { return B(h->config.micrometer_filter_offsets); }), K(0), K(0),
      R([](H h) { return B(h->config.micrometer_filter_offsets); })}},
    {ZELCAM_BOOL_COOLER_POWER, {K(1), K(0), K(1), K(0), K(1), K(1)}},
    {ZELCAM_BOOL_GAIN_VALUE, {K(1), K(0), K(1), K(1), K(1), K(1)}},
    {ZELCAM_BOOL_FLAG_14,
     {K(1), K(1), R([](H h) {
        return B(type_in(h, {3, 5}));
      }),
      K(1), K(1), K(1)}},
    {ZELCAM_BOOL_FLAG_15,
     {R([](H h) { return B(flag(h, 2) || flag(h, 3)); }), K(0), K(0), K(0), K(0),
      R([](H h) { return B(flag(h, 2) || flag(h, 3)); })}},
    {ZELCAM_BOOL_READ_DURING_EXPOSURE,
     {R([](H h) {
        // firmware_build is 0 when it was not or could not be read, so types 20 and 22 then answer
        // false.
        switch (h->camera_type) {
          case 20:
            return B(h->firmware_build > 5);
          case 21:
            return B(true);
          default:
            return B(h->firmware_build > 11);  // type 22
        }
      }),
      K(0), K(0), K(0), K(0), K(0)}},
    {ZELCAM_BOOL_EXTERNAL_TRIGGER,
     {R([](H h) { return B(flag(h, 4)); }), K(0), K(0), K(0), K(0), K(0)}},
    {ZELCAM_BOOL_RESERVED_127, {NI, NI, NI, NI, NI, NI}},
    {ZELCAM_BOOL_COLOUR,
     {R([](H h) { return B(flag(h, 0)); }), R([](H h) {
        // Type 16 marks colour with a different letter than the rest of class 2. Class 3 is judged
        // by its description text, and the remaining columns by flag bit 0.
        return B(text_ends_with(h->camera_info.info_text3, h->camera_type == 16 ? 'K' : 'Q'));
      }),
      R([](H h) { return B(text_ends_with(h->camera_info.description, 'C')); }),
      R([](H h) { return B(flag(h, 0)); }), R([](H h) { return B(flag(h, 0)); }),
      R([](H h) { return B(flag(h, 0)); })}},
    {ZELCAM_BOOL_FALSE_129, {K(0), K(0), K(0), K(0), K(0), K(0)}},
    {ZELCAM_BOOL_FALSE_130, {K(0), K(0), K(0), K(0), K(0), K(0)}},
    {ZELCAM_BOOL_FLAG_131,
     {R([](H h) {
        // Within this column the test leaves out just type 22.
        return B(type_in(h, {20, 21}));
      }),
      R([](H h) { return B(h->camera_type != 17); }), NI, K(0), K(0), K(1)}},
    {ZELCAM_BOOL_FLAG_132,
     {R([](H h) {
        return B(type_in(h, {20, 21}));
      }),
      R([](H h) {
        return B(!type_in(h, {15, 17}));
      }),
      NI, K(1), K(1), K(1)}},
    {ZELCAM_BOOL_FALSE_256, {K(0), K(0), K(0), K(0), K(0), K(0)}},
    {ZELCAM_BOOL_FIRMWARE_MAJOR_HEX, {K(1), K(0), K(0), K(1), K(1), K(1)}},
};

// ---- Integer parameters ----------------------------------------------------------

// Index 7 of classes 4, 5 and 7: older firmware knows only two read modes.
cell read_mode_count_by_firmware(H h) {
  // Checked first so that a camera without selectable modes reports 0 whatever its firmware.
  if (h->no_read_modes) return K(0);
  // Both numbers must be above 1 for four modes: minor 5 with build 1 still gives 2. Failed
  // version reads leave zeros and so also give 2.
  return K(h->firmware_minor <= 1 || h->firmware_build <= 1 ? 2 : 4);
}

// Index 17 of classes 4 to 7: 8-bit or 12-bit digitization, summed by binning.
cell largest_pixel_value_c45(H h) {
  // Masking out bit 1 makes modes 0 and 2 the 8-bit ones and modes 1 and 3 the 12-bit ones. A
  // camera without selectable modes counts as 12-bit.
  bool twelve_bit = h->no_read_modes || (h->current_read_mode & ~2) != 0;
  // With 2x2 binning, mode 1 gives 4 * 4094 = 16376 and mode 2 gives 4 * 254 = 1016. The largest
  // binning, 4x4, gives 65504 and still fits 16 bits.
  return K(clamped_product(h->bin_x, h->bin_y, twelve_bit ? 4094 : 254));
}
// Here mode 0 alone is 8-bit, unlike in classes 4 and 5: mode 2 with 2x2 binning gives 16376, not
// 1016.
cell largest_pixel_value_c67(H h) {
  return K(clamped_product(h->bin_x, h->bin_y, h->current_read_mode != 0 ? 4094 : 254));
}

// The answer depends on the current binning, read mode and configuration, so a caller must ask
// again after changing any of them.
cell largest_pixel_value_t20_22(H h) {
  if (h->camera_type == 22) {
    // 12-bit modes sum binned pixels without a cap.
    if (both_gains(h) || h->current_read_mode == 1 || h->current_read_mode == 2)
      return K(clamped_product(h->bin_x, h->bin_y, 4095));
    // The other modes report the full 16-bit range whatever the binning.
    return K(65535);
  }
  if (family_of(h).largest_pixel < 65535) {
    // Sensor variant 7 has a lower limit than the rest of its family, so it replaces the family
    // value.
    int64_t limit = h->sensor_variant == 7 ? 4095 : family_of(h).largest_pixel;
    // Unless binned pixels are summed, binning does not raise the limit.
    if (!h->config.binning_sum) return K(static_cast<int>(limit));
    // The summed limit is capped at the largest 16-bit value. Variant 7 with 4x4 software binning
    // gives 4095 * 16 = 65520, just below the cap.
    return K(std::min(clamped_product(limit, summing_product(h), 1), 65535));
  }
  return K(65535);
}

// Reports the usable width, not the raw one in the record. determine_sensor_variant compares the
// raw width, so the two must not be exchanged.
cell chip_width_t20_22(H h) {
  const int width = h->camera_info.chip_width;
  // Type 22 hides 64 columns unless overscan is switched on: a raw width of 4144 is reported as
  // 4080.
  if (h->camera_type == 22) return K(h->config.tarn_overscan ? width : width - 64);
  return K(width - family_of(h).leading_columns);
}

cell shortest_exposure_t20_22(H h) {
  if (h->camera_type == 22) return K(21);
  const sensor_timing *timing = sensor_timing_for(h);
  // Variants 0 and 6 have no timing row, and without this test the next line would dereference
  // null.
  if (timing == nullptr) return NI;  // an unidentified sensor
  // Four row times, converted at 72 ticks per microsecond and rounded to nearest by adding 0.5
  // before truncation: variant 1 has 878 ticks, so 3512 / 72 = 48.78 becomes 49.
  return K(static_cast<int>(timing->row_time * 4.0 / 72.0 + 0.5));
}

// Works in microseconds; which flag bits matter depends on the type.
cell shortest_exposure_c3(H h) {
  if (h->camera_type == 1) return K(250000);
  if (type_in(h, {2, 3})) {
    // Bit 6 counts only when bit 2 is set: flags 0x04 give 250000, 0x44 give 200000, and 0x40
    // gives 100000.
    if (!flag(h, 2)) return K(100000);
    return K(flag(h, 6) ? 200000 : 250000);
  }
  return K(flag(h, 0) ? 200000 : 100000);
}

// Wraps an expression on h in its own captureless lambda for one column. A comma outside
// parentheses would split the macro argument, so keep such expressions inside a call's
// parentheses.
#define ALL(expr) R([](H h) { return K(expr); })
// For parameters that follow the same rule in all six columns.
#define ALL6(expr) \
  { ALL(expr), ALL(expr), ALL(expr), ALL(expr), ALL(expr), ALL(expr) }

// Has the same shape as the boolean table. Cells that depend on binning limits or read modes use
// the same helpers as the boolean answers, which keeps the two tables consistent.
const row kIntegerParameters[] = {
    {ZELCAM_INT_CAMERA_ID, ALL6(static_cast<int>(h->camera_info.camera_id))},
    {ZELCAM_INT_CHIP_WIDTH,
     {R(chip_width_t20_22), ALL(h->camera_info.chip_width), ALL(h->camera_info.chip_width),
      ALL(h->camera_info.chip_width), ALL(h->camera_info.chip_width),
      ALL(h->camera_info.chip_width)}},
    {ZELCAM_INT_CHIP_HEIGHT,
     {ALL(h->camera_info.chip_height * (h->camera_type == 22 && both_gains(h) ? 2 : 1)),
      ALL(h->camera_info.chip_height), ALL(h->camera_info.chip_height),
      ALL(h->camera_info.chip_height), ALL(h->camera_info.chip_height),
      ALL(h->camera_info.chip_height)}},
    {ZELCAM_INT_PIXEL_WIDTH, ALL6(h->camera_info.pixel_width)},
    {ZELCAM_INT_PIXEL_HEIGHT, ALL6(h->camera_info.pixel_height)},
    {ZELCAM_INT_MAX_BIN_X, {ALL(hardware_binning_active(h) ? 2 : 4), K(1), K(4), K(4), K(4), K(4)}},
    {ZELCAM_INT_MAX_BIN_Y, {ALL(hardware_binning_active(h) ? 2 : 4), K(1), K(4), K(4), K(4), K(4)}},
    {ZELCAM_INT_READ_MODE_COUNT,
     {ALL(h->camera_type == 22 ? (both_gains(h) ? 1 : 4) : 0), K(2),
      ALL(h->camera_type == 6 ? 3 : 2), R(read_mode_count_by_firmware),
      ALL(h->no_read_modes ? 0 : 4), R(read_mode_count_by_firmware)}},
    {ZELCAM_INT_FILTER_COUNT,
     {ALL(h->camera_info.filter_count), K(0), ALL(h->camera_info.filter_count), K(0),
      ALL(h->camera_info.filter_count), ALL(h->camera_info.filter_count)}},
    {ZELCAM_INT_MIN_EXPOSURE_US,
     {R(shortest_exposure_t20_22), K(125), R(shortest_exposure_c3), K(125), K(125), K(125)}},
    // The largest 32-bit count of the exposure clock in milliseconds: 10000
    // counts per second (types 20, 21), 48449.6124 (type 22).
    {ZELCAM_INT_MAX_EXPOSURE_MS,
     {ALL(h->camera_type == 22 ? 88648124 : 429496729), NI, NI, NI, NI, NI}},
    {ZELCAM_INT_MAX_GUIDE_MOVE, {NI, K(32767), NI, K(32767), K(32767), K(32767)}},
    {ZELCAM_INT_DEFAULT_READ_MODE, {K(0), K(1), K(0), K(0), K(0), K(0)}},
    {ZELCAM_INT_PREVIEW_READ_MODE,
     {ALL(h->camera_type == 22 && both_gains(h) ? 1 : 0), K(0), ALL(h->camera_type == 6 ? 2 : 1),
      K(0), K(0), K(0)}},
    {ZELCAM_INT_MAX_WINDOW_HEATING,
     {R([](H h) {
        // A camera without window heating gets an error here and not a maximum of 0.
        return class_in(h, {6, 8}) ? NI : K(100);
      }),
      NI, ALL(type_in(h, {4, 5, 6}) && flag(h, 3) ? 2 : 1), NI, NI, K(100)}},
    {ZELCAM_INT_MAX_FAN_SPEED,
     {NI, K(1), NI, R([](H h) { return h->camera_class == 5 ? K(1) : SILENT; }), K(1), NI}},
    {ZELCAM_INT_MAX_GAIN,
     {R([](H h) {
        switch (h->camera_type) {
          case 20:
            return K(4030);
          case 21:
            return K(1957);
          default:
            return NI;  // type 22
        }
      }),
      NI, NI, K(240), K(240), K(240)}},
    {ZELCAM_INT_MAX_PIXEL_VALUE,
     {R(largest_pixel_value_t20_22), K(65535), K(65535), R(largest_pixel_value_c45),
      R(largest_pixel_value_c67), R(largest_pixel_value_c67)}},
    {ZELCAM_INT_FIRMWARE_MAJOR, ALL6(h->firmware_major)},
    {ZELCAM_INT_FIRMWARE_MINOR, ALL6(h->firmware_minor)},
    {ZELCAM_INT_VERSION2_HIGH, ALL6(h->version2_high)},
    {ZELCAM_INT_CONSTANT_131, {K(0), K(0), K(0), K(0), K(0), K(0)}},
    {ZELCAM_INT_CONSTANT_132, {K(12), K(12), K(12), K(12), K(12), K(12)}},
    {ZELCAM_INT_CONSTANT_133, {K(1), K(1), K(1), K(1), K(1), K(1)}},
    {ZELCAM_INT_VERSION3,
     {ALL(h->version3), NI, ALL(h->version3), ALL(h->version3), ALL(h->version3),
      ALL(h->version3)}},
    {ZELCAM_INT_FIRMWARE_BUILD,
     {ALL(h->firmware_build), NI, ALL(h->firmware_build), ALL(h->firmware_build),
      ALL(h->firmware_build), ALL(h->firmware_build)}},
    {ZELCAM_INT_CONSTANT_136,
     {ALL(static_cast<int>(h->reserved_zero)), NI, ALL(static_cast<int>(h->reserved_zero)),
      ALL(static_cast<int>(h->reserved_zero)), ALL(static_cast<int>(h->reserved_zero)),
      ALL(static_cast<int>(h->reserved_zero))}},
};

#undef ALL6
#undef ALL

// ---- String parameters ------------------------------------------------------------

constexpr const char *kManufacturer = "Brelland Instruments";

// The identification texts are 15 bytes with the last one NUL; copy them
// through a terminated buffer whatever the record holds.
void copy_info_text(char *buf, size_t size, const char (&text)[15]) {
  // One byte longer than the field, so there is room for a terminator even if all 15 bytes are in
  // use.
  char terminated[16];
  memcpy(terminated, text, sizeof text);
  terminated[15] = '\0';
  bounded_copy(buf, size, terminated);
}

}  // namespace

// ---- Queries --------------------------------------------------------------------

int boolean_parameter(camera_handle *h, int index, bool *value) {
  // Without a handle there is nowhere to record an error text, so the return value is the only
  // sign of failure.
  if (h == nullptr) {
    if (value != nullptr) *value = false;
    return -1;
  }
  if (value == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  *value = false;
  // The look-up goes through a local int, so *value stays false on any failure.
  int answer = 0;
  if (look_up(h, kBooleanParameters, index, &answer) != 0) return -1;
  *value = answer != 0;
  // The return value says whether the question could be answered, not what the answer is; a
  // capability the camera lacks is 0 with *value false.
  return 0;
}

int integer_parameter(camera_handle *h, int index, int *value) {
  // Stored before any check, so each failure with a valid pointer leaves -1. A camera id of
  // 0xFFFFFFFF also converts to -1, so callers must test the return value.
  if (value != nullptr) *value = -1;
  if (h == nullptr) return -1;
  if (value == nullptr) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  int answer = -1;
  if (look_up(h, kIntegerParameters, index, &answer) != 0) return -1;
  *value = answer;
  return 0;
}

int string_parameter(camera_handle *h, int index, char *buf, size_t size) {
  if (h == nullptr) {
    bounded_copy(buf, size, "");
    return -1;
  }
  // A buffer without room for even a terminator is refused as a bad parameter before the index is
  // looked at.
  if (buf == nullptr || size == 0) {
    set_error(h, kInvalidParameter);
    return -1;
  }
  switch (index) {
    case ZELCAM_STRING_DESCRIPTION:
      // The record's texts go through copy_info_text because they are fixed fields; the
      // manufacturer is a proper C string and needs no such step.
      copy_info_text(buf, size, h->camera_info.description);
      return 0;
    case ZELCAM_STRING_MANUFACTURER:
      bounded_copy(buf, size, kManufacturer);
      return 0;
    case ZELCAM_STRING_TEXT2:
      copy_info_text(buf, size, h->camera_info.info_text2);
      return 0;
    case ZELCAM_STRING_TEXT3:
      copy_info_text(buf, size, h->camera_info.info_text3);
      return 0;
    default:
      // An unknown index also empties the buffer, so the caller does not go on using old contents.
      bounded_copy(buf, size, "");
      set_error(h, kInvalidIndex);
      return -1;
  }
}

// Gives the number of pixels added into one, the factor by which largest_pixel_value_t20_22 raises
// its limit.
int64_t summing_product(const camera_handle *h) {
  // When the camera bins in hardware, only the hardware factors count: hw_bin 2x2 gives 4
  // regardless of bin_x and bin_y.
  if (hardware_binning_active(h)) return clamped_product(h->hw_bin_x, h->hw_bin_y, 1);
  return clamped_product(h->bin_x, h->bin_y, 1);
}
