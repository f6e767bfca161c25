// Bounds the bytes that the statements in flight hold for their results, in all and per
// session, and the statements in flight per session and per client address.
//
// A statement is charged what it really holds, as it grows: the rows read so far, then its
// recordset on the way out. Growth that fits waits for nothing; growth beyond the budget (or
// beyond the session's share of it) waits until it fits, so that memory stays bounded
// whatever the order of calls. Two exceptions keep everything moving: a statement that
// holds no more than the small allowance never waits, so small statements never queue
// behind large ones (their total is bounded by the statements in flight); and the oldest
// statement in flight may always grow (the oldest of its session beyond the session's
// share), so a result larger than the whole budget still runs, alone, and statements never
// wait on each other in a circle. Safe on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "runtime/mutex.h"

namespace lanzhou::server {

class ResultBudget {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::int64_t total = 64 << 20;        // bytes held by all statements together
    std::int64_t per_session = 64 << 20;  // bytes held by one session's statements together
    std::int64_t allowance = 512 << 10;   // a statement holding no more never waits
    int statements_per_session = 4;       // statements in flight
    int statements_per_address = 32;
  };

  explicit ResultBudget(const Limits& limits) : limits_(limits) {}

  // The limits in force from now on (a reload); waiting statements see them at once.
  // Statements already in flight stay admitted.
  void SetLimits(const Limits& limits);

  enum class Admission { kAdmitted, kSessionFull, kAddressFull };
  enum class Growth { kGrown, kDeadline, kCancelled };

  // One statement in flight and what it holds; ends it when destroyed. Movable; the budget
  // must outlive it. Used by the one thread that serves the statement.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { End(); }

    // The statement now holds `bytes` in all. Less than before, or growth that may be
    // held, is charged at once; other growth waits until it may, until `deadline`;
    // `cancelled` (may be empty) is polled meanwhile. Nothing is charged unless kGrown.
    Growth Hold(std::int64_t bytes, Clock::time_point deadline,
                const std::function<bool()>& cancelled) {
      return Grow(bytes, deadline, cancelled, false);
    }
    // The same without waiting: whether the statement now holds `bytes`.
    bool TryHold(std::int64_t bytes) {
      return Hold(bytes, Clock::time_point::min(), {}) == Growth::kGrown;
    }

    // Waits, as Hold does, for room for `bytes` in advance of holding them. The oldest
    // statement, which may always grow, is charged nothing in advance.
    Growth Reserve(std::int64_t bytes, Clock::time_point deadline,
                   const std::function<bool()>& cancelled) {
      return Grow(bytes, deadline, cancelled, true);
    }

    std::int64_t held() const { return held_; }

   private:
    friend class ResultBudget;
    Growth Grow(std::int64_t bytes, Clock::time_point deadline,
                const std::function<bool()>& cancelled, bool in_advance);
    void End();

    ResultBudget* budget_ = nullptr;
    std::uint64_t order_ = 0;  // admission order: lower is older
    std::string session_;
    std::string address_;
    std::int64_t held_ = 0;
  };

  // Admits a statement of `session` from `address` at once, holding nothing yet; refused
  // while that session or that address has its most statements in flight.
  Admission Admit(const std::string& session, const std::string& address, Ticket* ticket);

  std::int64_t in_flight() const;
  std::int64_t limit() const;  // bytes held by all statements together
  // Growths waiting for room now.
  int waiting() const { return waiting_.load(); }

  // What the last statement known as `key` held once its result was read (0 while none
  // was): a guess of the room the next one needs, never its charge. At most 1024 keys are
  // kept.
  std::int64_t LastHeld(const std::string& key) const;
  void SetLastHeld(const std::string& key, std::int64_t bytes);

  // What the budget saw since the last report (the first: since the start).
  struct Report {
    std::int64_t most_in_flight = 0;  // the most held at once
    std::int64_t limit = 0;
    int waited = 0;  // growths that could not be held at once
  };
  Report TakeReport();

 private:
  struct Session {
    std::int64_t held = 0;
    std::set<std::uint64_t> statements;  // by admission order
  };

  bool Oldest(const Ticket& ticket) const EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return *statements_.begin() == ticket.order_;
  }
  // Whether `ticket` may grow by `extra` bytes to hold `bytes` now.
  bool MayGrow(const Ticket& ticket, std::int64_t bytes, std::int64_t extra) const
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Charge(Ticket* ticket, std::int64_t bytes) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Finish(Ticket* ticket);

  mutable Mutex mu_;
  CondVar changed_;
  Limits limits_ GUARDED_BY(mu_);
  std::int64_t in_flight_ GUARDED_BY(mu_) = 0;
  std::int64_t most_in_flight_ GUARDED_BY(mu_) = 0;
  int waited_ GUARDED_BY(mu_) = 0;
  std::atomic<int> waiting_{0};
  std::uint64_t next_order_ GUARDED_BY(mu_) = 1;
  std::set<std::uint64_t> statements_ GUARDED_BY(mu_);  // in flight, by admission order
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
  std::map<std::string, int> addresses_ GUARDED_BY(mu_);           // statements in flight
  std::map<std::string, std::int64_t> last_held_ GUARDED_BY(mu_);  // by listed statement
};

}  // namespace lanzhou::server
