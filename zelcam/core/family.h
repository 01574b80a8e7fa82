// The camera families: every opcode of the USB command protocol, and one row
// per wire family with everything that differs between families on the wire
// (codes, frame transfer and conversion, geometry, clock, timers).
//
// A family is chosen by the camera's class and type (both from the product
// id, core/products.h) and resolved once into the handle when it is opened;
// the code asks the row instead of testing classes, types or product ids.
// The USB transport sends the codes; the geometry (leading columns, largest
// pixel value) also answers the parameters of cameras behind the adapter.
// The tables derived from it are checked against it at compile time at the
// end of this file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/products.h"

// The first byte of every request on endpoint 0x01. Families reuse bytes for
// different commands, so several names share a value; the name says what the
// command does and, where it is not every family's, whose it is.
enum class usb_op : uint8_t {
  none = 0x00,  // no such command in this family (never sent)
  identify = 0x00,
  binning = 0x01,    // class 2: both axes; class 3: x; camera-timed: on-sensor
  binning_y = 0x02,  // class 3
  read_mode_class2 = 0x02,
  read_mode = 0x03,
  clear_class2 = 0x03,
  clear = 0x04,
  read_class2 = 0x04,         // whole frame, no exposure
  expose_read_class2 = 0x05,  // exposure ticks, then the frame
  read_window_class2 = 0x07,  // sub-frame readers
  expose_read_window_class2 = 0x08,
  hclear = 0x05,  // the legacy single steps of class 3
  vshift_to0 = 0x06,
  vshift = 0x07,
  vshift_clear = 0x08,
  hshift_clear = 0x09,
  open_shutter = 0x05,  // second generation (product ids from 3072)
  close_shutter = 0x06,
  begin_exposure = 0x07,  // second generation, host-timed
  end_exposure = 0x08,
  read_window = 0x09,  // second generation windowed frame
  expose_read_window = 0x0A,
  read_plain = 0x0B,  // class 3 frame
  expose_read_plain = 0x15,
  open_shutter_class3 = 0x0C,
  close_shutter_class3 = 0x0D,
  setpoint = 0x0C,
  setpoint_class3 = 0x10,
  value_class2 = 0x0E,
  value = 0x0F,
  cooler_power = 0x11,
  eeprom = 0x12,
  gain = 0x17,
  clock_timing = 0x19,
  // Accessories (which family uses which: the rows below).
  filter_class3 = 0x0E,
  filter = 0x10,
  reinit_filter_wheel_class3 = 0x1B,
  reinit_filter_wheel = 0x23,
  fan_class2 = 0x0F,
  fan = 0x0D,
  heating_class3 = 0x17,
  heating = 0x0E,
  preflash_class3 = 0x18,
  preflash = 0x15,
  guide_class2 = 0x10,
  guide_query_class2 = 0x11,
  guide = 0x18,
  guide_query = 0x19,
  // Camera-timed families (types 20 to 22).
  start_exposure = 36,
  exposure_ready = 37,
  abort_exposure = 38,
  read_frame = 39,
  read_frame_expose_again = 40,
  gps_exposure_time = 42,
  gps_current_time = 43,
  gps_position = 44,
  gps_clock_calibration = 45,
};

constexpr uint8_t code_of(usb_op op) {
  return static_cast<uint8_t>(op);
}

// How a family moves a frame and turns it into 16-bit host-order pixels.
enum class usb_transfer : uint8_t {
  class2,        // big-endian lines with leading words, two-sample slow read
  plain,         // little-endian frame as it is
  plain_be,      // big-endian, two samples per pixel in read mode 0
  windowed,      // aligned window, 8- or 16-bit, status byte after the frame
  camera_timed,  // the camera's own window, leading columns, orientation
};

// How binning reaches the camera.
enum class usb_binning : uint8_t {
  one_command,  // class 2: one command, the vertical factor for both axes
  per_axis,     // class 3: one command per axis
  software,     // second generation: the library bins
};

// How degrees become the set-point word.
enum class usb_setpoint : uint8_t {
  none,            // no regulation
  first_type1,     // type 1
  first_other,     // types 2 and 3
  eeprom_limited,  // types 4 to 6 (limit read from EEPROM)
  standard,        // every later camera
};

