// Watches the configured databases for the health service: one round runs a small read on
// every database (each bounded by a time-out) and reports which answered. A read that lost
// its connection is tried once more within the same time-out, on a new connection (to
// another server of a MariaDB database's list). A thread of its
// own runs a round at every interval until the watch is destroyed; the report is called on
// that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mutex.h"
#include "server/database.h"

namespace lanzhou::server {

class DatabaseWatch {
 public:
  struct Watched {
    std::string name;
    std::shared_ptr<Database> database;
  };
  // up[i]: whether databases[i] answered this round.
  using Report = std::function<void(const std::vector<bool>& up)>;

  DatabaseWatch(std::vector<Watched> databases, std::chrono::milliseconds every,
                std::chrono::milliseconds timeout, Report report);
  ~DatabaseWatch();
  DatabaseWatch(const DatabaseWatch&) = delete;
  DatabaseWatch& operator=(const DatabaseWatch&) = delete;

  // Runs one round on the calling thread and returns its result (without reporting it).
  std::vector<bool> Check() const;

  // Starts the thread; its first round runs after one interval.
  void Start();

 private:
  void Run();

  const std::vector<Watched> databases_;
  const std::chrono::milliseconds every_;
  const std::chrono::milliseconds timeout_;
  const Report report_;
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace lanzhou::server
