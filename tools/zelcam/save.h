// Where a frame of zelcam expose goes: its own file, or when that cannot be
// written, a rescue folder of the user's, under a name that always fits.
#pragma once

#include <string>

#include "fits_file.h"
#include "progress.h"

namespace zelcmd {

struct FrameFile {
  FileContent content;
  std::string path;        // where it was asked to go
  std::string short_name;  // its name in a rescue folder when path's is too long
  bool overwrite = false;
  std::string label;  // "frame 2/5"
};

// Writes the frame to its path, else to a rescue folder. Prints every file
// written on standard output. Returns kOk, kWrittenElsewhere or kFrameLost.
int save_frame(const FrameFile &f, Progress &progress);

// Straight to a rescue folder (the file cannot be written as asked: why).
int rescue_frame(const FrameFile &f, const std::string &why, Progress &progress);

}  // namespace zelcmd
