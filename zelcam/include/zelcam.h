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

/* ---- Vocabulary ------------------------------------------------------------
 *
 * The indices the parameter and value functions take, and the codes of the
 * failures. The functions keep their int index; these names are its values.
 * zelcam_describe() gives each name and meaning as text, from the table the
 * library answers from. */

/* Boolean parameters (zelcam_get_boolean_parameter). */
typedef enum zelcam_bool_param {
  ZELCAM_BOOL_CONNECTED = 0,             /* the camera answers */
  ZELCAM_BOOL_SUBFRAME = 1,              /* sub-frames can be read */
  ZELCAM_BOOL_READ_MODES = 2,            /* the read mode can be chosen */
  ZELCAM_BOOL_SHUTTER = 3,               /* mechanical shutter */
  ZELCAM_BOOL_COOLER = 4,                /* regulated cooler */
  ZELCAM_BOOL_FAN = 5,                   /* fan control */
  ZELCAM_BOOL_FILTERS = 6,               /* filter wheel */
  ZELCAM_BOOL_GUIDE_PORT = 7,            /* guide port (zelcam_move_telescope) */
  ZELCAM_BOOL_WINDOW_HEATING = 8,        /* heating of the chamber window */
  ZELCAM_BOOL_PREFLASH = 9,              /* pre-exposure flash */
  ZELCAM_BOOL_ASYMMETRIC_BINNING = 10,   /* binning may differ between the axes */
  ZELCAM_BOOL_MICROMETER_OFFSETS = 11,   /* filter offsets are in micrometres */
  ZELCAM_BOOL_COOLER_POWER = 12,         /* cooler power can be read (value 11) */
  ZELCAM_BOOL_GAIN_VALUE = 13,           /* gain in e-/ADU can be read (value 20) */
  ZELCAM_BOOL_FLAG_14 = 14,              /* capability flag 14 */
  ZELCAM_BOOL_FLAG_15 = 15,              /* capability flag 15 */
  ZELCAM_BOOL_READ_DURING_EXPOSURE = 16, /* a frame is read while the next exposes */
  ZELCAM_BOOL_EXTERNAL_TRIGGER = 17,     /* external trigger input */
  ZELCAM_BOOL_RESERVED_127 = 127,        /* reserved: never implemented */
  ZELCAM_BOOL_COLOUR = 128,              /* colour sensor */
  ZELCAM_BOOL_FALSE_129 = 129,           /* always false */
  ZELCAM_BOOL_FALSE_130 = 130,           /* always false */
  ZELCAM_BOOL_FLAG_131 = 131,            /* capability flag 131 */
  ZELCAM_BOOL_FLAG_132 = 132,            /* capability flag 132 */
  ZELCAM_BOOL_FALSE_256 = 256,           /* always false */
  ZELCAM_BOOL_FIRMWARE_MAJOR_HEX = 1024  /* show the firmware major number in hexadecimal */
} zelcam_bool_param;

