// Resolving a camera's family row.
#include "core/family.h"

#include "core/handle.h"

namespace {

constexpr usb_op n = usb_op::none;
constexpr usb_family kNoFamily{"unknown",
                               0,
                               0,
                               usb_transfer::plain,
                               {},
                               0,
                               n,
                               n,
                               false,
                               n,
                               n,
                               false,
                               usb_binning::per_axis,
                               usb_setpoint::none,
                               n,
                               n,
                               0,
                               {},
                               n,
                               {n, n, n, n, n, n, n},
                               false,
                               0,
                               false,
                               0.0,
                               0.0,
                               0,
                               false,
                               false};

}  // namespace

const usb_family &family_of(const camera_handle *h) {
  if (h == nullptr) return kNoFamily;
  if (h->family != nullptr) return *h->family;
  const usb_family *f = usb_family_of(h->camera_class, h->camera_type);
  return f != nullptr ? *f : kNoFamily;
}
