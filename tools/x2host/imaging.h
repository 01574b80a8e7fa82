// The host's imaging cycle over a linked driver: geometry, subframe, start,
// poll, download; and the files the host writes (FITS with its header keys,
// a PNG preview).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace x2host {

struct FrameRequest {
  double seconds = 1.0;
  enumPictureType type = PT_LIGHT;
  int binX = 1, binY = 1;
  bool subframe = false;                         // else the full binned chip
  int left = 0, top = 0, width = 0, height = 0;  // binned pixels
  double timeoutSeconds = 120.0;
  std::string filter;  // the filter the host moved the wheel to, if any
};

struct FitsKey {
  std::string key, comment;
  enum { kInt, kDouble, kString } kind = kDouble;
  long integer = 0;
  double number = 0.0;
  std::string text;
};

struct Frame {
  int width = 0, height = 0;
  std::vector<uint16_t> pixels;  // as the plug-in delivered them, row 0 first
  double seconds = 0.0;
  enumPictureType type = PT_LIGHT;
  int binX = 1, binY = 1;
  std::string dateObs;  // UTC at the start, ISO 8601
  bool haveTemperature = false;
  double ccdTemperature = 0.0;
  double pixelX = 0.0, pixelY = 0.0;  // microns, binned
  std::string instrument, filter;     // INSTRUME (the plug-in's model text) and FILTER
  std::vector<FitsKey> pluginKeys;    // what the plug-in's FITS key interface adds
  double exposeSeconds = 0.0;         // measured: start to complete
  double downloadSeconds = 0.0;       // measured: readout
};

// Progress of one frame: phase "exposing" (fraction of the exposure time
// elapsed) or "downloading".
using Progress = std::function<void(const char *phase, double fraction)>;

// Takes one frame the way the host does. Returns the host result code of the
// first failing call (0 on success); what failed is in error.
int takeFrame(Driver &driver, const FrameRequest &request, Frame &frame, std::string &error,
              const Progress &progress = {});

const char *imageTypeText(enumPictureType type);

bool writeFits(const Frame &frame, const std::string &path, std::string &error);
// 8-bit preview, stretched between low and high percentiles, top row first
// as a viewer shows the FITS file.
bool writePng(const Frame &frame, const std::string &path, std::string &error);

}  // namespace x2host
