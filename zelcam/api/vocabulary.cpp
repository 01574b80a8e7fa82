// The names and meanings of the public vocabulary (zelcam.h's enumerations):
// one table, read by zelcam_describe, for programs that list what a camera
// answers.
#include "api/api.h"
#include "core/core.h"

namespace {

// One row of the table. Kind and index together are the key, and the two texts are what a lookup
// returns. Neither text can serve as a key across the table: "cooler_power" names both a
// capability and a measured value, and "always false" explains several flags.
struct term {
  // Says which enumeration the index belongs to. It is needed because enumerators of separate
  // enumerations are all stored as plain int, where equal numbers could not be told apart.
  zelcam_index_kind kind;
  // Holds an enumerator of the enumeration that kind selects: a boolean, integer, string or value
  // index, or an error code for ZELCAM_KIND_ERROR. The compiler accepts any of them here, so a row
  // that pairs an enumerator with the wrong kind still builds and then answers the wrong question.
  int index;
  // Short identifier in lower case with underscores, distinct within its kind. Programs may print
  // or compare it, so changing one changes what they see.
  const char *name;
  // Explanation for people, with the unit where there is one, such as nanometres for the pixel
  // size and microseconds for the shortest exposure. The unit appears only in this text, so it has
  // to match what the parameter call returns.
  const char *meaning;
};

// Rows are grouped by kind for the reader; the lookup does not depend on their order. The array
// takes its length from the list, so a new row needs no count changed. A new enumerator without a
// row still compiles, and zelcam_describe then returns null for it. The table describes the
// vocabulary, not a camera: a row does not mean that a given model has the feature.
constexpr term kTerms[] = {
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_CONNECTED, "connected", "the camera answers"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_SUBFRAME, "subframe", "sub-frames can be read"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_READ_MODES, "read_modes", "the read mode can be chosen"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_SHUTTER, "shutter", "mechanical shutter"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_COOLER, "cooler", "regulated cooler"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_FAN, "fan", "fan control"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_FILTERS, "filters", "filter wheel"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_GUIDE_PORT, "guide_port", "guide port"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_WINDOW_HEATING, "window_heating",
     "heating of the chamber window"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_PREFLASH, "preflash", "pre-exposure flash"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_ASYMMETRIC_BINNING, "asymmetric_binning",
     "binning may differ between the axes"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_MICROMETER_OFFSETS, "micrometer_offsets",
     "filter offsets are in micrometres"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_COOLER_POWER, "cooler_power", "cooler power can be read"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_GAIN_VALUE, "gain_value", "gain in e-/ADU can be read"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_FLAG_14, "flag_14", "capability flag 14"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_FLAG_15, "flag_15", "capability flag 15"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_READ_DURING_EXPOSURE, "read_during_exposure",
     "a frame is read while the next exposes"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_EXTERNAL_TRIGGER, "external_trigger", "external trigger input"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_RESERVED_127, "reserved_127", "reserved: never implemented"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_COLOUR, "colour", "colour sensor"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_FALSE_129, "false_129", "always false"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_FALSE_130, "false_130", "always false"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_FLAG_131, "flag_131", "capability flag 131"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_FLAG_132, "flag_132", "capability flag 132"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_FALSE_256, "false_256", "always false"},
    {ZELCAM_KIND_BOOL, ZELCAM_BOOL_FIRMWARE_MAJOR_HEX, "firmware_major_hex",
     "show the firmware major number in hexadecimal"},

