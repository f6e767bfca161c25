// A database backend: runs one listed statement with bound values and hands back the whole
// result set. Implementations are safe to call from many threads at once; each call takes a
// connection from the backend's pool for its duration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/result_set.h"
#include "server/statement_shape.h"

namespace lanzhou::server {

struct DbStatus {
  enum class Code { kOk, kDeadline, kCancelled, kUnavailable, kFailed };
  Code code = Code::kOk;
  std::string message;  // never holds a bound value

  bool ok() const { return code == Code::kOk; }
  static DbStatus Ok() { return {}; }
  static DbStatus Error(Code c, std::string m) { return {c, std::move(m)}; }
};

// How one statement may be stopped and cut. Stop() and Holding() are called only by the
// thread that runs the statement.
struct QueryControl {
  using Clock = std::chrono::steady_clock;

  Clock::time_point deadline = Clock::time_point::max();
  std::function<bool()> cancelled;  // polled while the statement runs; may be empty
  // Stop() polls `cancelled` not before `first_cancel_poll` and then at most once per
  // `cancel_poll_every`; the defaults poll at every call. A poll can cost more than a short
  // statement, so the server leaves statements shorter than one interval unpolled.
  Clock::time_point first_cancel_poll = Clock::time_point::min();
  Clock::duration cancel_poll_every = Clock::duration::zero();
  int skip_records = 0;
  int max_records = -1;  // -1: all
  // Told what the result set holds as it grows, in steps of at least `hold_step` bytes; it
  // may wait for room, and false stops the statement. May be empty.
  std::function<bool(std::size_t bytes)> hold;
  std::size_t hold_step = 64 * 1024;

  // True once the deadline has passed or a poll of `cancelled` said so; stays true.
  bool Stop() const {
    if (stopped_) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return stopped_ = true;
    if (!cancelled || now < next_poll()) return false;
    polled_ = now;
    return stopped_ = cancelled();
  }

  // Called by the backend after each row with what the result set holds; false once the
  // statement must stop (Stop() is true from then on).
  bool Holding(std::size_t bytes) const {
    if (!hold || bytes < held_ + hold_step) return true;
    held_ = bytes;
    if (!hold(bytes)) stopped_ = true;
    return !stopped_;
  }

 private:
  Clock::time_point next_poll() const {
    return polled_ == Clock::time_point::min() ? first_cancel_poll : polled_ + cancel_poll_every;
  }

  // Poll state of the one thread that calls Stop().
  mutable Clock::time_point polled_ = Clock::time_point::min();
  mutable bool stopped_ = false;
  mutable std::size_t held_ = 0;  // last told to `hold`
};

// The records a statement keeps of the rows it reads, in order: the first `skip_records`
// skipped, then up to `max_records` taken, then no more rows need reading.
class RowWindow {
 public:
  enum class Step { kSkip, kTake, kEnd };

  explicit RowWindow(const QueryControl& control)
      : skip_(control.skip_records), max_(control.max_records) {}

  // What to do with the row just read, with `taken` records already kept.
  Step Next(std::size_t taken) {
    if (read_++ < skip_) return Step::kSkip;
    if (max_ >= 0 && taken >= static_cast<std::size_t>(max_)) return Step::kEnd;
    return Step::kTake;
  }

  // The rows told to Next() so far.
  int read() const { return read_; }

 private:
  const int skip_;
  const int max_;
  int read_ = 0;
};

// A database's connection pool now, and what it has done since the database was opened.
struct PoolFigures {
  int open = 0;     // idle, lent out and being made
  int in_use = 0;   // lent out and being made
  int waiting = 0;  // statements waiting for a connection
  // Statements run a second time, on another connection, after theirs broke under them:
  // those that then succeeded and those that failed again.
  std::uint64_t retried_ok = 0;
  std::uint64_t retried_failed = 0;
};

class Database {
 public:
  virtual ~Database() = default;

  // Runs `sql` (placeholders "?") with `values` bound in order, filling `out` with typed
  // columns and wire-form values (NormaliseColumns already applied).
  virtual DbStatus Query(const std::string& sql, const std::vector<BoundValue>& values,
                         const QueryControl& control, ResultSet* out) = 0;

  // Prepares `sql` (placeholders "?") on a connection of the pool without running it: whether
  // the database takes the statement, its syntax, the tables and columns it names and the
  // account's right to read them. kFailed saying why when it does not; kUnavailable when no
  // connection can be made.
  virtual DbStatus Prepare(const std::string& sql) = 0;

  // "sqlite" or "mariadb", for logs.
  virtual const char* Kind() const = 0;

  // Closes the idle connections of the pool and has those in use closed when they come
  // back, so that following statements open the database afresh; calls in flight finish on
  // the connections they hold. Any thread.
  virtual void Reopen() {}

  // Its connection pool now. Any thread.
  virtual PoolFigures Pool() const { return {}; }
};

}  // namespace lanzhou::server
