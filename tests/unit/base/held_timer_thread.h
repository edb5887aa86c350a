// Test helper: holds the process-wide context timer thread inside a callback,
// so that a deadline can pass before the timer has come to it.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace ombrel {

class HeldTimerThread {
 public:
  // Returns once the timer thread waits in the callback, or after 10 s
  // without it (then `holding` is false).
  HeldTimerThread() : held_(hold_) {
    using namespace std::chrono_literals;
    auto entered = entered_.get_future();
    // The deadline leaves ample time to subscribe first: a context that has
    // already ended would run the callback at once on this thread, which
    // holds the lock.
    busy_ = Context::withTimeout(Context::background(), 200ms);
    subscription_.emplace(busy_, [this, self = std::this_thread::get_id()] {
      const bool onTimer = std::this_thread::get_id() != self;
      entered_.set_value(onTimer);
      if (onTimer) std::lock_guard wait(hold_);
    });
    holding_ = entered.wait_for(10s) == std::future_status::ready && entered.get();
  }
  ~HeldTimerThread() {
    release();
    subscription_.reset();
  }
  HeldTimerThread(const HeldTimerThread&) = delete;
  HeldTimerThread& operator=(const HeldTimerThread&) = delete;

  bool holding() const { return holding_; }
  // Lets the timer thread go on.
  void release() {
    if (held_.owns_lock()) held_.unlock();
  }

 private:
  std::mutex hold_;
  std::unique_lock<std::mutex> held_;
  std::promise<bool> entered_;
  ContextPtr busy_;
  std::optional<Context::Subscription> subscription_;
  bool holding_ = false;
};

}  // namespace ombrel
