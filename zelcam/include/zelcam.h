/*
 * zelcam: control library for the Zel series of cooled astronomical cameras.
 *
 * A flat C interface. A program opens a camera with zelcam_initialize_usb()
 * or zelcam_initialize_eth(), passes the returned handle to every other call
 * and ends it with zelcam_release().
 *
 * Conventions for every function below unless its comment says otherwise:
 *  - int results are 0 on success and -1 on failure; the reason is kept in the
 *    handle and read with zelcam_get_last_error().
 *  - Texts copied into caller buffers are cut to size - 1 characters and are
 *    always NUL-terminated; nothing is written to a buffer of size 0.
 *  - Threading: a handle is used from one caller thread at a time. USB
 *    cameras also run timer callbacks on threads of their own; the library
 *    serializes their USB traffic itself. Different handles are independent.
 *  - Calls that talk to the camera block for the duration of the exchange
 *    (USB: up to 60 s per command, or CommandTimeout; adapter: the
 *    configured time-outs).
 */
#ifndef ZELCAM_H
#define ZELCAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(ZELCAM_BUILDING)
#define ZELCAM_API __attribute__((visibility("default")))
#else
#define ZELCAM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque per-camera record, owned by the library. */
typedef struct camera_handle camera_handle;

/* Called once per camera found, in the caller's thread. */
typedef void (*zelcam_enumerate_callback)(int camera_id);

/* ---- Configuration (local, no camera involved) ------------------------ */

/* Names the configuration file used for every camera; NULL or "" clears the
 * setting so the per-camera and general files are searched again. A path the
 * process cannot read is refused with a warning and the old setting stays. */
ZELCAM_API void zelcam_configure(const char *path);

/* Sets the Ethernet adapter's IPv4 address (NULL or "" keeps it) and TCP port
 * (0 keeps it) used by later connections. */
ZELCAM_API void zelcam_configure_eth(const char *address, uint16_t port);

/* One remark of zelcam_check_config on the configuration that applies. */
typedef struct zelcam_config_note {
  const char *file;    /* the file read */
  int line;            /* line of the file (1 = first); 0: not set by the file */
  const char *section; /* section in effect ("" before the first) */
  const char *key;     /* the key; "" for a line without one */
  const char *value;   /* the text as written; for a setting, the value in effect */
  const char *problem; /* what is wrong with the line; NULL for a setting */
  const char *used;    /* what the loader did instead (problem), or NULL */
  int setting;         /* 1: the final value of a setting (see zelcam_check_config) */
} zelcam_config_note;

typedef void (*zelcam_config_callback)(const zelcam_config_note *note, void *user);

/* Loads the configuration that applies to camera_id (0: the general file
 * only; -1 as zelcam_initialize_usb(-1) does) exactly as the initializations
 * load it, and reports on it. path (NULL allowed) receives the file read, ""
 * when none applies. callback (NULL allowed) gets one note, in file order, for
 * every line the loader skipped or read otherwise than it is written (a value
 * that does not parse, an unknown key or section, an unclosed section, ...),
 * then one note per setting with setting = 1 and its final value (filters as
 * keys "1", "2", ... of section "filters"). The notes' texts live until the
 * callback returns. Changes no setting of the process (the adapter address
 * and port of the file are reported, not applied). Returns 1 when a file was
 * read, 0 when none applies (every setting at its default), -1 when the file
 * that applies could not be opened. */
ZELCAM_API int zelcam_check_config(int camera_id, char *path, size_t size,
                                   zelcam_config_callback callback, void *user);

/* ---- Discovery and lifetime --------------------------------------------- */

/* Calls callback(camera_id) for every recognised USB camera that could be
 * opened, in device order (id 0 when a camera did not identify itself).
 * Uploads firmware first to cameras waiting for it (then pauses 2 s). */
ZELCAM_API void zelcam_enumerate_usb(zelcam_enumerate_callback callback);

/* Calls callback(camera_id) for every camera behind the Ethernet adapter. */
ZELCAM_API void zelcam_enumerate_eth(zelcam_enumerate_callback callback);

/* Opens the USB camera with this id (-1: the first one found). Returns a
 * connected handle, or NULL on any failure. */
