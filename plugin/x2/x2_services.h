// Our own declarations of the host services an X2 camera plug-in is handed:
// strings, the mutex, the settings store, the facade and the settings form.
// Bound to the host's binary layout: every virtual method the host declares,
// in its slot order, with its exact parameter passing (a by-value bool and a
// const bool& compile alike on both sides and fail at run time).
#pragma once

// ---- Camera selectors and picture types (4-byte enums) ---------------------

typedef enum { CI_NONE = 0, CI_PLUGIN = 10000, CI_PLUGIN_LAST = CI_PLUGIN + 50000 } enumCameraIndex;
typedef enum { CCD_IMAGER = 0, CCD_GUIDER = 1 } enumWhichCCD;
typedef enum {
  PT_UNKNOWN = 0,
  PT_LIGHT = 1,
  PT_BIAS = 2,
  PT_DARK = 3,
  PT_FLAT = 4,
  PT_AUTODARK = 5,
} enumPictureType;
typedef enum {
  zDEV_NONE = 0,
  zDEV_LPT1 = 1,
  zDEV_LPT2 = 2,
  zDEV_LPT3 = 3,
  zDEV_USB = 0x7F00,
  zDEV_ETH = 0x7F01,
  zDEV_USB1 = 0x7F02,
  zDEV_USB2 = 0x7F03,
  zDEV_USB3 = 0x7F04,
  zDEV_USB4 = 0x7F05,
} enumLPTPort;

// ---- Identifiers of the host's services ------------------------------------

inline constexpr const char *kTheSkyXFacadeForDriversInterfaceName =
    "com.bisque.TheSkyX.Components.TheSkyXFacadeForDriversInterface/1.0";
inline constexpr const char *kBasicStringInterfaceName =
    "com.bisque.TheSkyX.Components.BasicStringInterface/1.0";
inline constexpr const char *kBasicIniUtilInterfaceName =
    "com.bisque.TheSkyX.Components.BasicIniUtilInterface/1.0";
inline constexpr const char *kMutexInterfaceName =
    "com.bisque.TheSkyX.Components.MutexInterface/1.0";
inline constexpr const char *kX2GUIInterfaceName = "com.bisque.TheSkyX.X2GUIInterface/1.0";
inline constexpr const char *kX2GUIEventInterfaceName =
    "com.bisque.TheSkyX.X2GUIEventInterface/1.0";

// ---- Strings -----------------------------------------------------------------

// A text owned by the host; the receiver copies what it is given.
class BasicStringInterface {
 public:
  virtual ~BasicStringInterface() {}
  virtual BasicStringInterface &operator=(const char *text) = 0;
  virtual BasicStringInterface &operator+=(const char *text) = 0;
};

// ---- Mutex -----------------------------------------------------------------------

