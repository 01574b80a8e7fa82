// Every camera the server has found, with its Alpaca device numbers: cameras
// from 0 in camera-id order at start, each camera with a wheel also a filter
// wheel; cameras found later get the next numbers. A number, once given,
// stays with its camera for the life of the server (an unplugged camera
// keeps it and comes back under it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera_link.h"
#include "settings.h"
#include "unit.h"

namespace zelalpaca {

class Registry {
 public:
  explicit Registry(Settings &settings);
  ~Registry();

  // Looks for cameras now (the first scan, and every few seconds after
  // start_scanning).
  void scan();
  void start_scanning();

  Unit *camera(int number) const;  // nullptr when there is no such device
  Unit *wheel(int number) const;
  size_t camera_count() const;
  size_t wheel_count() const;

 private:
  Settings &settings_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Unit>> units_;  // guarded by mu_; never shrinks
  std::vector<Unit *> wheels_;                // guarded by mu_
  std::mutex scan_mu_;                        // one scan at a time
  bool stop_ = false;                         // guarded by mu_
  std::condition_variable cv_;
  std::thread scanner_;
};

}  // namespace zelalpaca
