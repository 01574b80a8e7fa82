// Frame geometry, exposures, and the frame with its FITS keys: the frame is
// read straight into the buffer the base class sends from, and binned there
// where the driver bins.
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "zel_ccd.h"

namespace zelindi {

namespace {

// A frame may be late by its download and the camera's own overhead; past
// this margin the exposure is reported failed instead of waiting forever.
constexpr double kReadyMarginS = 60.0;

std::string utcNow() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  gmtime_r(&tv.tv_sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<long>(tv.tv_usec));
  return buf;
}

// Software binning, in place: each output pixel the sum of its bx x by block,
// held at full scale as a camera binning in its own electronics does. Output
// pixel (r, c) lands at r * w + c, never after the first input of its block
// (r * by * in_w + c * bx, as w <= in_w), so no input is overwritten before
// it is read.
void binBlocksInPlace(uint16_t *pixels, size_t in_w, int bx, int by, size_t w, size_t h) {
  for (size_t r = 0; r < h; ++r)
    for (size_t c = 0; c < w; ++c) {
      uint32_t sum = 0;
      for (int i = 0; i < by; ++i) {
        const uint16_t *row = pixels + (r * by + i) * in_w + c * bx;
        for (int j = 0; j < bx; ++j) sum += row[j];
      }
      pixels[r * w + c] = static_cast<uint16_t>(std::min<uint32_t>(sum, 65535));
    }
}

// A whole number that fits an int, as the INDI numbers of frames and
// binning must be; anything else (NaN, 1e12, 2.5) is refused, not cast.
bool wholeInt(double v, int *out) {
  if (!std::isfinite(v) || v != std::floor(v) || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// ---- Frame geometry ----

bool ZelCCD::UpdateCCDFrame(int x, int y, int w, int h) {
  if (exposing_) {
    LOG_ERROR("The frame cannot change during an exposure; set it again once the frame is in.");
    return false;
  }
  // 64 bits: x + w of two ints may not fit in one.
  const int64_t right = int64_t{x} + w, bottom = int64_t{y} + h;
  if (x < 0 || y < 0 || w < 1 || h < 1 || right > caps_.chip_w || bottom > caps_.chip_h) {
    LOGF_ERROR("Frame %d,%d %dx%d does not fit the %dx%d chip.", x, y, w, h, caps_.chip_w,
               caps_.chip_h);
    return false;
  }
  if (!caps_.subframe && (x != 0 || y != 0 || w != caps_.chip_w || h != caps_.chip_h)) {
    LOG_ERROR("This camera reads whole frames only.");
    return false;
  }
  const int bx = PrimaryCCD.getBinX(), by = PrimaryCCD.getBinY();
  if (w / bx < 1 || h / by < 1) {
    LOG_ERROR("Frame smaller than one binned pixel.");
    return false;
  }
  PrimaryCCD.setFrame(x, y, w, h);
  return true;
}

bool ZelCCD::UpdateCCDBin(int hor, int ver) {
  if (exposing_) {
    LOG_ERROR("The binning cannot change during an exposure.");
    return false;
  }
  if (hor < 1 || ver < 1 || hor > caps_.max_bin_x || ver > caps_.max_bin_y) {
    LOGF_ERROR("Binning %dx%d: this camera bins 1 to %dx%d.", hor, ver, caps_.max_bin_x,
               caps_.max_bin_y);
    return false;
  }
  if (!caps_.bin_axes_differ && hor != ver) {
    LOG_ERROR("This camera bins both axes alike.");
    return false;
  }
  if (!caps_.software_binning && zelcam_set_binning(cam_, hor, ver) != 0) {
    LOGF_ERROR("Binning %dx%d could not be set: %s", hor, ver, lastError().c_str());
    checkGone("Binning");
    return false;
  }
  PrimaryCCD.setBin(hor, ver);
  return UpdateCCDFrame(PrimaryCCD.getSubX(), PrimaryCCD.getSubY(), PrimaryCCD.getSubW(),
                        PrimaryCCD.getSubH());
}

bool ZelCCD::UpdateCCDFrameType(INDI::CCDChip::CCD_FRAME type) {
  if (exposing_) {
    LOG_ERROR("The frame type cannot change during an exposure.");
    return false;
  }
  PrimaryCCD.setFrameType(type);
  return true;
}

bool ZelCCD::newFrame(double values[], char *names[], int n) {
  INumberVectorProperty *frame = getNumber("CCD_FRAME");
  if (frame == nullptr) return true;
  // Elements the client left out keep their values.
  double v[4] = {
      static_cast<double>(PrimaryCCD.getSubX()), static_cast<double>(PrimaryCCD.getSubY()),
      static_cast<double>(PrimaryCCD.getSubW()), static_cast<double>(PrimaryCCD.getSubH())};
  static constexpr const char *kElements[4] = {"X", "Y", "WIDTH", "HEIGHT"};
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k)
      if (names[i] != nullptr && !std::strcmp(names[i], kElements[k])) v[k] = values[i];
  int x = 0, y = 0, w = 0, h = 0;
  bool ok = wholeInt(v[0], &x) && wholeInt(v[1], &y) && wholeInt(v[2], &w) && wholeInt(v[3], &h);
  if (!ok)
    LOGF_ERROR("Frame %g,%g %gx%g: whole numbers within the %dx%d chip, please.", v[0], v[1], v[2],
               v[3], caps_.chip_w, caps_.chip_h);
  else
    ok = UpdateCCDFrame(x, y, w, h);
  frame->s = ok ? IPS_OK : IPS_ALERT;
  IDSetNumber(frame, nullptr);
  return true;
}

bool ZelCCD::newBinning(double values[], char *names[], int n) {
  INumberVectorProperty *bin = getNumber("CCD_BINNING");
  if (bin == nullptr) return true;
  double v[2] = {static_cast<double>(PrimaryCCD.getBinX()),
                 static_cast<double>(PrimaryCCD.getBinY())};
  for (int i = 0; i < n; ++i) {
    if (names[i] == nullptr) continue;
    if (!std::strcmp(names[i], "HOR_BIN")) v[0] = values[i];
    if (!std::strcmp(names[i], "VER_BIN")) v[1] = values[i];
  }
  int hor = 0, ver = 0;
  bool ok = wholeInt(v[0], &hor) && wholeInt(v[1], &ver);
  if (!ok)
    LOGF_ERROR("Binning %gx%g: this camera bins 1 to %dx%d.", v[0], v[1], caps_.max_bin_x,
               caps_.max_bin_y);
  else
    ok = UpdateCCDBin(hor, ver);
  bin->s = ok ? IPS_OK : IPS_ALERT;
  IDSetNumber(bin, nullptr);
  return true;
}

// ---- Exposure ----

// CCD_EXPOSURE before the base class takes it: false when refused here.
bool ZelCCD::newExposure(double values[], int n) {
  if (exposing_) {
    LOG_ERROR("An exposure is already running; abort it first.");
    return false;
  }
  if (n < 1 || values[0] < 0 || values[0] > caps_.max_exposure_s) {
    PrimaryCCD.setExposureFailed();
    LOGF_ERROR("Exposure must be 0 to %g s.", caps_.max_exposure_s);
    return false;
  }
  // Frame types without light may ask for 0 s; the camera's shortest time is used then.
  if (values[0] < caps_.min_exposure_s) values[0] = caps_.min_exposure_s;
  return true;
}

bool ZelCCD::StartExposure(float duration) {
  if (cam_ == nullptr) return false;
  const auto type = PrimaryCCD.getFrameType();
  const bool light = type == INDI::CCDChip::LIGHT_FRAME || type == INDI::CCDChip::FLAT_FRAME;
  double seconds = duration;
  if (type == INDI::CCDChip::BIAS_FRAME || seconds < caps_.min_exposure_s)
    seconds = caps_.min_exposure_s;
  const int bx = PrimaryCCD.getBinX(), by = PrimaryCCD.getBinY();
  // The library's window is in its binned pixels. With software binning it
  // reads the whole blocks unbinned (a camera without subframes: its chip).
  const bool software = caps_.software_binning;
  if (zelcam_set_binning(cam_, software ? 1 : bx, software ? 1 : by) != 0) {
    LOGF_ERROR("Binning %dx%d could not be set: %s", bx, by, lastError().c_str());
    checkGone("Binning");
    return false;
  }
  int x = PrimaryCCD.getSubX() / bx, y = PrimaryCCD.getSubY() / by;
  int w = PrimaryCCD.getSubW() / bx, h = PrimaryCCD.getSubH() / by;
  if (software) {
    x = PrimaryCCD.getSubX();
    y = PrimaryCCD.getSubY();
    w *= bx;
    h *= by;
    if (!caps_.subframe) {
      w = caps_.chip_w;
      h = caps_.chip_h;
    }
  }
  Shot shot;
  shot.x = PrimaryCCD.getSubX();
  shot.y = PrimaryCCD.getSubY();
  shot.w = PrimaryCCD.getSubW();
  shot.h = PrimaryCCD.getSubH();
  shot.bin_x = bx;
  shot.bin_y = by;
  shot.read_w = w;
  shot.read_h = h;
  // The frame is read into the buffer the base class sends from (binned in
  // place where the driver bins), or straight into the FITS file it sends:
  // no second copy. Its pages are touched only where the frame goes there.
  reclaimFrameBuffer();
  PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(static_cast<size_t>(w) * h * 2));
  if (PrimaryCCD.getFrameBuffer() == nullptr) {
    LOG_ERROR("Exposure refused: no memory for the frame.");
    return false;
  }
  exposure_start_utc_ = utcNow();
  exposure_start_ = std::chrono::steady_clock::now();
  if (zelcam_start_exposure(cam_, seconds, light, x, y, w, h) != 0) {
    LOGF_ERROR("Exposure refused: %s", lastError().c_str());
    checkGone("Exposure");
    return false;
  }
  exposure_s_ = seconds;
  shot_ = shot;
  PrimaryCCD.setExposureDuration(seconds);
  exposing_ = true;
  InExposure = true;
  exposure_temperature_ = TemperatureN[0].value;
  LOGF_DEBUG("Exposure %.6f s, %s, window %d,%d %dx%d binned %dx%d.", seconds,
             light ? "light" : "dark", x, y, w, h, bx, by);
  if (timer_id_ >= 0) RemoveTimer(timer_id_);
  timer_id_ = -1;
  polled_ = false;
  scheduleTimer();
  return true;
}

bool ZelCCD::AbortExposure() {
  if (!exposing_) return true;
  exposing_ = false;
  InExposure = false;
  if (zelcam_abort_exposure(cam_, false) != 0) {
    LOGF_WARN("Abort: %s", lastError().c_str());
    if (checkGone("Abort")) return false;
  }
  LOG_INFO("Exposure aborted.");
  return true;
}

void ZelCCD::pollExposure(std::chrono::steady_clock::time_point now) {
  const double left = exposure_s_ - std::chrono::duration<double>(now - exposure_start_).count();
  if (left > 0) {
    PrimaryCCD.setExposureLeft(left);
    return;
  }
  bool ready = false;
  if (zelcam_image_ready(cam_, &ready) != 0) {
    failExposure(lastError());
  } else if (ready) {
    finishExposure();
  } else if (-left > kReadyMarginS + exposure_s_ * 0.1) {
    zelcam_abort_exposure(cam_, false);
    failExposure("the camera did not deliver the frame");
  } else {
    PrimaryCCD.setExposureLeft(0);
  }
}

void ZelCCD::failExposure(const std::string &why) {
  exposing_ = false;
  InExposure = false;
  if (checkGone("Exposure")) return;
  PrimaryCCD.setExposureFailed();
  LOGF_ERROR("Exposure failed: %s", why.c_str());
}

void ZelCCD::finishExposure() {
  // The geometry of the exposure's start, not what CCD_FRAME says now.
  const Shot &k = shot_;
  const int bx = k.bin_x, by = k.bin_y;
  const size_t w = static_cast<size_t>(k.w / bx);
  const size_t h = static_cast<size_t>(k.h / by);
  const size_t read_bytes = static_cast<size_t>(k.read_w) * static_cast<size_t>(k.read_h) * 2;
  // Downloading: the countdown is over but the exposure is still busy.
  PrimaryCCD.setExposureLeft(0);
  // The previous frame's upload is over before this one is written.
  reclaimFrameBuffer();
  egain_.reset();
  float egain = 0;
  if (caps_.egain && zelcam_get_value(cam_, ZELCAM_VALUE_GAIN, &egain) == 0 &&
      std::isfinite(egain) && egain > 0)
    egain_ = egain;
  // A FITS frame that needs no binning here goes straight into the file the
  // base class sends, so that the driver holds no frame of its own beside
  // the library's and the file's. Only where the library holds the frame
  // already (USB, timed by the host: transferred when the exposure ended),
  // so that reading it cannot fail once the file is under way.
  if (EncodeFormatSP[FORMAT_FITS].getState() == ISS_ON && read_bytes == w * h * 2 &&
      ref_.transport == Transport::Usb && !caps_.camera_timed &&
      (!caps_.software_binning || (bx == 1 && by == 1))) {
    deliverInFits(w, h);
    return;
  }
  std::string failure;
  {
    // The base class's upload thread reads this buffer under the same lock.
    std::lock_guard<std::mutex> guard(ccdBufferLock);
    failure = readIntoFrameBuffer(w, h, read_bytes);
  }
  if (!failure.empty()) {
    failExposure(failure);
    return;
  }
  date_obs_ = exposure_start_utc_;
  date_obs_from_gps_ = false;
  stampFrame();
  exposing_ = false;
  InExposure = false;
  LOGF_DEBUG("Frame read, %zux%zu.", w, h);
  ExposureComplete(&PrimaryCCD);
}

// The frame into the chip's own buffer (binned there where the driver
// bins); the reason when it fails.
std::string ZelCCD::readIntoFrameBuffer(size_t w, size_t h, size_t read_bytes) {
  const Shot &k = shot_;
  const int bx = k.bin_x, by = k.bin_y;
  uint8_t *buffer = PrimaryCCD.getFrameBuffer();
  if (buffer == nullptr || static_cast<size_t>(PrimaryCCD.getFrameBufferSize()) < read_bytes)
    return "the frame buffer does not hold the frame";
  if (zelcam_read_image(cam_, buffer, read_bytes) != 0) return lastError();
  if (caps_.software_binning) {
    // The frame as read, unbinned; its top left blocks make the binned frame.
    binBlocksInPlace(reinterpret_cast<uint16_t *>(buffer), static_cast<size_t>(k.read_w), bx, by, w,
                     h);
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(w * h * 2), false);
    return {};
  }
  // The camera may make a smaller frame than the subframe asked for (a
  // family's own limits): the image takes the frame's own shape.
  int fw = 0, fh = 0;
  if (zelcam_get_frame_size(cam_, &fw, &fh) != 0) return lastError();
  if (fw <= 0 || fh <= 0 || static_cast<size_t>(fw) * static_cast<size_t>(fh) > w * h)
    return "the camera reported a frame that does not fit the subframe";
  if (static_cast<size_t>(fw) != w || static_cast<size_t>(fh) != h) {
    LOGF_WARN("The frame is %dx%d, smaller than the %zux%zu asked for.", fw, fh, w, h);
    PrimaryCCD.setFrame(k.x, k.y, fw * bx, fh * by);
  }
  PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(fw) * static_cast<uint32_t>(fh) * 2, false);
  return {};
}