/* Integer parameters (zelcam_get_integer_parameter). */
typedef enum zelcam_int_param {
  ZELCAM_INT_CAMERA_ID = 0,           /* camera id */
  ZELCAM_INT_CHIP_WIDTH = 1,          /* chip width, pixels */
  ZELCAM_INT_CHIP_HEIGHT = 2,         /* chip height, pixels */
  ZELCAM_INT_PIXEL_WIDTH = 3,         /* pixel width, nanometres */
  ZELCAM_INT_PIXEL_HEIGHT = 4,        /* pixel height, nanometres */
  ZELCAM_INT_MAX_BIN_X = 5,           /* largest binning along x */
  ZELCAM_INT_MAX_BIN_Y = 6,           /* largest binning along y */
  ZELCAM_INT_READ_MODE_COUNT = 7,     /* read modes zelcam_set_read_mode takes (0: none) */
  ZELCAM_INT_FILTER_COUNT = 8,        /* filter positions */
  ZELCAM_INT_MIN_EXPOSURE_US = 9,     /* shortest exposure, microseconds */
  ZELCAM_INT_MAX_EXPOSURE_MS = 10,    /* longest exposure, milliseconds */
  ZELCAM_INT_MAX_GUIDE_MOVE = 11,     /* longest guide pulse, milliseconds */
  ZELCAM_INT_DEFAULT_READ_MODE = 12,  /* read mode the camera starts in */
  ZELCAM_INT_PREVIEW_READ_MODE = 13,  /* fast preview read mode */
  ZELCAM_INT_MAX_WINDOW_HEATING = 14, /* largest window heating level */
  ZELCAM_INT_MAX_FAN_SPEED = 15,      /* largest fan speed */
  ZELCAM_INT_MAX_GAIN = 16,           /* largest gain setting (zelcam_set_gain) */
  ZELCAM_INT_MAX_PIXEL_VALUE = 17,    /* largest pixel value in the current mode and binning */
  ZELCAM_INT_FIRMWARE_MAJOR = 128,    /* firmware major number */
  ZELCAM_INT_FIRMWARE_MINOR = 129,    /* firmware minor number */
  ZELCAM_INT_VERSION2_HIGH = 130,     /* second version word, high byte */
  ZELCAM_INT_CONSTANT_131 = 131,      /* constant 0 */
  ZELCAM_INT_CONSTANT_132 = 132,      /* constant 12 */
  ZELCAM_INT_CONSTANT_133 = 133,      /* constant 1 */
  ZELCAM_INT_VERSION3 = 134,          /* third version word */
  ZELCAM_INT_FIRMWARE_BUILD = 135,    /* firmware build number */
  ZELCAM_INT_CONSTANT_136 = 136       /* constant 0 */
} zelcam_int_param;

/* String parameters (zelcam_get_string_parameter). */
typedef enum zelcam_string_param {
  ZELCAM_STRING_DESCRIPTION = 0,  /* the camera's model description */
  ZELCAM_STRING_MANUFACTURER = 1, /* "Brelland Instruments" */
  ZELCAM_STRING_TEXT2 = 2,        /* second identification text of the camera */
  ZELCAM_STRING_TEXT3 = 3         /* third identification text (sensor name) */
} zelcam_string_param;

/* Measured values (zelcam_get_value). */
typedef enum zelcam_value {
  ZELCAM_VALUE_CHIP_TEMPERATURE = 0,     /* chip temperature, degrees C */
  ZELCAM_VALUE_SECOND_TEMPERATURE = 1,   /* second temperature sensor, degrees C */
  ZELCAM_VALUE_SECOND_TEMPERATURE_2 = 2, /* the same sensor, degrees C */
  ZELCAM_VALUE_AMBIENT_TEMPERATURE = 3,  /* the same sensor, read as ambient, degrees C */
  ZELCAM_VALUE_SUPPLY_VOLTAGE = 10,      /* supply voltage, volts */
  ZELCAM_VALUE_COOLER_POWER = 11,        /* cooler power, 0 to 1 */
  ZELCAM_VALUE_GAIN = 20,                /* gain, electrons per ADU */
  ZELCAM_VALUE_VERSION_WORD_1 = 128,     /* first version word (firmware major.minor) */
  ZELCAM_VALUE_VERSION_WORD_2 = 129,     /* second version word */
  ZELCAM_VALUE_VERSION_WORD_3 = 130,     /* third version word */
  ZELCAM_VALUE_VERSION_WORD_4 = 131,     /* fourth version word (firmware build) */
  ZELCAM_VALUE_SUBFRAME_PROBE = 255      /* 1.0 when the camera reads sub-frames (oldest cameras) */
} zelcam_value;

/* What the last failure on a handle was (zelcam_get_last_error_code); the
 * text of zelcam_get_last_error says it in words. A call that passes the
 * connection check starts again from ZELCAM_OK and an empty text. */
