// A set of worker threads with a queue of jobs, for work that must not cost
// a new thread each time (the HTTP handlers, the polls of the Pi-holes).
// Threads are started as jobs need them, up to the maximum; a thread that
// has had no job for the pool's idle time ends, and a later job starts a
// new one, so a pool holds threads only while it has work. Jobs run in the
// order they were queued. The queue may be bounded: `trySubmit` then
// refuses a job instead of letting the queue grow.
//
//   WorkerPool pool(16);
//   pool.submit([] { ... });
//
// Thread-safe. The destructor runs the jobs still waiting, then joins the
// threads, so a job must not wait on the pool that runs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ombrel {

// How long a worker waits for a job before it ends, unless its pool is given
// a time of its own. A pool whose jobs come back at a known interval (the
// polls, a page's reads) is given a time that outlasts the interval, so that
// its threads are not made anew every time.
inline constexpr std::chrono::milliseconds kWorkerIdleTime = std::chrono::seconds(10);

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  // At most `maxThreads` threads (at least one); at most `maxQueued` jobs
  // waiting for one, 0 meaning no limit; a thread ends after `idleTime`
  // without a job (duration::max(): never while the pool lives).
  explicit WorkerPool(std::size_t maxThreads, std::size_t maxQueued = 0,
                      std::chrono::steady_clock::duration idleTime = kWorkerIdleTime);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job unless the queue is full; returns whether it was queued.
  bool trySubmit(Job job);
  // Queues the job whatever the queue holds.
  void submit(Job job);
  // The threads running now, busy or idle.
  std::size_t threads() const;

 private:
  struct Worker {
    bool ended = false;   // its loop has returned; joined by the next queueLocked
    std::jthread thread;  // last, so it is joined before the rest goes
  };

  void queueLocked(Job job);
  void work(Worker& self);

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  const std::chrono::steady_clock::duration idleTime_;
  mutable std::mutex mu_;
  std::condition_variable jobReady_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;   // threads waiting for a job
  std::size_t ended_ = 0;  // workers whose thread has ended, not yet joined
  bool stopping_ = false;
  std::list<Worker> workers_;  // a list: a worker's place never moves
};

// Runs `count` calls of `task` (with the index 0 to count - 1) on `pool` and
// returns when every call has returned.
void runOnPool(WorkerPool& pool, std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace ombrel
