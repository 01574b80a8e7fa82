// The plug-in's two exported entry points.
#include "x2camera.h"

namespace {
constexpr const char *kPlugInName = "Zel Camera USB";  // both deliverables
}

extern "C" __attribute__((visibility("default"))) int sbPlugInName2(BasicStringInterface &name) {
  name = kPlugInName;
  return 0;
}

extern "C" __attribute__((visibility("default"))) int sbPlugInFactory2(
    const char *selection, const int &instanceIndex, void * /*serial*/,
    TheSkyXFacadeForDriversInterface *facade, void * /*sleeper*/, BasicIniUtilInterface *store,
    void * /*logger*/, MutexInterface *mutex, void * /*tickCount*/, void **objectOut) {
  // Nowhere to hand the object to: create nothing and take no ownership.
  if (objectOut == nullptr) return zelx2::kErrCommand;
  X2Camera *camera = new X2Camera(selection, instanceIndex, facade, store, mutex);
  *objectOut = static_cast<CameraDriverInterface *>(camera);
  return 0;
}

// The signatures above must stay those the host calls through.
static_assert(sizeof(X2PlugInNameFn) > 0);
[[maybe_unused]] static constexpr X2PlugInNameFn kNameCheck = sbPlugInName2;
[[maybe_unused]] static constexpr X2PlugInFactoryFn kFactoryCheck = sbPlugInFactory2;