typedef enum zelcam_error {
  ZELCAM_OK = 0,                      /* no failure recorded */
  ZELCAM_ERROR_NOT_CONNECTED = 1,     /* "Camera is not connected": the link is gone; open again */
  ZELCAM_ERROR_INVALID_PARAMETER = 2, /* "Invalid parameter" (also a NULL handle) */
  ZELCAM_ERROR_INVALID_INDEX = 3,     /* "Invalid index": no such parameter, mode or position */
  ZELCAM_ERROR_NOT_IMPLEMENTED = 4,   /* the camera has no such feature */
  ZELCAM_ERROR_FIRMWARE_TOO_OLD = 5,  /* the camera's or the adapter's firmware lacks it */
  ZELCAM_ERROR_BUSY = 6,              /* "Exposure in progress" */
  ZELCAM_ERROR_TIMEOUT = 7,           /* no answer in time; the connection is lost */
  ZELCAM_ERROR_IO = 8,                /* a transfer failed or the peer closed; connection lost */
  ZELCAM_ERROR_REFUSED = 9,           /* the camera or adapter refused the command */
  ZELCAM_ERROR_UNPLUGGED = 10,        /* "Camera was unplugged" from the adapter */
  ZELCAM_ERROR_IN_USE = 11,           /* "Camera in use by another program" */
  ZELCAM_ERROR_NO_ACCESS = 12,        /* this user may not open the camera's device */
  ZELCAM_ERROR_NOT_FOUND = 13,        /* no camera with the id asked for */
  ZELCAM_ERROR_UNREACHABLE = 14,      /* the adapter cannot be reached */
  ZELCAM_ERROR_BUFFER_TOO_SHORT = 15, /* "Image buffer too short" */
  ZELCAM_ERROR_NO_IMAGE = 16,         /* "No image available" */
  ZELCAM_ERROR_OUT_OF_MEMORY = 17,    /* "Out of memory" */
  ZELCAM_ERROR_GPS_CORRUPTED = 18,    /* "GPS packet corrupted" */
  ZELCAM_ERROR_GPS_NO_FIX = 19,       /* "Waiting for GPS fix" */
  ZELCAM_ERROR_SYSTEM = 20            /* the system refused a resource (timers, sockets) */
} zelcam_error;

/* The four index kinds of zelcam_describe. */
typedef enum zelcam_index_kind {
  ZELCAM_KIND_BOOL = 0,   /* zelcam_bool_param */
  ZELCAM_KIND_INT = 1,    /* zelcam_int_param */
  ZELCAM_KIND_STRING = 2, /* zelcam_string_param */
  ZELCAM_KIND_VALUE = 3,  /* zelcam_value */
  ZELCAM_KIND_ERROR = 4   /* zelcam_error */
} zelcam_index_kind;

/* Name (the enumerator without its prefix, lower case: "chip_width") and
 * one-line meaning of an index of that kind; NULL for an index the library
 * does not answer. The texts are static. No camera needed. */
ZELCAM_API const char *zelcam_describe(int kind, int index, const char **meaning);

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

/* ---- Listing cameras with their state -------------------------------------
 *
 * zelcam_list_usb and zelcam_list_eth say which cameras there are and whether
 * each can be opened, without opening any: no model data, no shutter timing.
 * Safe from several threads at once and while handles are open: a camera this
 * process has open is reported as such from its handle, never claimed again. */

typedef enum zelcam_transport {
  ZELCAM_TRANSPORT_USB = 0,
  ZELCAM_TRANSPORT_ETH = 1
} zelcam_transport;

typedef enum zelcam_camera_state {
  ZELCAM_CAMERA_FREE = 0,           /* can be opened */
  ZELCAM_CAMERA_OPEN_HERE = 1,      /* this process has it open */
  ZELCAM_CAMERA_IN_USE = 2,         /* held by another program */
  ZELCAM_CAMERA_NO_ACCESS = 3,      /* this user may not open its device */
  ZELCAM_CAMERA_NEEDS_FIRMWARE = 4, /* waiting for its firmware; opening uploads it */
  ZELCAM_CAMERA_FAILED = 5          /* could not be opened or did not identify itself */
} zelcam_camera_state;

typedef struct zelcam_camera_entry {
  zelcam_transport transport;
  zelcam_camera_state state;
  zelcam_error error; /* why it cannot be opened (IN_USE, NO_ACCESS, TIMEOUT, IO, ...);
                         ZELCAM_OK for a free or open camera */
  int camera_id;      /* -1 where it cannot be learned (in use, no access, firmware,
                         failed): the id is in the camera's identification record */
  uint16_t vendor_id;
  uint16_t product_id;
  int camera_type;  /* model code from the product id (0: unknown) */
  int camera_class; /* family code from the product id (0: unknown) */
  int bus;          /* USB bus number and device address; 0 behind the adapter */
  int address;
  int chip_width; /* pixels, from the identification record; 0 where unknown */
  int chip_height;
  char description[16]; /* the camera's model description; "" where unknown */
} zelcam_camera_entry;

