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
    // round trip to the server on MariaDB, with a statement that a Galera node not ready for
    // statements refuses (it runs a SELECT without tables).
    const char* sql = std::strcmp(w.database->Kind(), "sqlite") == 0
                          ? "select count(*) from sqlite_master"
                          : "do 1";
    ResultSet result;
    DbStatus st = w.database->Query(sql, {}, control, &result);
    // A lost connection was dropped: the database is up if a new one (to another server of
    // its list) answers within the same time-out.
    if (st.code == DbStatus::Code::kUnavailable && !control.Stop()) {
      st = w.database->Query(sql, {}, control, &result);
    }
    up.push_back(st.ok());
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