void ZelCCD::deliverInFits(size_t w, size_t h) {
  const Shot &k = shot_;
  // The file's size is fixed before the frame is read: the frame's own
  // shape where the library knows it already (a family's limits).
  int fw = 0, fh = 0;
  if (zelcam_get_frame_size(cam_, &fw, &fh) != 0) {
    failExposure(lastError());
    return;
  }
  if (fw <= 0 || fh <= 0 || static_cast<size_t>(fw) * static_cast<size_t>(fh) > w * h) {
    failExposure("the camera reported a frame that does not fit the subframe");
    return;
  }
  if (static_cast<size_t>(fw) != w || static_cast<size_t>(fh) != h) {
    LOGF_WARN("The frame is %dx%d, smaller than the %zux%zu asked for.", fw, fh, w, h);
    PrimaryCCD.setFrame(k.x, k.y, fw * k.bin_x, fh * k.bin_y);
  }
  const size_t bytes = static_cast<size_t>(fw) * static_cast<size_t>(fh) * 2;
  // The size alone: the chip's own buffer keeps its pages untouched.
  PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(bytes), false);
  date_obs_ = exposure_start_utc_;
  date_obs_from_gps_ = false;
  {
    std::lock_guard<std::mutex> g(handoff_mutex_);
    handoff_ = Handoff::Waiting;
    handoff_region_ = nullptr;
    handoff_bytes_ = bytes;
  }
  ExposureComplete(&PrimaryCCD);
  // The base class's thread reaches addFITSKeywords within moments (the
  // previous upload is over, see reclaimFrameBuffer); it does not when it
  // could not make the file (no memory).
  std::unique_lock<std::mutex> lock(handoff_mutex_);
  const bool posted = handoff_cv_.wait_for(lock, std::chrono::seconds(10), [this] {
    return handoff_ == Handoff::Posted || handoff_ == Handoff::Abandoned;
  }) && handoff_ == Handoff::Posted;
  if (!posted) {
    handoff_ = Handoff::Abandoned;
    lock.unlock();
    failExposure("the frame's FITS file could not be made");
    return;
  }
  uint8_t *region = handoff_region_;
  lock.unlock();
  bool ok = zelcam_read_image(cam_, region, bytes) == 0;
  std::string why = ok ? std::string() : lastError();
  int rw = 0, rh = 0;
  if (ok && (zelcam_get_frame_size(cam_, &rw, &rh) != 0 || rw != fw || rh != fh)) {
    ok = false;
    why = "the camera delivered a " + std::to_string(rw) + "x" + std::to_string(rh) +
          " frame, not the " + std::to_string(fw) + "x" + std::to_string(fh) + " it announced";
  }
  if (ok) stampFrame();
  lock.lock();
  handoff_ = ok ? Handoff::Filled : Handoff::Failed;
  lock.unlock();
  handoff_cv_.notify_all();
  if (!ok) {
    failExposure(why);
    return;
  }
  exposing_ = false;
  InExposure = false;
  LOGF_DEBUG("Frame read, %dx%d.", fw, fh);
}

