// The threads that run statements. A statement may block: a database round trip, a wait for
// room in the result budget, a write that its client is slow to take (each bounded in time).
// gRPC's own threads poll every connection and run its callbacks, so a statement never runs
// on them: its call hands it here and returns at once.
#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/mutex.h"

namespace lanzhou::server {

class StatementThreads {
 public:
  // At most `max_threads` run statements at once; later statements wait for one in turn.
  // Threads are made as statements need them and then kept.
  explicit StatementThreads(int max_threads) : max_threads_(max_threads) {}
  StatementThreads(const StatementThreads&) = delete;
  StatementThreads& operator=(const StatementThreads&) = delete;
  // Runs the statements handed over so far, then ends every thread.
  ~StatementThreads();

  // Runs `job` on one of the threads. Any thread.
  void Run(std::function<void()> job);

 private:
  void Serve();

  const int max_threads_;
  Mutex mu_;
  CondVar wake_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace lanzhou::server