// Command codes of the accessories; none: the family has no such command.
struct usb_accessories {
  usb_op set_filter;
  usb_op reinit_filter_wheel;
  usb_op fan;
  usb_op window_heating;
  usb_op preflash;
  usb_op guide_move;
  usb_op guide_in_progress;
};

// What the camera's value words mean: value = word x scale / divisor + offset
// (kept in this form so each reading is the same double it always was).
struct word_formula {
  double scale = 0.0;
  double divisor = 1.0;
  double offset = 0.0;
  constexpr double operator()(uint16_t w) const { return w * scale / divisor + offset; }
};

// Where value 20 (the gain) comes from.
enum class usb_gain_value : uint8_t {
  none,      // not a value of this family
  word,      // read from the camera like the temperatures
  computed,  // electrons per ADU worked out from the gain last sent
};

// The measured values a family answers and how its words convert.
struct usb_values {
  word_formula temperature{0.00219729575, 1.0, -85.79743083};
  // Set when the identification record flags signed temperature words (in
  // 1/16 degree); 0: the family never sends them.
  double signed_temperature_scale = 0.0;
  word_formula voltage{18.125, 65536.0, 0.0};
  bool sensor_temperatures = true;  // values 1 to 3 besides the chip
  bool supply_voltage = true;       // value 10
  bool cooler_power = true;         // value 11
  usb_gain_value gain = usb_gain_value::word;
  bool pattern_probe = false;  // value 255, the sub-frame probe
};

// The curve of the analogue gain setting.
enum class usb_gain_curve : uint8_t {
  none,        // no gain setting, or none that converts
  tenth_db,    // 0.1 dB per step up to 24 dB
  full_scale,  // -20 log10(1 - g / full scale), g kept to the limit
};

// Display names of the read modes (null: no such mode).
using read_mode_names = std::array<const char *, 4>;

// Which routine turns a window into the camera-timed sensor's readout window.
enum class timed_window_rule : uint8_t {
  none,    // not a camera-timed family
  type20,  // 8-pixel grid, rows from the firmware's first window row
  type21,  // 16-column, 2-row grid
  type22,  // the two-gain sensor's window, overscan columns
};

constexpr uint16_t kNever = 0xFFFF;  // a firmware minimum no firmware reaches

// Whether a firmware number reaches a minimum of the table.
constexpr bool reaches(uint16_t have, uint16_t minimum) {
  return minimum != kNever && have >= minimum;
}

struct usb_family {
  const char *name = "unknown";
  // Which cameras: the class and a mask of the types (bit n: type n).
  int8_t camera_class = 0;
  uint32_t types = 0;

  usb_transfer transfer = usb_transfer::plain;
  // The commands of a frame transfer, let through while it holds the camera.
  std::array<usb_op, 4> readout{};
  uint8_t readout_count = 0;

  usb_op value = usb_op::none;  // value reader
  usb_op clear = usb_op::none;  // clear the sensor
  bool shutter_command = false;
  usb_op open_shutter = usb_op::none, close_shutter = usb_op::none;
  bool begin_end_commands = false;  // host-timed exposures framed by begin/end commands
  // Short exposures are one combined expose-and-read command; the frame
  // command carries the exposure.
  bool combined_short_exposure = true;
  usb_binning binning = usb_binning::per_axis;
  usb_setpoint setpoint = usb_setpoint::none;
  usb_op setpoint_code = usb_op::none;
  usb_op read_mode = usb_op::none;
  uint8_t read_mode_count = 0;
  std::array<uint8_t, 4> read_mode_args{};  // the argument byte per mode
  read_mode_names mode_names{};
  // Names once the firmware is 1.2 build 2 or later; none: mode_names always.
  read_mode_names mode_names_later_firmware{};
  // Names with both gains read at once (TarnBothGains).
  read_mode_names mode_names_both_gains{};
  usb_op gain = usb_op::none;
  usb_gain_curve gain_curve = usb_gain_curve::none;
  uint16_t gain_full_scale = 0;
  uint16_t gain_limit = kNever;  // largest setting sent; larger ones are lowered to it
  usb_accessories accessories{usb_op::none, usb_op::none, usb_op::none, usb_op::none,
                              usb_op::none, usb_op::none, usb_op::none};
  bool short_identification = false;  // the 59-byte identification record
  usb_values values{};

  // Windowed families: the grid a window is aligned to.
  uint8_t window_alignment = 4;

