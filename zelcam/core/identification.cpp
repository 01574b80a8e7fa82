// Camera identification: product id -> model and family, the predicates built
// on them, the sensor variant, the version data and the identification
// record's wire layout.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <tuple>

#include "core/core.h"
#include "core/family.h"
#include "core/products.h"

namespace {

// Returns a pointer into kProducts itself, so nobody owns or frees it; null means the id is not
// listed, and callers must test for that.
const product_row *find_product(uint32_t product_id) {
  for (const product_row &row : kProducts)
    if (row.product_id == product_id) return &row;
  return nullptr;
}

// Row time and the two row counts of the time-stamp correction, per sensor
// variant of types 20 and 21.
struct timing_row {
  int variant;
  sensor_timing timing;
};
// Variants 0 and 6, which determine_sensor_variant can also set, have no row here, so the lookup
// answers null for them.
constexpr timing_row kSensorTimings[] = {
    {1, {878, 3048, 25}},   {2, {2496, 4224, 45}},   {3, {2810, 6440, 45}},
    {4, {2948, 8862, 111}}, {5, {3300, 10766, 103}}, {7, {814, 5706, 44}},
};

// Types whose read mode cannot be chosen: 8, 10, 11, 13, 14, 20, 21.
constexpr uint32_t kNoReadModeTypes = 0x306D00;

// A float from the camera or the adapter, truncated to an int the way a C
// cast does for every value that fits; values that do not fit (or NaN)
// would be undefined behaviour, so they become 0 like a failed read.
int32_t truncate_to_int(float v) {
  // The upper bound is 2^31 because INT32_MAX has no exact float; the lower bound -2^31 is exact
  // and still fits, hence the strict comparison.
  if (!std::isfinite(v) || v >= 2147483648.0f || v < -2147483648.0f) return 0;
  return static_cast<int32_t>(v);
}

// Leaves *n untouched when the read fails, so the caller must use it only after a true result.
bool read_version_value(camera_handle *h, value_reader read, int index, int32_t *n) {
  float v = 0.0f;
  if (read(h, index, &v) != 0) return false;
  *n = truncate_to_int(v);
  return true;
}

// Assembles the value byte by byte because several record fields start at odd offsets; bytes 0x90
// 0x20 give 0x2090, which is 8336.
uint16_t get_u16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Wire offsets of the identification record.
constexpr size_t kOffId = 0, kOffFlags = 4, kOffFilters = 6, kOffExtra = 7, kOffChipW = 9,
                 kOffChipH = 11, kOffPixW = 13, kOffPixH = 15, kOffDescription = 17, kOffText2 = 32,
                 kOffText3 = 47, kOffVendor = 62, kOffProduct = 64;
// The three texts start 15 bytes apart (17, 32, 47) and end where the vendor id begins, at 62; the
// product id then fills bytes 64 and 65 of the 66.
constexpr size_t kTextSize = 15;

// The last byte is overwritten with NUL whatever the wire holds, so at most 14 characters survive
// and the field can be used as a C string.
void get_text(char (&dst)[kTextSize], const uint8_t *src) {
  memcpy(dst, src, kTextSize);
  dst[kTextSize - 1] = '\0';
}
void put_text(uint8_t *dst, const char (&src)[kTextSize]) {
  memcpy(dst, src, kTextSize);
  dst[kTextSize - 1] = 0;
}

}  // namespace

// The product-id ranges of the predicates live here, beside the product
// table, and nowhere else.
bool camera_timed(const camera_handle *h) {
  // Depends on camera_type, so the answer is meaningful only after the type has been looked up.
  return h->camera_type >= 20 && h->camera_type <= 22;
}
bool second_generation(const camera_handle *h) {
  // Tests the product id and not the type, so this works as soon as the identification record is
  // filled.
  return h->camera_info.product_id > 3071;
}
bool first_models(const camera_handle *h) {
  return h->camera_info.product_id >= 1026 && h->camera_info.product_id <= 1028;
}

