/*
 * Loads a plug-in library, looks up its two entry points and uses its factory to create camera
 * driver objects. A Driver's code lives in the library, so each Driver must be destroyed before
 * the Plugin it came from.
 */
#include "plugin_host.h"

#include <dlfcn.h>

#include <cstdlib>

namespace x2host {

std::unique_ptr<Plugin> Plugin::open(const std::string &path, std::string &error) {
  // The constructor is private, which rules out make_unique. On the early returns below, the
  // destructor closes whatever was opened.
  std::unique_ptr<Plugin> p(new Plugin);
  p->path_ = path;
  // As the host does: local symbols, so plug-ins never resolve to each other.
  p->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (p->handle_ == nullptr) {
    const char *why = dlerror();
    error = why != nullptr ? why : "dlopen failed";
    return nullptr;
  }
  p->name_ = reinterpret_cast<X2PlugInNameFn>(dlsym(p->handle_, kPlugInNameSymbol));
  p->factory_ = reinterpret_cast<X2PlugInFactoryFn>(dlsym(p->handle_, kPlugInFactorySymbol));
  if (p->name_ == nullptr || p->factory_ == nullptr) {
    error = path + ": no " + (p->name_ == nullptr ? kPlugInNameSymbol : kPlugInFactorySymbol);
    return nullptr;
  }
  return p;
}

Plugin::~Plugin() {
  // X2HOST_KEEP_LOADED keeps the code mapped so that leak reports can name it.
  if (handle_ != nullptr && std::getenv("X2HOST_KEEP_LOADED") == nullptr) dlclose(handle_);
}

std::string Plugin::name() const {
  HostString s;
  name_(s);
  return s.value;
}

void *Plugin::symbol(const char *name) const {
  return dlsym(handle_, name);
}

// The services are allocated anew because a created driver takes ownership of them. The camera
// pointer, not the factory's result code, decides whether they are deleted here.
Driver::Driver(const Plugin &plugin, HostServices &services, int instance) {
  auto *facade = services.nullFacade ? nullptr : new HostFacade(services.forms);
  auto *store = new HostIniStore(services.settings);
  auto *mutex = services.nullMutex ? nullptr : new HostMutex(services.mutex);
  void *out = nullptr;
  factoryResult_ = plugin.factory()("", instance, nullptr, facade, nullptr, store, nullptr, mutex,
                                    nullptr, &out);
  camera_ = static_cast<CameraDriverInterface *>(out);
  if (camera_ == nullptr) {  // nobody took the services over
    delete facade;
    delete store;
    delete mutex;
  }
}

Driver::~Driver() {
  delete camera_;
}

// Dereferences the camera, so call it only when valid() is true; the same holds for disconnect.
int Driver::link() {
  enumCameraIndex out = CI_NONE;
  int flags = 0;
  return camera_->CCEstablishLink(zDEV_NONE, CCD_IMAGER, CI_PLUGIN, out, 0, flags);
}

int Driver::disconnect() {
  return camera_->CCDisconnect(false);
}

}  // namespace x2host
