// TEMPORARY while the subsystems are being built in parallel: weak stand-ins
// for routines whose real (strong) definitions live in other files, so that
// every part links before all parts exist. Removed once all are built.
#include <cstdio>
#include <cstring>

#include "core/internal.h"
#include "eth/eth_ops.h"

// Each routine below is a fallback body that gives way, symbol by symbol, to an ordinary
// definition of the same symbol at link time, so finished and unfinished parts can be mixed.
// Routines that take a camera handle and return a status mostly fail through PENDING, so callers
// meet them on their normal error path; the others return a neutral value or do nothing. The C++
// routines match by mangled name, so a parameter list that differs from the real one makes a
// separate function that is never replaced. A linker does not fetch a static archive member merely
// to replace a weak definition it already has.
#define WEAK __attribute__((weak))
// Returns from the enclosing function, so it fits only bodies whose result type accepts -1, and
// nothing after it runs. Output arguments stay as the caller left them. The do/while (0) wrapper
// makes the two statements one, ended by the semicolon at the point of use.
#define PENDING(h)                                   \
  do {                                               \
    set_error((h), "pending: not built yet");        \
    return -1;                                       \
  } while (0)

// Type and class 0 for every product id: in zelcam_initialize_eth the tests for type 6 and for
// classes 2 and 10 then do not match, so those model-specific steps are skipped.
WEAK int determine_camera_type(uint32_t) { return 0; }
WEAK int determine_camera_class(uint32_t) { return 0; }
WEAK bool compute_no_read_modes(const camera_handle *) { return false; }
WEAK void determine_sensor_variant(camera_handle *) {}
WEAK void read_model_data(camera_handle *) {}
WEAK bool hardware_binning_active(const camera_handle *) { return false; }
// Null stands for "no timing entry", so a caller has to test the pointer before reading through
// it.
WEAK const sensor_timing *sensor_timing_for(const camera_handle *) { return nullptr; }
// Reports failure and leaves the camera_info as it was; no field is filled from the bytes.
WEAK bool camera_info_parse(std::span<const uint8_t>, camera_info *) { return false; }
WEAK void camera_info_serialize(const camera_info &, uint8_t *) {}
// The float is not written, so only the -1 tells the caller that there is no reading.
WEAK int usb_read_value(camera_handle *h, int, float *) { PENDING(h); }
// Ignores the camera id and the configuration sources, but still assigns a whole value-initialised
// struct, because callers pass a freshly declared camera_config and read its fields afterwards.
WEAK void init_and_load_config(camera_config *cfg, int) { *cfg = camera_config{}; }
WEAK bool parse_config_file(camera_config *, const char *) { return false; }
WEAK bool parse_config_text(camera_config *, const char *, size_t) { return false; }
// 0 is the accepting result: zelcam_initialize_eth gives up the camera on any other value.
WEAK int check_filters(camera_config *, int) { return 0; }
WEAK int colour_from_name(const char *) { return 0; }
WEAK void apply_config_camera_defaults(camera_config *, int, int) {}
WEAK void usb_setup() {}
// A variable can be weak too: the strong definition then supplies the one shared object. libusb
// takes a null context as its default context.
WEAK libusb_context *g_usb_context = nullptr;
// Fails without storing a device handle. There is no camera handle here to hold an error text,
// hence the bare -1.
WEAK int usb_open_device(libusb_device *, libusb_device_handle **) { return -1; }
WEAK void usb_close_device(libusb_device_handle *) {}
WEAK void usb_identify(libusb_device_handle *, uint16_t, camera_info *) {}
WEAK void firmware_pass() {}
// Neither the reply span nor the transferred length is written, so both mean nothing after the -1.
WEAK int command_transfer(camera_handle *h, std::span<const uint8_t>, std::span<uint8_t>, size_t *) {
  PENDING(h);
}
WEAK int send_command(camera_handle *h, uint8_t) { PENDING(h); }
WEAK int send_command3(camera_handle *h, uint8_t, uint8_t, uint8_t, uint8_t) { PENDING(h); }
WEAK int send_command16(camera_handle *h, uint8_t, uint16_t) { PENDING(h); }
WEAK void sensor_clock_timing(camera_handle *) {}
// The timer routines report success although no timer is created or armed, so code that sets up
// timers carries on, but no expiry ever follows from them.
WEAK int create_timers(camera_handle *) { return 0; }
WEAK int start_timer(timer_t, int, int) { return 0; }
WEAK int stop_timer(timer_t) { return 0; }
WEAK void delete_timers(camera_handle *) {}
WEAK void exp_timer_notify_function(camera_handle *) {}
WEAK void clean_timer_notify_function(camera_handle *) {}
WEAK void ramp_timer_notify_function(camera_handle *) {}
WEAK void power_timer_notify_function(camera_handle *) {}
WEAK int eth_connect(camera_handle *h) { PENDING(h); }

