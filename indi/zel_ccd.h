// One Zel camera as an INDI device: INDI::CCD with the camera's filter wheel
// and guide port, on the public zelcam C interface only. The base class does
// the standard work (exposure, frame and binning properties, the cooling
// ramp's property, the FITS file and its standard keys); the hooks here are
// thin and each concern lives in a file of its own:
//   zel_ccd.cpp       connection, capabilities, dispatch, the poll timer
//   properties.cpp    our own properties and the camera settings behind them
//   exposure.cpp      frame geometry, exposures, the frame and its FITS keys
//   cooling.cpp       set-point, ramp, cooler switch, temperature polling
//   filter_wheel.cpp  FilterInterface on the camera's wheel
//   gps.cpp           the camera's GPS receiver and time stamps
//   guide.cpp         pulses through the camera's guide port
#pragma once

#include <indiccd.h>
#include <indifilterinterface.h>
#include <indipropertylight.h>
#include <indipropertynumber.h>
#include <indipropertyswitch.h>
#include <indipropertytext.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelcam.h"
#include "zelcam_client.h"

namespace zelindi {

enum class Transport { Usb, Eth };

// What discovery knows about a camera before it is connected.
struct CameraRef {
  Transport transport = Transport::Usb;
  int camera_id = 0;
  std::string model;  // the camera's own description text
  // Where the listing last saw a USB camera: a camera another program holds
  // tells no id, only its bus position and product id.
  int bus = 0, address = 0;
  uint16_t product_id = 0;
};

// Points the library at the adapter address the hub shows before an adapter
// call for this camera; false, with the reason, when it cannot (driver.cpp).
bool prepareAdapter(int camera_id, std::string *why);

// Shows the project's one version in the device's DRIVER_INFO (libindi's
// own version numbers have two parts only). After initProperties().
void showProjectVersion(INDI::DefaultDevice &device);

// Our own property group.
inline constexpr const char *kZelGroup = "Zel Camera";

class ZelCCD : public INDI::CCD, public INDI::FilterInterface {
 public:
  ZelCCD(const CameraRef &ref, const std::string &device_name);
  ~ZelCCD() override;

  const CameraRef &ref() const { return ref_; }
  // A search found the camera again at this bus position (USB).
  void seenAt(int bus, int address) {
    ref_.bus = bus;
    ref_.address = address;
  }

