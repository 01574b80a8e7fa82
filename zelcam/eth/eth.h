// The adapter transport layer: the entries of the adapter's transport table
// (eth_transport), its connection, listing and opening. The exported
// function runs the connected guard and the argument handling it shares
// with USB cameras, then calls the entry, which sends the operation's
// opcode (with the adapter's own version requirements) and returns the
// adapter's result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/handle.h"
#include "core/transport.h"

// The table of a camera behind the adapter.
extern const transport_ops eth_transport;

int eth_get_value(camera_handle *h, int index, float *value);
int eth_set_temperature(camera_handle *h, float temperature);
int eth_set_temperature_ramp(camera_handle *h, float degrees_per_minute);
int eth_set_binning(camera_handle *h, int x, int y);
int eth_set_preflash(camera_handle *h, double seconds, unsigned clear_count);
// After the common start handling (window clamped and stored in the handle).
int eth_start_exposure(camera_handle *h, bool trigger);
int eth_abort_exposure(camera_handle *h, bool download);
int eth_image_ready(camera_handle *h, bool *ready);
int eth_read_image(camera_handle *h, void *buffer, size_t size, bool expose_again);
int eth_read_image_rows(camera_handle *h, const image_rows &dst, bool expose_again);
int eth_open_shutter(camera_handle *h);
int eth_close_shutter(camera_handle *h);
int eth_set_read_mode(camera_handle *h, int mode);
int eth_set_gain(camera_handle *h, uint16_t gain);
int eth_set_filter(camera_handle *h, int position);
int eth_reinit_filter_wheel(camera_handle *h, int *positions);
int eth_set_fan(camera_handle *h, uint8_t speed);
int eth_set_window_heating(camera_handle *h, uint8_t level);
int eth_move_telescope(camera_handle *h, int16_t ra_duration, int16_t dec_duration);
int eth_move_in_progress(camera_handle *h, bool *moving);
int eth_get_image_time_stamp(camera_handle *h, int *year, int *month, int *day, int *hour,
                             int *minute, double *second);
int eth_get_gps_data(camera_handle *h, double *latitude, double *longitude, double *altitude,
                     int *year, int *month, int *day, int *hour, int *minute, double *second,
                     int *satellites, bool *fix);
int eth_sensor_clock_timing(camera_handle *h);
bool eth_read_mode_available(const camera_handle *h, int index);
void eth_close(camera_handle *h);

// ---- Connection --------------------------------------------------------------

// Connection made while an adapter handle is created: 0 and connected, or -1
// (socket closed again).
int eth_connect(camera_handle *h);
// A handle on the adapter transport with its connection to the adapter
// (connected), or null when the adapter cannot be reached, with the reason
// in *why (null allowed).
camera_handle *eth_connected_handle(const camera_config *cfg, open_failure *why = nullptr);
// Lists the cameras behind the adapter: callback(camera_id) for each.
void eth_enumerate(void (*callback)(int camera_id));
// The listing behind zelcam_list_eth (same contract).
int eth_list(zelcam_camera_entry *entries, size_t capacity, open_failure *why);
// The handle is closing: no longer listed as open in this process.
void eth_forget_open(const camera_handle *h);
// Opens the camera with this id behind the adapter. Null on any failure,
// with its reason in *why (null allowed).
camera_handle *eth_open_camera(int camera_id, open_failure *why);
// zelcam_configure_eth (see zelcam.h).
void set_adapter_address(const char *address, uint16_t port);
