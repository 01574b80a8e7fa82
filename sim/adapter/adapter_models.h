// A camera of the shared model catalogue (sim/camera) put behind the adapter:
// the identification, versions, filters, full scale and sky seed carry over;
// the adapter answers converted values, so the raw USB value words do not.
#pragma once

#include "adapter_emulator.h"
#include "camera/sim_camera.h"

namespace zelsim {

inline AdapterCameraSpec adapter_camera_from(const ModelSpec &m) {
  AdapterCameraSpec s;
  s.camera_id = m.camera_id;
  s.product_id = m.product_id;
  s.info_flags = m.info_flags;
  s.filter_count = m.filter_count;
  s.info_extra = m.info_extra;
  s.chip_width = m.chip_width;
  s.chip_height = m.chip_height;
  s.pixel_width = m.pixel_width;
  s.pixel_height = m.pixel_height;
  s.description = m.description;
  s.info_text2 = m.info_text2;
  s.info_text3 = m.info_text3;
  s.values.clear();
  for (uint32_t i = 0; i < 4; ++i) s.values[128 + i] = static_cast<float>(m.version_words[i]);
  // The family 2 sub-frame probe, as the adapter reports it.
  if (auto probe = m.value_words.find(255); probe != m.value_words.end())
    s.values[255] = probe->second == 0x8080 ? 1.0f : 0.0f;
  s.max_value = m.max_value;
  s.seed = m.sky_seed;
  return s;
}

}  // namespace zelsim
