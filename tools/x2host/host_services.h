// The host side of the X2 interfaces, as the host harness plays it: strings,
// a settings store persisted to an INI file, a mutex that catches recursive
// locking, and a facade whose settings form loads a Qt Designer file, keeps
// each widget's state and plays scripted user actions.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x2/x2_camera_interfaces.h"

namespace x2host {

class HostString : public BasicStringInterface {
 public:
  BasicStringInterface &operator=(const char *text) override {
    value = text != nullptr ? text : "";
    ++assignments;
    return *this;
  }
  BasicStringInterface &operator+=(const char *text) override {
    value += text != nullptr ? text : "";
    ++assignments;
    return *this;
  }
  std::string value;
  int assignments = 0;
};

// Sections of key=value lines; every write is saved at once, so the store
// survives the driver objects (which delete their store view) and the process.
class SettingsFile {
 public:
  explicit SettingsFile(std::string path = {});  // empty path: memory only
  std::optional<std::string> get(const std::string &section, const std::string &key) const;
  void set(const std::string &section, const std::string &key, const std::string &value);
  std::map<std::string, std::string> section(const std::string &name) const;
  std::vector<std::string> sectionNames() const;
  int writeCount() const;
  const std::string &path() const { return path_; }

 private:
  void load();
  void save() const;
  std::string path_;
  mutable std::mutex lock_;
  std::map<std::string, std::map<std::string, std::string>> data_;
  int writes_ = 0;
};

class HostIniStore : public BasicIniUtilInterface {
 public:
  explicit HostIniStore(std::shared_ptr<SettingsFile> file) : file_(std::move(file)) {}
  int readInt(const char *section, const char *key, const int &defaultValue) override;
  int writeInt(const char *section, const char *key, const int &value) override;
  double readDouble(const char *section, const char *key, const double &defaultValue) override;
  int writeDouble(const char *section, const char *key, const double &value) override;
  void readString(const char *section, const char *key, const char *defaultValue, char *out,
                  int size) override;
  int writeString(const char *section, const char *key, const char *value) override;

 private:
  std::shared_ptr<SettingsFile> file_;
};

// What the host mutexes of one harness saw; outlives the mutex objects.
struct MutexMonitor {
  std::atomic<int> locks{0};
  std::atomic<int> recursiveLocks{0};  // a thread locked what it already held
  std::atomic<int> foreignUnlocks{0};  // unlock by a thread that did not hold it
  bool abortOnMisuse = false;          // the command line stops at once
  std::atomic<bool> held{false};
};

// A real mutex. A recursive lock would deadlock a host whose mutex is not
// recursive: it is counted (or aborts) and the lock is not taken again.
class HostMutex : public MutexInterface {
 public:
  explicit HostMutex(std::shared_ptr<MutexMonitor> monitor) : monitor_(std::move(monitor)) {}
  void lock() override;
  void unlock() override;

 private:
  std::shared_ptr<MutexMonitor> monitor_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

// One widget of a loaded form.
struct Widget {
  std::string cls;
  std::string name;
  bool enabled = true;
  std::string text;
  std::vector<std::string> items;  // combo box entries
  int currentIndex = -1;
  int value = 0;
  int minimum = 0;
  int maximum = 99;
  int maxLength = 32767;
  bool checked = false;
  std::string parent;  // the nearest enclosing widget ("" for the top level)
};

// A scripted user action on the shown form.
struct UserAction {
  enum Kind { kSelect, kType, kSetValue, kClick, kAccept, kCancel } kind;
  std::string widget;
  std::string text;  // kType
  int number = 0;    // kSelect, kSetValue
};

// Parses "select:comboBox=1", "type:lineEdit=12", "value:spinBox=3",
// "click:pushButton", "accept", "cancel".
std::optional<UserAction> parseUserAction(const std::string &text);

class HostForm;

// Shared between the facade, the forms it makes and the harness.
struct FormHost {
  std::string formsDir;
  std::vector<UserAction> script;          // played by the next form's exec
  std::function<void(HostForm &)> onShow;  // called as exec starts
  int createFailures = 0;                  // next create requests answer non-zero
  int createNulls = 0;                     // next create requests answer 0 without a form
  bool noExchange = false;                 // forms offer no exchange interface
  int execResult = 0;                      // what exec returns
  // Observations.
  int created = 0;
  int disposed = 0;
  int createRequests = 0;
  std::string loadedFile;
  int loadedDeviceType = -1;
  int loadedInstance = -1;
  std::map<std::string, Widget> lastWidgets;  // the last form's state when it went
  std::vector<std::string> events;            // events delivered, in order
  std::vector<std::string> errors;            // misuse of the form by the plug-in
  std::vector<std::string> refused;           // user actions on disabled widgets
  std::vector<std::string> messages;          // message boxes shown ("title: text")
};

class HostForm : public X2GUIInterface, public X2GUIExchangeInterface {
 public:
  HostForm(X2GUIEventInterface *events, std::shared_ptr<FormHost> host)
      : events_(events), host_(std::move(host)) {}
  ~HostForm() override;