  const char *getDefaultName() override;
  bool initProperties() override;
  bool updateProperties() override;
  bool ISNewNumber(const char *dev, const char *name, double values[], char *names[],
                   int n) override;
  bool ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[],
                   int n) override;
  bool ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) override;

  // FilterInterface
  int QueryFilter() override;
  bool SelectFilter(int position) override;
  bool GetFilterNames() override;
  bool SetFilterNames() override;

 protected:
  bool Connect() override;
  bool Disconnect() override;
  void TimerHit() override;
  bool saveConfigItems(FILE *fp) override;

  bool StartExposure(float duration) override;
  bool AbortExposure() override;
  bool UpdateCCDFrame(int x, int y, int w, int h) override;
  bool UpdateCCDBin(int hor, int ver) override;
  bool UpdateCCDFrameType(INDI::CCDChip::CCD_FRAME type) override;
  void addFITSKeywords(INDI::CCDChip *chip) override;
  int SetTemperature(double temperature) override;

  IPState GuideNorth(uint32_t ms) override;
  IPState GuideSouth(uint32_t ms) override;
  IPState GuideEast(uint32_t ms) override;
  IPState GuideWest(uint32_t ms) override;

 private:
  struct Capabilities {
    std::string model, firmware;
    int chip_w = 0, chip_h = 0;
    double pixel_w_um = 0, pixel_h_um = 0;
    int max_bin_x = 1, max_bin_y = 1;
    bool bin_axes_differ = true;
    // The library bins none: the driver sums the blocks itself.
    bool software_binning = false;
    bool subframe = true;
    bool shutter = false;
    bool cooler = false;
    bool cooler_power = false;
    bool fan = false;
    int max_fan = 0;
    bool heating = false;
    int max_heating = 0;
    bool preflash = false;
    bool guide = false;
    int max_guide_ms = 32767;
    int filters = 0;
    int max_gain = -1;   // -1: no settable gain
    bool egain = false;  // value 20 (electrons per ADU) readable
    double min_exposure_s = 0.001;
    double max_exposure_s = 3600;
    // The camera answers GPS queries (it may carry a receiver); whether it
    // does shows only once the receiver reports satellites or a fix.
    bool gps_queries = false;
    bool camera_timed = false;                         // the frame is transferred when it is read
    std::vector<zelcam::client::ReadMode> read_modes;  // the modes that can be set
    int default_read_mode = 0;                         // the one to start in, in read_modes
  };

  // The geometry of the exposure under way, fixed at its start: the frame
  // sent is the one read, whatever the client changes meanwhile.
  struct Shot {
    int x = 0, y = 0, w = 0, h = 0;  // CCD_FRAME, unbinned chip pixels
    int bin_x = 1, bin_y = 1;
    int read_w = 0, read_h = 0;  // the window the library reads, in its pixels
  };

  // zel_ccd.cpp
  // What the camera can do, from the client layer's reading at the opening.
  void readCapabilities();
  std::string lastError() const;
  // A failed call on a camera that went away: leaves the device disconnected.
  bool checkGone(const char *what);
  void dropConnection(const std::string &why);
  void scheduleTimer();

  // properties.cpp
  void initOwnProperties();
  void setUpOwnProperties();  // from the capabilities, at connection
  void defineOwnProperties();
  void deleteOwnProperties();
  bool applyReadMode(int mode);  // an index into caps_.read_modes
  bool newGain(double values[], char *names[], int n);
  bool newLevel(INDI::PropertyNumber &property, int max, const char *what, double values[],
                char *names[], int n);
  bool newPreflash(double values[], char *names[], int n);
  bool newReadMode(ISState *states, char *names[], int n);

  // exposure.cpp
  // CCD_FRAME and CCD_BINNING as clients send them: any double, any subset.
  bool newFrame(double values[], char *names[], int n);
  bool newBinning(double values[], char *names[], int n);
  bool newExposure(double values[], int n);
  void pollExposure(std::chrono::steady_clock::time_point now);
  void finishExposure();
  // The frame read straight into the FITS file the base class sends.
  void deliverInFits(size_t w, size_t h);
  std::string readIntoFrameBuffer(size_t w, size_t h, size_t read_bytes);
  void failExposure(const std::string &why);
  // The chip's own frame buffer back from a FITS file it was lent to, once
  // the base class's upload of that file is over.
  void reclaimFrameBuffer();
  // In addFITSKeywords, on the base class's upload thread.
  void receiveFrameInFits(INDI::CCDChip *chip, fitsfile *f);

  // cooling.cpp
  void setUpCooling();
  bool newRamp(double values[], char *names[], int n);
  bool newCooler(ISState *states, char *names[], int n);
  void pollTemperature();

  // filter_wheel.cpp
  bool newFilterSlot(const char *dev, const char *name, double values[], char *names[], int n);
  static void filterDone(void *p);

  // gps.cpp
  void initGpsProperties();
  void defineGpsProperties();
  void deleteGpsProperties();
  void pollGps();
  // The camera's own stamp of the frame just read, when it has a receiver.
  void stampFrame();

  // guide.cpp
  IPState guide(int16_t ra_ms, int16_t dec_ms, INDI_EQ_AXIS axis);
  IPState guidePulse(uint32_t ms, int sign, INDI_EQ_AXIS axis);
  void guideDone(INDI_EQ_AXIS axis);
  static void guideTimerNS(void *p);
  static void guideTimerWE(void *p);
  void stopGuiding();

  CameraRef ref_;
  std::string name_;
  std::optional<zelcam::client::Camera> camera_;  // open while connected
  camera_handle *cam_ = nullptr;                  // its handle, for the library's calls
  Capabilities caps_;

  // Exposure in progress.
  bool exposing_ = false;
  double exposure_s_ = 0;
  Shot shot_;
  std::chrono::steady_clock::time_point exposure_start_{};
  std::string exposure_start_utc_;  // host clock at the start, ISO 8601 to microseconds
  std::string date_obs_;            // what DATE-OBS of the frame being written says
  bool date_obs_from_gps_ = false;
  double exposure_temperature_ = 0;
  std::optional<double> egain_;  // read with the frame: the FITS keys are written on another thread

  // A frame on its way into the base class's FITS file. The base class
  // writes the file on a thread of its own: that thread says where the
  // pixels go (Posted), the main thread reads the frame there and says so
  // (Filled or Failed). The library is called from the main thread only.
  enum class Handoff { Idle, Waiting, Posted, Filled, Failed, Abandoned };
  std::mutex handoff_mutex_;
  std::condition_variable handoff_cv_;
  Handoff handoff_ = Handoff::Idle;
  uint8_t *handoff_region_ = nullptr;
  size_t handoff_bytes_ = 0;
  // The chip's own buffer while the chip points into a FITS file (guarded
  // by the base class's ccdBufferLock).
  uint8_t *own_frame_ = nullptr;

  // Cooling: the set-point the library ramps to, and whether it regulates.
  double setpoint_ = 0;
  bool cooler_on_ = false;
  // The set-point a client asked for; the base class hands SetTemperature()
  // the first step of its own ramp instead, while the library ramps itself.
  double requested_setpoint_ = 0;
  bool setpoint_requested_ = false;

  int timer_id_ = -1;
  bool polled_ = false;  // the exposure under way was polled once
  int guide_ns_timer_ = -1, guide_we_timer_ = -1;
  // Pulses under way, so that a pulse on one axis does not stop the other.
  int16_t guide_ns_dir_ = 0, guide_we_dir_ = 0;
  std::chrono::steady_clock::time_point guide_ns_end_{}, guide_we_end_{};
  std::chrono::steady_clock::time_point next_temperature_{}, next_gps_{};

  // GPS state (cameras with a receiver).
  bool gps_ = false;  // a receiver has shown itself since the connection
  bool gps_fix_ = false;
  double gps_lat_ = 0, gps_lon_ = 0, gps_alt_ = 0;

  // Properties of our own (group "Zel Camera") and the standard ones the
  // base class does not make.
  enum { COOLER_ON, COOLER_OFF };
  INDI::PropertySwitch CoolerSP{2};
  enum { COOLER_POWER_VALUE };
  INDI::PropertyNumber CoolerPowerNP{1};
  enum { GAIN_VALUE };
  INDI::PropertyNumber GainNP{1};
  INDI::PropertySwitch ReadModeSP{0};  // one element per read mode, made at connection
  enum { FAN_SPEED };
  INDI::PropertyNumber FanNP{1};
  enum { HEATING_LEVEL };
  INDI::PropertyNumber HeatingNP{1};
  enum { PREFLASH_DURATION, PREFLASH_CLEARS };
  INDI::PropertyNumber PreflashNP{2};
  enum { INFO_MODEL, INFO_CAMERA_ID, INFO_FIRMWARE, INFO_TRANSPORT };
  INDI::PropertyText InfoTP{4};
  enum { GPS_FIX };
  INDI::PropertyLight GpsFixLP{1};
  enum { GPS_LAT, GPS_LONG, GPS_ELEV };
  INDI::PropertyNumber GpsPosNP{3};
  enum { GPS_UTC, GPS_UTC_OFFSET };
  INDI::PropertyText GpsTimeTP{2};
  enum { STAMP_UTC };
  INDI::PropertyText StampTP{1};
  // FILTER_NAME's texts, from the library's list (the vector is FilterInterface's).
  std::vector<IText> filter_texts_;
};

}  // namespace zelindi
