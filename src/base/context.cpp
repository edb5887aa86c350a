/*
 * Implements the context tree. make clamps a child's deadline to its parent's, hooks the child to
 * the parent's onDone so the parent's end finishes the child with the parent's reason, and hands
 * any finite deadline to the single ContextTimer thread. finish sets the reason once, then runs
 * the callbacks one by one outside the lock, recording which one runs so that removeCallback can
 * wait for it. done may set a deadline reason itself, but it leaves the callbacks to the timer.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace ombrel {
namespace {

Error canceledError() {
  return Error(kCanceledKind, 0, "context canceled");
}

}  // namespace

Clock::duration sumOrMax(Clock::duration a, Clock::duration b) {
  // Example: with a at max minus 1ns and b at 2ns, the test holds and the result is max instead of
  // an overflow.
  return a >= Clock::duration::max() - b ? Clock::duration::max() : a + b;
}

Clock::time_point timeAfter(Clock::duration interval) {
  return Clock::time_point(sumOrMax(Clock::now().time_since_epoch(), interval));
}

// Ends contexts at their deadlines. One thread for the whole process; it holds
// only weak references, so a context that is gone costs nothing but its entry.
class ContextTimer {
 public:
  static ContextTimer& instance() {
    // Leaked on purpose: the thread outlives static destruction.
    static ContextTimer* timer = new ContextTimer();
    return *timer;
  }

  void add(const ContextPtr& ctx) {
    std::lock_guard lock(mu_);
    auto it = entries_.emplace(ctx->deadline(), ctx);
    // Only a new earliest entry shortens loop's sleep, so only then is the thread woken.
    if (it == entries_.begin()) cv_.notify_one();
  }

 private:
  ContextTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        // After any wake-up, whether at the deadline, for a new earlier entry or a spurious one,
        // the loop looks at the first entry again.
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context> weak = first->second;
      entries_.erase(first);
      // mu_ is released so that finish, and the callbacks it runs, can reach add without blocking
      // on it.
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->finish(Error::deadline());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> entries_;
};

Context::Context(Private, ContextPtr parent, Clock::time_point deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  // If the parent is running this context's callback on another thread, removeCallback waits for
  // it to return before the members go.
  if (parent_ && parentCallback_ != 0) parent_->removeCallback(parentCallback_);
}

ContextPtr Context::background() {
  static ContextPtr root = std::make_shared<Context>(Private{}, nullptr, Clock::time_point::max());
  return root;
}

ContextPtr Context::make(const ContextPtr& parent, Clock::time_point deadline) {
  // A child never outlives its parent's deadline: with the parent's at 5s and 10s asked for, the
  // child gets 5s.
  if (parent && parent->deadline_ < deadline) deadline = parent->deadline_;
  auto ctx = std::make_shared<Context>(Private{}, parent, deadline);
  if (parent) {
    std::weak_ptr<Context> weak = ctx;
    Context* p = parent.get();
    // The child is held weakly, so the parent's callback list keeps no child alive; p is read only
    // while the parent runs its own callbacks.
    ctx->parentCallback_ = parent->onDone([weak, p] {
      if (auto c = weak.lock()) c->finish(p->err().value_or(canceledError()));
    });
  }
  // Contexts without a deadline never enter the timer.
  if (deadline != Clock::time_point::max()) ContextTimer::instance().add(ctx);
  return ctx;
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
  return make(parent, Clock::time_point::max());
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return make(parent, deadline);
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return make(parent, Clock::now() + timeout);
}

void Context::cancel() {
  finish(canceledError());
}

void Context::finish(const Error& reason) {
  {
    std::lock_guard lock(mu_);
    // A later finish, from cancel, the timer or the parent, returns here and changes nothing.
    if (callbacksStarted_) return;
    callbacksStarted_ = true;
    // A deadline reason that done set first is kept.
    if (!reason_) reason_ = reason;
  }
  cv_.notify_all();
  // Each callback runs with mu_ released. A removeCallback from another thread meanwhile either
  // erases a waiting callback, so it never runs, or waits on callbackDone_ for the running one.
  for (;;) {
    std::unique_lock lock(mu_);
    if (callbacks_.empty()) break;
    auto it = callbacks_.begin();
    auto fn = std::move(it->second);
    running_ = it->first;
    runningThread_ = std::this_thread::get_id();
    callbacks_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_ = 0;
    callbackDone_.notify_all();
  }
}

bool Context::done() const {
  {
    std::lock_guard lock(mu_);
    if (reason_) return true;
    if (Clock::now() < deadline_) return false;
    // The deadline passed before the timer thread came to it. The callbacks
    // stay with the timer thread: this caller may hold a lock that one of
    // them takes.
    reason_ = Error::deadline();
  }
  cv_.notify_all();
  return true;
}

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  std::lock_guard lock(mu_);
  return reason_;
}

bool Context::sleepFor(Clock::duration timeout) const {
  if (done()) return true;
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return reason_.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return reason_.has_value(); });
}

std::uint64_t Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!reason_) {
      std::uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Once a reason is set, fn runs at once, and the returned 0 is an id that removeCallback
  // ignores.
  fn();
  return 0;
}

void Context::removeCallback(std::uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Called from inside the running callback itself, for example when a child is destroyed there,
  // waiting would never end, so it returns.
  if (running_ == id && runningThread_ == std::this_thread::get_id()) return;
  callbackDone_.wait(lock, [&] { return running_ != id; });
}

Context::Subscription::Subscription(ContextPtr ctx, std::function<void()> fn)
    : ctx_(std::move(ctx)), id_(ctx_->onDone(std::move(fn))) {}

Context::Subscription::~Subscription() {
  ctx_->removeCallback(id_);
}

ContextWakeFd::ContextWakeFd(const ContextPtr& ctx)
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      error_(fd_.valid() ? 0 : errno),
      onEnd_(ctx, [fd = fd_.get()] {
        if (fd < 0) return;
        std::uint64_t one = 1;
        // Adding 1 to the eventfd counter makes it readable for POLLIN; nothing here reads it
        // back, so it stays readable.
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      }) {}

}  // namespace ombrel
