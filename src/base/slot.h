// A semaphore of a few slots whose wait also gives up when a context ends,
// when a stop context ends, or at a time limit: the one-slot queues of the
// fleet (mutation, scan), the poll's 16 host slots and the web server's
// discovery gate.
//
//   Slot slot(1);
//   if (slot.acquire(ctx, stop, Clock::now() + 30s) != Slot::Outcome::Acquired) ...
//   ... slot.release();
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace ombrel {

class Slot {
 public:
  explicit Slot(int capacity) : free_(capacity) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  enum class Outcome { Acquired, Ended, Stopped, TimedOut };

  // Takes a slot without waiting. Returns true when one was taken.
  bool tryAcquire();
  // Waits for a slot until `ctx` ends (Ended), `stop` ends (Stopped; may be
  // null) or `until` passes (TimedOut). When several hold at once, any may win.
  Outcome acquire(const ContextPtr& ctx, const ContextPtr& stop = nullptr,
                  Clock::time_point until = Clock::time_point::max());
  // Gives a taken slot back.
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace ombrel