/* Listing flags. */
#define ZELCAM_LIST_UPLOAD_FIRMWARE                    \
  1u /* upload firmware first, as zelcam_enumerate_usb \
        does (then pauses 2 s) */

/* Lists the recognised USB cameras into entries (capacity entries at most;
 * NULL with capacity 0 only counts). For each: the model from the product id,
 * the state; for a free camera its interface is claimed and released at once
 * and its identification record read (one 1-byte request and its 60- or 62-byte reply,
 * time-out 2 s); a camera this process has open is taken from its handle.
 * Without ZELCAM_LIST_UPLOAD_FIRMWARE a camera waiting for firmware is listed
 * as ZELCAM_CAMERA_NEEDS_FIRMWARE and left as it is. Order: known ids
 * ascending, then the rest by bus and address. Returns the number of cameras
 * found (may exceed capacity), or -1 when the bus cannot be listed, with
 * *code and text (NULL allowed) as zelcam_open_usb gives them. Blocks for a
 * few milliseconds per camera. */
ZELCAM_API int zelcam_list_usb(unsigned flags, zelcam_camera_entry *entries, size_t capacity,
                               zelcam_error *code, char *text, size_t size);

/* Lists the cameras behind the Ethernet adapter from its camera list (one
 * connection, one request): id, model and chip from each record, state
 * ZELCAM_CAMERA_FREE, or ZELCAM_CAMERA_OPEN_HERE for a camera this process
 * has open on the adapter configured now. Order: ids ascending. Returns the
 * number (may exceed capacity) or -1 with *code and text (unreachable, time-
 * out, lost connection, a list that is not one). */
ZELCAM_API int zelcam_list_eth(zelcam_camera_entry *entries, size_t capacity, zelcam_error *code,
                               char *text, size_t size);

/* Opens the USB camera with this id (-1: the first one found). Returns a
 * connected handle, or NULL on any failure. */
ZELCAM_API camera_handle *zelcam_initialize_usb(int camera_id);

/* Opens the camera with this id behind the Ethernet adapter. Returns a
 * connected handle, or NULL on any failure. */
ZELCAM_API camera_handle *zelcam_initialize_eth(int camera_id);

/* zelcam_initialize_usb and zelcam_initialize_eth that also say why they
 * failed: on NULL, *code (NULL allowed) gets the reason (ZELCAM_ERROR_NOT_FOUND,
 * ZELCAM_ERROR_IN_USE when a camera that may be the one asked for is held by
 * another program, ZELCAM_ERROR_NO_ACCESS, ZELCAM_ERROR_UNREACHABLE, ...) and
 * text (NULL allowed) its words; on success ZELCAM_OK and "". The reason is
 * the caller's own: initializations on other threads do not change it. */
ZELCAM_API camera_handle *zelcam_open_usb(int camera_id, zelcam_error *code, char *text,
                                          size_t size);
ZELCAM_API camera_handle *zelcam_open_eth(int camera_id, zelcam_error *code, char *text,
                                          size_t size);

/* Closes the camera and frees the handle and everything it owns; waits for
 * timer callbacks still running on it. NULL is ignored. */
ZELCAM_API void zelcam_release(camera_handle *handle);

/* Copies the text of the last failure into buf (NULL handle: "Invalid
 * parameter"). */
ZELCAM_API void zelcam_get_last_error(camera_handle *handle, char *buf, size_t size);

/* The code of the last failure, beside its text (NULL handle: the code of
 * "Invalid parameter"). A failure that by design leaves the text as it was
 * (the adapter's connection lost under a request) still sets its code. */
ZELCAM_API zelcam_error zelcam_get_last_error_code(camera_handle *handle);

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
/* What read mode index is: the bits it digitizes (8, 12 or 16) and how quiet
 * it is (0 fast, 1 slow / low noise, 2 the quietest of a family with two);
 * -1 where zelcam_enumerate_read_modes fails, with its error. A program's
 * best full-depth mode: not the preview mode (ZELCAM_INT_PREVIEW_READ_MODE,
 * unless it is also ZELCAM_INT_DEFAULT_READ_MODE), the most bits, then the
 * quietest, then the lowest index. */
ZELCAM_API int zelcam_get_read_mode_info(camera_handle *handle, int index, int *bits,
                                         int *noise_rank);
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
