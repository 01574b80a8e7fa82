// The model data both emulators share: every product id's type and family,
// its sensor and what follows from the family. One table, so that a model
// shows the same sensor by USB and behind the adapter. Written from the
// cameras' own data sheets, never from the library's code.
#pragma once

#include <cstdint>

namespace zelsim {

struct ProductFamily {
  int type = 0;   // 1 to 22; 0 for a product id the cameras do not have
  int klass = 0;  // family 2 to 12; 0 likewise
};

// Type and family of a product id (0, 0 for an unknown id).
ProductFamily product_family(uint16_t product_id);

// The sensor of a product id: its real size and pixel pitch. Widths that
// select a sensor variant on the host side (8336, 6276, 11712) are exact.
struct Sensor {
  uint16_t width = 0, height = 0;
  uint16_t pixel_nm = 0;
  const char *name = "unknown";
};

// The product id's sensor; nullptr for an id without one in the table.
const Sensor *sensor_of(uint16_t product_id);

// Families 2, 4 and 5 have neither a cooler nor a second temperature sensor.
constexpr bool has_cooler(int klass) {
  return klass != 2 && klass != 4 && klass != 5;
}

// Types 20 to 22 time their exposures themselves and carry a GPS receiver.
constexpr bool camera_timed(int type) {
  return type >= 20 && type <= 22;
}

}  // namespace zelsim
