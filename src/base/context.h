// Cancellation and deadlines for blocking work. A `Context` ends once: when it
// is cancelled, when its deadline passes, or when its parent ends (a child
// takes its parent's reason). Every blocking call takes a context and gives up
// when it ends; waiters learn of the end through `onDone` callbacks or by
// waiting on the context itself.
//
//   auto ctx = Context::withTimeout(parent, 2s);
//   if (ctx->sleepFor(10ms)) return fail(*ctx->err());   // ended while waiting
//
// All methods are thread-safe. Contexts are shared: hold them by `ContextPtr`.
// A deadline is enforced by one process-wide timer thread, so `onDone`
// callbacks also run when a deadline passes (on that thread). `done`, `err`,
// `sleepFor` and `wait` never run callbacks themselves, so a waiter may ask
// them while it holds a lock that its own wake-up callback takes.
//
// A poll loop waits for the end of a context through a `ContextWakeFd`, an
// event descriptor that becomes readable when the context ends:
//
//   ContextWakeFd ended(ctx);
//   pollfd fds[2] = {{sock, POLLOUT, 0}, {ended.fd(), POLLIN, 0}};
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace ombrel {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// `a + b` for durations of zero or more, or Clock::duration::max() where the
// sum would be beyond it.
Clock::duration sumOrMax(Clock::duration a, Clock::duration b);
// The time `interval` (zero or more) from now, or Clock::time_point::max()
// where that would be beyond the clock's range.
Clock::time_point timeAfter(Clock::duration interval);

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends by itself.
  static ContextPtr background();
  // A child of `parent` that also ends when its `cancel` is called.
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child of `parent` that also ends at `deadline` (or at the parent's, if earlier).
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  // A child of `parent` that also ends `timeout` from now.
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (and its children) as cancelled. Later calls do nothing.
  void cancel();

  // Returns true once the context has ended.
  bool done() const;
  // Returns why the context ended ("context canceled" of kCanceledKind, or
  // "context deadline exceeded" of kDeadlineKind), or nothing while it runs.
  std::optional<Error> err() const;
  // Returns the deadline, or Clock::time_point::max() when there is none.
  Clock::time_point deadline() const { return deadline_; }

  // Waits until `timeout` has passed or the context ends. Returns true when
  // the context ended.
  bool sleepFor(Clock::duration timeout) const;
  // Waits until the context ends.
  void wait() const;

  // Registers `fn` to run once when the context ends; runs it at once (on the
  // calling thread) when it has ended already. Returns an id for `removeCallback`.
  // Callbacks must not block and must not call back into this context's
  // callback registry.
  std::uint64_t onDone(std::function<void()> fn);
  // Unregisters a callback. After it returns the callback is not running and
  // will not run.
  void removeCallback(std::uint64_t id);

  // RAII form of onDone/removeCallback.
  class Subscription {
   public:
    Subscription(ContextPtr ctx, std::function<void()> fn);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    ContextPtr ctx_;
    std::uint64_t id_;
  };

 private:
  struct Private {};

 public:
  Context(Private, ContextPtr parent, Clock::time_point deadline);

 private:
  void finish(const Error& reason);
  static ContextPtr make(const ContextPtr& parent, Clock::time_point deadline);

  const ContextPtr parent_;
  const Clock::time_point deadline_;
  std::uint64_t parentCallback_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::optional<Error> reason_;
  bool callbacksStarted_ = false;  // set once by finish, which then runs the callbacks
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t running_ = 0;  // id of the callback being run by finish, 0 when none
  std::thread::id runningThread_;
  std::condition_variable callbackDone_;

  friend class ContextTimer;
};

// An event descriptor (non-blocking, close-on-exec) that becomes readable
// once `ctx` ends, and stays so; it is written from the context's callback
// and closed, the callback removed, when this object goes. Put it beside the
// other descriptors a loop polls. Not thread-safe itself; any thread may end
// the context.
class ContextWakeFd {
 public:
  explicit ContextWakeFd(const ContextPtr& ctx);
  ContextWakeFd(const ContextWakeFd&) = delete;
  ContextWakeFd& operator=(const ContextWakeFd&) = delete;

  // The descriptor to poll for POLLIN, or -1 when none could be made.
  int fd() const { return fd_.get(); }
  // True when the descriptor was made.
  bool valid() const { return fd_.valid(); }
  // The errno value of the failed eventfd when !valid(), else 0.
  int error() const { return error_; }

 private:
  UniqueFd fd_;
  int error_ = 0;
  Context::Subscription onEnd_;  // last: its callback writes to fd_
};

}  // namespace ombrel
