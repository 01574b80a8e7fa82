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

struct usb_family {
  const char *name;
  // Which cameras: the class and a mask of the types (bit n: type n).
  int8_t camera_class;
  uint32_t types;

  usb_transfer transfer;
  // The commands of a frame transfer, let through while it holds the camera.
  std::array<usb_op, 4> readout;
  uint8_t readout_count;

  usb_op value;  // value reader
  usb_op clear;  // clear the sensor
  bool shutter_command;
  usb_op open_shutter, close_shutter;
  bool begin_end_commands;  // host-timed exposures framed by begin/end commands
  usb_binning binning;
  usb_setpoint setpoint;
  usb_op setpoint_code;
  usb_op read_mode;
  uint8_t read_mode_count;
  std::array<uint8_t, 4> read_mode_args;  // the argument byte per mode
  usb_op gain;
  usb_accessories accessories;
  bool short_identification;  // the 59-byte identification record

  // Camera-timed families.
  uint8_t leading_columns;  // columns ahead of the pixels in every raw row
  bool mirrored;            // the sensor's rows come mirrored (else turned)
  double tick_period;       // seconds per tick of the camera clock
  double exposure_rate;     // exposure ticks per second of the start command
  uint16_t largest_pixel;   // of the 12- and 14-bit sensors; 4095 on the 8336-wide one

