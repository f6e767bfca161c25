#include "platform/threadpool/thread_pool.h"

#include <chrono>

namespace lanzhou {

ThreadPool::~ThreadPool() { Stop(); }

bool ThreadPool::Start(int thread_count, std::size_t max_queue, RejectPolicy policy) {
  if (thread_count <= 0) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return false;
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
  std::unique_lock<std::mutex> lock(mu_);
  if (!started_ || stopping_) return false;
  auto has_space = [this] { return stopping_ || max_queue_ == 0 || queue_.size() < max_queue_; };
  if (!has_space()) {
    if (policy_ == RejectPolicy::kFail) return false;
    if (max_wait_ms == kInfinite) {
      space_ready_.wait(lock, has_space);
    } else if (!space_ready_.wait_for(lock, std::chrono::milliseconds(max_wait_ms), has_space)) {
      return false;
    }
    if (stopping_) return false;
  }
  queue_.push_back(Task{proc, argument});
  work_ready_.notify_one();
  return true;
}

bool ThreadPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return false;
    stopping_ = true;
    queue_.clear();
  }
  work_ready_.notify_all();
  space_ready_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  started_ = false;
  stopping_ = false;
  return true;
}

bool ThreadPool::HasStarted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

int ThreadPool::WorkerCount() const { return static_cast<int>(workers_.size()); }

void ThreadPool::WorkerLoop() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = queue_.front();
      queue_.pop_front();
    }
    space_ready_.notify_one();
    task.proc(task.argument);  // runs unlocked
  }
}

}  // namespace lanzhou