  // Camera-timed families.
  uint8_t leading_columns = 0;  // columns ahead of the pixels in every raw row
  bool mirrored = false;        // the sensor's rows come mirrored (else turned)
  double tick_period = 0.0;     // seconds per tick of the camera clock
  double exposure_rate = 0.0;   // exposure ticks per second of the start command
  uint16_t largest_pixel = 0;   // of the 12- and 14-bit sensors; 4095 on the 8336-wide one
  timed_window_rule window_rule = timed_window_rule::none;
  bool two_gain_sensor = false;  // HDR coefficients, two-gain frames, overscan
  // Electrons per ADU: this factor over the gain's, or a fixed figure per read mode.
  double electrons_factor = 0.78;
  std::array<float, 4> electrons_per_mode{};
  uint32_t gps_tick_limit = 72760400;  // largest tick count of a GPS time stamp
  bool binning_sum_default = false;    // BinningSum when the configuration is silent

  // Firmware minimums.
  uint16_t binning_flags_from_minor = kNever;  // on-sensor 2x2 takes sum/saturate flags
  uint16_t expose_again_from_build = kNever;   // read a frame and expose again in one command
  int adapter_expose_again_version = 0;        // the same behind the adapter; 0: never
  int adapter_last_mode_version = 0;           // the adapter serves the fourth read mode

  // Steps of the initialization and commands only some families have.
  bool firmware_upload = false;  // brought up by uploading its controller firmware
  bool clock_timing = false;     // the sensor clock timing command
  bool legacy_steps = false;     // the single clear and shift steps

  // Timers besides the exposure and clear timers.
  bool ramp_timer = false;   // the set-point ramp
  bool power_timer = false;  // the cooler power poll

  // Argument layouts that differ.
  bool preflash_clears_first = false;  // clear count before the time word
  bool short_guide = false;            // no pad byte before the durations; one-byte query reply
  // Camera-timed firmware up to minor 7: the first row a window may start at.
  uint8_t first_window_row = 0;
};

