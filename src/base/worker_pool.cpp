/*
 * Runs queued jobs on threads that queueLocked starts on demand and that end after the idle time
 * without work; all shared state is guarded by mu_. An ended worker marks itself and counts in
 * ended_, and the next queueLocked joins and erases it. The destructor sets stopping_, wakes every
 * worker and, by clearing workers_, joins them once they have emptied the queue.
 */
#include "base/worker_pool.h"

#include <algorithm>

#include "base/context.h"

namespace ombrel {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t maxQueued,
                       std::chrono::steady_clock::duration idleTime)
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)),
      maxQueued_(maxQueued),
      idleTime_(idleTime) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  jobReady_.notify_all();
  workers_.clear();
}

bool WorkerPool::trySubmit(Job job) {
  std::lock_guard lock(mu_);
  // Jobs that an idle thread, or a thread still to be started, takes at once
  // do not count as waiting.
  const std::size_t running = workers_.size() - ended_;
  const std::size_t takers = idle_ + (maxThreads_ - running);
  // Example: maxThreads 4, two threads running and busy, maxQueued 3: takers is 2, so the job is
  // refused once five jobs already wait.
  if (maxQueued_ > 0 && jobs_.size() >= takers + maxQueued_) return false;
  queueLocked(std::move(job));
  return true;
}

void WorkerPool::submit(Job job) {
  std::lock_guard lock(mu_);
  queueLocked(std::move(job));
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size() - ended_;
}

void WorkerPool::queueLocked(Job job) {
  // An ended worker has let go of the lock for good: joining it is brief.
  if (ended_ > 0) {
    std::erase_if(workers_, [](const Worker& w) { return w.ended; });
    ended_ = 0;
  }
  jobs_.push_back(std::move(job));
  // A thread starts only when waiting jobs outnumber waiting threads; the list keeps `worker`
  // where the lambda's reference points.
  if (jobs_.size() > idle_ && workers_.size() < maxThreads_) {
    Worker& worker = workers_.emplace_back();
    worker.thread = std::jthread([this, &worker] { work(worker); });
  }
  jobReady_.notify_one();
}

void WorkerPool::work(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool ready = jobReady_.wait_until(lock, timeAfter(idleTime_),
                                            [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Waking with an empty queue and no timeout means stopping_ is set; the worker returns
    // unmarked because the destructor joins it.
    if (jobs_.empty()) {
      if (!ready) {
        self.ended = true;
        ++ended_;
      }
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

void runOnPool(WorkerPool& pool, std::size_t count, const std::function<void(std::size_t)>& task) {
  std::mutex mu;
  std::condition_variable done;
  std::size_t left = count;
  for (std::size_t i = 0; i < count; ++i) {
    pool.submit([&, i] {
      task(i);
      std::lock_guard lock(mu);
      // Notifying under mu keeps the caller, which needs mu to leave its wait, from destroying
      // done first.
      if (--left == 0) done.notify_all();
    });
  }
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return left == 0; });
}

}  // namespace ombrel
