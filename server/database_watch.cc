#include "server/database_watch.h"

#include <cstring>

namespace lanzhou::server {

DatabaseWatch::DatabaseWatch(std::vector<Watched> databases, std::chrono::milliseconds every,
                             std::chrono::milliseconds timeout, Report report)
    : databases_(std::move(databases)),
      every_(every),
      timeout_(timeout),
      report_(std::move(report)) {}

DatabaseWatch::~DatabaseWatch() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

std::vector<bool> DatabaseWatch::Check() const {
  std::vector<bool> up;
  for (const Watched& w : databases_) {
    QueryControl control;
    control.deadline = QueryControl::Clock::now() + timeout_;
    // A read of the file itself on SQLite, so that a file that is gone bad is noticed; a
    // round trip to the server on MariaDB.
    const char* sql = std::strcmp(w.database->Kind(), "sqlite") == 0
                          ? "select count(*) from sqlite_master"
                          : "select 1";
    ResultSet result;
    up.push_back(w.database->Query(sql, {}, control, &result).ok());
  }
  return up;
}

void DatabaseWatch::Start() {
  thread_ = std::thread([this] { Run(); });
}

void DatabaseWatch::Run() {
  MutexLock lock(&mu_);
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + every_;
    while (!stop_ && std::chrono::steady_clock::now() < until) cv_.WaitUntil(&mu_, until);
    if (stop_) return;
    lock.Unlock();
    report_(Check());
    lock.Lock();
  }
}

}  // namespace lanzhou::server
