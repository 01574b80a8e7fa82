/*
 * Finds cameras and keeps one Unit for each, in lists whose index is the device number. scan()
 * compares the cameras present with the known units, tells each unit whether it was seen, and
 * appends the new ones; a background thread repeats this. Request threads look units up under mu_,
 * which is not held during the slow camera work.
 */
#include "registry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace zelalpaca {

namespace {
constexpr auto kScanPeriod = std::chrono::seconds(3);
}

Registry::Registry(Settings &settings) : settings_(settings) {}

Registry::~Registry() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (scanner_.joinable()) scanner_.join();
  // The units are moved out and destroyed after mu_ is released. The scanner has been joined by
  // then, so no scan still holds pointers to them.
  std::vector<std::unique_ptr<Unit>> units;
  {
    std::lock_guard<std::mutex> g(mu_);
    wheels_.clear();
    units.swap(units_);
  }
}

void Registry::scan() {
  std::lock_guard<std::mutex> one(scan_mu_);
  std::vector<CameraKey> found = find_cameras();
  std::sort(found.begin(), found.end(), [](const CameraKey &a, const CameraKey &b) {
    return a.id != b.id ? a.id < b.id : a.transport < b.transport;
  });
  std::vector<Unit *> known;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &u : units_) known.push_back(u.get());
  }
  // The raw pointers may be used without mu_ because units leave the list only in the destructor.
  for (Unit *u : known) u->seen(std::find(found.begin(), found.end(), u->key()) != found.end());
  for (const CameraKey &k : found) {
    if (std::any_of(known.begin(), known.end(), [&](Unit *u) { return u->key() == k; })) continue;
    // What the camera can do is read once, with the camera opened briefly.
    std::string why;
    std::unique_ptr<Link> link = Link::open(k, &why);
    if (!link) {
      std::fprintf(stderr, "zelcam-alpaca: %s; looked for again later\n", why.c_str());
      continue;
    }
    Capabilities caps = link->caps();
    // Closes the camera before its Unit is made, so the brief look does not keep it open.
    link.reset();
    const std::string uid = unique_id_for(caps, "camera");
    auto unit = std::make_unique<Unit>(k, std::move(caps), uid, settings_);
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    if (unit->has_wheel()) wheels_.push_back(unit.get());
    units_.push_back(std::move(unit));
  }
}

void Registry::start_scanning() {
  scanner_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      if (cv_.wait_for(lk, kScanPeriod, [this] { return stop_; })) break;
      // scan() locks mu_ itself, and a std::mutex must not be locked twice by one thread.
      lk.unlock();
      scan();
      lk.lock();
    }
  });
}

Unit *Registry::camera(int number) const {
  std::lock_guard<std::mutex> g(mu_);
  if (number < 0 || static_cast<size_t>(number) >= units_.size()) return nullptr;
  return units_[static_cast<size_t>(number)].get();
}

Unit *Registry::wheel(int number) const {
  std::lock_guard<std::mutex> g(mu_);
  if (number < 0 || static_cast<size_t>(number) >= wheels_.size()) return nullptr;
  return wheels_[static_cast<size_t>(number)];
}

size_t Registry::camera_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return units_.size();
}

size_t Registry::wheel_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return wheels_.size();
}

}  // namespace zelalpaca
