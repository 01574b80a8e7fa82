/*
 * Takes one frame from a linked camera driver and writes the result as a FITS file or a PNG
 * preview. takeFrame fixes the geometry first, then starts the exposure, polls until it completes,
 * reads the pixels out and last gathers the plug-in's header keys, all into one Frame. writeFits
 * and writePng only read that Frame, so they can run in either order or repeatedly. Failures come
 * back as a result code or false, with the reason in the error string.
 */
#include "imaging.h"

#include <fitsio.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace x2host {

namespace {
// Passed in every indexed camera call here; Driver::link establishes the link with the same index.
constexpr enumCameraIndex kIndex = CI_PLUGIN;
using Clock = std::chrono::steady_clock;

// A steady clock, so setting the system time during an exposure cannot disturb the timeout or the
// measured durations.
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seconds and milliseconds come from the same clock reading, so they cannot disagree when a second
// rolls over between them.
std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

// Asks for integer, double and string keys in turn, each by index from 0. A count the plug-in
// leaves untouched stays 0 and skips that kind; an entry that returns non-zero or has an empty
// name is dropped.
void collectPluginKeys(Driver &driver, Frame &frame) {
  AddFITSKeyInterface *keys = driver.fitsKeys();
  if (keys == nullptr) return;
  int n = 0;
  keys->countOfIntegerFields(n);
  for (int i = 0; i < n; ++i) {
    HostString key, comment;
    int v = 0;
    if (keys->valueForIntegerField(i, key, comment, v) == 0 && !key.value.empty())
      frame.pluginKeys.push_back({key.value, comment.value, FitsKey::kInt, v, 0.0, {}});
  }
  n = 0;
  keys->countOfDoubleFields(n);
  for (int i = 0; i < n; ++i) {
    HostString key, comment;
    double v = 0.0;
    if (keys->valueForDoubleField(i, key, comment, v) == 0 && !key.value.empty())
      frame.pluginKeys.push_back({key.value, comment.value, FitsKey::kDouble, 0, v, {}});
  }
  n = 0;
  keys->countOfStringFields(n);
  for (int i = 0; i < n; ++i) {
    HostString key, comment, value;
    if (keys->valueForStringField(i, key, comment, value) == 0 && !key.value.empty())
      frame.pluginKeys.push_back({key.value, comment.value, FitsKey::kString, 0, 0.0, value.value});
  }
}
}  // namespace

const char *imageTypeText(enumPictureType type) {
  switch (type) {
    case PT_LIGHT:
      return "Light Frame";
    case PT_BIAS:
      return "Bias Frame";
    case PT_DARK:
      return "Dark Frame";
    case PT_FLAT:
      return "Flat Field";
    case PT_AUTODARK:
      return "Dark Frame";
    default:
      return "Unknown";
  }
}

