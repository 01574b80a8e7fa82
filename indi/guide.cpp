// Guide pulses through the camera's guide port: one command carries both
// axes, so a pulse on one axis resends what is left of the other's.
#include <algorithm>
#include <cstdlib>

#include "zel_ccd.h"

namespace zelindi {

// Turns INDI guide requests into camera pulses and reports when each ends. The four direction
// hooks go through guidePulse() for the range check and sign, and guide() then sends the pulse,
// records its direction and end, and starts a timer. The timer's callback reaches guideDone(),
// which clears the axis for the next merge.
IPState ZelCCD::guide(int16_t ra_ms, int16_t dec_ms, INDI_EQ_AXIS axis) {
  if (cam_ == nullptr || !caps_.guide) return IPS_ALERT;
  const auto now = std::chrono::steady_clock::now();
  auto remaining = [&](std::chrono::steady_clock::time_point end, int16_t dir) -> int16_t {
    if (dir == 0 || end <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    // The cast above drops fractions, so 0.4 ms left becomes 0 and is raised to 1; 250.7 ms left
    // with direction -1 gives -250.
    return static_cast<int16_t>(dir * std::clamp<long>(ms, 1, caps_.max_guide_ms));
  };
  // Keep a pulse still running on the other axis.
  if (axis == AXIS_DE)
    ra_ms = remaining(guide_we_end_, guide_we_dir_);
  else
    dec_ms = remaining(guide_ns_end_, guide_ns_dir_);
  // Must succeed before any pulse state changes: on a refusal the earlier pulses keep their
  // directions, ends and timers.
  if (zelcam_move_telescope(cam_, ra_ms, dec_ms) != 0) {
    LOGF_ERROR("Guide pulse: %s", lastError().c_str());
    checkGone("Guide pulse");
    return IPS_ALERT;
  }
  const int16_t own = axis == AXIS_DE ? dec_ms : ra_ms;
  const int ms = std::abs(static_cast<int>(own));
  const auto end = now + std::chrono::milliseconds(ms);
  if (axis == AXIS_DE) {
    guide_ns_dir_ = own > 0 ? 1 : -1;
    guide_ns_end_ = end;
    // A pulse replacing one on the same axis cancels the old timer, which would otherwise report
    // the new pulse complete too early.
    if (guide_ns_timer_ >= 0) IERmTimer(guide_ns_timer_);
    guide_ns_timer_ = IEAddTimer(ms, &ZelCCD::guideTimerNS, this);
  } else {
    guide_we_dir_ = own > 0 ? 1 : -1;
    guide_we_end_ = end;
    if (guide_we_timer_ >= 0) IERmTimer(guide_we_timer_);
    guide_we_timer_ = IEAddTimer(ms, &ZelCCD::guideTimerWE, this);
  }
  return IPS_BUSY;
}

void ZelCCD::guideTimerNS(void *p) {
  static_cast<ZelCCD *>(p)->guideDone(AXIS_DE);
}

void ZelCCD::guideTimerWE(void *p) {
  static_cast<ZelCCD *>(p)->guideDone(AXIS_RA);
}

void ZelCCD::guideDone(INDI_EQ_AXIS axis) {
  if (axis == AXIS_DE) {
    // The timer has fired, so its id is forgotten before anyone could try to remove it.
    guide_ns_timer_ = -1;
    guide_ns_dir_ = 0;
  } else {
    guide_we_timer_ = -1;
    guide_we_dir_ = 0;
  }
  GuideComplete(axis);
}

void ZelCCD::stopGuiding() {
  // The timers hold a raw pointer to this object, so Disconnect() and the destructor cancel them
  // here.
  if (guide_ns_timer_ >= 0) IERmTimer(guide_ns_timer_);
  if (guide_we_timer_ >= 0) IERmTimer(guide_we_timer_);
  guide_ns_timer_ = guide_we_timer_ = -1;
}

// sign +1 drives the positive side of the axis: north and west.
IPState ZelCCD::guidePulse(uint32_t ms, int sign, INDI_EQ_AXIS axis) {
  // Zero must not get through, since guide() would take it for a negative direction. The upper
  // limit is at most 32767, so the signed value fits int16_t.
  if (ms < 1 || ms > static_cast<uint32_t>(caps_.max_guide_ms)) {
    LOGF_ERROR("Guide pulses are 1 to %d ms.", caps_.max_guide_ms);
    return IPS_ALERT;
  }
  const auto pulse = static_cast<int16_t>(sign * static_cast<int>(ms));
  return axis == AXIS_DE ? guide(0, pulse, AXIS_DE) : guide(pulse, 0, AXIS_RA);
}

IPState ZelCCD::GuideNorth(uint32_t ms) {
  return guidePulse(ms, +1, AXIS_DE);
}

IPState ZelCCD::GuideSouth(uint32_t ms) {
  return guidePulse(ms, -1, AXIS_DE);
}

IPState ZelCCD::GuideEast(uint32_t ms) {
  return guidePulse(ms, -1, AXIS_RA);
}

IPState ZelCCD::GuideWest(uint32_t ms) {
  return guidePulse(ms, +1, AXIS_RA);
}

}  // namespace zelindi