namespace usb_family_table {

constexpr uint32_t types(std::initializer_list<int> list) {
  uint32_t mask = 0;
  for (int t : list) mask |= 1u << t;
  return mask;
}

using o = usb_op;
constexpr std::array<usb_op, 4> kReadClass2{o::read_class2, o::expose_read_class2,
                                            o::read_window_class2, o::expose_read_window_class2};
constexpr std::array<usb_op, 4> kReadPlain{o::read_plain, o::expose_read_plain};
constexpr std::array<usb_op, 4> kReadWindowed{o::read_window, o::expose_read_window, o::read_frame,
                                              o::read_frame_expose_again};
constexpr std::array<usb_op, 4> kReadTimed = kReadWindowed;

constexpr usb_accessories kNoAccessories{o::none, o::none, o::none, o::none,
                                         o::none, o::none, o::none};
constexpr usb_accessories kClass3Accessories{o::filter_class3,
                                             o::reinit_filter_wheel_class3,
                                             o::none,
                                             o::heating_class3,
                                             o::preflash_class3,
                                             o::none,
                                             o::none};
constexpr usb_accessories kWheelAndHeating{
    o::filter, o::reinit_filter_wheel, o::none, o::heating, o::none, o::none, o::none};

constexpr double kClock72 = 1.0 / 72040000.0;

constexpr read_mode_names kEightTwelve{"8-bit", "12-bit"};
constexpr read_mode_names kEightTwelveSlowFast{"8-bit Slow", "12-bit Slow", "8-bit Fast",
                                               "12-bit Fast"};

// What the first cameras (classes 2 and 3) share: no gain, the older value words.
constexpr usb_family class3(usb_family f) {
  f.camera_class = 3;
  f.readout = kReadPlain;
  f.readout_count = 2;
  f.value = o::value;
  f.clear = o::clear;
  f.shutter_command = true;
  f.open_shutter = o::open_shutter_class3;
  f.close_shutter = o::close_shutter_class3;
  f.binning = usb_binning::per_axis;
  f.setpoint_code = o::setpoint_class3;
  f.read_mode = o::read_mode;
  f.firmware_upload = true;
  f.legacy_steps = true;
  f.ramp_timer = true;
  return f;
}

// What the second-generation windowed cameras (classes 4 to 7) share.
constexpr usb_family windowed(usb_family f) {
  const bool regulated = f.camera_class != 4 && f.camera_class != 5;
  f.transfer = usb_transfer::windowed;
  f.readout = kReadWindowed;
  f.readout_count = 4;
  f.value = o::value;
  f.clear = o::clear;
  f.shutter_command = true;
  f.open_shutter = o::open_shutter;
  f.close_shutter = o::close_shutter;
  f.begin_end_commands = true;
  f.binning = usb_binning::software;
  f.setpoint = regulated ? usb_setpoint::standard : usb_setpoint::none;
  f.setpoint_code = regulated ? o::setpoint : o::none;
  f.read_mode = o::read_mode;
  f.read_mode_count = 4;
  f.read_mode_args = {0, 1, 2, 3};
  f.mode_names = kEightTwelve;
  f.mode_names_later_firmware = kEightTwelveSlowFast;
  f.gain = o::gain;
  f.gain_curve = usb_gain_curve::tenth_db;
  f.ramp_timer = regulated;
  return f;
}

// What the camera-timed cameras (types 20 to 22) share.
constexpr usb_family timed(usb_family f) {
  const bool sixes = f.camera_class == 6 || f.camera_class == 7;
  f.transfer = usb_transfer::camera_timed;
  f.readout = kReadTimed;
  f.readout_count = 4;
  f.value = o::value;
  f.clear = o::clear;
  f.shutter_command = true;
  f.open_shutter = o::open_shutter;
  f.close_shutter = o::close_shutter;
  f.binning = usb_binning::software;
  f.setpoint = usb_setpoint::standard;
  f.setpoint_code = o::setpoint;
  f.read_mode = o::read_mode;
  // Classes 6 and 7 keep the modes of their windowed siblings.
  if (sixes) {
    f.read_mode_count = 4;
    f.mode_names = kEightTwelve;
    f.mode_names_later_firmware = kEightTwelveSlowFast;
  }
  if (f.read_mode_args == std::array<uint8_t, 4>{}) f.read_mode_args = {0, 1, 2, 3};
  f.values.gain = usb_gain_value::computed;
  if (f.exposure_rate == 0.0) f.exposure_rate = 10000.0;
  f.ramp_timer = true;
  f.first_window_row = sixes ? 15 : 25;
  return f;
}

// The sensor of type 20: gain to 4030 of 4095.
constexpr usb_family type20(usb_family f) {
  f.types = types({20});
  f.gain_curve = usb_gain_curve::full_scale;
  f.gain_full_scale = 4095;
  f.gain_limit = 4030;
  f.gain = o::gain;
  f.window_rule = timed_window_rule::type20;
  f.binning_flags_from_minor = 5;
  f.expose_again_from_build = 7;
  return timed(f);
}

// The sensor of type 21: gain to 1957 of 2048.
constexpr usb_family type21(usb_family f) {
  f.types = types({21});
  f.gain_curve = usb_gain_curve::full_scale;
  f.gain_full_scale = 2048;
  f.gain_limit = 1957;
  f.gain = o::gain;
  f.window_rule = timed_window_rule::type21;
  f.electrons_factor = 4.53;
  f.binning_flags_from_minor = 0;
  f.expose_again_from_build = 0;
  f.binning_sum_default = true;
  return timed(f);
}

constexpr usb_accessories kClass6Accessories{
    o::filter, o::reinit_filter_wheel, o::fan, o::none, o::none, o::guide, o::guide_query};

// The families, one row each. Every (class, type) of the product table
// resolves to exactly one row (checked below).
inline constexpr usb_family kFamilies[] = {
    {
        .name = "class 2",
        .camera_class = 2,
        .types = types({15, 16, 17, 18, 19}),
        .transfer = usb_transfer::class2,
        .readout = kReadClass2,
        .readout_count = 4,
        .value = o::value_class2,
        .clear = o::clear_class2,
        .binning = usb_binning::one_command,
        .read_mode = o::read_mode_class2,
        .read_mode_count = 2,
        .read_mode_args = {2, 16},
        .mode_names = {"Fast Read", "Slow Read"},
        .accessories = {o::none, o::none, o::fan_class2, o::none, o::none, o::guide_class2,
                        o::guide_query_class2},
        .short_identification = true,
        .values = {.temperature = {0.070313465, 1.0, -85.79743083},
                   .signed_temperature_scale = 0.0625,
                   .voltage = {17.9075, 2048.0, 0.0},
                   .sensor_temperatures = false,
                   .cooler_power = false,
                   .gain = usb_gain_value::none,
                   .pattern_probe = true},
        .firmware_upload = true,
        .short_guide = true,
    },
    class3({
        .name = "class 3 type 1",
        .types = types({1}),
        .transfer = usb_transfer::plain_be,
        .combined_short_exposure = false,
        .setpoint = usb_setpoint::first_type1,
        .read_mode_count = 2,
        .read_mode_args = {1, 0},
        .mode_names = {"Low Noise", "Preview"},
        .accessories = {o::filter_class3, o::reinit_filter_wheel_class3, o::none, o::heating_class3,
                        o::none, o::none, o::none},
        .short_identification = true,
        .values = {.temperature = {0.082651774, 1.0, -89.03645833},
                   .voltage = {16.363636, 2048.0, 0.0}},
        .power_timer = true,
    }),
    class3({
        .name = "class 3 types 2, 3",
        .types = types({2, 3}),
        .transfer = usb_transfer::plain_be,
        .setpoint = usb_setpoint::first_other,
        .read_mode_count = 2,
        .read_mode_args = {1, 0},
        .mode_names = {"Low Noise", "Preview"},
        .accessories = kClass3Accessories,
        .short_identification = true,
        .values = {.temperature = {0.008789183, 1.0, -85.79743083},
                   .voltage = {18.125, 16384.0, 0.0}},
        .power_timer = true,
    }),
    class3({
        .name = "class 3 types 4, 5",
        .types = types({4, 5}),
        .transfer = usb_transfer::plain,
        .setpoint = usb_setpoint::eeprom_limited,
        .read_mode_count = 2,
        .read_mode_args = {1, 0},
        .mode_names = {"Low Noise", "Preview"},
        .accessories = kClass3Accessories,
    }),
    class3({
        .name = "class 3 type 6",
        .types = types({6}),
        .transfer = usb_transfer::plain,
        .setpoint = usb_setpoint::eeprom_limited,
        .read_mode_count = 3,
        .read_mode_args = {2, 1, 0},
        .mode_names = {"Ultra Low Noise", "Low Noise", "Preview"},
        .accessories = kClass3Accessories,
        .clock_timing = true,
    }),
    windowed({
        .name = "class 4",
        .camera_class = 4,
        .types = types({7, 8}),
        .accessories = {o::none, o::none, o::none, o::none, o::none, o::guide, o::guide_query},
        .values = {.temperature = {0.00390625, 1.0, 0.0},
                   .sensor_temperatures = false,
                   .supply_voltage = false,
                   .cooler_power = false},
    }),
    windowed({
        .name = "class 5",
        .camera_class = 5,
        .types = types({7, 8}),
        .accessories = {o::none, o::none, o::fan, o::none, o::none, o::guide, o::guide_query},
        .values = {.temperature = {0.00390625, 1.0, 0.0},
                   .sensor_temperatures = false,
                   .supply_voltage = false,
                   .cooler_power = false},
    }),
    windowed({
        .name = "class 6",
        .camera_class = 6,
        .types = types({9, 10}),
        .accessories = kClass6Accessories,
        .adapter_expose_again_version = 59,
    }),
    windowed({
        .name = "class 6 type 11",
        .camera_class = 6,
        .types = types({11}),
        .accessories = kClass6Accessories,
        .window_alignment = 8,
        .adapter_expose_again_version = 59,
    }),
    type20({
        .name = "class 6 type 20",
        .camera_class = 6,
        .accessories = kClass6Accessories,
        .mirrored = true,
        .tick_period = kClock72,
        .largest_pixel = 16383,
        .binning_sum_default = true,
        .adapter_expose_again_version = 59,
    }),
    type21({
        .name = "class 6 type 21",
        .camera_class = 6,
        .accessories = kClass6Accessories,
        .mirrored = true,
        .tick_period = kClock72,
        .largest_pixel = 16383,
        .adapter_expose_again_version = 59,
    }),
    windowed({
        .name = "class 7",
        .camera_class = 7,
        .types = types({12, 13}),
        .accessories = kWheelAndHeating,
        .adapter_expose_again_version = 55,
    }),
    windowed({
        .name = "class 7 type 14",
        .camera_class = 7,
        .types = types({14}),
        .accessories = kWheelAndHeating,
        .window_alignment = 8,
        .adapter_expose_again_version = 55,
    }),
    type20({
        .name = "class 7 type 20",
        .camera_class = 7,
        .accessories = kWheelAndHeating,
        .tick_period = 1.0 / 72000000.0,
        .largest_pixel = 16383,
        .electrons_factor = 3.1,
        .binning_sum_default = true,
        .adapter_expose_again_version = 55,
    }),
    type21({
        .name = "class 7 type 21",
        .camera_class = 7,
        .accessories = kWheelAndHeating,
        .tick_period = 1.0 / 72000000.0,
        .largest_pixel = 16383,
        .adapter_expose_again_version = 55,
    }),
    type20({
        .name = "class 8",
        .camera_class = 8,
        .accessories = {o::filter, o::reinit_filter_wheel, o::none, o::none, o::none, o::none,
                        o::none},
        .leading_columns = 24,
        .mirrored = true,
        .tick_period = kClock72,
        .largest_pixel = 65535,
        .adapter_expose_again_version = 55,
    }),
    type20({
        .name = "class 9",
        .camera_class = 9,
        .accessories = kWheelAndHeating,
        .leading_columns = 24,
        .tick_period = kClock72,
        .largest_pixel = 65535,
        .adapter_expose_again_version = 55,
    }),
    timed({
        .name = "class 10",
        .camera_class = 10,
        .types = types({22}),
        .read_mode_count = 4,
        // Modes 2 and 3 read the same channel; they differ in the conversion.
        .read_mode_args = {0, 1, 2, 2},
        .mode_names = {"16-bit HDR", "12-bit hi-gain", "12-bit lo-gain", "\"16-bit\" lo-gain"},
        .mode_names_both_gains = {"12-bit hi+lo"},
        .accessories = {o::filter, o::reinit_filter_wheel, o::none, o::heating, o::preflash,
                        o::none, o::none},
        .tick_period = 4e-8,
        .exposure_rate = 6250000.0 / 129.0,
        .largest_pixel = 16383,
        .window_rule = timed_window_rule::type22,
        .two_gain_sensor = true,
        .electrons_per_mode = {0.85f, 0.85f, 19.5f, 0.85f},
        .gps_tick_limit = 25250000,
        .expose_again_from_build = 12,
        .adapter_expose_again_version = 57,
        .adapter_last_mode_version = 51,
        .preflash_clears_first = true,
    }),
    type20({
        .name = "class 11",
        .camera_class = 11,
        .accessories = kWheelAndHeating,
        .leading_columns = 48,
        .tick_period = kClock72,
        .largest_pixel = 65535,
        .adapter_expose_again_version = 55,
    }),
    type20({
        .name = "class 12",
        .camera_class = 12,
        .accessories = kWheelAndHeating,
        .leading_columns = 48,
        .tick_period = kClock72,
        .largest_pixel = 65535,
        .adapter_expose_again_version = 55,
    }),
};

}  // namespace usb_family_table

