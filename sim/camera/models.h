// A catalogue of ready camera descriptions for the emulators. Every function
// returns a ModelSpec by value: take one and change a field for a test.
//
//   auto spec = zelsim::models::class4();
//   spec.camera_id = 77;
//   zelsim::SimCamera cam(spec);
//
// Small chips (64 x 48) keep the tests fast; Size::kFull gives the real
// sensor sizes (9576 x 6388 for family 10 and so on) for benchmarks and the
// demo. Raw value words are chosen so that they convert to realistic
// readings: chip at -10 C (where the family's format can carry it), second
// sensor at 20 C, a 12 V supply, 1.5 e-/ADU, 30 % cooler power.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "camera/sim_camera.h"

namespace zelsim::models {

enum class Size { kSmall, kFull };

// Any product id of the table with consistent defaults for its family
// (identification layout, flags, versions, value words, EEPROM, memory).
// An id outside the table gives a camera with type and class 0.
ModelSpec for_product(uint16_t product_id, Size size = Size::kSmall);

// Family 2 (types 15 to 19). class2() runs its firmware and reads
// sub-windows (probe 0x8080); class2_waiting() waits for its firmware;
// class2_signed() reports signed temperatures (flag bit 1).
ModelSpec class2(Size size = Size::kSmall);              // 1042, type 15
ModelSpec class2_waiting(Size size = Size::kSmall);      // 1041, no firmware yet
ModelSpec class2_no_subframe(Size size = Size::kSmall);  // 1043, probe answers 0
ModelSpec class2_signed(Size size = Size::kSmall);       // 1044, signed temperature

// Family 3 (types 1 to 6).
ModelSpec class3_1026(Size size = Size::kSmall);         // type 1, short layout, own filter rule
ModelSpec class3_1027(Size size = Size::kSmall);         // type 3, short layout
ModelSpec class3_1028(Size size = Size::kSmall);         // type 2, short layout
ModelSpec class3_1029(Size size = Size::kSmall);         // type 5, standard layout
ModelSpec class3_1030(Size size = Size::kSmall);         // type 4
ModelSpec class3_waiting(Size size = Size::kSmall);      // 1027 waiting for firmware
ModelSpec type6_1200(Size size = Size::kSmall);          // type 6, running
ModelSpec type6_1200_waiting(Size size = Size::kSmall);  // no image exists for 1200
ModelSpec type6_1201(Size size = Size::kSmall);          // type 6, running
ModelSpec type6_1201_waiting(Size size = Size::kSmall);

// Product id 3072 and above.
ModelSpec class4(Size size = Size::kSmall);        // 3075, type 7
ModelSpec class5(Size size = Size::kSmall);        // 3072, type 7
ModelSpec class6(Size size = Size::kSmall);        // 3216, type 9, filter wheel
ModelSpec class7(Size size = Size::kSmall);        // 3074, type 12
ModelSpec class8(Size size = Size::kSmall);        // 3232, type 20
ModelSpec class9(Size size = Size::kSmall);        // 3120, type 20
ModelSpec class10(Size size = Size::kSmall);       // 3136, type 22, coefficient memory
ModelSpec class10_3138(Size size = Size::kSmall);  // 3138, erased coefficient memory
ModelSpec class11(Size size = Size::kSmall);       // 3152, type 20
ModelSpec class12(Size size = Size::kSmall);       // 3153, type 20
ModelSpec type20(Size size = Size::kSmall);        // 3113, class 7
ModelSpec type21(Size size = Size::kSmall);        // 3117, class 7
ModelSpec type22(Size size = Size::kSmall);        // 3137, class 10

struct Entry {
  std::string name;
  ModelSpec spec;
};

// Every named model above, in the order listed here; camera ids are
// distinct within one catalogue.
std::vector<Entry> catalogue(Size size = Size::kSmall);

// One model by its catalogue name ("class4", "type6_1200_waiting", ...);
// a name not in the catalogue gives a ModelSpec with product id 0.
ModelSpec by_name(std::string_view name, Size size = Size::kSmall);

// Raw words of the family's formats (the inverse of the host's conversions),
// for tests that set a reading: chip or second-sensor temperature in degrees
// C and supply voltage in volts. Results are rounded and clamped to 16 bits.
uint16_t temperature_word(const ModelSpec &spec, double celsius);
uint16_t voltage_word(const ModelSpec &spec, double volts);

}  // namespace zelsim::models
