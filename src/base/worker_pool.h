// A fixed set of worker threads with a queue of jobs, for work that must not
// cost a new thread each time (the HTTP handlers, the polls of the Pi-holes,
// their app checks). Threads are started as jobs need them, up to the
// maximum, and then kept until the pool is destroyed; jobs run in the order
// they were queued. The queue may be bounded: `trySubmit` then refuses a job
// instead of letting the queue grow.
//
//   WorkerPool pool(16);
//   pool.submit([] { ... });
//
// Thread-safe. The destructor runs the jobs still waiting, then joins the
// threads, so a job must not wait on the pool that runs it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrel {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  // At most `maxThreads` threads (at least one); at most `maxQueued` jobs
  // waiting for one, 0 meaning no limit.
  explicit WorkerPool(std::size_t maxThreads, std::size_t maxQueued = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job unless the queue is full; returns whether it was queued.
  bool trySubmit(Job job);
  // Queues the job whatever the queue holds.
  void submit(Job job);

 private:
  void queueLocked(Job job);
  void work();

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable jobReady_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// Runs `count` calls of `task` (with the index 0 to count - 1) on `pool` and
// returns when every call has returned.
void runOnPool(WorkerPool& pool, std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace ombrel
