// The per-camera settings record, its keys in the host's store, and the
// process-wide tables the driver objects of one deliverable share.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "x2/x2_services.h"

namespace zelx2 {

// Settings of one library camera id. -1 (or -1.0) means "not set".
struct cs {
  int read_mode = -1;
  int preflash = -1;  // whole seconds
  int num_clear = -1;
  double max_temp_step = -1.0;  // degrees per minute
  int heating = -1;
  int fan = -1;
  int gain = -1;
  bool configured = false;

  void load(int id, BasicIniUtilInterface *store);
  // Writes the values and marks the camera configured in the store; the
  // record's own flag changes only on the next load.
  void save(int id, BasicIniUtilInterface *store) const;
};

// "zelusb|1234": the store section of one camera.
std::string cameraSection(int id);

// Process-wide, unguarded: touched by the link (under the host mutex) and by
// the settings dialog (without it), as the host serializes the two.
std::vector<int> &cameraIds();
std::map<int, cs> &cameraSettings();

// Finds or adds the record of a camera.
cs &settingsFor(int id);

// Enumeration callback: appends one id to cameraIds().
void collectCameraId(int id);

}  // namespace zelx2