class MutexInterface {
 public:
  virtual ~MutexInterface() {}
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

// Scoped lock over a host mutex that may be null.
class X2MutexLocker {
 public:
  explicit X2MutexLocker(MutexInterface *mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->lock();
  }
  ~X2MutexLocker() {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  X2MutexLocker(const X2MutexLocker &) = delete;
  X2MutexLocker &operator=(const X2MutexLocker &) = delete;

 private:
  MutexInterface *mutex_;
};

// ---- Settings store ------------------------------------------------------------

// The host's persistent settings, keyed by section and key. Reads always
// have a default; writes return 0 or an error code.
class BasicIniUtilInterface {
 public:
  virtual ~BasicIniUtilInterface() {}
  virtual int readInt(const char *section, const char *key, const int &defaultValue) = 0;
  virtual int writeInt(const char *section, const char *key, const int &value) = 0;
  virtual double readDouble(const char *section, const char *key, const double &defaultValue) = 0;
  virtual int writeDouble(const char *section, const char *key, const double &value) = 0;
  // Fills out (NUL-terminated within size) with the stored text or the default.
  virtual void readString(const char *section, const char *key, const char *defaultValue, char *out,
                          int size) = 0;
  virtual int writeString(const char *section, const char *key, const char *value) = 0;
};

// ---- The settings form -------------------------------------------------------------

// Widgets of a loaded form, addressed by object name. Text out-parameters go
// to caller buffers of the given size.
class X2GUIExchangeInterface {
 public:
  virtual ~X2GUIExchangeInterface() {}
  virtual void setText(const char *object, const char *text) = 0;
  virtual void text(const char *object, char *out, const int &size) = 0;
  virtual void setEnabled(const char *object, const bool &enabled) = 0;
  virtual bool isEnabled(const char *object) = 0;
  virtual void setCurrentIndex(const char *object, const int &index) = 0;
  virtual int currentIndex(const char *object) = 0;
  virtual void setChecked(const char *object, const int &checked) = 0;
  virtual int isChecked(const char *object) = 0;
  virtual void comboBoxAppendString(const char *object, const char *text) = 0;
  virtual void tableWidgetSetItem(const char *object, const int &row, const int &column,
                                  const char *text) = 0;
  virtual void tableWidgetGetItem(const char *object, const int &row, const int &column, char *out,
                                  const int &size) = 0;
  virtual void tableWidgetCurrentRow(const char *object, int &row) = 0;
  virtual void tableWidgetCurrentCol(const char *object, int &column) = 0;
  virtual void tableWidgetRemoveRow(const char *object, const int &row) = 0;
  virtual void tableWidgetRemoveCol(const char *object, const int &column) = 0;
  virtual void messageBox(const char *title, const char *message) = 0;
  // A signal or slot of the widget (no properties), with at most one argument.
  virtual bool invokeMethod(const char *object, const char *method, char *returnOut = nullptr,
                            const int &returnSize = 0, const char *argument = nullptr) = 0;
  virtual void setPropertyString(const char *object, const char *property, const char *value) = 0;
  virtual void propertyString(const char *object, const char *property, char *out,
                              const int &size) = 0;
  virtual void setPropertyInt(const char *object, const char *property, const int &value) = 0;
  virtual void propertyInt(const char *object, const char *property, int &value) = 0;
  virtual void setPropertyDouble(const char *object, const char *property, const double &value) = 0;
  virtual void propertyDouble(const char *object, const char *property, double &value) = 0;
};

// Receives the form's events ("on_<object>_<signal>") while it runs. No
// virtual destructor: the method is the first entry of the table.
class X2GUIEventInterface {
 public:
  virtual void uiEvent(X2GUIExchangeInterface *exchange, const char *event) = 0;
};

// The modal form object the facade creates.
class X2GUIInterface {
 public:
  virtual ~X2GUIInterface() {}
  virtual int loadUserInterface(const char *fileName, const int &deviceType,
                                const int &instanceIndex) = 0;
  virtual X2GUIExchangeInterface *X2DX() = 0;
  // accepted: true when the user closed the form with OK.
  virtual int exec(bool &accepted) = 0;
};

// ---- Facade ---------------------------------------------------------------------------

class TheSkyXFacadeForDriversInterface {
 public:
  // doCommand's commands. GET_X2UI: in X2GUIEventInterface*, out
  // X2GUIInterface**; UNGET_X2UI: in null, out the X2GUIInterface** to dispose of.
  enum Command { CURRENT_TARGET = 100, GET_X2UI = 101, UNGET_X2UI = 102 };

  virtual ~TheSkyXFacadeForDriversInterface() {}
  virtual void version(char *out, const int &size) const = 0;
  virtual int build() const = 0;
  virtual double latitude() const = 0;
  virtual double longitude() const = 0;
  virtual double timeZone() const = 0;
  virtual double elevation() const = 0;
  virtual double julianDate() const = 0;
  virtual double lst() const = 0;
  virtual double hourAngle(const double &rightAscension) const = 0;
  virtual int localDateTime(int &year, int &month, int &day, int &hour, int &minute, double &second,
                            int &daylightSaving) const = 0;
  virtual int utInISO8601(char *out, const int &size) const = 0;
  virtual int localDateTime(char *out, const int &size) const = 0;
  virtual int removeRefraction(double &ra, double &dec) const = 0;
  virtual int addRefraction(double &ra, double &dec) const = 0;
  virtual int EqNowToJ2K(double &ra, double &dec) const = 0;
  virtual int EqToHz(const double &ra, const double &dec, double &azimuth,
                     double &altitude) const = 0;
  virtual int HzToEq(const double &azimuth, const double &altitude, double &ra,
                     double &dec) const = 0;
  virtual void pathToWriteConfigFilesTo(char *out, const int &size) const = 0;
  virtual int doCommand(const int &command, void *in, void *out) const = 0;
};
