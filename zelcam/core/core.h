// What the core layer offers the layers above it: model data and the
// identification record, the parameter tables, the configuration file and
// the process-wide settings. Data and tables only: nothing here talks to a
// camera (the transports do, usb/ and eth/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "core/handle.h"

// ---- Model data (core/identification.cpp) ----------------------------------

int determine_camera_type(uint32_t product_id);   // 0 when unknown
int determine_camera_class(uint32_t product_id);  // 0 when unknown
// Types 20 to 22: the camera times its own exposures and sends its own
// window (the "camera-timed" families).
bool camera_timed(const camera_handle *h);
// Product ids from 3072: the second-generation protocol (begin and end
// commands, windowed frames, gain; the camera-timed families belong to it).
bool second_generation(const camera_handle *h);
// Product ids 1026 to 1028: the first models, with their own value
// conversions, set-point words and the polled cooler power.
bool first_models(const camera_handle *h);
bool compute_no_read_modes(const camera_handle *h);
void determine_sensor_variant(camera_handle *h);
// Fills the version fields from values 128 to 131, read with the
// connection's value reader; failures leave zeros. Without a third word
// (class 2 on USB) values 130 and 131 are not asked for.
using value_reader = int (*)(camera_handle *h, int index, float *out);
void read_model_data(camera_handle *h, value_reader read, bool third_word);
// What both transports learn once the identification record is in
// h->camera_info, in the same order: type, class and family row, the model
// data (third and fourth version words when third_word), the sensor
// variant, the sub-frame probe where the family has one, and the
// configuration's defaults for the model. `read` asks the camera for a value.
void identify_model(camera_handle *h, value_reader read, bool third_word);
bool hardware_binning_active(const camera_handle *h);

struct sensor_timing {
  int row_time;  // sensor-clock ticks per row (72 per microsecond)
  // The row counts of the time stamp's correction: the rows by which the
  // latch leads the exposure of a full-height window's first row, and the
  // rows every stamp is moved by.
  int lead_rows;
  int trailing_rows;
};
// Types 20 and 21 only; null for variants without an entry.
const sensor_timing *sensor_timing_for(const camera_handle *h);

// Identification record <-> its 66-byte wire layout (little-endian, bounds
// checked). parse returns false when fewer than 66 bytes are given.
bool camera_info_parse(std::span<const uint8_t> wire, camera_info *out);
void camera_info_serialize(const camera_info &in, uint8_t out[camera_info_wire_size]);

// A camera listing (zelcam_list_usb / _eth) put in its order: known ids
// ascending, then the cameras without one by bus and address.
void sort_listing(std::span<zelcam_camera_entry> found);
// Copies as much of found as fits into entries; the number found.
int copy_listing(std::span<const zelcam_camera_entry> found, zelcam_camera_entry *entries,
                 size_t capacity);

// Bytes of the frame window (frame_w x frame_h 16-bit pixels; a negative
// size counts as 0).
inline size_t frame_bytes(const camera_handle *h) {
  const size_t w = h->frame_w > 0 ? static_cast<size_t>(h->frame_w) : 0;
  const size_t rows = h->frame_h > 0 ? static_cast<size_t>(h->frame_h) : 0;
  return 2 * w * rows;
}

// ---- Parameters (core/parameters.cpp) ----------------------------------------

// The capability answers of zelcam_get_boolean_parameter,
// zelcam_get_integer_parameter and zelcam_get_string_parameter, with their
// result conventions; no camera traffic.
int boolean_parameter(camera_handle *h, int index, bool *value);
int integer_parameter(camera_handle *h, int index, int *value);
int string_parameter(camera_handle *h, int index, char *buf, size_t size);
// The binning product of pixel summing: on-sensor binning when the camera
// bins in hardware, else the software binning (saturated).
int64_t summing_product(const camera_handle *h);

// ---- Configuration (core/config.cpp) --------------------------------------------

// Resets cfg to the defaults and fills it from the file that applies.
void init_and_load_config(camera_config *cfg, int camera_id);
// Parses one configuration file into cfg (no reset); false when it cannot be
// opened. Exposed for the tests and the fuzz target.
bool parse_config_file(camera_config *cfg, const char *path);
bool parse_config_text(camera_config *cfg, const char *text, size_t length);
// Fits the filter list to n positions; -1 when out of memory.
int check_filters(camera_config *cfg, int n);
// Colour name (already lower case) to 0xRRGGBB; 0 when not in the table.
int colour_from_name(const char *name);
// The camera default of binning_sum / binning_saturate once the type is known.
void apply_config_camera_defaults(camera_config *cfg, int camera_type, int camera_class);

// zelcam_configure: names the configuration file (see zelcam.h).
void set_config_path(const char *path);
// zelcam_check_config: reports the configuration that applies (see zelcam.h).
int check_config(int camera_id, char *path, size_t size, zelcam_config_callback callback,
                 void *user);
// Whether ClockOverlapDelay and ClockDelay hold a timing to send.
bool clock_timing_configured(const camera_config &cfg);

// Process-wide state (core/process_state.cpp).
extern char g_config_path[4096];
extern char g_adapter_address[32];
extern uint16_t g_adapter_port;
// Serializes, across the process's threads, the first steps of opening and
// listing cameras: loading the configuration (which may set the adapter's
// address), libusb's set-up, the firmware pass, the probing of USB devices
// (each camera claimed and released in turn: two threads probing at once
// would find each other's camera claimed) and the adapter connection. What
// follows the probing (identification data, shutter timing) runs unlocked,
// so cameras open in parallel.
std::mutex &open_lock();