  int loadUserInterface(const char *fileName, const int &deviceType,
                        const int &instanceIndex) override;
  X2GUIExchangeInterface *X2DX() override;
  int exec(bool &accepted) override;

  void setText(const char *widget, const char *text) override;
  void text(const char *widget, char *out, const int &size) override;
  void setEnabled(const char *widget, const bool &enabled) override;
  bool isEnabled(const char *widget) override;
  void setCurrentIndex(const char *widget, const int &index) override;
  int currentIndex(const char *widget) override;
  void setChecked(const char *widget, const int &checked) override;
  int isChecked(const char *widget) override;
  void comboBoxAppendString(const char *widget, const char *text) override;
  // The forms have no table widgets: each of these is reported as misuse.
  void tableWidgetSetItem(const char *widget, const int &row, const int &column,
                          const char *text) override;
  void tableWidgetGetItem(const char *widget, const int &row, const int &column, char *out,
                          const int &size) override;
  void tableWidgetCurrentRow(const char *widget, int &row) override;
  void tableWidgetCurrentCol(const char *widget, int &column) override;
  void tableWidgetRemoveRow(const char *widget, const int &row) override;
  void tableWidgetRemoveCol(const char *widget, const int &column) override;
  void messageBox(const char *title, const char *message) override;
  bool invokeMethod(const char *widget, const char *method, char *returnOut, const int &returnSize,
                    const char *argument) override;
  void setPropertyString(const char *widget, const char *property, const char *value) override;
  void propertyString(const char *widget, const char *property, char *value,
                      const int &size) override;
  void setPropertyInt(const char *widget, const char *property, const int &value) override;
  void propertyInt(const char *widget, const char *property, int &value) override;
  void setPropertyDouble(const char *widget, const char *property, const double &value) override;
  void propertyDouble(const char *widget, const char *property, double &value) override;

  // Plays one user action; false when the widget refuses it.
  bool perform(const UserAction &action);
  const std::map<std::string, Widget> &widgets() const { return widgets_; }
  const Widget *widget(const std::string &name) const;

 private:
  Widget *find(const char *name, const char *operation, const char *wantedClass = nullptr);
  void changeIndex(Widget &w, int index);
  void deliver(const std::string &event);
  void error(const std::string &text);

  X2GUIEventInterface *events_;
  std::shared_ptr<FormHost> host_;
  std::map<std::string, Widget> widgets_;
  bool loaded_ = false;
  int eventDepth_ = 0;
};

// Loads the widgets of a Qt Designer form file and checks the host's rule
// for it: a top-level QDialog, every control inside one QFrame promoted to
// X2Form (header x2form.h), with the push buttons pushButtonOK and
// pushButtonCancel directly inside that frame. A file that breaks the rule
// is refused with the reason in error, as the host would not show it.
bool loadUiFile(const std::string &path, std::map<std::string, Widget> &widgets,
                std::string &error);

// The facade. Only doCommand's form commands do anything the plug-in relies
// on; the sky and time queries answer as a host at latitude and longitude 0
// would.
class HostFacade : public TheSkyXFacadeForDriversInterface {
 public:
  explicit HostFacade(std::shared_ptr<FormHost> host) : host_(std::move(host)) {}
  void version(char *out, const int &size) const override;
  int build() const override;
  double latitude() const override { return 0.0; }
  double longitude() const override { return 0.0; }
  double timeZone() const override { return 0.0; }
  double elevation() const override { return 0.0; }
  double julianDate() const override;
  double lst() const override;
  double hourAngle(const double &rightAscension) const override;
  int localDateTime(int &year, int &month, int &day, int &hour, int &minute, double &second,
                    int &daylightSaving) const override;
  int utInISO8601(char *out, const int &size) const override;
  int localDateTime(char *out, const int &size) const override;
  int removeRefraction(double &, double &) const override { return 0; }
  int addRefraction(double &, double &) const override { return 0; }
  int EqNowToJ2K(double &, double &) const override { return 0; }
  int EqToHz(const double &, const double &, double &, double &) const override;
  int HzToEq(const double &, const double &, double &, double &) const override;
  void pathToWriteConfigFilesTo(char *out, const int &size) const override;
  int doCommand(const int &command, void *in, void *out) const override;

 private:
  std::shared_ptr<FormHost> host_;
};

}  // namespace x2host
