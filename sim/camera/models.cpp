#include "camera/models.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace zelsim::models {

namespace {

bool timed(const ProductFamily &f) {
  return camera_timed(f.type);
}

// Full scale of the sensor as the family digitizes it.
uint16_t full_scale(const ProductFamily &f, uint16_t width) {
  if (!timed(f)) return 65535;
  if (f.klass == 8 || f.klass == 9 || f.klass == 11 || f.klass == 12 || f.klass == 10) return 65535;
  return width == 8336 ? 4095 : 16383;
}

uint16_t clamp_word(double x) {
  x = std::round(x);
  if (x < 0) return 0;
  if (x > 65535) return 65535;
  return static_cast<uint16_t>(x);
}

bool short_ids(uint16_t pid) {
  return pid >= 1026 && pid <= 1028;
}

std::string text(const char *fmt, unsigned v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// The short layout's flag word F carries the filter count in a form that
// depends on the model; build F for a wanted count.
uint16_t flag_word_for(uint16_t pid, uint8_t filters, uint16_t low_flags) {
  uint16_t f = low_flags & 0xF8;  // keep the filter bits free
  if (pid == 1026) {
    // 0 filters: bit 1; 6: bit 2; 5: neither.
    if (filters == 0) return f | 0x0002;
    if (filters == 6) return f | 0x0004;
    return f;
  }
  if (filters == 0) return f;
  if (filters == 5) return f | 0x0001;
  if (filters == 6) return f | 0x0002;
  return static_cast<uint16_t>(f | 0x0003 | ((filters & 0x0F) << 8));
}

}  // namespace

uint16_t temperature_word(const ModelSpec &spec, double t) {
  const ProductFamily f = product_family(spec.product_id);
  if (f.klass == 2) {
    if (spec.info_flags & 0x0002)  // signed sixteenths of a degree
      return static_cast<uint16_t>(
          static_cast<int16_t>(std::clamp(std::round(t * 16.0), -32768.0, 32767.0)));
    return clamp_word((t + 85.79743083) / 0.070313465);
  }
  if (short_ids(spec.product_id)) {
    if (f.type == 1) return clamp_word((t + 89.03645833) / 0.082651774);
    return clamp_word((t + 85.79743083) / 0.008789183);
  }
  if (f.klass == 4 || f.klass == 5) return clamp_word(t * 256.0);
  return clamp_word((t + 85.79743083) / 0.00219729575);
}

uint16_t voltage_word(const ModelSpec &spec, double v) {
  const ProductFamily f = product_family(spec.product_id);
  if (f.klass == 2) return clamp_word(v * 2048.0 / 17.9075);
  if (short_ids(spec.product_id)) {
    if (f.type == 1) return clamp_word(v * 2048.0 / 16.363636);
    return clamp_word(v * 16384.0 / 18.125);
  }
  return clamp_word(v * 65536.0 / 18.125);
}

ModelSpec for_product(uint16_t pid, Size size) {
  const ProductFamily f = product_family(pid);
  ModelSpec s;
  s.product_id = pid;
  s.camera_id = pid * 10u + 1u;
  s.name = text("pid%u", pid);
  s.sky_seed = pid;

  const Sensor *g = sensor_of(pid);
  const char *sensor = g ? g->name : "unknown";
  if (g) {
    s.pixel_width = s.pixel_height = g->pixel_nm;
    if (size == Size::kFull) {
      s.chip_width = g->width;
      s.chip_height = g->height;
    }
  }
  s.description = text("Zel %u", pid);
  s.info_text2 = text("S/N %06u", s.camera_id);
  s.info_text3 = sensor;
  s.max_value = full_scale(f, s.chip_width);

  // Versions: major 1, minor 7 (new enough for every firmware-dependent
  // feature), build 14.
  s.version_words = {0x0107, 0x0201, 0x0003, 14};

  // Readings in the family's own formats.
  const bool c2 = f.klass == 2, c45 = f.klass == 4 || f.klass == 5;
  // Families 4 and 5 carry the chip temperature as an unsigned 1/256
  // degree count, which cannot go below 0 C: report a chip at 2.5 C there.
  s.value_words[0] = temperature_word(s, c45 ? 2.5 : -10.0);
  if (!c2 && !c45) s.value_words[1] = temperature_word(s, 20.0);
  if (!c45) s.value_words[2] = voltage_word(s, 12.0);
  if (!c2) s.value_words[3] = 1500;     // 1.5 e-/ADU
  if (c2) s.value_words[255] = 0x8080;  // reads sub-windows
  if (f.klass == 3 || f.klass >= 6) {
    s.power_count_on = 300;
    s.power_count_total = 1000;
  }

  // EEPROM: a recognisable pattern, and for types 4 to 6 the set-point
  // limit word at 0x53 (the word of about -50 C).
  for (size_t i = 0; i < s.eeprom.size(); ++i) s.eeprom[i] = static_cast<uint8_t>(i * 7 + 3);
  if (f.klass == 3 && f.type >= 4) {
    const uint16_t limit = 16291;
    s.eeprom[0x53] = static_cast<uint8_t>(limit);
    s.eeprom[0x54] = static_cast<uint8_t>(limit >> 8);
    s.eeprom[0x55] = 0;
    s.eeprom[0x56] = 0;
  }

  // Family 10 keeps its two-gain coefficients at 0x3FF60: offset at data
  // byte 2, gain at data byte 6, both signed 16-bit.
  if (f.klass == 10) {
    const int16_t offset = -1750, gain = 22000;
    s.memory[0x3FF60] = {
        0x01, 0x00, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
        0x02, 0x00, static_cast<uint8_t>(gain),   static_cast<uint8_t>(gain >> 8)};
  }

  if (uses_short_layout(pid)) s.info_flags = flag_word_for(pid, 0, 0);
  return s;
}

namespace {

ModelSpec named(uint16_t pid, Size size, const char *name, uint32_t variant = 1) {
  ModelSpec s = for_product(pid, size);
  s.name = name;
  s.camera_id = pid * 10u + variant;
  s.info_text2 = text("S/N %06u", s.camera_id);
  return s;
}

void set_short_filters(ModelSpec &s, uint8_t filters, uint16_t low_flags = 0) {
  s.filter_count = filters;
  s.info_flags = flag_word_for(s.product_id, filters, low_flags);
}

}  // namespace

ModelSpec class2(Size size) {
  return named(1042, size, "class2");
}

ModelSpec class2_waiting(Size size) {
  ModelSpec s = named(1041, size, "class2_waiting");
  s.needs_firmware = true;
  return s;
}

ModelSpec class2_no_subframe(Size size) {
  ModelSpec s = named(1043, size, "class2_no_subframe");
  s.value_words[255] = 0x0000;
  return s;
}

ModelSpec class2_signed(Size size) {
  ModelSpec s = named(1044, size, "class2_signed");
  // Bit 1 of F selects signed sixteenths; the same bit reads as 6 filter
  // positions in the short layout.
  s.info_flags = 0x0002;
  s.filter_count = 6;
  s.value_words[0] = temperature_word(s, -10.0);
  return s;
}

ModelSpec class3_1026(Size size) {
  ModelSpec s = named(1026, size, "class3_1026");
  set_short_filters(s, 6);
  return s;
}

ModelSpec class3_1027(Size size) {
  ModelSpec s = named(1027, size, "class3_1027");
  // Bits 0 and 1 set: the count comes from bits 8 to 11 (7 positions);
  // bit 12 fills info_extra.
  set_short_filters(s, 7);
  s.info_flags |= 0x1000;
  return s;
}

ModelSpec class3_1028(Size size) {
  ModelSpec s = named(1028, size, "class3_1028");
  set_short_filters(s, 5);
  return s;
}

ModelSpec class3_1029(Size size) {
  ModelSpec s = named(1029, size, "class3_1029");
  s.filter_count = 5;
  s.info_flags = 0x02;  // preflash
  return s;
}

ModelSpec class3_1030(Size size) {
  ModelSpec s = named(1030, size, "class3_1030");
  s.filter_count = 0;
  return s;
}

ModelSpec class3_waiting(Size size) {
  ModelSpec s = class3_1027(size);
  s.name = "class3_waiting";
  s.camera_id = 1027u * 10u + 2u;
  s.needs_firmware = true;
  return s;
}

ModelSpec type6_1200(Size size) {
  return named(1200, size, "type6_1200");
}

ModelSpec type6_1200_waiting(Size size) {
  ModelSpec s = named(1200, size, "type6_1200_waiting", 2);
  s.needs_firmware = true;
  return s;
}

ModelSpec type6_1201(Size size) {
  ModelSpec s = named(1201, size, "type6_1201");
  s.filter_count = 5;
  return s;
}

ModelSpec type6_1201_waiting(Size size) {
  ModelSpec s = named(1201, size, "type6_1201_waiting", 2);
  s.needs_firmware = true;
  return s;
}

ModelSpec class4(Size size) {
  return named(3075, size, "class4");
}
ModelSpec class5(Size size) {
  return named(3072, size, "class5");
}

ModelSpec class6(Size size) {
  ModelSpec s = named(3216, size, "class6");
  s.filter_count = 7;
  return s;
}

ModelSpec class7(Size size) {
  ModelSpec s = named(3074, size, "class7");
  s.filter_count = 5;
  return s;
}

ModelSpec class8(Size size) {
  return named(3232, size, "class8");
}

ModelSpec class9(Size size) {
  ModelSpec s = named(3120, size, "class9");
  s.info_flags = 0x10;  // external trigger
  return s;
}

ModelSpec class10(Size size) {
  return named(3136, size, "class10");
}

ModelSpec class10_3138(Size size) {
  ModelSpec s = named(3138, size, "class10_3138");
  // Erased coefficient memory: the host keeps the model's own coefficients.
  s.memory.clear();
  return s;
}

ModelSpec class11(Size size) {
  return named(3152, size, "class11");
}
ModelSpec class12(Size size) {
  return named(3153, size, "class12");
}

ModelSpec type20(Size size) {
  ModelSpec s = named(3113, size, "type20");
  s.filter_count = 5;
  return s;
}

ModelSpec type21(Size size) {
  return named(3117, size, "type21");
}

ModelSpec type22(Size size) {
  ModelSpec s = named(3137, size, "type22");
  // Its own coefficients, distinct from family 10's default ones.
  const int16_t offset = -2100, gain = 23500;
  s.memory[0x3FF60] = {0x01, 0x00, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                       0x02, 0x00, static_cast<uint8_t>(gain),   static_cast<uint8_t>(gain >> 8)};
  return s;
}

std::vector<Entry> catalogue(Size size) {
  using Maker = ModelSpec (*)(Size);
  static const Maker kMakers[] = {
      class2,
      class2_waiting,
      class2_no_subframe,
      class2_signed,
      class3_1026,
      class3_1027,
      class3_1028,
      class3_1029,
      class3_1030,
      class3_waiting,
      type6_1200,
      type6_1200_waiting,
      type6_1201,
      type6_1201_waiting,
      class4,
      class5,
      class6,
      class7,
      class8,
      class9,
      class10,
      class10_3138,
      class11,
      class12,
      type20,
      type21,
      type22,
  };
  std::vector<Entry> out;
  for (Maker m : kMakers) {
    ModelSpec s = m(size);
    std::string name = s.name;
    out.push_back({std::move(name), std::move(s)});
  }
  return out;
}

ModelSpec by_name(std::string_view name, Size size) {
  for (auto &e : catalogue(size))
    if (e.name == name) return e.spec;
  return ModelSpec{};
}

}  // namespace zelsim::models
