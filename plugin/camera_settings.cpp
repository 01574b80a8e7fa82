/*
 * Moves per-camera settings between memory and the host's store, with one section per camera id
 * and one key per value. load() replaces a record from the store and save() writes one back; both
 * build the section name with cameraSection(), so they meet on the same keys. The id list and the
 * record table are function-local statics, created on first use and shared by every caller, with
 * no locking here.
 */
#include "camera_settings.h"

#include <cstdio>

#include "transport.h"

namespace zelx2 {

namespace {
constexpr const char *kReadMode = "read_mode";
constexpr const char *kPreflash = "preflash";
constexpr const char *kNumClear = "num_clear";
constexpr const char *kMaxTempStep = "max_temp_step";
constexpr const char *kHeating = "heating";
constexpr const char *kFan = "fan";
constexpr const char *kGain = "gain";
constexpr const char *kConfigured = "configured";
}  // namespace

std::string cameraSection(int id) {
  char section[32];
  std::snprintf(section, sizeof section, "%s|%d", kTransport.section, id);
  return section;
}

void cs::load(int id, BasicIniUtilInterface *store) {
  // Without a store the record keeps the values it already had.
  if (store == nullptr) return;
  const std::string section = cameraSection(id);
  const char *s = section.c_str();
  read_mode = store->readInt(s, kReadMode, -1);
  preflash = store->readInt(s, kPreflash, -1);
  num_clear = store->readInt(s, kNumClear, -1);
  max_temp_step = store->readDouble(s, kMaxTempStep, -1.0);
  heating = store->readInt(s, kHeating, -1);
  fan = store->readInt(s, kFan, -1);
  gain = store->readInt(s, kGain, -1);
  // Stores written before the flag existed count as configured once a read
  // mode was saved.
  configured = store->readInt(s, kConfigured, read_mode != -1 ? 1 : 0) != 0;
}

void cs::save(int id, BasicIniUtilInterface *store) const {
  if (store == nullptr) return;
  const std::string section = cameraSection(id);
  const char *s = section.c_str();
  store->writeInt(s, kReadMode, read_mode);
  store->writeInt(s, kPreflash, preflash);
  store->writeInt(s, kNumClear, num_clear);
  store->writeDouble(s, kMaxTempStep, max_temp_step);
  store->writeInt(s, kHeating, heating);
  store->writeInt(s, kFan, fan);
  store->writeInt(s, kGain, gain);
  store->writeInt(s, kConfigured, 1);
}

std::vector<int> &cameraIds() {
  static std::vector<int> ids;
  return ids;
}

std::map<int, cs> &cameraSettings() {
  static std::map<int, cs> settings;
  return settings;
}

cs &settingsFor(int id) {
  // A new id starts with the unset defaults of cs. std::map keeps references valid while other ids
  // are added, so a caller may hold on to the result.
  return cameraSettings()[id];
}

void collectCameraId(int id) {
  cameraIds().push_back(id);
}

}  // namespace zelx2