  // Timers besides the exposure and clear timers.
  bool ramp_timer;   // the set-point ramp
  bool power_timer;  // the cooler power poll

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

// A second-generation windowed family of class c.
constexpr usb_family windowed(const char *name, int8_t c, uint32_t t, usb_accessories acc) {
  return {name,
          c,
          t,
          usb_transfer::windowed,
          kReadWindowed,
          4,
          o::value,
          o::clear,
          true,
          o::open_shutter,
          o::close_shutter,
          true,
          usb_binning::software,
          c == 4 || c == 5 ? usb_setpoint::none : usb_setpoint::standard,
          c == 4 || c == 5 ? o::none : o::setpoint,
          o::read_mode,
          4,
          {0, 1, 2, 3},
          o::gain,
          acc,
          false,
          0,
          false,
          0.0,
          0.0,
          0,
          c != 4 && c != 5,
          false};
}

// A camera-timed family of class c.
constexpr usb_family timed(const char *name, int8_t c, uint32_t t, usb_accessories acc,
                           uint8_t lead, bool mirrored, double tick, uint16_t largest) {
  return {name,
          c,
          t,
          usb_transfer::camera_timed,
          kReadTimed,
          4,
          o::value,
          o::clear,
          true,
          o::open_shutter,
          o::close_shutter,
          false,
          usb_binning::software,
          usb_setpoint::standard,
          o::setpoint,
          o::read_mode,
          // Classes 6 and 7 keep the codes of their windowed siblings.
          static_cast<uint8_t>(c == 6 || c == 7 ? 4 : 0),
          {0, 1, 2, 3},
          o::gain,
          acc,
          false,
          lead,
          mirrored,
          tick,
          10000.0,
          largest,
          true,
          false,
          false,
          false,
          static_cast<uint8_t>(c == 6 || c == 7 ? 15 : 25)};
}

// A class 3 family.
constexpr usb_family class3(const char *name, uint32_t t, usb_transfer transfer, usb_setpoint sp,
                            uint8_t modes, std::array<uint8_t, 4> mode_args, usb_accessories acc,
                            bool first) {
  return {name,
          3,
          t,
          transfer,
          kReadPlain,
          2,
          o::value,
          o::clear,
          true,
          o::open_shutter_class3,
          o::close_shutter_class3,
          false,
          usb_binning::per_axis,
          sp,
          o::setpoint_class3,
          o::read_mode,
          modes,
          mode_args,
          o::none,
          acc,
          first,
          0,
          false,
          0.0,
          0.0,
          0,
          true,
          first};
}

constexpr usb_accessories with_preflash(usb_accessories a, usb_op p) {
  a.preflash = p;
  return a;
}
constexpr usb_accessories with_fan(usb_accessories a, usb_op f) {
  a.fan = f;
  return a;
}
constexpr usb_accessories with_guide(usb_accessories a) {
  a.guide_move = o::guide;
  a.guide_in_progress = o::guide_query;
  return a;
}

// The families, one row each. Every (class, type) of the product table
// resolves to exactly one row (checked below).
inline constexpr usb_family kFamilies[] = {
    {"class 2",
     2,
     types({15, 16, 17, 18, 19}),
     usb_transfer::class2,
     kReadClass2,
     4,
     o::value_class2,
     o::clear_class2,
     false,
     o::none,
     o::none,
     false,
     usb_binning::one_command,
     usb_setpoint::none,
     o::none,
     o::read_mode_class2,
     2,
     {2, 16},
     o::none,
     {o::none, o::none, o::fan_class2, o::none, o::none, o::guide_class2, o::guide_query_class2},
     true,
     0,
     false,
     0.0,
     0.0,
     0,
     false,
     false,
     false,
     true},
    class3("class 3 type 1", types({1}), usb_transfer::plain_be, usb_setpoint::first_type1, 2,
           {1, 0}, with_preflash(kClass3Accessories, o::none), true),
    class3("class 3 types 2, 3", types({2, 3}), usb_transfer::plain_be, usb_setpoint::first_other,
           2, {1, 0}, kClass3Accessories, true),
    class3("class 3 types 4, 5", types({4, 5}), usb_transfer::plain, usb_setpoint::eeprom_limited,
           2, {1, 0}, kClass3Accessories, false),
    class3("class 3 type 6", types({6}), usb_transfer::plain, usb_setpoint::eeprom_limited, 3,
           {2, 1, 0}, kClass3Accessories, false),
    windowed("class 4", 4, types({7, 8}), with_guide(kNoAccessories)),
    windowed("class 5", 5, types({7, 8}), with_guide(with_fan(kNoAccessories, o::fan))),
    windowed("class 6", 6, types({9, 10, 11}),
             with_guide(with_fan(
                 {o::filter, o::reinit_filter_wheel, o::none, o::none, o::none, o::none, o::none},
                 o::fan))),
    timed("class 6 camera-timed", 6, types({20, 21}),
          with_guide(with_fan(
              {o::filter, o::reinit_filter_wheel, o::none, o::none, o::none, o::none, o::none},
              o::fan)),
          0, true, kClock72, 16383),
    windowed("class 7", 7, types({12, 13, 14}), kWheelAndHeating),
    timed("class 7 camera-timed", 7, types({20, 21}), kWheelAndHeating, 0, false, 1.0 / 72000000.0,
          16383),
    timed("class 8", 8, types({20}),
          {o::filter, o::reinit_filter_wheel, o::none, o::none, o::none, o::none, o::none}, 24,
          true, kClock72, 65535),
    timed("class 9", 9, types({20}), kWheelAndHeating, 24, false, kClock72, 65535),
    [] {
      usb_family f = timed("class 10", 10, types({22}),
                           with_preflash(kWheelAndHeating, o::preflash), 0, false, 4e-8, 16383);
      f.exposure_rate = 6250000.0 / 129.0;
      f.gain = o::none;
      f.read_mode_count = 4;
      // Modes 2 and 3 read the same channel; they differ in the conversion.
      f.read_mode_args = {0, 1, 2, 2};
      f.preflash_clears_first = true;
      return f;
    }(),
    timed("class 11", 11, types({20}), kWheelAndHeating, 48, false, kClock72, 65535),
    timed("class 12", 12, types({20}), kWheelAndHeating, 48, false, kClock72, 65535),
};

}  // namespace usb_family_table

// The row of a camera; null for a class and type no row holds.
constexpr const usb_family *usb_family_of(int camera_class, int camera_type) {
  if (camera_type < 0 || camera_type > 31) return nullptr;
  for (const usb_family &f : usb_family_table::kFamilies)
    if (f.camera_class == camera_class && ((f.types >> camera_type) & 1u) != 0) return &f;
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

}  // namespace usb_family_table

struct camera_handle;

// The family of a handle: the row resolved when the camera was opened, or,
// for a record filled in by hand (the tests do), the row of its class and
// type; a row without any command when neither names one.
const usb_family &family_of(const camera_handle *h);
