// Loads a camera plug-in the way the host does (dlopen, the two entry points)
// and makes driver objects with the harness's host services.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_services.h"

namespace x2host {

// One loaded deliverable. Closed (dlclose) when destroyed.
class Plugin {
 public:
  static std::unique_ptr<Plugin> open(const std::string &path, std::string &error);
  ~Plugin();
  Plugin(const Plugin &) = delete;
  Plugin &operator=(const Plugin &) = delete;

  std::string name() const;  // sbPlugInName2
  X2PlugInFactoryFn factory() const { return factory_; }
  void *symbol(const char *name) const;  // an exported function of the plug-in
  const std::string &path() const { return path_; }

 private:
  Plugin() = default;
  void *handle_ = nullptr;
  X2PlugInNameFn name_ = nullptr;
  X2PlugInFactoryFn factory_ = nullptr;
  std::string path_;
};

// The services a harness hands to each driver object it creates. The
// objects handed over are fresh each time (the driver deletes them); what
// they record lives here.
struct HostServices {
  std::shared_ptr<SettingsFile> settings = std::make_shared<SettingsFile>();
  std::shared_ptr<MutexMonitor> mutex = std::make_shared<MutexMonitor>();
  std::shared_ptr<FormHost> forms = std::make_shared<FormHost>();
  bool nullMutex = false;   // hand over no mutex at all
  bool nullFacade = false;  // hand over no facade
};

// One driver object, deleted through its virtual destructor.
class Driver {
 public:
  Driver(const Plugin &plugin, HostServices &services, int instance = 0);
  ~Driver();
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  bool valid() const { return camera_ != nullptr; }
  int factoryResult() const { return factoryResult_; }
  CameraDriverInterface *operator->() const { return camera_; }
  CameraDriverInterface *camera() const { return camera_; }

  // The interface view the plug-in offers under id, or null.
  template <class T>
  T *query(const char *id) const {
    void *out = nullptr;
    camera_->queryAbstraction(id, &out);
    return static_cast<T *>(out);
  }
  SubframeInterface *subframe() const { return query<SubframeInterface>(kSubframeInterfaceName); }
  NoShutterInterface *noShutter() const {
    return query<NoShutterInterface>(kNoShutterInterfaceName);
  }
  FilterWheelMoveToInterface *filterWheel() const {
    return query<FilterWheelMoveToInterface>(kFilterWheelMoveToInterfaceName);
  }
  ModalSettingsDialogInterface *dialog() const {
    return query<ModalSettingsDialogInterface>(kModalSettingsDialogInterfaceName);
  }
  X2GUIEventInterface *guiEvents() const {
    return query<X2GUIEventInterface>(kX2GUIEventInterfaceName);
  }
  AddFITSKeyInterface *fitsKeys() const {
    return query<AddFITSKeyInterface>(kAddFITSKeyInterfaceName);
  }
  PixelSizeInterface *pixelSize() const {
    return query<PixelSizeInterface>(kPixelSizeInterfaceName);
  }

  // Convenience wrappers for the host's usual calls.
  // Runs op(camera, string) and returns what the plug-in wrote.
  template <class Op>
  std::string text(Op op) const {
    HostString s;
    op(*camera_, s);
    return s.value;
  }
  int link();
  int disconnect();

 private:
  CameraDriverInterface *camera_ = nullptr;
  int factoryResult_ = -1;
};

}  // namespace x2host
