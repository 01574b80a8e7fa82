// What zelcam expose shows while it works: a countdown while exposing and a
// bar while downloading on a terminal (the library gives no download
// progress: the bar follows the time the last download took); plain lines
// otherwise.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace zelcmd {

class Progress {
 public:
  explicit Progress(bool tty) : tty_(tty) {
    if (tty_) ticker_ = std::thread([this] { run(); });
  }
  ~Progress() {
    stop_ = true;
    if (ticker_.joinable()) ticker_.join();
  }
  void exposing(const std::string &label, double seconds) {
    std::lock_guard lock(mu_);
    label_ = label;
    phase_ = 1;
    seconds_ = seconds;
    since_ = std::chrono::steady_clock::now();
    if (!tty_) std::fprintf(stderr, "%s: exposing %g s\n", label.c_str(), seconds);
  }
  void downloading() {
    std::lock_guard lock(mu_);
    if (phase_ == 2) return;
    phase_ = 2;
    since_ = std::chrono::steady_clock::now();
    // At once, not at the next tick: a short download would otherwise show
    // no bar at all.
    if (tty_) {
      draw();
    } else {
      std::fprintf(stderr, "%s: downloading\n", label_.c_str());
    }
  }
  // The frame is in; clears the line.
  void done() {
    std::lock_guard lock(mu_);
    if (phase_ == 2)
      last_download_ =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
    phase_ = 0;
    if (tty_) std::fprintf(stderr, "\r\033[K");
  }
  void say(const std::string &line) {
    std::lock_guard lock(mu_);
    if (tty_) std::fprintf(stderr, "\r\033[K");
    std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        draw();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void draw() {
    if (phase_ == 0) return;
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
    if (phase_ == 1) {
      const double left = std::max(0.0, seconds_ - t);
      std::fprintf(stderr, "\r\033[K%s: exposing, %.1f s left", label_.c_str(), left);
    } else {
      const int width = 30;
      int filled = width - 1;
      if (last_download_ > 0)
        filled = std::min(width - 1, static_cast<int>(width * t / last_download_));
      const std::string bar =
          last_download_ > 0
              ? std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(width - filled), '.')
              : std::string(static_cast<size_t>(static_cast<int>(t * 10) % width), '.') + "#";
      std::fprintf(stderr, "\r\033[K%s: downloading [%-30s] %.1f s", label_.c_str(), bar.c_str(),
                   t);
    }
    std::fflush(stderr);
  }

  bool tty_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
  std::string label_;
  int phase_ = 0;
  double seconds_ = 0, last_download_ = 0;
  std::chrono::steady_clock::time_point since_{};
};

}  // namespace zelcmd
