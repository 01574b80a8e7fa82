// Geometry, binning, subframe, exposure and frame transfer; the camera
// operations the host asks for that have a fixed answer.
#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "camera_settings.h"
#include "x2camera.h"

using namespace zelx2;

namespace {
// Symmetric modes first, then the asymmetric ones by horizontal, then
// vertical factor.
constexpr std::array<std::pair<int, int>, 16> kBinModes = {{
    {1, 1},
    {2, 2},
    {3, 3},
    {4, 4},
    {1, 2},
    {1, 3},
    {1, 4},
    {2, 1},
    {2, 3},
    {2, 4},
    {3, 1},
    {3, 2},
    {3, 4},
    {4, 1},
    {4, 2},
    {4, 3},
}};

// The table's modes within the camera's largest binning per axis, in the
// table's order: a mode past it would be clamped by the library while the
// chip size the host is told still divides by the mode, and the frame would
// disagree with its label. No camera: the whole table, as nothing is known.
struct BinModes {
  std::array<std::pair<int, int>, kBinModes.size()> modes{};
  int count = 0;
};

BinModes offeredBinModes(camera_handle *camera, bool linked) {
  BinModes offered;
  if (!linked) {
    offered.modes = kBinModes;
    offered.count = static_cast<int>(kBinModes.size());
    return offered;
  }
  int maxX = -1, maxY = -1;
  if (zelcam_get_integer_parameter(camera, ZELCAM_INT_MAX_BIN_X, &maxX) != 0 ||
      zelcam_get_integer_parameter(camera, ZELCAM_INT_MAX_BIN_Y, &maxY) != 0) {
    maxX = maxY = 1;  // unknown: only the unbinned mode is safe
  }
  for (const auto &mode : kBinModes)
    if (mode.first <= maxX && mode.second <= maxY) offered.modes[offered.count++] = mode;
  if (offered.count == 0) offered.modes[offered.count++] = kBinModes[0];
  return offered;
}

int integerParameter(camera_handle *camera, int index) {
  int value = -1;
  zelcam_get_integer_parameter(camera, index, &value);
  return value;
}
}  // namespace

int X2Camera::CCGetChipSize(const enumCameraIndex &, const enumWhichCCD &, const int &xBin,
                            const int &yBin, const bool &, int &width, int &height, int &) {
  X2MutexLocker lock(mutex);
  if (!isLinked()) return kErrNotLinked;
  // A binning of 0 would divide by zero; such a request is not one we handle.
  if (xBin < 1 || yBin < 1) return kErrCommand;
  width = integerParameter(camera, ZELCAM_INT_CHIP_WIDTH) / xBin;
  height = integerParameter(camera, ZELCAM_INT_CHIP_HEIGHT) / yBin;
  binX = xBin;
  binY = yBin;
  return kOk;
}

int X2Camera::CCGetNumBins(const enumCameraIndex &, const enumWhichCCD &, int &count) {
  X2MutexLocker lock(mutex);
  count = offeredBinModes(camera, isLinked()).count;
  return kOk;
}

int X2Camera::CCGetBinSizeFromIndex(const enumCameraIndex &, const enumWhichCCD &, const int &index,
                                    long &xBin, long &yBin) {
  X2MutexLocker lock(mutex);
  const BinModes offered = offeredBinModes(camera, isLinked());
  const bool known = index >= 0 && index < offered.count;
  const auto mode = known ? offered.modes[static_cast<size_t>(index)] : kBinModes[0];
  xBin = mode.first;
  yBin = mode.second;
  return kOk;
}

int X2Camera::CCSetBinnedSubFrame(const enumCameraIndex &, const enumWhichCCD &, const int &left,
                                  const int &top, const int &right, const int &bottom) {
  X2MutexLocker lock(mutex);
  subframeLeft = left;
  subframeTop = top;
  subframeWidth = right - left + 1;
  subframeHeight = bottom - top + 1;
  return kOk;
}

int X2Camera::CCSetBinnedSubFrame3(const enumCameraIndex &, const enumWhichCCD &, const int &left,
                                   const int &top, const int &width, const int &height) {
  X2MutexLocker lock(mutex);
  subframeLeft = left;
  subframeTop = top;
  subframeWidth = width;
  subframeHeight = height;
  return kOk;
}

int X2Camera::PixelSize1x1InMicrons(const enumCameraIndex &, const enumWhichCCD &, double &x,
                                    double &y) {
  X2MutexLocker lock(mutex);
  int nm = -1;
  x = zelcam_get_integer_parameter(camera, ZELCAM_INT_PIXEL_WIDTH, &nm) == 0 ? nm * 0.001 : 0.0;
  nm = -1;
  y = zelcam_get_integer_parameter(camera, ZELCAM_INT_PIXEL_HEIGHT, &nm) == 0 ? nm * 0.001 : 0.0;
  return kOk;
}

int X2Camera::CCHasShutter(const enumCameraIndex &, const enumWhichCCD &, bool &hasShutter) {
  X2MutexLocker lock(mutex);
  return zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_SHUTTER, &hasShutter) == 0 ? kOk
                                                                                     : kErrCommand;
}

