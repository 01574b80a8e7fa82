// The two transport tables a handle can point at, and the one place that
// chooses between them. The USB entries are spread over the layers that
// implement them, so their table is put together here, above all of them.
#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "exposure/exposure.h"
#include "features/accessories.h"
#include "features/gps.h"
#include "features/readmode_gain.h"
#include "features/temperature.h"
#include "usb/usb.h"

const transport_ops usb_transport = {
    .name = "usb",
    .get_value = usb_read_value,
    .set_temperature = usb_set_temperature,
    .set_temperature_ramp = usb_set_temperature_ramp,
    .set_binning = usb_set_binning,
    .take_frame = take_frame,
    .start_exposure = usb_start_exposure,
    .abort_exposure = usb_abort_exposure,
    .image_ready = usb_image_ready,
    .read_image = usb_read_image,
    .read_image_rows = usb_read_image_rows,
    .open_shutter = usb_open_shutter,
    .close_shutter = usb_close_shutter,
    .set_read_mode = usb_set_read_mode,
    .read_mode_available = usb_read_mode_available,
    .set_gain = usb_set_gain,
    .set_filter = usb_set_filter,
    .reinit_filter_wheel = usb_reinit_filter_wheel,
    .set_fan = usb_set_fan,
    .set_window_heating = usb_set_window_heating,
    .set_preflash = usb_set_preflash,
    .move_telescope = usb_move_telescope,
    .move_in_progress = usb_move_in_progress,
    .get_image_time_stamp = usb_get_image_time_stamp,
    .get_gps_data = usb_get_gps_data,
    .sensor_clock_timing = usb_sensor_clock_timing,
    .device_commands = true,
    .close = usb_close,
    .on_exposure_timer = exp_timer_notify_function,
    .on_clear_timer = clean_timer_notify_function,
    .on_ramp_timer = ramp_timer_notify_function,
    .on_power_timer = power_timer_notify_function,
};

camera_handle *create_handle(const camera_config *cfg, bool usb_attached) {
  if (usb_attached) return new_handle(cfg, &usb_transport);
  return eth_connected_handle(cfg);
}
