// The USB transport layer: libusb access, the one command transfer and its
// wrappers, the bulk frame read, the value reader, the timer registry, the
// firmware table, initialization, and the seams the tests use to replace
// waits and firmware images. The layers above (exposure/, features/, api/)
// talk to a USB camera only through what this header declares.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/handle.h"

struct transport_ops;

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// ---- Firmware images -------------------------------------------------------

// One write into the controller's RAM; at most kFirmwareSegmentMax bytes so
// that it fits one control transfer. A segment with null data ends a list.
struct firmware_segment {
  uint16_t address;
  const uint8_t *data;
  uint32_t length;
};

// One image per product id. An entry with null segments ends the table.
struct firmware_image {
  uint16_t product_id;
  const firmware_segment *segments;
};

inline constexpr uint32_t kFirmwareSegmentMax = 1008;

// The table built from ZELCAM_FIRMWARE_DIR (generated at build time).
extern const firmware_image kFirmwareImages[];

// The table the firmware pass uses: kFirmwareImages unless a test installed
// another one. Returns the previous table. Not thread-safe: set it before any
// enumeration or initialization runs.
const firmware_image *set_firmware_table(const firmware_image *table);
// The image for a product id in the table in use, or null.
const firmware_image *find_firmware(uint16_t product_id);

// ---- Waits -----------------------------------------------------------------

// Whole-second waits of the transport (the 1 s claim retries and the 2 s pause
// after a firmware pass) go through this hook so that tests can count them
// instead of paying them. The default sleeps, resuming after interruptions.
using usb_sleep_fn = void (*)(unsigned seconds);
usb_sleep_fn set_usb_sleep(usb_sleep_fn fn);  // null restores the default
void usb_sleep(unsigned seconds);

// ---- Set-up and exit -------------------------------------------------------

// The exit handler (also run by the library's unload or process exit): shuts
// libusb down once per set-up. Exposed for the tests.
void usb_exit_handler();
// How many times the exit handler has shut a set-up down (for the tests).
unsigned usb_teardown_count();

// ---- Helpers ---------------------------------------------------------------

// The device list of the process-wide context: the count, or a negative
// libusb code (also when set-up failed and there is no context). Free a list
// with libusb_free_device_list(list, 1).
ssize_t usb_device_list(libusb_device ***list);

// The clear sensor command (0x03 for class 2, 0x04 otherwise); the result of
// send_command.
int usb_clear_sensor(camera_handle *h);

// The open-shutter / close-shutter command: 0x05 / 0x06 from product id 3072
// on, 0x0C / 0x0D below; class 2 has no shutter command and succeeds at once.
// The result of send_command.
int usb_shutter_command(camera_handle *h, bool open);

// Bulk and control time-outs of the protocol.
inline constexpr unsigned kBulkTimeoutMs = 60000;
// A test's limit on the command transfer's bulk stages (0: none), so that a
// time-out can be tested in milliseconds. Returns the previous value.
unsigned set_command_timeout_ms(unsigned ms);
// The time-out of the command transfer's bulk stages: the configuration's
// CommandTimeout, else kBulkTimeoutMs; never more than a test's limit.
unsigned command_timeout_ms_for(const camera_handle *h);
inline constexpr unsigned kControlTimeoutMs = 5000;
inline constexpr uint16_t kZelVendorId = 0x1347;

// ---- USB access --------------------------------------------------------------

// Sets libusb up once per process; registers the exit handler.
void usb_setup();
extern struct libusb_context *g_usb_context;
int usb_open_device(libusb_device *dev, libusb_device_handle **out);
void usb_close_device(libusb_device_handle *dh);  // null ignored
// The identification exchange: 0, or the libusb code of the failed stage
// (*out then all zero).
int usb_identify(libusb_device_handle *dh, uint16_t product_id, camera_info *out,
                 unsigned timeout_ms = kBulkTimeoutMs);
// The camera id the last identification on this device's bus address
// answered, or -1. A hint for the order of probing, never proof: a device
// re-plugged may reuse an address.
int usb_identified_id(libusb_device *dev);
void firmware_pass();

// A failed transfer loses the camera either way; the code says whether it
// went silent (time-out) or the transfer broke (I/O).
zelcam_error usb_failure_code(int libusb_result);
// True for a controller of a class that needs its program uploaded and
// still runs without it (no manufacturer string yet).
bool usb_waits_for_firmware(uint16_t vendor_id, uint16_t product_id, uint8_t manufacturer_index);

// The command transfer. Result: 0 exchanged (status 0x80, or no reply byte),
// 1 not sent because a frame transfer runs (*received untouched), -1 refused
// by the camera or transfer failure (then the handle is disconnected).
int command_transfer(camera_handle *h, std::span<const uint8_t> request, std::span<uint8_t> reply,
                     size_t *received);
