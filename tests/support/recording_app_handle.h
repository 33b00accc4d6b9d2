/*
 * Calls made through the AppHandle interface become entries and counts guarded by one mutex, so
 * the code under test may call from its own threads while the test reads. The readers hand back
 * copies, which later calls do not change. Posted functions run outside the lock, so they can call
 * back into the same handle.
 */
#pragma once
// An AppHandle for tests: records what the code asked of the shell. Posted work runs at once on the
// calling thread unless hold_posts is set, in which case run_posted() runs it.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/app_handle.h"

namespace talvex::test {

class RecordingAppHandle : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void post_main(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    if (hold_posts) {
      posted_.push_back(std::move(fn));
      return;
    }
    // Released before the call: mu_ is not recursive, so an fn that emits or posts again would
    // deadlock if it were still held.
    lock.unlock();
    fn();
  }
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload)});
  }
  void show_window() override {
    std::lock_guard lock(mu_);
    ++windows_shown_;
  }
  void refresh_tray() override {
    std::lock_guard lock(mu_);
    ++tray_refreshes_;
  }
  void exit(int code) override {
    std::lock_guard lock(mu_);
    exit_codes_.push_back(code);
  }

  void run_posted() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      // Takes the whole batch and leaves posted_ empty, so each function runs once, in posting
      // order. One that posts again while hold_posts is set waits for the next run_posted().
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  int windows_shown() const {
    std::lock_guard lock(mu_);
    return windows_shown_;
  }
  int tray_refreshes() const {
    std::lock_guard lock(mu_);
    return tray_refreshes_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mu_);
    return exit_codes_;
  }

  bool hold_posts = false;

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  std::vector<Event> events_;
  int windows_shown_ = 0;
  int tray_refreshes_ = 0;
  std::vector<int> exit_codes_;
};

}  // namespace talvex::test
