/*
 * Runs submitted tasks on worker threads that take them from a shared queue guarded by mu_.
 * work_ready_ wakes workers when a task is queued, and space_ready_ wakes bounded submitters when
 * a worker frees a slot. Stop sets stopping_, which both waiting loops check after every wake. It
 * then joins the workers and clears the flags so Start may run again.
 */
#include "platform/threadpool/thread_pool.h"

#include <chrono>

namespace lanzhou {

ThreadPool::~ThreadPool() { Stop(); }

bool ThreadPool::Start(int thread_count, std::size_t max_queue, RejectPolicy policy) {
  if (thread_count <= 0) return false;
  {
    MutexLock lock(&mu_);
    if (started_) return false;
    // The flags are set under the lock, but the threads are created after releasing it, since each
    // worker locks mu_ first.
    started_ = true;
    stopping_ = false;
    max_queue_ = max_queue;
    policy_ = policy;
  }
  workers_.reserve(static_cast<std::size_t>(thread_count));
  for (int i = 0; i < thread_count; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  return true;
}

bool ThreadPool::Submit(TaskProc proc, std::intptr_t argument, std::uint32_t max_wait_ms) {
  if (proc == nullptr) return false;
  MutexLock lock(&mu_);
  if (!started_ || stopping_) return false;
  if (!HasSpace()) {
    if (policy_ == RejectPolicy::kFail) return false;
    if (max_wait_ms == kInfinite) {
      while (!HasSpace()) space_ready_.Wait(&mu_);
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_wait_ms);
      while (!HasSpace()) {
        // HasSpace is true while stopping, so Stop releases waiting submitters, which then fail at
        // the check below.
        if (!space_ready_.WaitUntil(&mu_, until) && !HasSpace()) return false;
      }
    }
    if (stopping_) return false;
  }
  queue_.push_back(Task{proc, argument});
  work_ready_.Signal();
  return true;
}

bool ThreadPool::Stop() {
  {
    MutexLock lock(&mu_);
    if (!started_) return false;
    stopping_ = true;
    queue_.clear();
  }
  work_ready_.SignalAll();
  space_ready_.SignalAll();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  MutexLock lock(&mu_);
  started_ = false;
  stopping_ = false;
  return true;
}

bool ThreadPool::HasStarted() const {
  MutexLock lock(&mu_);
  return started_;
}

int ThreadPool::WorkerCount() const { return static_cast<int>(workers_.size()); }

void ThreadPool::WorkerLoop() {
  for (;;) {
    Task task;
    {
      MutexLock lock(&mu_);
      while (!stopping_ && queue_.empty()) work_ready_.Wait(&mu_);
      if (stopping_) return;
      task = queue_.front();
      queue_.pop_front();
    }
    // Each popped task frees one slot, so waking one waiting submitter is enough.
    space_ready_.Signal();
    task.proc(task.argument);  // runs unlocked
  }
}

}  // namespace lanzhou
