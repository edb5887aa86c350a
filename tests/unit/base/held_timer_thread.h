// Test helper: holds the process-wide context timer thread inside a callback,
// so that a deadline can pass before the timer has come to it, and waits for
// a deadline to pass by the clock.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace ombrel {

// Returns once the clock has reached `deadline`, which the timer thread may
// not have come to yet.
inline void sleepPast(Clock::time_point deadline) {
  while (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

class HeldTimerThread {
 public:
  // Returns once the timer thread waits in the callback, or after 10 s
  // without it (then `holding` is false).
  HeldTimerThread() : held_(hold_) {
    using namespace std::chrono_literals;
    const Clock::time_point patience = Clock::now() + 10s;
    while (!holding_ && Clock::now() < patience) holding_ = holdOnce(patience);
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
  // Subscribes the holding callback to a context with a near deadline and
  // returns true once the timer thread waits in it. A thread kept from
  // running until that deadline had passed finds the context ended by the
  // time it subscribes: the callback then runs at once on this thread, which
  // holds the lock, so it returns at once and false is returned, for another
  // try with a new context.
  bool holdOnce(Clock::time_point patience) {
    using namespace std::chrono_literals;
    auto entered = std::make_shared<std::promise<bool>>();
    auto onTimer = entered->get_future();
    subscription_.reset();
    busy_ = Context::withTimeout(Context::background(), 50ms);
    subscription_.emplace(busy_, [this, entered, self = std::this_thread::get_id()] {
      const bool timerThread = std::this_thread::get_id() != self;
      entered->set_value(timerThread);
      if (timerThread) std::lock_guard wait(hold_);
    });
    return onTimer.wait_until(patience) == std::future_status::ready && onTimer.get();
  }

  std::mutex hold_;
  std::unique_lock<std::mutex> held_;
  ContextPtr busy_;
  std::optional<Context::Subscription> subscription_;
  bool holding_ = false;
};

}  // namespace ombrel