int determine_camera_type(uint32_t product_id) {
  const product_row *row = find_product(product_id);
  if (row == nullptr) {
    trace("determine_camera_type: unknown camera PID: %#x\n", product_id);
    // Type 0 lies outside 20 to 22, so an unknown camera is treated as not camera-timed and gets
    // variant 0.
    return 0;
  }
  return row->camera_type;
}

int determine_camera_class(uint32_t product_id) {
  const product_row *row = find_product(product_id);
  if (row == nullptr) {
    trace("determine_camera_class: unknown camera PID: %#x\n", product_id);
    return 0;
  }
  return row->camera_class;
}

bool compute_no_read_modes(const camera_handle *h) {
  int type = h->camera_type;
  // The range check comes first because shifting by a negative or too large count is undefined.
  // Type 13 shifts the mask to 0x183, whose low bit is set, giving true; type 12 gives an even
  // number and false.
  return type >= 0 && type <= 21 && ((kNoReadModeTypes >> type) & 1u) != 0;
}

// Classes that share a sensor group are told apart by the raw chip width from the record. Type,
// class and record must therefore be set before the call.
void determine_sensor_variant(camera_handle *h) {
  int variant = 0;
  if (camera_timed(h)) {
    const unsigned width = h->camera_info.chip_width;
    switch (h->camera_class) {
      case 6:
      case 7:
        // Variant 7 has its own row time and also lowers the largest pixel value to 4095 in the
        // parameter tables.
        variant = width == 8336 ? 7 : 1;
        break;
      case 8:
      case 9:
        variant = width == 6276 ? 2 : 3;
        break;
      case 10:
        // This variant has no entry in kSensorTimings.
        variant = 6;
        break;
      case 11:
      case 12:
        variant = width == 11712 ? 4 : 5;
        break;
      default:
        variant = 0;
        break;
    }
  }
  h->sensor_variant = variant;
}

void read_model_data(camera_handle *h, value_reader read, bool third_word) {
  int32_t n = 0;
  // Zeroed first so that a failed read leaves zeros and not the values of an earlier call; each
  // read is independent, and one failure does not stop the others.
  h->firmware_major = h->firmware_minor = 0;
  if (read_version_value(h, read, 128, &n)) {
    // The value packs two bytes: 775 is 0x0307, giving major 3 and minor 7.
    h->firmware_major = static_cast<uint16_t>((n >> 8) & 0xFF);
    h->firmware_minor = static_cast<uint16_t>(n & 0xFF);
  }
  h->version2_high = h->version2_low = 0;
  if (read_version_value(h, read, 129, &n)) {
    h->version2_high = static_cast<uint16_t>((n >> 8) & 0xFF);
    h->version2_low = static_cast<uint16_t>(n & 0xFF);
  }
  h->version3 = h->firmware_build = 0;
  // Without these reads the build stays 0, and the parameter rules then treat the camera as having
  // the oldest firmware.
  if (third_word) {
    if (read_version_value(h, read, 130, &n)) h->version3 = static_cast<uint16_t>(n);
    if (read_version_value(h, read, 131, &n)) h->firmware_build = static_cast<uint16_t>(n);
  }
  h->reserved_zero = 0;
}

void identify_model(camera_handle *h, value_reader read, bool third_word) {
  // Type and class come first because the family, the sensor variant and the configuration
  // defaults are all derived from them.
  h->camera_type = determine_camera_type(h->camera_info.product_id);
  h->camera_class = determine_camera_class(h->camera_info.product_id);
  h->family = usb_family_of(h->camera_class, h->camera_type);
  read_model_data(h, read, third_word);
  determine_sensor_variant(h);
  h->subframe_capable = false;
  if (family_of(h).values.pattern_probe) {
    float probe = 0.0f;
    // Needs both a successful read and exactly 1.0; a failed probe counts as not capable.
    h->subframe_capable = read(h, ZELCAM_VALUE_SUBFRAME_PROBE, &probe) == 0 && probe == 1.0f;
  }
  apply_config_camera_defaults(&h->config, h->camera_type, h->camera_class);
}

// Firmware thresholds use firmware_minor, so after a failed version read types 20 and 22 report
// false while type 21 is unaffected.
bool hardware_binning_active(const camera_handle *h) {
  if (!camera_timed(h) || h->camera_info.product_id == 3138 || !h->config.hw_binning) return false;
  switch (h->camera_type) {
    case 20:
      return h->firmware_minor >= 3;
    case 22:
      return h->firmware_minor >= 7;
    default:
      return true;  // type 21: every firmware
  }
}