// The row of a camera; null for a class and type no row holds.
constexpr const usb_family *usb_family_of(int camera_class, int camera_type) {
  if (camera_type < 0 || camera_type > 31) return nullptr;
  for (const usb_family &f : usb_family_table::kFamilies)
    if (f.camera_class == camera_class && ((f.types >> camera_type) & 1u) != 0) return &f;
  return nullptr;
}

// A row holding the type (the facts of the type's own sensor are the same in
// every row that holds it, checked below); null for a type no row holds.
constexpr const usb_family *usb_family_of_type(int camera_type) {
  if (camera_type < 0 || camera_type > 31) return nullptr;
  for (const usb_family &f : usb_family_table::kFamilies)
    if (((f.types >> camera_type) & 1u) != 0) return &f;
  return nullptr;
}

// Whether `code` is one of the family's frame-transfer commands.
constexpr bool is_readout_code(const usb_family &f, uint8_t code) {
  for (size_t i = 0; i < f.readout_count; ++i)
    if (code_of(f.readout[i]) == code) return true;
  return false;
}

// ---- Checks of the derived tables -------------------------------------------

namespace usb_family_table {

constexpr bool same_codes(const usb_family &f, const std::array<usb_op, 4> &codes, size_t n) {
  if (f.readout_count != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (f.readout[i] != codes[i]) return false;
  return true;
}

// The command transfer lets exactly the codes of the family's own frame
// transfer through.
constexpr bool readout_codes_match_transfers() {
  for (const usb_family &f : kFamilies) {
    switch (f.transfer) {
      case usb_transfer::class2:
        if (!same_codes(f, kReadClass2, 4)) return false;
        break;
      case usb_transfer::plain:
      case usb_transfer::plain_be:
        if (!same_codes(f, kReadPlain, 2)) return false;
        break;
      case usb_transfer::windowed:
      case usb_transfer::camera_timed:
        if (!same_codes(f, kReadWindowed, 4)) return false;
        break;
    }
  }
  return true;
}
static_assert(readout_codes_match_transfers(), "a family lets other readout codes through");

// Every camera the product table knows has exactly one family.
constexpr bool every_product_has_one_family() {
  for (const product_row &p : kProducts) {
    int rows = 0;
    for (const usb_family &f : kFamilies)
      if (f.camera_class == p.camera_class && ((f.types >> p.camera_type) & 1u) != 0) ++rows;
    if (rows != 1) return false;
  }
  return true;
}
static_assert(every_product_has_one_family(), "a product id resolves to no or several families");

// And every family has a camera.
constexpr bool every_family_has_a_product() {
  for (const usb_family &f : kFamilies) {
    bool found = false;
    for (const product_row &p : kProducts)
      found = found || (f.camera_class == p.camera_class && ((f.types >> p.camera_type) & 1u) != 0);
    if (!found) return false;
  }
  return true;
}
static_assert(every_family_has_a_product(), "a family row no camera uses");

// Camera-timed rows are exactly the types 20 to 22, and only they carry the
// camera clock.
constexpr bool camera_timed_rows_consistent() {
  constexpr uint32_t timed_types = (1u << 20) | (1u << 21) | (1u << 22);
  for (const usb_family &f : kFamilies) {
    const bool timed = f.transfer == usb_transfer::camera_timed;
    if (timed != ((f.types & timed_types) != 0)) return false;
    if (timed && (f.types & ~timed_types) != 0) return false;
    if (timed != (f.tick_period > 0.0) || timed != (f.exposure_rate > 0.0)) return false;
    if (!timed && (f.leading_columns != 0 || f.mirrored)) return false;
  }
  return true;
}
static_assert(camera_timed_rows_consistent(), "camera-timed fields on a host-timed family");

// A family without regulation has neither a set-point code nor a ramp.
constexpr bool regulation_consistent() {
  for (const usb_family &f : kFamilies) {
    const bool regulated = f.setpoint != usb_setpoint::none;
    if (regulated != f.ramp_timer || regulated != (f.setpoint_code != usb_op::none)) return false;
    if (f.read_mode_count > f.read_mode_args.size()) return false;
  }
  return true;
}
static_assert(regulation_consistent(), "set-point code, ramp timer and regulation disagree");

// The facts of a sensor type agree in every row that holds the type.
constexpr bool type_facts_agree() {
  for (const usb_family &a : kFamilies)
    for (const usb_family &b : kFamilies) {
      if ((a.types & b.types) == 0) continue;
      if (a.gain_curve != b.gain_curve || a.gain_full_scale != b.gain_full_scale ||
          a.gain_limit != b.gain_limit || a.gps_tick_limit != b.gps_tick_limit ||
          a.window_rule != b.window_rule ||
          a.expose_again_from_build != b.expose_again_from_build ||
          a.binning_flags_from_minor != b.binning_flags_from_minor)
        return false;
    }
  return true;
}
static_assert(type_facts_agree(), "two rows of one type disagree on the type's sensor");

// The windowing routine, the two-gain sensor and the camera clock go together.
constexpr bool timed_facts_consistent() {
  for (const usb_family &f : kFamilies) {
    const bool timed = f.transfer == usb_transfer::camera_timed;
    if (timed != (f.window_rule != timed_window_rule::none)) return false;
    if (f.two_gain_sensor != (f.window_rule == timed_window_rule::type22)) return false;
    if (timed != (f.values.gain == usb_gain_value::computed)) return false;
  }
  return true;
}
static_assert(timed_facts_consistent(), "camera-timed facts on a host-timed family");

}  // namespace usb_family_table

struct camera_handle;

// The family of a handle: the row resolved when the camera was opened, or,
// for a record filled in by hand (the tests do), the row of its class and
// type; a row without any command when neither names one.
const usb_family &family_of(const camera_handle *h);
