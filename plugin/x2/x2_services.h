// Our own declarations of the host services an X2 camera plug-in uses:
// strings, the mutex, the settings store, the facade and the settings form.
// Written from what the plug-in needs of them; the host implements them.
#pragma once

// Host camera selectors. The plug-in passes them through untouched.
enum enumCameraIndex : int { CAMERA_INDEX_NONE = 0, CAMERA_INDEX_PLUGIN = 10000 };
enum enumWhichCCD : int { CCD_IMAGER = 0, CCD_GUIDER = 1 };
enum enumLPTPort : int { LPT_PORT_NONE = 0 };

// Picture types of an exposure request.
enum enumPictureType : int {
  PT_UNKNOWN = 0,
  PT_LIGHT = 1,
  PT_BIAS = 2,
  PT_DARK = 3,
  PT_FLAT = 4,
  PT_AUTODARK = 5,
};

// A text owned by the host; the receiver copies what it is given.
class BasicStringInterface {
 public:
  virtual ~BasicStringInterface() {}
  virtual BasicStringInterface& operator=(const char* text) = 0;
};

class MutexInterface {
 public:
  virtual ~MutexInterface() {}
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

// Scoped lock over a host mutex that may be null.
class X2MutexLocker {
 public:
  explicit X2MutexLocker(MutexInterface* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->lock();
  }
  ~X2MutexLocker() {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  X2MutexLocker(const X2MutexLocker&) = delete;
  X2MutexLocker& operator=(const X2MutexLocker&) = delete;

 private:
  MutexInterface* mutex_;
};

// The host's persistent settings, keyed by section and key.
class BasicIniUtilInterface {
 public:
  virtual ~BasicIniUtilInterface() {}
  virtual int readInt(const char* section, const char* key, const int& defaultValue) = 0;
  virtual int writeInt(const char* section, const char* key, const int& value) = 0;
  virtual double readDouble(const char* section, const char* key, const double& defaultValue) = 0;
  virtual int writeDouble(const char* section, const char* key, const double& value) = 0;
  // Fills out (NUL-terminated within size) with the stored text or the default.
  virtual void readString(const char* section, const char* key, const char* defaultValue,
                          char* out, int size) = 0;
  virtual int writeString(const char* section, const char* key, const char* value) = 0;
};

// Widgets of the settings form, addressed by object name.
class X2GUIExchangeInterface {
 public:
  virtual ~X2GUIExchangeInterface() {}
  virtual void setEnabled(const char* widget, const bool& enabled) = 0;
  virtual void setCurrentIndex(const char* widget, const int& index) = 0;
  virtual int currentIndex(const char* widget) = 0;
  virtual void comboBoxAppendString(const char* widget, const char* text) = 0;
  // Only "clear" without arguments is used.
  virtual void invokeMethod(const char* widget, const char* method) = 0;
  virtual void setPropertyString(const char* widget, const char* property, const char* value) = 0;
  // size: the buffer size on entry.
  virtual void propertyString(const char* widget, const char* property, char* value,
                              const int& size) = 0;
  virtual void setPropertyInt(const char* widget, const char* property, const int& value) = 0;
  virtual void propertyInt(const char* widget, const char* property, int& value) = 0;
};

// Receives the form's events while it runs.
class X2GUIEventInterface {
 public:
  virtual void uiEvent(X2GUIExchangeInterface* exchange, const char* event) = 0;
};

// The modal form object the facade creates.
class X2GUIInterface {
 public:
  virtual ~X2GUIInterface() {}
  virtual int loadUserInterface(const char* fileName, const int& deviceType,
                                const int& instanceIndex) = 0;
  virtual X2GUIExchangeInterface* X2DX() = 0;
  // accepted: true when the user closed the form with OK.
  virtual int exec(bool& accepted) = 0;
};

// Facade commands the plug-in uses.
enum : int {
  X2_FACADE_CREATE_FORM = 101,   // in: X2GUIEventInterface*, out: X2GUIInterface**
  X2_FACADE_DISPOSE_FORM = 102,  // in: null, out: X2GUIInterface**
};

class TheSkyXFacadeForDriversInterface {
 public:
  virtual ~TheSkyXFacadeForDriversInterface() {}
  virtual int doCommand(const int& command, void* in, void* out) = 0;
};