// Wrappers: -1 unless exactly one reply byte arrived, else the result above.
int send_command(camera_handle *h, uint8_t code);
int send_command2(camera_handle *h, uint8_t code, uint8_t arg);
int send_command3(camera_handle *h, uint8_t code, uint8_t a, uint8_t b, uint8_t c);
int send_command16(camera_handle *h, uint8_t code, uint16_t value);

// The request and a reply of exactly reply.size() bytes: -1 unless that
// many arrived (a command turned away by a frame transfer brings none),
// else the command transfer's result.
int exchange_exact(camera_handle *h, std::span<const uint8_t> request, std::span<uint8_t> reply);

// Frame reads on endpoint 0x82. Each bulk read waits kFrameTimeoutMs, plus
// the time a chunk of its size takes at kSlowestFrameRate bytes per second,
// plus, for the first chunk, the time the camera exposes before it sends.
inline constexpr unsigned kFrameTimeoutMs = 10000;
inline constexpr double kSlowestFrameRate = 1000000.0;
// The wait of one bulk read of `bytes` bytes after `exposing_s` seconds of
// exposure, in milliseconds (never 0, which libusb takes for "no limit").
unsigned frame_wait_ms(size_t bytes, double exposing_s);
// Replaces kFrameTimeoutMs (0 restores it), so that tests see a time-out in
// milliseconds. Returns the previous value.
unsigned set_frame_timeout_ms(unsigned ms);

// The largest bulk read of a frame (2 MiB), and a seam that lets tests
// split small frames into many reads (0 restores it). Returns the previous
// value.
size_t frame_chunk_bytes();
size_t set_frame_chunk_bytes(size_t bytes);

// Told how much of a frame has arrived while it is still being read, so that
// the caller can work on the first rows while later reads are under way.
// The largest bulk read of a frame.
constexpr size_t kLargestBulkRead = size_t{2} << 20;

class frame_progress {
 public:
  // `bytes` from the start of the frame are in (it only grows); called on
  // the reading thread after every bulk read that delivered data. Must not
  // block for long: the next read waits for it.
  virtual void arrived(size_t bytes) = 0;

  // Where the frame's bytes from `offset` on go, room for `bytes`
  // (at most kLargestBulkRead) of them; called on the reading thread before
  // each bulk read. Null: dst + offset. A reader that keeps only the part of
  // the frame still to be converted places each read itself.
  virtual uint8_t *place(size_t offset, size_t bytes) {
    (void)offset;
    (void)bytes;
    return nullptr;
  }

 protected:
  ~frame_progress() = default;
};

// Sends the readout command `command` (no reply expected) and moves `bytes`
// from the frame endpoint into dst, then, when `status` is set, reads and
// checks the status byte. `exposing_s` is how long the camera may expose
// before it sends the first byte. `progress` (may be null) hears of every
// read. Runs while the caller holds transfer_lock. On failure leaves
// "Camera is not connected" and returns the command's result, the libusb
// code or -1.
int usb_read_frame_bytes(camera_handle *h, std::span<const uint8_t> command, uint8_t *dst,
                         size_t bytes, bool status, double exposing_s,
                         frame_progress *progress = nullptr);

// The value reader (zelcam_get_value of a USB camera; also initialization
// and the temperature ramp). Same result convention as zelcam_get_value.
int usb_read_value(camera_handle *h, int index, float *out);

// The sensor clock timing entry: type 6 only ("Not implemented for this
// camera" otherwise); the configured timing checked by the caller.
int usb_sensor_clock_timing(camera_handle *h);

// Opens the USB camera with this id (-1: the first one found) with the
// given transport table: the whole initialization. Null on any failure,
// with its reason in *why (null allowed).
camera_handle *usb_open_camera(int camera_id, const transport_ops *transport, open_failure *why);
// Calls callback(camera_id) for every camera on the bus (firmware first).
void usb_enumerate(void (*callback)(int camera_id));
// The listing behind zelcam_list_usb (same contract).
int usb_list(unsigned flags, zelcam_camera_entry *entries, size_t capacity, open_failure *why);
// The close entry: timers, then the device.
void usb_close(camera_handle *h);

// ---- Timers (usb/timers.cpp) -------------------------------------------------------------

// Creates the handle's timers: exposure and clear, and the ramp and power
// timers of the families that need them. Expiries run the callbacks of the
// handle's transport table.
int create_timers(camera_handle *h);
int start_timer(timer_t timer, int first_s, int interval_s);
int stop_timer(timer_t timer);
// Arms the exposure timer once for `seconds` (0 s becomes the shortest
// time the timer carries); disarms it (`who` names the caller in the logged
// line). -1 and a logged line on failure.
int arm_exposure_timer(camera_handle *h, double seconds);
int disarm_exposure_timer(camera_handle *h, const char *who);
// Stops and deletes the handle's timers and waits until no callback runs on
// the handle any more; afterwards no callback can reach it.
void delete_timers(camera_handle *h);

// The clear and power timer callbacks of the USB table.
void clean_timer_notify_function(camera_handle *h);
void power_timer_notify_function(camera_handle *h);
