// A task pool with a fixed number of worker threads, standing in for the platform's pool.
//
// Tasks are a procedure and an integer argument. They run in submission order; with one
// worker, one after the other. Any thread may submit; Start, Stop and destruction belong to
// the owning thread. Destruction stops the pool, waiting for the running task to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "runtime/mutex.h"

namespace lanzhou {

class ThreadPool {
 public:
  using TaskProc = void (*)(std::intptr_t argument);
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

  // What a submission to a full queue does.
  enum class RejectPolicy { kFail = 0, kWait = 1 };

  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Starts `thread_count` workers. max_queue 0 means unbounded. Fails when the pool has
  // already started or thread_count is not positive.
  bool Start(int thread_count, std::size_t max_queue = 0,
             RejectPolicy policy = RejectPolicy::kFail);

  // Queues one task. Fails when the pool has not started or is stopping, or when the queue
  // is full and stays full (kWait: up to max_wait_ms; kFail: at once).
  bool Submit(TaskProc proc, std::intptr_t argument, std::uint32_t max_wait_ms = kInfinite);

  // Stops accepting tasks, drops the queued ones and waits for the running ones to end
  // (only kInfinite is supported as the wait). Returns false when the pool was not running.
  bool Stop();

  bool HasStarted() const;

  // Number of worker threads that are running now.
  int WorkerCount() const;

 private:
  struct Task {
    TaskProc proc;
    std::intptr_t argument;
  };

  void WorkerLoop();
  bool HasSpace() const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return stopping_ || max_queue_ == 0 || queue_.size() < max_queue_;
  }

  mutable Mutex mu_;
  CondVar work_ready_;
  CondVar space_ready_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::size_t max_queue_ GUARDED_BY(mu_) = 0;
  RejectPolicy policy_ GUARDED_BY(mu_) = RejectPolicy::kFail;
  std::deque<Task> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_;  // touched only by the owning thread
};

}  // namespace lanzhou
