// A pool of at most `size` database connections, shared by the threads that run statements.
// The backend supplies how a connection is made (and, optionally, how an idle one is seen to
// be broken); the pool lends them out, makes new ones while fewer than `size` are open, and
// has a borrower wait for one given back until its deadline or cancellation.
//
// A connection is lent through a Lease, which gives it back when destroyed. A broken one is
// Discard()ed: closed at once and never lent again; or Renew()ed: closed, and a new one made
// in its place for the same borrower, who keeps the place rather than wait behind others. Retire()
// closes the idle connections and has those lent out closed when they come back, so following
// statements connect afresh.
//
// Thread-safe; the connector and the liveness check run without the pool's lock, possibly
// on several threads at once. Every Lease must end before the pool does.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/mutex.h"
#include "server/database.h"

namespace lanzhou::server {

template <typename Connection>
class ConnectionPool {
 public:
  // Makes a connection, or returns null and sets `error` (never holding a secret).
  using Connector = std::function<std::unique_ptr<Connection>(std::string* error)>;
  // False when an idle connection can no longer serve (its peer closed it, say).
  using LivenessCheck = std::function<bool(Connection&)>;

  // One borrowed connection; gives it back to the pool when it ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept { *this = std::move(o); }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        pool_ = std::exchange(o.pool_, nullptr);
        conn_ = std::move(o.conn_);
        generation_ = o.generation_;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    Connection* get() const { return conn_.get(); }
    Connection* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }

    // The connection is broken or stale: it is closed now and its place freed.
    void Discard() {
      if (!pool_) return;
      conn_.reset();
      std::exchange(pool_, nullptr)->Dropped();
    }

   private:
    friend class ConnectionPool;
    void Release() {
      if (pool_) std::exchange(pool_, nullptr)->Return(std::move(conn_), generation_);
    }

    ConnectionPool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
    int generation_ = 0;
  };

  ConnectionPool(int size, Connector connect, LivenessCheck alive = nullptr)
      : size_(std::max(1, size)), connect_(std::move(connect)), alive_(std::move(alive)) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Makes one connection now and keeps it idle, so that wrong settings show at start.
  bool Prime(std::string* error) LOCKS_EXCLUDED(mu_) {
    int generation;
    {
      MutexLock lock(&mu_);
      ++open_;
      generation = generation_;
    }
    std::unique_ptr<Connection> c = connect_(error);
    if (!c) {
      Dropped();
      return false;
    }
    Return(std::move(c), generation);
    return true;
  }

  // Lends an idle connection, or a new one while fewer than `size` are open, or waits for
  // one given back. kUnavailable with the connector's message when a new connection cannot
  // be made; kDeadline when `control` stops before one is free.
  DbStatus Borrow(const QueryControl& control, Lease* lease) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    for (;;) {
      if (!idle_.empty()) {
        Idle taken = std::move(idle_.back());
        idle_.pop_back();
        if (!alive_) return Lend(std::move(taken), lease);
        lock.Unlock();
        if (alive_(*taken.conn)) return Lend(std::move(taken), lease);
        taken.conn.reset();  // broken while idle: closed, and its place taken afresh below
        lock.Lock();
        --open_;
        continue;
      }
      if (open_ < size_) {
        ++open_;
        const int generation = generation_;
        lock.Unlock();
        std::string error;
        std::unique_ptr<Connection> c = connect_(&error);
        if (c) return Lend({std::move(c), generation}, lease);
        // The place is free again: a waiter may try to connect in it.
        Dropped();
        return DbStatus::Error(DbStatus::Code::kUnavailable, error);
      }
      // Without a cancellation to poll, only a returned connection or the deadline wakes.
      auto wake = control.deadline;
      if (control.cancelled) {
        wake = std::min(wake, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      }
      ++waiting_;
      if (wake == QueryControl::Clock::time_point::max()) {
        cv_.Wait(&mu_);
      } else {
        cv_.WaitUntil(&mu_, wake);
      }
      --waiting_;
      if (control.Stop()) {
        return DbStatus::Error(DbStatus::Code::kDeadline, "no database connection in time");
      }
    }
  }

  // Closes the lent connection of `lease` and makes a new one in its place, the place kept
  // meanwhile. kUnavailable with the connector's message when none can be made: the lease is
  // then empty and the place free.
  DbStatus Renew(Lease* lease) LOCKS_EXCLUDED(mu_) {
    lease->conn_.reset();
    int generation;
    {
      MutexLock lock(&mu_);
      generation = generation_;
    }
    std::string error;
    std::unique_ptr<Connection> c = connect_(&error);
    if (!c) {
      lease->Discard();
      return DbStatus::Error(DbStatus::Code::kUnavailable, error);
    }
    lease->conn_ = std::move(c);
    lease->generation_ = generation;
    return DbStatus::Ok();
  }

  PoolFigures Figures() const LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    PoolFigures f;
    f.open = open_;
    f.in_use = open_ - static_cast<int>(idle_.size());
    f.waiting = waiting_;
    return f;
  }

  // Closes the idle connections and has those lent out closed when they come back.
  void Retire() LOCKS_EXCLUDED(mu_) {
    std::vector<Idle> retired;  // closed after the lock is let go
    MutexLock lock(&mu_);
    ++generation_;
    open_ -= static_cast<int>(idle_.size());
    retired.swap(idle_);
  }

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    int generation = 0;  // the pool's generation when it was made
  };

  DbStatus Lend(Idle taken, Lease* lease) {
    *lease = Lease();
    lease->pool_ = this;
    lease->conn_ = std::move(taken.conn);
    lease->generation_ = taken.generation;
    return DbStatus::Ok();
  }

  void Return(std::unique_ptr<Connection> conn, int generation) LOCKS_EXCLUDED(mu_) {
    {
      MutexLock lock(&mu_);
      if (generation == generation_) {
        idle_.push_back({std::move(conn), generation});
      } else {
        --open_;
      }
    }
    cv_.Signal();
    // A stale `conn` is closed here, outside the lock.
  }

  void Dropped() LOCKS_EXCLUDED(mu_) {
    {
      MutexLock lock(&mu_);
      --open_;
    }
    cv_.Signal();
  }

  const int size_;
  const Connector connect_;
  const LivenessCheck alive_;
  mutable Mutex mu_;
  CondVar cv_;
  std::vector<Idle> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;        // idle, lent out and being made
  int generation_ GUARDED_BY(mu_) = 0;  // raised by Retire
  int waiting_ GUARDED_BY(mu_) = 0;     // in Borrow, for a connection given back
};

}  // namespace lanzhou::server
