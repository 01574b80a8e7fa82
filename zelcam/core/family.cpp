// Resolving a camera's family row.
#include "core/family.h"

#include "core/handle.h"

namespace {

// Lives for the whole program, so references to it from family_of stay valid.
constexpr usb_family kNoFamily{};

}  // namespace

const usb_family &family_of(const camera_handle *h) {
  if (h == nullptr) return kNoFamily;
  // A stored row wins, even over a differing class and type.
  if (h->family != nullptr) return *h->family;
  const usb_family *f = usb_family_of(h->camera_class, h->camera_type);
  return f != nullptr ? *f : kNoFamily;
}