// From here on the eth_ operations have strong counterparts with the same parameter types in
// eth/ops.cpp, which win when both are linked.
WEAK int eth_get_value(camera_handle *h, int, float *) { PENDING(h); }
WEAK int eth_set_temperature(camera_handle *h, float) { PENDING(h); }
WEAK int eth_set_temperature_ramp(camera_handle *h, float) { PENDING(h); }
WEAK int eth_set_binning(camera_handle *h, int, int) { PENDING(h); }
WEAK int eth_set_preflash(camera_handle *h, double, unsigned) { PENDING(h); }
WEAK int eth_start_exposure(camera_handle *h, bool) { PENDING(h); }
WEAK int eth_abort_exposure(camera_handle *h, bool) { PENDING(h); }
WEAK int eth_image_ready(camera_handle *h, bool *) { PENDING(h); }
WEAK int eth_read_image(camera_handle *h, void *, size_t, bool) { PENDING(h); }
WEAK int eth_open_shutter(camera_handle *h) { PENDING(h); }
WEAK int eth_close_shutter(camera_handle *h) { PENDING(h); }
WEAK int eth_set_read_mode(camera_handle *h, int) { PENDING(h); }
WEAK int eth_set_gain(camera_handle *h, uint16_t) { PENDING(h); }
WEAK int eth_set_filter(camera_handle *h, int) { PENDING(h); }
WEAK int eth_reinit_filter_wheel(camera_handle *h, int *) { PENDING(h); }
WEAK int eth_set_fan(camera_handle *h, uint8_t) { PENDING(h); }
WEAK int eth_set_window_heating(camera_handle *h, uint8_t) { PENDING(h); }
WEAK int eth_move_telescope(camera_handle *h, int16_t, int16_t) { PENDING(h); }
WEAK int eth_move_in_progress(camera_handle *h, bool *) { PENDING(h); }
// Leaves all six outputs untouched, whereas the real routine zeroes them before it sends its
// request.
WEAK int eth_get_image_time_stamp(camera_handle *h, int *, int *, int *, int *, int *, double *) {
  PENDING(h);
}
WEAK int eth_get_gps_data(camera_handle *h, double *, double *, double *, int *, int *, int *,
                          int *, int *, double *, int *, bool *) {
  PENDING(h);
}
WEAK int eth_sensor_clock_timing(camera_handle *h) { PENDING(h); }

