// What the USB transport offers beyond core/internal.h: the firmware table
// format, the seams the tests use to replace waits and the firmware images,
// and small helpers shared by the files of this folder and the exposure code.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/handle.h"

struct libusb_device;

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
// The time-out of the command transfer's bulk stages: kBulkTimeoutMs unless a
// test shortened it (0 restores it), so a time-out can be tested in
// milliseconds. Returns the previous value.
unsigned set_command_timeout_ms(unsigned ms);
inline constexpr unsigned kControlTimeoutMs = 5000;
inline constexpr uint16_t kZelVendorId = 0x1347;