int X2Camera::CCGetFullDynamicRange(const enumCameraIndex &, const enumWhichCCD &,
                                    unsigned long &range) {
  X2MutexLocker lock(mutex);
  range = 65535;
  return kOk;
}

int X2Camera::CCStartExposure(const enumCameraIndex &, const enumWhichCCD, const double &seconds,
                              enumPictureType type, const int &, const bool &) {
  X2MutexLocker lock(mutex);
  if (!isLinked()) return kErrNotLinked;
  bool shutterUsed;
  switch (type) {
    case PT_LIGHT:
    case PT_FLAT:
      shutterUsed = true;
      break;
    case PT_BIAS:
    case PT_DARK:
    case PT_AUTODARK:
      shutterUsed = false;
      break;
    default:
      return kErrCommand;
  }
  const cs &settings = settingsFor(selectedId);
  zelcam_set_read_mode(camera, settings.configured ? settings.read_mode : 0);
  zelcam_set_binning(camera, binX, binY);
  bool canSubframe = true;
  if (zelcam_get_boolean_parameter(camera, ZELCAM_BOOL_SUBFRAME, &canSubframe) != 0)
    return kErrCommand;
  if (!canSubframe) {
    subframeLeft = subframeTop = 0;
    subframeWidth = integerParameter(camera, ZELCAM_INT_CHIP_WIDTH) / binX;
    subframeHeight = integerParameter(camera, ZELCAM_INT_CHIP_HEIGHT) / binY;
  }
  // A start the library refused must not reach the host as an exposure under
  // way: it would poll a frame that never comes, or take a stale one.
  if (zelcam_start_exposure(camera, seconds, shutterUsed, subframeLeft, subframeTop, subframeWidth,
                            subframeHeight) != 0)
    return kErrCommand;
  return kOk;
}

int X2Camera::CCIsExposureComplete(const enumCameraIndex &, const enumWhichCCD, bool *complete,
                                   unsigned int *) {
  X2MutexLocker lock(mutex);
  if (!isLinked()) return kErrNotLinked;
  return zelcam_image_ready(camera, complete) == 0 ? kOk : kErrCommand;
}

int X2Camera::CCEndExposure(const enumCameraIndex &, const enumWhichCCD, const bool &abort,
                            const bool &) {
  X2MutexLocker lock(mutex);
  if (!isLinked()) return kErrNotLinked;
  if (abort) zelcam_abort_exposure(camera, false);
  return kOk;
}

int X2Camera::CCReadoutImage(const enumCameraIndex &, const enumWhichCCD &, const int &width,
                             const int &height, const int &rowBytes, unsigned char *buffer) {
  X2MutexLocker lock(mutex);
  if (!isLinked()) return kErrNotLinked;
  // rowBytes is the host's memory row width: each row starts rowBytes after
  // the last, whatever the width. Refuse rows shorter than a frame row
  // rather than write past them.
  if (buffer == nullptr || width < 0 || height < 0 || rowBytes < 2 * static_cast<long>(width))
    return kErrCommand;
  const size_t size = static_cast<size_t>(rowBytes) * static_cast<size_t>(height);
  // The library delivers the first sensor row first; the host wants it
  // last. The library lays the rows out that way in the same pass that
  // copies them.
  if (zelcam_read_image_rows(camera, buffer, size, static_cast<size_t>(rowBytes), true) != 0)
    return kErrCommand;
  return kOk;
}

// Fixed answers.
int X2Camera::CCSettings(const enumCameraIndex &, const enumWhichCCD &) {
  X2MutexLocker lock(mutex);
  return kErrNotProvided;
}
int X2Camera::CCSetShutter(bool) {
  X2MutexLocker lock(mutex);
  return kErrNotProvided;
}
int X2Camera::CCSetFan(const bool &) {
  X2MutexLocker lock(mutex);
  return kOk;
}
CameraDriverInterface::ReadOutMode X2Camera::readoutMode(void) {
  X2MutexLocker lock(mutex);
  return rm_Image;
}
int X2Camera::CCUpdateClock(void) {
  X2MutexLocker lock(mutex);
  return kOk;
}
int X2Camera::CCPulseOut(unsigned int, bool, const enumCameraIndex &) {
  X2MutexLocker lock(mutex);
  return kOk;
}
int X2Camera::CCReadoutLine(const enumCameraIndex &, const enumWhichCCD &, const int &, const int &,
                            const int &, unsigned char *) {
  X2MutexLocker lock(mutex);
  return kOk;
}
int X2Camera::CCDumpLines(const enumCameraIndex &, const enumWhichCCD &, const int &,
                          const unsigned int &) {
  X2MutexLocker lock(mutex);
  return kOk;
}
int X2Camera::CCSetImageProps(const enumCameraIndex &, const enumWhichCCD &, const int &, void *) {
  X2MutexLocker lock(mutex);
  return kOk;
}
void X2Camera::CCMakeExposureState(int *, enumCameraIndex, int, int, int, bool) {
  X2MutexLocker lock(mutex);
}
void X2Camera::CCBeforeDownload(const enumCameraIndex &, const enumWhichCCD &) {
  X2MutexLocker lock(mutex);
}
void X2Camera::CCAfterDownload(const enumCameraIndex &, const enumWhichCCD &) {
  X2MutexLocker lock(mutex);
}