// Expects a valid driver, since the camera pointer is dereferenced at once. The frame is reset
// first, so nothing survives from an earlier exposure, but after a failure it may be partly
// filled.
int takeFrame(Driver &driver, const FrameRequest &r, Frame &frame, std::string &error,
              const Progress &progress) {
  CameraDriverInterface &cam = *driver.camera();
  frame = Frame{};
  frame.seconds = r.seconds;
  frame.type = r.type;
  frame.binX = r.binX;
  frame.binY = r.binY;
  frame.filter = r.filter;
  HostString model;
  cam.deviceInfoModel(model);
  frame.instrument = model.value;

  int width = 0, height = 0, readout = 0;
  int rc = cam.CCGetChipSize(kIndex, CCD_IMAGER, r.binX, r.binY, false, width, height, readout);
  if (rc != 0) {
    error = "CCGetChipSize failed";
    return rc;
  }
  SubframeInterface *sub = driver.subframe();
  // The two calls describe the area differently: this one takes origin and size, the other
  // inclusive corners, so a full 100 x 80 chip is sent as 0, 0, 99, 79.
  if (r.subframe && sub != nullptr) {
    sub->CCSetBinnedSubFrame3(kIndex, CCD_IMAGER, r.left, r.top, r.width, r.height);
    width = r.width;
    height = r.height;
  } else {
    // No subframe view: the camera reads its whole binned chip.
    cam.CCSetBinnedSubFrame(kIndex, CCD_IMAGER, 0, 0, width - 1, height - 1);
  }
  // Covers both branches: a chip size reported as zero and a requested subframe without area. The
  // pixel buffer and row length below rely on positive sizes.
  if (width <= 0 || height <= 0) {
    error = "empty frame";
    return 206;
  }
  frame.width = width;
  frame.height = height;

  double power = 0.0, setpoint = 0.0;
  bool regulating = false;
  char status[64] = {};
  // A failed query does not fail the frame; haveTemperature stays false and writeFits then leaves
  // out CCD-TEMP.
  if (cam.CCQueryTemperature(frame.ccdTemperature, power, status, sizeof status, regulating,
                             setpoint) == 0)
    frame.haveTemperature = true;
  if (PixelSizeInterface *px = driver.pixelSize()) {
    double x = 0.0, y = 0.0;
    px->PixelSize1x1InMicrons(kIndex, CCD_IMAGER, x, y);
    // Binned pixels are larger: 3.8 microns at binning 2 is recorded as 7.6.
    frame.pixelX = x * r.binX;
    frame.pixelY = y * r.binY;
  }

  // Taken right before the start call, so DATE-OBS marks the beginning of the exposure.
  frame.dateObs = utcNow();
  const auto start = Clock::now();
  rc = cam.CCStartExposure(kIndex, CCD_IMAGER, r.seconds, r.type, 0, true);
  if (rc != 0) {
    error = "CCStartExposure failed";
    return rc;
  }
  // Completion is tested before the timeout, so a frame that finishes late but is seen complete is
  // still accepted.
  for (;;) {
    bool complete = false;
    rc = cam.CCIsExposureComplete(kIndex, CCD_IMAGER, &complete, nullptr);
    if (rc != 0) {
      error = "CCIsExposureComplete failed";
      return rc;
    }
    if (complete) break;
    const double elapsed = since(start);
    // A zero-length exposure reports 1.0 instead of dividing by zero; 1 s into a 4 s exposure
    // reports 0.25.
    if (progress) progress("exposing", r.seconds > 0 ? std::min(1.0, elapsed / r.seconds) : 1.0);
    // The timeout is counted on top of the exposure: 2 s with the default 120 gives up after 122
    // s. The exposure is ended before returning so the camera is not left exposing.
    if (elapsed > r.seconds + r.timeoutSeconds) {
      cam.CCEndExposure(kIndex, CCD_IMAGER, true, false);
      error = "the exposure did not complete";
      return 206;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  frame.exposeSeconds = since(start);
  cam.CCEndExposure(kIndex, CCD_IMAGER, false, false);

  if (progress) progress("downloading", 0.0);
  const auto download = Clock::now();
  cam.CCBeforeDownload(kIndex, CCD_IMAGER);
  // Sized before the readout because the plug-in writes straight into this buffer. Pixels are 16
  // bits, hence a row length of 2 * width bytes.
  frame.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  rc = cam.CCReadoutImage(kIndex, CCD_IMAGER, width, height, 2 * width,
                          reinterpret_cast<unsigned char *>(frame.pixels.data()));
  // Runs even when the readout failed, so it always pairs with CCBeforeDownload; rc is examined
  // only afterwards.
  cam.CCAfterDownload(kIndex, CCD_IMAGER);
  frame.downloadSeconds = since(download);
  if (progress) progress("downloading", 1.0);
  if (rc != 0) {
    error = "CCReadoutImage failed";
    return rc;
  }
  collectPluginKeys(driver, frame);
  return 0;
}

// The cfitsio calls share one status and do nothing once it is non-zero, so the first error
// survives to the end without a check after each call.
bool writeFits(const Frame &f, const std::string &path, std::string &error) {
  fitsfile *fits = nullptr;
  int status = 0;
  const std::string create = "!" + path;  // replace an older file
  long axes[2] = {f.width, f.height};
  fits_create_file(&fits, create.c_str(), &status);
  fits_create_img(fits, USHORT_IMG, 2, axes, &status);
  // fits_write_key takes a non-const pointer, so strings go through local buffers; snprintf cuts
  // longer text to 71 characters.
  char dateObs[72], imageType[72];
  std::snprintf(dateObs, sizeof dateObs, "%s", f.dateObs.c_str());
  std::snprintf(imageType, sizeof imageType, "%s", imageTypeText(f.type));
  double exptime = f.seconds;
  int xbin = f.binX, ybin = f.binY;
  fits_write_key(fits, TSTRING, "DATE-OBS", dateObs, "UTC start of the exposure", &status);
  fits_write_key(fits, TDOUBLE, "EXPTIME", &exptime, "exposure time in seconds", &status);
  fits_write_key(fits, TINT, "XBINNING", &xbin, "horizontal binning", &status);
  fits_write_key(fits, TINT, "YBINNING", &ybin, "vertical binning", &status);
  if (f.haveTemperature) {
    double t = f.ccdTemperature;
    fits_write_key(fits, TDOUBLE, "CCD-TEMP", &t, "sensor temperature in C", &status);
  }
  fits_write_key(fits, TSTRING, "IMAGETYP", imageType, "type of image", &status);
  double px = f.pixelX, py = f.pixelY;
  fits_write_key(fits, TDOUBLE, "XPIXSZ", &px, "pixel width in microns (binned)", &status);
  fits_write_key(fits, TDOUBLE, "YPIXSZ", &py, "pixel height in microns (binned)", &status);
  if (!f.instrument.empty()) {
    char text[72];
    std::snprintf(text, sizeof text, "%s", f.instrument.c_str());
    fits_write_key(fits, TSTRING, "INSTRUME", text, "camera model", &status);
  }
  if (!f.filter.empty()) {
    char text[72];
    std::snprintf(text, sizeof text, "%s", f.filter.c_str());
    fits_write_key(fits, TSTRING, "FILTER", text, "filter name", &status);
  }
  // Written after the host's own keys with fits_update_key, which replaces a key of the same name:
  // a plug-in's EXPTIME would override the one above, and among duplicates the last wins.
  for (const FitsKey &k : f.pluginKeys) {
    char key[72], comment[72], text[72];
    // The plug-in's GAIN is electrons per ADU; in the files of every program
    // of the project GAIN is the gain setting and EGAIN the electrons per ADU.
    const bool electrons = k.key == "GAIN" && k.kind == FitsKey::kDouble;
    std::snprintf(key, sizeof key, "%s", electrons ? "EGAIN" : k.key.c_str());
    std::snprintf(comment, sizeof comment, "%s",
                  electrons ? "electrons per ADU" : k.comment.c_str());
    std::snprintf(text, sizeof text, "%s", k.text.c_str());
    // Copies whose types match TLONG and TDOUBLE, as cfitsio reads the value through an untyped
    // pointer.
    long i = k.integer;
    double d = k.number;
    if (k.kind == FitsKey::kInt) fits_update_key(fits, TLONG, key, &i, comment, &status);
    if (k.kind == FitsKey::kDouble) fits_update_key(fits, TDOUBLE, key, &d, comment, &status);
    if (k.kind == FitsKey::kString) fits_update_key(fits, TSTRING, key, text, comment, &status);
  }
  std::vector<uint16_t> pixels = f.pixels;  // cfitsio wants a non-const buffer
  fits_write_img(fits, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &status);
  // Closing gets its own status so that it cannot mask an earlier error. Its result still counts,
  // because buffered data may reach the disk only now.
  int closeStatus = 0;
  if (fits != nullptr) fits_close_file(fits, &closeStatus);
  if (status == 0) status = closeStatus;
  if (status != 0) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    error = path + ": " + text;
    return false;
  }
  return true;
}

bool writePng(const Frame &f, const std::string &path, std::string &error) {
  if (f.pixels.empty()) {
    error = "empty frame";
    return false;
  }
  std::vector<uint16_t> sorted = f.pixels;
  // Skips half a percent at each end so a few hot or dead pixels do not set the stretch: for 1000
  // pixels lo is 5 and hi is 994.
  const size_t lo = sorted.size() / 200, hi = sorted.size() - 1 - sorted.size() / 200;
  // Only the element at the given position ends up in sorted order, which is cheaper than a full
  // sort. low must be read before the second call reorders the data.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(lo), sorted.end());
  const double low = sorted[lo];
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(hi), sorted.end());
  // Keeping high at least one above low avoids a division by zero on a uniform image, which then
  // comes out black.
  const double high = std::max(low + 1.0, static_cast<double>(sorted[hi]));
  std::vector<uint8_t> gray(f.pixels.size());
  const size_t w = static_cast<size_t>(f.width), h = static_cast<size_t>(f.height);
  for (size_t y = 0; y < h; ++y) {
    const uint16_t *src = &f.pixels[(h - 1 - y) * w];  // the FITS file's last row is the top
    for (size_t x = 0; x < w; ++x) {
      // With low 100 and high 1100, a pixel of 600 gives 127.5 and is stored as 127. Values
      // outside the range are clamped before the cast to 8 bits.
      const double v = (src[x] - low) / (high - low) * 255.0;
      gray[y * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_GRAY;
  if (png_image_write_to_file(&image, path.c_str(), 0, gray.data(), static_cast<png_int_32>(w),
                              nullptr) == 0) {
    error = path + ": " + image.message;
    return false;
  }
  return true;
}

}  // namespace x2host
