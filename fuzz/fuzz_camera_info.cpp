// The identification record arrives from the camera and from the adapter.
// Any bytes must parse (or be refused when short) into terminated texts, and
// a parsed record must survive its own wire form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"

namespace {
bool same(const camera_info &a, const camera_info &b) {
  return a.camera_id == b.camera_id && a.info_flags == b.info_flags &&
         a.filter_count == b.filter_count && a.info_extra == b.info_extra &&
         a.chip_width == b.chip_width && a.chip_height == b.chip_height &&
         a.pixel_width == b.pixel_width && a.pixel_height == b.pixel_height &&
         memcmp(a.description, b.description, sizeof a.description) == 0 &&
         memcmp(a.info_text2, b.info_text2, sizeof a.info_text2) == 0 &&
         memcmp(a.info_text3, b.info_text3, sizeof a.info_text3) == 0 &&
         a.vendor_id == b.vendor_id && a.product_id == b.product_id;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  camera_info info;
  const bool parsed = camera_info_parse(std::span<const uint8_t>(data, size), &info);
  if (parsed != (size >= camera_info_wire_size)) abort();
  if (!parsed) return 0;
  for (const char *text : {info.description, info.info_text2, info.info_text3})
    if (strnlen(text, 15) == 15) abort();
  uint8_t wire[camera_info_wire_size];
  camera_info_serialize(info, wire);
  camera_info again;
  if (!camera_info_parse(wire, &again) || !same(info, again)) abort();
  // Model data of whatever product id arrived: never outside the tables.
  const int type = determine_camera_type(info.product_id);
  const int klass = determine_camera_class(info.product_id);
  if (type < 0 || type > 22 || klass < 0 || klass > 12) abort();
  return 0;
}