ZELCAM_API camera_handle *zelcam_initialize_usb(int camera_id);

/* Opens the camera with this id behind the Ethernet adapter. Returns a
 * connected handle, or NULL on any failure. */
ZELCAM_API camera_handle *zelcam_initialize_eth(int camera_id);

/* Closes the camera and frees the handle and everything it owns; waits for
 * timer callbacks still running on it. NULL is ignored. */
ZELCAM_API void zelcam_release(camera_handle *handle);

/* Copies the text of the last failure into buf (NULL handle: "Invalid
 * parameter"). */
ZELCAM_API void zelcam_get_last_error(camera_handle *handle, char *buf, size_t size);

/* ---- Parameters and measured values --------------------------------------- */

/* Capability answers from data held in the handle; no camera traffic. */
ZELCAM_API int zelcam_get_boolean_parameter(camera_handle *handle, int index, bool *value);
ZELCAM_API int zelcam_get_integer_parameter(camera_handle *handle, int index, int *value);
ZELCAM_API int zelcam_get_string_parameter(camera_handle *handle, int index, char *buf,
                                           size_t size);

/* Measured value (temperatures, voltage, cooler power, gain). USB cameras
 * answer from a cache while a frame transfer runs, and the chip temperature
 * at most once per 10 s. */
ZELCAM_API int zelcam_get_value(camera_handle *handle, int index, float *value);

/* ---- Temperature ------------------------------------------------------------- */

/* Sets the cooler's target (degrees C); with a ramp set, walks towards it in
 * steps every 10 s instead. */
ZELCAM_API int zelcam_set_temperature(camera_handle *handle, float temperature);
/* Ramp rate in degrees per minute; 0 applies set-points at once. */
ZELCAM_API int zelcam_set_temperature_ramp(camera_handle *handle, float degrees_per_minute);

/* ---- Exposure and readout ---------------------------------------------------- */

/* Binning for the next exposures (1 to the largest binning of the camera). */
ZELCAM_API int zelcam_set_binning(camera_handle *handle, int x, int y);
/* Starts an exposure of exp_time seconds over the window (x, y, w, h) in binned
 * pixels; use_shutter false makes a dark frame. Short exposures (<= 0.25 s) of
 * most cameras complete before the call returns. */
ZELCAM_API int zelcam_start_exposure(camera_handle *handle, double exp_time, bool use_shutter,
                                     int x, int y, int w, int h);
/* The same, waiting for the camera's external trigger where it has one. */
ZELCAM_API int zelcam_start_exposure_trigger(camera_handle *handle, double exp_time,
                                             bool use_shutter, int x, int y, int w, int h);
/* Ends the running exposure; with download the frame exposed so far is read. */
ZELCAM_API int zelcam_abort_exposure(camera_handle *handle, bool download);
/* Whether the frame of the last exposure can be read. */
ZELCAM_API int zelcam_image_ready(camera_handle *handle, bool *ready);
/* Copies the finished frame (16-bit pixels, host order, frame_w x frame_h
 * binned pixels, no gaps) into buffer of size bytes. */
ZELCAM_API int zelcam_read_image(camera_handle *handle, void *buffer, size_t size);
/* The same, and starts the next exposure at once where the camera can. */
ZELCAM_API int zelcam_read_image_exposure(camera_handle *handle, void *buffer, size_t size);
/* Copies the finished frame as zelcam_read_image does, but row r of the frame
 * goes to buffer + r * row_bytes, or, with reversed, to the place of row
 * frame_h - 1 - r (last row first), in the same single pass. row_bytes is even
 * and at least 2 * frame_w ("Invalid parameter" otherwise); size must cover
 * (frame_h - 1) * row_bytes + 2 * frame_w bytes ("Image buffer too short").
 * The bytes between rows hold nothing of the frame (a camera behind the adapter
 * receives the frame packed into the buffer first, then moves its rows apart).
 * Blocks as zelcam_read_image. */
ZELCAM_API int zelcam_read_image_rows(camera_handle *handle, void *buffer, size_t size,
                                      size_t row_bytes, bool reversed);