    {ZELCAM_KIND_INT, ZELCAM_INT_CAMERA_ID, "camera_id", "camera id"},
    {ZELCAM_KIND_INT, ZELCAM_INT_CHIP_WIDTH, "chip_width", "chip width, pixels"},
    {ZELCAM_KIND_INT, ZELCAM_INT_CHIP_HEIGHT, "chip_height", "chip height, pixels"},
    {ZELCAM_KIND_INT, ZELCAM_INT_PIXEL_WIDTH, "pixel_width", "pixel width, nanometres"},
    {ZELCAM_KIND_INT, ZELCAM_INT_PIXEL_HEIGHT, "pixel_height", "pixel height, nanometres"},
    {ZELCAM_KIND_INT, ZELCAM_INT_MAX_BIN_X, "max_bin_x", "largest binning along x"},
    {ZELCAM_KIND_INT, ZELCAM_INT_MAX_BIN_Y, "max_bin_y", "largest binning along y"},
    {ZELCAM_KIND_INT, ZELCAM_INT_READ_MODE_COUNT, "read_mode_count",
     "read modes that can be set (0: none)"},
    {ZELCAM_KIND_INT, ZELCAM_INT_FILTER_COUNT, "filter_count", "filter positions"},
    {ZELCAM_KIND_INT, ZELCAM_INT_MIN_EXPOSURE_US, "min_exposure_us",
     "shortest exposure, microseconds"},
    {ZELCAM_KIND_INT, ZELCAM_INT_MAX_EXPOSURE_MS, "max_exposure_ms",
     "longest exposure, milliseconds"},
    {ZELCAM_KIND_INT, ZELCAM_INT_MAX_GUIDE_MOVE, "max_guide_move",
     "longest guide pulse, milliseconds"},
    {ZELCAM_KIND_INT, ZELCAM_INT_DEFAULT_READ_MODE, "default_read_mode",
     "read mode the camera starts in"},
    {ZELCAM_KIND_INT, ZELCAM_INT_PREVIEW_READ_MODE, "preview_read_mode", "fast preview read mode"},
    {ZELCAM_KIND_INT, ZELCAM_INT_MAX_WINDOW_HEATING, "max_window_heating",
     "largest window heating level"},
    {ZELCAM_KIND_INT, ZELCAM_INT_MAX_FAN_SPEED, "max_fan_speed", "largest fan speed"},
    {ZELCAM_KIND_INT, ZELCAM_INT_MAX_GAIN, "max_gain", "largest gain setting"},
    {ZELCAM_KIND_INT, ZELCAM_INT_MAX_PIXEL_VALUE, "max_pixel_value",
     "largest pixel value in the current read mode and binning"},
    {ZELCAM_KIND_INT, ZELCAM_INT_FIRMWARE_MAJOR, "firmware_major", "firmware major number"},
    {ZELCAM_KIND_INT, ZELCAM_INT_FIRMWARE_MINOR, "firmware_minor", "firmware minor number"},
    {ZELCAM_KIND_INT, ZELCAM_INT_VERSION2_HIGH, "version2_high", "second version word, high byte"},
    {ZELCAM_KIND_INT, ZELCAM_INT_CONSTANT_131, "constant_131", "constant 0"},
    {ZELCAM_KIND_INT, ZELCAM_INT_CONSTANT_132, "constant_132", "constant 12"},
    {ZELCAM_KIND_INT, ZELCAM_INT_CONSTANT_133, "constant_133", "constant 1"},
    {ZELCAM_KIND_INT, ZELCAM_INT_VERSION3, "version3", "third version word"},
    {ZELCAM_KIND_INT, ZELCAM_INT_FIRMWARE_BUILD, "firmware_build", "firmware build number"},
    {ZELCAM_KIND_INT, ZELCAM_INT_CONSTANT_136, "constant_136", "constant 0"},