void ZelCCD::reclaimFrameBuffer() {
  // The base class's upload thread holds the lock until its file is sent
  // and freed.
  std::lock_guard<std::mutex> guard(ccdBufferLock);
  if (own_frame_ != nullptr) {
    PrimaryCCD.setFrameBuffer(own_frame_);
    own_frame_ = nullptr;
  }
}

// On the base class's upload thread, holding ccdBufferLock, the FITS file
// open with its keys: the main thread reads the frame into the file's data
// unit in host order and the base class's write of the image from the
// chip's buffer, pointed there, turns it to big-endian in place (each block
// is converted before its bytes are written back, over itself).
void ZelCCD::receiveFrameInFits(INDI::CCDChip *chip, fitsfile *f) {
  std::unique_lock<std::mutex> lock(handoff_mutex_);
  if (handoff_ == Handoff::Idle) return;  // the frame is in the chip's buffer
  if (handoff_ == Handoff::Waiting) {
    const size_t bytes = handoff_bytes_;
    int status = 0;
    // The data unit at its full size (the file holds room for it from the
    // start, so it does not move), the buffers written out, then its place.
    uint16_t last = 0;
    fits_write_img(f, TUSHORT, static_cast<LONGLONG>(bytes / 2), 1, &last, &status);
    fits_flush_buffer(f, 0, &status);
    LONGLONG head = 0, data = 0, end = 0;
    fits_get_hduaddrll(f, &head, &data, &end, &status);
    auto *block = static_cast<uint8_t *>(*chip->fitsMemoryBlockPointer());
    const size_t size = *chip->fitsMemorySizePointer();
    if (status == 0 && block != nullptr && data > 0 && static_cast<size_t>(data) + bytes <= size) {
      handoff_region_ = block + data;
      handoff_ = Handoff::Posted;
      lock.unlock();
      handoff_cv_.notify_all();
      lock.lock();
      handoff_cv_.wait(lock, [this] { return handoff_ != Handoff::Posted; });
    } else {
      handoff_ = Handoff::Abandoned;
      handoff_region_ = nullptr;
      lock.unlock();
      handoff_cv_.notify_all();
      lock.lock();
    }
  }
  const bool filled = handoff_ == Handoff::Filled;
  uint8_t *region = handoff_region_;
  handoff_ = Handoff::Idle;
  lock.unlock();
  // The image is written from the data unit itself, over itself. Where the
  // read failed the main thread has reported the exposure failed; libindi
  // offers no way to stop this upload that does not crash it (its FITS
  // error path closes the file twice), so the unread bytes go out as they
  // are. Only frames the library holds already come this way (see
  // finishExposure), whose read cannot fail but for a camera gone between
  // two calls.
  if (region != nullptr) {
    own_frame_ = chip->getFrameBuffer();
    chip->setFrameBuffer(region);
  }
  if (filled) {
    int status = 0;
    // DATE-OBS as the frame's read made it (the camera's GPS stamp).
    fits_update_key_str(f, "DATE-OBS", date_obs_.c_str(),
                        date_obs_from_gps_ ? "UTC start of exposure, camera GPS"
                                           : "UTC start of exposure, host clock",
                        &status);
  }
}