/* The size in binned pixels of the frame the last read delivered (frame_w x
 * frame_h): the window of the exposure as the camera could make it, which may
 * be smaller than the one asked for (the chip's edge, a family's own limits).
 * Before the first read, the window of the exposure started last. */
ZELCAM_API int zelcam_get_frame_size(camera_handle *handle, int *width, int *height);
/* Move the mechanical shutter directly. */
ZELCAM_API int zelcam_open_shutter(camera_handle *handle);
ZELCAM_API int zelcam_close_shutter(camera_handle *handle);

/* ---- Read modes and gain ------------------------------------------------------- */

/* Name of read mode index into buf; -1 past the last mode. */
ZELCAM_API int zelcam_enumerate_read_modes(camera_handle *handle, int index, char *buf,
                                           size_t size);
ZELCAM_API int zelcam_set_read_mode(camera_handle *handle, int mode);
ZELCAM_API int zelcam_set_gain(camera_handle *handle, uint16_t gain);
/* Converts a gain register value to decibels and a linear factor. */
ZELCAM_API int zelcam_convert_gain(camera_handle *handle, uint16_t gain, double *db,
                                   double *factor);

/* ---- Filter wheel and accessories ---------------------------------------------- */

/* Name, colour (0xRRGGBB) and focus offset of filter position index. */
ZELCAM_API int zelcam_enumerate_filters(camera_handle *handle, int index, char *name, size_t size,
                                        int *colour, int *offset);
ZELCAM_API int zelcam_set_filter(camera_handle *handle, int position);
/* Re-initializes the wheel, reloads the filter definitions; positions found. */
ZELCAM_API int zelcam_reinit_filter_wheel(camera_handle *handle, int *positions);
ZELCAM_API int zelcam_set_fan(camera_handle *handle, uint8_t speed);
ZELCAM_API int zelcam_set_window_heating(camera_handle *handle, uint8_t level);
/* Pre-exposure flash of the sensor: duration and number of clears after it. */
ZELCAM_API int zelcam_set_preflash(camera_handle *handle, double seconds, unsigned clear_count);
/* Guide pulse: signed durations (ms) on the two axes. */
ZELCAM_API int zelcam_move_telescope(camera_handle *handle, int16_t ra_duration,
                                     int16_t dec_duration);
ZELCAM_API int zelcam_move_in_progress(camera_handle *handle, bool *moving);

/* ---- GPS and time stamps ----------------------------------------------------------- */

/* UTC date and time of the start of the last exposure. */
ZELCAM_API int zelcam_get_image_time_stamp(camera_handle *handle, int *year, int *month, int *day,
                                           int *hour, int *minute, double *second);
/* Current GPS time and position; fix tells whether all position fields came. */
ZELCAM_API int zelcam_get_gps_data(camera_handle *handle, double *latitude, double *longitude,
                                   double *altitude, int *year, int *month, int *day, int *hour,
                                   int *minute, double *second, int *satellites, bool *fix);

/* ---- Legacy and low-level ------------------------------------------------- */

/* USB cameras only (cameras behind the adapter are refused): single sensor
 * commands for callers that do their own timing. */
ZELCAM_API int zelusb_clear(camera_handle *handle);
ZELCAM_API int zelusb_hclear(camera_handle *handle);
ZELCAM_API int zelusb_vshift_to0(camera_handle *handle);
ZELCAM_API int zelusb_vshift(camera_handle *handle);
ZELCAM_API int zelusb_vshift_clear(camera_handle *handle, int count);
ZELCAM_API int zelusb_hshift_clear(camera_handle *handle, int count);
ZELCAM_API int zelusb_open_shutter(camera_handle *handle);
ZELCAM_API int zelusb_close_shutter(camera_handle *handle);
/* Reads the sensor as it is into buffer (size bytes); rows bottom-up. */
ZELCAM_API int zelusb_read_frame(camera_handle *handle, int x, int y, int w, int h,
                                 uint16_t *buffer, size_t size);

/* USB cameras only: reads length bytes of the camera's EEPROM at address into
 * buffer (length zero bytes when the exchange fails). */
ZELCAM_API void read_eeprom(camera_handle *handle, uint8_t address, uint8_t length, void *buffer);

#ifdef __cplusplus
}
#endif

#endif /* ZELCAM_H */