    {ZELCAM_KIND_STRING, ZELCAM_STRING_DESCRIPTION, "description", "model description"},
    {ZELCAM_KIND_STRING, ZELCAM_STRING_MANUFACTURER, "manufacturer", "manufacturer"},
    {ZELCAM_KIND_STRING, ZELCAM_STRING_TEXT2, "text2", "second identification text"},
    {ZELCAM_KIND_STRING, ZELCAM_STRING_TEXT3, "text3", "third identification text (sensor)"},

    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_CHIP_TEMPERATURE, "chip_temperature",
     "chip temperature, degrees C"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_SECOND_TEMPERATURE, "second_temperature",
     "second temperature sensor, degrees C"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_SECOND_TEMPERATURE_2, "second_temperature_2",
     "second temperature sensor, degrees C"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_AMBIENT_TEMPERATURE, "ambient_temperature",
     "second temperature sensor read as ambient, degrees C"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_SUPPLY_VOLTAGE, "supply_voltage", "supply voltage, volts"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_COOLER_POWER, "cooler_power", "cooler power, 0 to 1"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_GAIN, "gain", "gain, electrons per ADU"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_VERSION_WORD_1, "version_word_1",
     "first version word (firmware major and minor)"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_VERSION_WORD_2, "version_word_2", "second version word"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_VERSION_WORD_3, "version_word_3", "third version word"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_VERSION_WORD_4, "version_word_4",
     "fourth version word (firmware build)"},
    {ZELCAM_KIND_VALUE, ZELCAM_VALUE_SUBFRAME_PROBE, "subframe_probe",
     "1 when the camera reads sub-frames (oldest cameras)"},

    {ZELCAM_KIND_ERROR, ZELCAM_OK, "ok", "no failure"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_NOT_CONNECTED, "not_connected", "the camera is not connected"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_INVALID_PARAMETER, "invalid_parameter", "invalid parameter"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_INVALID_INDEX, "invalid_index", "invalid index"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_NOT_IMPLEMENTED, "not_implemented",
     "the camera has no such feature"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_FIRMWARE_TOO_OLD, "firmware_too_old",
     "the firmware lacks the feature"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_BUSY, "busy", "an exposure is in progress"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_TIMEOUT, "timeout", "no answer in time"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_IO, "io", "a transfer failed or the connection was lost"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_REFUSED, "refused",
     "the camera or adapter refused the command"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_UNPLUGGED, "unplugged",
     "the camera was unplugged from the adapter"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_IN_USE, "in_use", "the camera is in use by another program"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_NO_ACCESS, "no_access",
     "this user may not open the camera's device"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_NOT_FOUND, "not_found", "no such camera"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_UNREACHABLE, "unreachable", "the adapter cannot be reached"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_BUFFER_TOO_SHORT, "buffer_too_short",
     "the image buffer is too short"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_NO_IMAGE, "no_image", "no image available"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_OUT_OF_MEMORY, "out_of_memory", "out of memory"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_GPS_CORRUPTED, "gps_corrupted", "GPS packet corrupted"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_GPS_NO_FIX, "gps_no_fix", "waiting for a GPS fix"},
    {ZELCAM_KIND_ERROR, ZELCAM_ERROR_SYSTEM, "system",
     "the system refused a resource (timers, sockets)"},
};

}  // namespace

// Looks up the name and the explanation of one enumerator. It takes no handle, so it works before
// a camera is opened and leaves the last error alone. It reads only constants, so threads may call
// it at the same time without a lock. For example, ZELCAM_KIND_VALUE with ZELCAM_VALUE_GAIN
// returns "gain" and sets the meaning to "gain, electrons per ADU". A code from
// zelcam_get_last_error_code can be looked up under ZELCAM_KIND_ERROR.
extern "C" ZELCAM_API const char *zelcam_describe(int kind, int index, const char **meaning) {
  // A plain scan from the top, short enough to need no index. The first match wins, so a second
  // row with the same kind and index would never be reached.
  for (const term &t : kTerms) {
    // Both parts must match. The parameters are plain int, so a caller may pass any number; an
    // unknown kind matches no row and ends in the null result below.
    if (t.kind != kind || t.index != index) continue;
    // The explanation is optional: a caller that wants only the name passes null for it.
    if (meaning != nullptr) *meaning = t.meaning;
    // Name and meaning are string literals, valid for as long as the library is loaded. The caller
    // must not free or change them and need not copy them.
    return t.name;
  }
  // Clearing the pointer on a miss keeps a caller that loops over indexes with one variable from
  // showing the previous entry's meaning again.
  if (meaning != nullptr) *meaning = nullptr;
  // Null means that this pair has no row, not that the kind has ended. Nothing here requires the
  // indexes of a kind to be without gaps, so a program that lists them should go on past a null.
  return nullptr;
}
