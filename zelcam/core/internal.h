// Internal routines that one subsystem of the library offers the others.
// One place for each concern: the USB command transfer, the adapter request
// path and the timers each live in exactly one file; the rest call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/handle.h"

struct libusb_device;
struct libusb_device_handle;

// ---- Model data (core/identification.cpp) ----------------------------------

int determine_camera_type(uint32_t product_id);   // 0 when unknown
int determine_camera_class(uint32_t product_id);  // 0 when unknown
// Types 20 to 22: the camera times its own exposures and sends its own
// window (the "camera-timed" families).
inline bool camera_timed(const camera_handle *h) {
  return h->camera_type >= 20 && h->camera_type <= 22;
}
// Product ids from 3072: the second-generation protocol (begin and end
// commands, windowed frames, gain; the camera-timed families belong to it).
inline bool second_generation(const camera_handle *h) {
  return h->camera_info.product_id > 3071;
}
// Product ids 1026 to 1028: the first models, with their own value
// conversions, set-point words and the polled cooler power.
inline bool first_models(const camera_handle *h) {
  return h->camera_info.product_id >= 1026 && h->camera_info.product_id <= 1028;
}
bool compute_no_read_modes(const camera_handle *h);
void determine_sensor_variant(camera_handle *h);
// Reads values 128 to 131 (USB: value reader; adapter: opcode 10) into the
// version fields; failures leave zeros.
void read_model_data(camera_handle *h);
bool hardware_binning_active(const camera_handle *h);

struct sensor_timing {
  int row_time;  // sensor-clock ticks per row (72 per microsecond)
  int row_count_a;
  int row_count_b;
};
// Types 20 and 21 only; null for variants without an entry.
const sensor_timing *sensor_timing_for(const camera_handle *h);

// Identification record <-> its 66-byte wire layout (little-endian, bounds
// checked). parse returns false when fewer than 66 bytes are given.
bool camera_info_parse(std::span<const uint8_t> wire, camera_info *out);
void camera_info_serialize(const camera_info &in, uint8_t out[camera_info_wire_size]);

// ---- Parameters (core/parameters.cpp) ----------------------------------------

// The USB value reader of zelcam_get_value (also used by initialization and
// the temperature regulation). Same result convention as zelcam_get_value.
int usb_read_value(camera_handle *h, int index, float *out);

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

// Process-wide state (core/process_state.cpp).
extern char g_config_path[4096];
extern char g_adapter_address[32];
extern uint16_t g_adapter_port;

// ---- USB access (usb/) --------------------------------------------------------------

// Sets libusb up once per process; registers the exit handler.
void usb_setup();
extern struct libusb_context *g_usb_context;
int usb_open_device(libusb_device *dev, libusb_device_handle **out);
void usb_close_device(libusb_device_handle *dh);  // null ignored
void usb_identify(libusb_device_handle *dh, uint16_t product_id, camera_info *out);
void firmware_pass();

// The command transfer. Result: 0 exchanged (status 0x80, or no reply byte),
// 1 not sent because a frame transfer runs (*received untouched), -1 refused
// by the camera or transfer failure (then the handle is disconnected).
int command_transfer(camera_handle *h, std::span<const uint8_t> request,
                     std::span<uint8_t> reply, size_t *received);
// Wrappers: -1 unless exactly one reply byte arrived, else the result above.
int send_command(camera_handle *h, uint8_t code);
int send_command3(camera_handle *h, uint8_t code, uint8_t a, uint8_t b, uint8_t c);
int send_command16(camera_handle *h, uint8_t code, uint16_t value);

// Sensor clock timing of type 6 cameras (both transports).
void sensor_clock_timing(camera_handle *h);

// ---- Timers (usb/timers.cpp) -------------------------------------------------------------

int create_timers(camera_handle *h);
int start_timer(timer_t timer, int first_s, int interval_s);
int stop_timer(timer_t timer);
// Stops and deletes the handle's timers and waits until no callback runs on
// the handle any more; afterwards no callback can reach it.
void delete_timers(camera_handle *h);

// Timer callbacks, each run on a timer thread with the handle kept alive.
void exp_timer_notify_function(camera_handle *h);    // exposure/
void clean_timer_notify_function(camera_handle *h);  // usb/timers.cpp
void ramp_timer_notify_function(camera_handle *h);   // features/temperature.cpp
void power_timer_notify_function(camera_handle *h);  // usb/timers.cpp

// ---- Ethernet adapter (eth/) --------------------------------------------------------------

// Connection made while an adapter handle is created: 0 and connected, or -1
// (socket closed again).
int eth_connect(camera_handle *h);
