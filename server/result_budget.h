// Admits statements by the bytes their result sets hold while they are written, so that
// many large results at once wait their turn instead of all being held at the same time.
//
// A statement is charged what its listed statement's last result held (the caller says what
// that is: the server counts the result set and the piece of it being written). While nothing is
// known of a listed statement, one call of it runs at a time and the others wait for what it
// learns. A statement is admitted when its charge fits beside those in flight, or when nothing else
// is in flight (a result larger than the whole budget still runs, alone). Safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "runtime/mutex.h"

namespace lanzhou::server {

class ResultBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ResultBudget(std::int64_t limit) : limit_(limit) {}

  // The budget in force from now on (a reload); waiting statements see it at once.
  void SetLimit(std::int64_t limit);

  enum class Admission { kAdmitted, kDeadline, kCancelled };

  // One admitted statement's charge; ends it when destroyed. Movable; the budget must
  // outlive it.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { End(); }

    // The result's real size: the charge becomes it (at once, since the result is held
    // already) and the listed statement is charged it next time.
    void Settle(std::int64_t bytes);

   private:
    friend class ResultBudget;
    void End();

    ResultBudget* budget_ = nullptr;
    std::string key_;
    std::int64_t charged_ = 0;
    bool probe_ = false;  // the call that learns the statement's size
  };

  // Waits until a statement of listed statement `key` may start, until `deadline`;
  // `cancelled` (may be empty) is polled meanwhile.
  Admission Admit(const std::string& key, Clock::time_point deadline,
                  const std::function<bool()>& cancelled, Ticket* ticket);

  std::int64_t in_flight() const;

 private:
  struct Known {
    std::optional<std::int64_t> size;  // the last result's size
    bool probing = false;
  };

  void Finish(const Ticket& ticket);

  mutable Mutex mu_;
  CondVar changed_;
  std::int64_t limit_ GUARDED_BY(mu_);
  std::int64_t in_flight_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Known> known_ GUARDED_BY(mu_);
};

}  // namespace lanzhou::server
