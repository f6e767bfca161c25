/*
 * Run queues a job and starts a thread only while fewer threads wait than jobs are queued and the
 * cap allows; otherwise it wakes one waiter. Serve drains jobs with the lock released during each
 * job. The destructor sets stopping_ and joins, and Serve exits only when the queue is empty.
 */
#include "server/statement_threads.h"

namespace lanzhou::server {

StatementThreads::~StatementThreads() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.SignalAll();
  for (std::thread& t : threads) t.join();
}

void StatementThreads::Run(std::function<void()> job) {
  {
    MutexLock lock(&mu_);
    jobs_.push_back(std::move(job));
    if (idle_ < static_cast<int>(jobs_.size()) &&
        static_cast<int>(threads_.size()) < max_threads_) {
      // The new thread takes the job itself, so no signal is sent.
      threads_.emplace_back([this] { Serve(); });
      return;
    }
  }
  wake_.Signal();
}

void StatementThreads::Serve() {
  MutexLock lock(&mu_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      wake_.Wait(&mu_);
      --idle_;
    }
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.Unlock();
    job();
    lock.Lock();
  }
}

}  // namespace lanzhou::server