extern "C" {
// With C linkage the symbol carries no parameter types, so the linker pairs this with the real
// function by name alone and does not notice a differing signature.
WEAK ZELCAM_API void zelcam_configure(const char *) {}
WEAK ZELCAM_API void zelcam_configure_eth(const char *, uint16_t) {}
// The callback is never called, which looks to the application like a search that found no camera.
WEAK ZELCAM_API void zelcam_enumerate_usb(zelcam_enumerate_callback) {}
WEAK ZELCAM_API void zelcam_enumerate_eth(zelcam_enumerate_callback) {}
// A null handle is the failure result of initialisation; without a handle there is nowhere to keep
// an error text.
WEAK ZELCAM_API camera_handle *zelcam_initialize_usb(int) { return nullptr; }
WEAK ZELCAM_API camera_handle *zelcam_initialize_eth(int) { return nullptr; }
WEAK ZELCAM_API int zelcam_get_boolean_parameter(camera_handle *h, int, bool *) { PENDING(h); }
// Other code depends on this one: while it fails, eth_set_binning returns -1 before sending
// anything, and zelcam_initialize_eth goes on with 0 filter positions.
WEAK ZELCAM_API int zelcam_get_integer_parameter(camera_handle *h, int, int *) { PENDING(h); }
WEAK ZELCAM_API int zelcam_get_string_parameter(camera_handle *h, int, char *, size_t) { PENDING(h); }
WEAK ZELCAM_API int zelcam_get_value(camera_handle *h, int, float *) { PENDING(h); }
WEAK ZELCAM_API int zelcam_set_temperature(camera_handle *h, float) { PENDING(h); }
WEAK ZELCAM_API int zelcam_set_temperature_ramp(camera_handle *h, float) { PENDING(h); }
WEAK ZELCAM_API int zelcam_set_binning(camera_handle *h, int, int) { PENDING(h); }
WEAK ZELCAM_API int zelcam_start_exposure(camera_handle *h, double, bool, int, int, int, int) { PENDING(h); }
WEAK ZELCAM_API int zelcam_start_exposure_trigger(camera_handle *h, double, bool, int, int, int, int) { PENDING(h); }
WEAK ZELCAM_API int zelcam_abort_exposure(camera_handle *h, bool) { PENDING(h); }
WEAK ZELCAM_API int zelcam_image_ready(camera_handle *h, bool *) { PENDING(h); }
// The image buffer is not touched, so its old contents must not be taken for a frame.
WEAK ZELCAM_API int zelcam_read_image(camera_handle *h, void *, size_t) { PENDING(h); }
WEAK ZELCAM_API int zelcam_read_image_exposure(camera_handle *h, void *, size_t) { PENDING(h); }
WEAK ZELCAM_API int zelcam_open_shutter(camera_handle *h) { PENDING(h); }
WEAK ZELCAM_API int zelcam_close_shutter(camera_handle *h) { PENDING(h); }
WEAK ZELCAM_API int zelcam_enumerate_read_modes(camera_handle *h, int, char *, size_t) { PENDING(h); }
WEAK ZELCAM_API int zelcam_set_read_mode(camera_handle *h, int) { PENDING(h); }
WEAK ZELCAM_API int zelcam_set_gain(camera_handle *h, uint16_t) { PENDING(h); }
WEAK ZELCAM_API int zelcam_convert_gain(camera_handle *h, uint16_t, double *, double *) { PENDING(h); }
WEAK ZELCAM_API int zelcam_enumerate_filters(camera_handle *h, int, char *, size_t, int *, int *) { PENDING(h); }
WEAK ZELCAM_API int zelcam_set_filter(camera_handle *h, int) { PENDING(h); }
WEAK ZELCAM_API int zelcam_reinit_filter_wheel(camera_handle *h, int *) { PENDING(h); }
WEAK ZELCAM_API int zelcam_set_fan(camera_handle *h, uint8_t) { PENDING(h); }
WEAK ZELCAM_API int zelcam_set_window_heating(camera_handle *h, uint8_t) { PENDING(h); }
WEAK ZELCAM_API int zelcam_set_preflash(camera_handle *h, double, unsigned) { PENDING(h); }
WEAK ZELCAM_API int zelcam_move_telescope(camera_handle *h, int16_t, int16_t) { PENDING(h); }
WEAK ZELCAM_API int zelcam_move_in_progress(camera_handle *h, bool *) { PENDING(h); }
WEAK ZELCAM_API int zelcam_get_image_time_stamp(camera_handle *h, int *, int *, int *, int *, int *, double *) { PENDING(h); }
WEAK ZELCAM_API int zelcam_get_gps_data(camera_handle *h, double *, double *, double *, int *, int *, int *, int *, int *, double *, int *, bool *) { PENDING(h); }
WEAK ZELCAM_API int zelusb_clear(camera_handle *h) { PENDING(h); }
WEAK ZELCAM_API int zelusb_hclear(camera_handle *h) { PENDING(h); }
WEAK ZELCAM_API int zelusb_vshift_to0(camera_handle *h) { PENDING(h); }
WEAK ZELCAM_API int zelusb_vshift(camera_handle *h) { PENDING(h); }
WEAK ZELCAM_API int zelusb_vshift_clear(camera_handle *h, int) { PENDING(h); }
WEAK ZELCAM_API int zelusb_hshift_clear(camera_handle *h, int) { PENDING(h); }
WEAK ZELCAM_API int zelusb_open_shutter(camera_handle *h) { PENDING(h); }
WEAK ZELCAM_API int zelusb_close_shutter(camera_handle *h) { PENDING(h); }
WEAK ZELCAM_API int zelusb_read_frame(camera_handle *h, int, int, int, int, uint16_t *, size_t) { PENDING(h); }
// Has no result to report failure with, so it hands back zeros instead of leaving the buffer
// undefined. The two address bytes before the length are unused; length is 8 bits wide, so at most
// 255 bytes are cleared, and a null buffer is skipped.
WEAK ZELCAM_API void read_eeprom(camera_handle *, uint8_t, uint8_t length, void *buffer) {
  if (buffer != nullptr) memset(buffer, 0, length);
}
}