// ---- FITS keys ----

void ZelCCD::addFITSKeywords(INDI::CCDChip *chip) {
  INDI::CCD::addFITSKeywords(chip);
  fitsfile *f = *chip->fitsFilePointer();
  if (f == nullptr) return;
  // The base class writes INSTRUME, EXPTIME, binning and binned pixel size
  // from what the driver gave it; these are the keys it cannot know. Two of
  // them replace its own: DATE-OBS from the camera's GPS (or the host clock)
  // to the microsecond, and CCD-TEMP read at the start, on every camera (the
  // base writes it only with a cooler, read after the download).
  int status = 0;
  char text[80];
  std::snprintf(text, sizeof text, "%s", date_obs_.c_str());
  fits_update_key_str(f, "DATE-OBS", text,
                      date_obs_from_gps_ ? "UTC start of exposure, camera GPS"
                                         : "UTC start of exposure, host clock",
                      &status);
  double temperature = exposure_temperature_;
  fits_update_key_fixdbl(f, "CCD-TEMP", temperature, 3, "CCD Temperature (Celsius)", &status);
  if (caps_.cooler && cooler_on_) {
    double set = setpoint_;
    fits_update_key_fixdbl(f, "SET-TEMP", set, 3, "CCD set-point (Celsius)", &status);
  }
  // GAIN is the setting the camera was asked for, EGAIN its electrons per
  // ADU, as INDI clients and capture programs read them.
  if (caps_.max_gain >= 0) {
    long g = std::lround(GainNP[GAIN_VALUE].getValue());
    fits_update_key_lng(f, "GAIN", g, "Gain setting", &status);
  }
  if (egain_) {
    double e = *egain_;
    fits_update_key_dbl(f, "EGAIN", e, 4, "Electrons per ADU", &status);
  }
  const int mode = ReadModeSP.findOnSwitchIndex();
  if (mode >= 0 && mode < static_cast<int>(caps_.read_modes.size())) {
    std::snprintf(text, sizeof text, "%s", caps_.read_modes[mode].name.c_str());
    fits_update_key_str(f, "READMODE", text, "Read mode", &status);
  }
  if (caps_.filters > 0 && CurrentFilter >= 1 &&
      CurrentFilter <= static_cast<int>(filter_texts_.size())) {
    const char *name = filter_texts_[CurrentFilter - 1].text;
    std::snprintf(text, sizeof text, "%s", name ? name : "");
    fits_update_key_str(f, "FILTER", text, "Filter", &status);
  }
  if (gps_ && gps_fix_) {
    double lat = gps_lat_, lon = gps_lon_;
    fits_update_key_dbl(f, "SITELAT", lat, 8, "Site latitude (degrees), camera GPS", &status);
    fits_update_key_dbl(f, "SITELONG", lon, 8, "Site longitude (degrees east), camera GPS",
                        &status);
  }
  if (status != 0) {
    char err[32] = {};
    fits_get_errstatus(status, err);
    LOGF_WARN("FITS header: %s", err);
  }
  if (chip == &PrimaryCCD) receiveFrameInFits(chip, f);
}

}  // namespace zelindi