// Relies on sensor_variant being determined already; callers must handle null.
const sensor_timing *sensor_timing_for(const camera_handle *h) {
  if (h->camera_type != 20 && h->camera_type != 21) return nullptr;
  for (const timing_row &row : kSensorTimings)
    if (row.variant == h->sensor_variant) return &row.timing;
  return nullptr;
}

bool camera_info_parse(std::span<const uint8_t> wire, camera_info *out) {
  // Checked before anything is written, so *out is unchanged on failure; bytes beyond the record
  // length are ignored.
  if (out == nullptr || wire.size() < camera_info_wire_size) return false;
  const uint8_t *p = wire.data();
  // Each byte is widened to unsigned before shifting, since a byte of 0x80 or more shifted by 24
  // would overflow a signed int.
  out->camera_id = static_cast<uint32_t>(p[kOffId]) | (static_cast<uint32_t>(p[kOffId + 1]) << 8) |
                   (static_cast<uint32_t>(p[kOffId + 2]) << 16) |
                   (static_cast<uint32_t>(p[kOffId + 3]) << 24);
  out->info_flags = get_u16(p + kOffFlags);
  out->filter_count = p[kOffFilters];
  out->info_extra = get_u16(p + kOffExtra);
  out->chip_width = get_u16(p + kOffChipW);
  out->chip_height = get_u16(p + kOffChipH);
  out->pixel_width = get_u16(p + kOffPixW);
  out->pixel_height = get_u16(p + kOffPixH);
  get_text(out->description, p + kOffDescription);
  get_text(out->info_text2, p + kOffText2);
  get_text(out->info_text3, p + kOffText3);
  out->vendor_id = get_u16(p + kOffVendor);
  out->product_id = get_u16(p + kOffProduct);
  return true;
}

// Mirrors camera_info_parse field by field, so a change to the layout must be made in both. The
// caller provides the full 66 bytes.
void camera_info_serialize(const camera_info &in, uint8_t out[camera_info_wire_size]) {
  if (out == nullptr) return;
  for (int i = 0; i < 4; ++i) out[kOffId + i] = static_cast<uint8_t>(in.camera_id >> (8 * i));
  put_u16(out + kOffFlags, in.info_flags);
  out[kOffFilters] = in.filter_count;
  put_u16(out + kOffExtra, in.info_extra);
  put_u16(out + kOffChipW, in.chip_width);
  put_u16(out + kOffChipH, in.chip_height);
  put_u16(out + kOffPixW, in.pixel_width);
  put_u16(out + kOffPixH, in.pixel_height);
  put_text(out + kOffDescription, in.description);
  put_text(out + kOffText2, in.info_text2);
  put_text(out + kOffText3, in.info_text3);
  put_u16(out + kOffVendor, in.vendor_id);
  put_u16(out + kOffProduct, in.product_id);
}

void sort_listing(std::span<zelcam_camera_entry> found) {
  // Tuples compare left to right and false sorts before true, so ids 7, -1, 3 become 3, 7, -1; bus
  // and address settle equal ids.
  const auto key = [](const zelcam_camera_entry &e) {
    // Unknown ids (-1) after every known one.
    return std::tuple(e.camera_id < 0, static_cast<int64_t>(e.camera_id), e.bus, e.address);
  };
  std::stable_sort(
      found.begin(), found.end(),
      [&](const zelcam_camera_entry &a, const zelcam_camera_entry &b) { return key(a) < key(b); });
}

// Returns how many cameras were found, not how many were copied: with 5 found and room for 2, it
// copies 2 and returns 5. A null entries pointer just asks for the count.
int copy_listing(std::span<const zelcam_camera_entry> found, zelcam_camera_entry *entries,
                 size_t capacity) {
  if (entries != nullptr) std::copy_n(found.begin(), std::min(capacity, found.size()), entries);
  return static_cast<int>(std::min<size_t>(found.size(), INT_MAX));
}
