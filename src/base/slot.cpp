/*
 * A counting semaphore: free_ is guarded by mu_, and waiters sleep on cv_. They are woken by
 * release or by the context subscriptions.
 */
#include "base/slot.h"

#include <optional>

namespace ombrel {

bool Slot::tryAcquire() {
  std::lock_guard lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

Slot::Outcome Slot::acquire(const ContextPtr& ctx, const ContextPtr& stop,
                            Clock::time_point until) {
  // Notifies under the lock, so a wake-up cannot slip between a waiter's checks and its sleep.
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  Context::Subscription ctxWake(ctx, wake);
  std::optional<Context::Subscription> stopWake;
  if (stop) stopWake.emplace(stop, wake);

  std::unique_lock lock(mu_);
  for (;;) {
    // A free slot is taken even when ctx or stop has already ended or the time has passed.
    if (free_ > 0) {
      --free_;
      return Outcome::Acquired;
    }
    if (ctx->done()) return Outcome::Ended;
    if (stop && stop->done()) return Outcome::Stopped;
    if (Clock::now() >= until) return Outcome::TimedOut;
    if (until == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, until);
    }
  }
}

void Slot::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // One returned slot wakes one waiter.
  cv_.notify_one();
}

}  // namespace ombrel
