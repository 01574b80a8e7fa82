// The camera's filter wheel behind INDI's FilterInterface: slots counted from
// 1 for clients, from 0 by the camera; names from the camera's [filters].
#include <cmath>
#include <cstring>

#include "zel_ccd.h"

namespace zelindi {

bool ZelCCD::newFilterSlot(const char *dev, const char *name, double values[], char *names[],
                           int n) {
  if (!isConnected() || caps_.filters <= 0) return true;
  if (n < 1 || values[0] < 1 || values[0] > caps_.filters || values[0] != std::floor(values[0])) {
    FilterSlotNP.s = IPS_ALERT;
    IDSetNumber(&FilterSlotNP, "Filter slot must be 1 to %d.", caps_.filters);
    return true;
  }
  return INDI::FilterInterface::processNumber(dev, name, values, names, n);
}

int ZelCCD::QueryFilter() {
  return CurrentFilter;
}

bool ZelCCD::SelectFilter(int position) {
  if (cam_ == nullptr || position < 1 || position > caps_.filters) return false;
  if (zelcam_set_filter(cam_, position - 1) != 0) {
    LOGF_ERROR("Filter %d: %s", position, lastError().c_str());
    checkGone("Filter");
    return false;
  }
  // The library returns once the wheel has reported the move; report it
  // after the caller has marked the slot busy, so that it ends done.
  CurrentFilter = position;
  IEAddTimer(0, &ZelCCD::filterDone, this);
  return true;
}

void ZelCCD::filterDone(void *p) {
  auto *self = static_cast<ZelCCD *>(p);
  if (self->isConnected()) self->SelectFilterDone(self->CurrentFilter);
}

bool ZelCCD::GetFilterNames() {
  if (!camera_ || caps_.filters <= 0) return false;
  // The vector belongs to FilterInterface; its texts are ours.
  if (!filter_texts_.empty()) {
    deleteProperty("FILTER_NAME");
    for (IText &t : filter_texts_) std::free(t.text);
  }
  filter_texts_.assign(static_cast<size_t>(caps_.filters), IText{});
  for (int i = 0; i < caps_.filters; ++i) {
    // The names the client layer read at the opening, from [filters].
    const std::string &known = camera_->caps().filters[static_cast<size_t>(i)].name;
    char name[64] = {};
    if (known.empty())
      std::snprintf(name, sizeof name, "Filter %d", i + 1);
    else
      std::snprintf(name, sizeof name, "%s", known.c_str());
    char element[MAXINDINAME], label[MAXINDILABEL];
    std::snprintf(element, sizeof element, "FILTER_SLOT_NAME_%d", i + 1);
    std::snprintf(label, sizeof label, "Filter #%d", i + 1);
    IUFillText(&filter_texts_[static_cast<size_t>(i)], element, label, name);
  }
  FilterNameT = filter_texts_.data();
  IUFillTextVector(FilterNameTP, filter_texts_.data(), caps_.filters, getDeviceName(),
                   "FILTER_NAME", "Filter", FILTER_TAB, IP_RW, 0, IPS_IDLE);
  return true;
}

bool ZelCCD::SetFilterNames() {
  return saveConfig(true, "FILTER_NAME");
}

}  // namespace zelindi
