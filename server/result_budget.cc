/*
 * Admits statements against per-session and per-address counts and tracks the bytes each one
 * holds, making growth wait on a condition variable until it fits. Admit gives a Ticket its
 * admission order. The ticket's Grow loops under mu_ on MayGrow, and Charge books each change into
 * in_flight_, the session and the ticket. Finish, reached through Ticket::End, returns what was
 * held and wakes waiters, as shrinking growths and SetLimits also do.
 */
#include "server/result_budget.h"

#include <algorithm>
#include <utility>

namespace lanzhou::server {
namespace {

// Counts a growth among those waiting now until it ends, one way or another.
class WaitingNow {
 public:
  WaitingNow() = default;
  WaitingNow(const WaitingNow&) = delete;
  WaitingNow& operator=(const WaitingNow&) = delete;
  // Runs on every return from Grow, so waiting_ counts only growths still inside their wait loop.
  ~WaitingNow() {
    if (count_) --*count_;
  }
  void Count(std::atomic<int>* count) {
    count_ = count;
    ++*count_;
  }

 private:
  std::atomic<int>* count_ = nullptr;
};

// How often a waiting statement looks whether its client went away.
constexpr auto kCancelPollEvery = std::chrono::milliseconds(20);
// With 1024 keys kept, a new 1025th key clears the map and is then kept alone.
constexpr std::size_t kLastHeldKept = 1024;

}  // namespace

void ResultBudget::SetLimits(const Limits& limits) {
  {
    MutexLock lock(&mu_);
    limits_ = limits;
  }
  // Signalled after unlocking; waiting growths recheck MayGrow under the new limits at once.
  changed_.SignalAll();
}

std::int64_t ResultBudget::in_flight() const {
  MutexLock lock(&mu_);
  return in_flight_;
}

std::int64_t ResultBudget::LastHeld(const std::string& key) const {
  MutexLock lock(&mu_);
  const auto it = last_held_.find(key);
  return it == last_held_.end() ? 0 : it->second;
}

void ResultBudget::SetLastHeld(const std::string& key, std::int64_t bytes) {
  MutexLock lock(&mu_);
  // Keys come from clients: past the bound every guess goes at once (they are only guesses).
  if (last_held_.size() >= kLastHeldKept && !last_held_.count(key)) last_held_.clear();
  last_held_[key] = bytes;
}

std::int64_t ResultBudget::limit() const {
  MutexLock lock(&mu_);
  return limits_.total;
}

ResultBudget::Report ResultBudget::TakeReport() {
  MutexLock lock(&mu_);
  Report r{most_in_flight_, limits_.total, waited_};
  // The next peak starts from what is held now, not zero, since those bytes are still held.
  most_in_flight_ = in_flight_;
  waited_ = 0;
  return r;
}

ResultBudget::Admission ResultBudget::Admit(const std::string& session, const std::string& address,
                                            Ticket* ticket) {
  *ticket = Ticket();
  MutexLock lock(&mu_);
  const auto s = sessions_.find(session);
  if (s != sessions_.end() &&
      static_cast<int>(s->second.statements.size()) >= limits_.statements_per_session) {
    return Admission::kSessionFull;
  }
  const auto a = addresses_.find(address);
  if (a != addresses_.end() && a->second >= limits_.statements_per_address) {
    return Admission::kAddressFull;
  }
  ticket->budget_ = this;
  ticket->order_ = next_order_++;
  ticket->session_ = session;
  ticket->address_ = address;
  statements_.insert(ticket->order_);
  sessions_[session].statements.insert(ticket->order_);
  ++addresses_[address];
  return Admission::kAdmitted;
}

bool ResultBudget::MayGrow(const Ticket& ticket, std::int64_t bytes, std::int64_t extra) const {
  // With allowance 10, growing to 10 bytes passes even while the budget is overrun; growing to 11
  // is checked.
  if (extra <= 0 || bytes <= limits_.allowance) return true;
  if (Oldest(ticket)) return true;
  const Session& session = sessions_.at(ticket.session_);
  // Total 100, per_session 40: session a holds 30, so its second statement growing by 20 reaches
  // 50 and waits; a's first statement may pass 40 while in_flight_ stays within 100.
  const std::int64_t share = std::min(limits_.per_session, limits_.total);
  const bool within_share =
      *session.statements.begin() == ticket.order_ || session.held + extra <= share;
  return within_share && in_flight_ + extra <= limits_.total;
}

void ResultBudget::Charge(Ticket* ticket, std::int64_t bytes) {
  const std::int64_t extra = bytes - ticket->held_;
  in_flight_ += extra;
  sessions_.at(ticket->session_).held += extra;
  ticket->held_ = bytes;
  // extra is negative on a shrink; the peak only rises here and is reset by TakeReport.
  most_in_flight_ = std::max(most_in_flight_, in_flight_);
}

ResultBudget::Growth ResultBudget::Ticket::Grow(std::int64_t bytes, Clock::time_point deadline,
                                                const std::function<bool()>& cancelled,
                                                bool in_advance) {
  // A ticket never admitted, or refused, is charged nothing.
  if (!budget_) return Growth::kGrown;
  ResultBudget& b = *budget_;
  {
    MutexLock lock(&b.mu_);
    bool counted = false;
    WaitingNow waiting;
    for (;;) {
      // The oldest may always grow, so its Reserve returns before any charge.
      if (in_advance && b.Oldest(*this)) return Growth::kGrown;
      if (b.MayGrow(*this, bytes, bytes - held_)) break;
      // Counted once per growth however often it wakes; a TryHold that does not fit is counted
      // before returning kDeadline.
      if (!counted) {
        counted = true;
        ++b.waited_;
        waiting.Count(&b.waiting_);
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return Growth::kDeadline;
      // Wakes at least every kCancelPollEvery so cancellation is polled without a signal.
      b.changed_.WaitUntil(&b.mu_, std::min(deadline, now + kCancelPollEvery));
      if (cancelled) {
        // The callback runs without mu_; state may change meanwhile, so the loop rechecks.
        lock.Unlock();
        const bool gone = cancelled();
        lock.Lock();
        // A call past its deadline counts as cancelled too; that is a time-out.
        if (gone && Clock::now() < deadline) return Growth::kCancelled;
      }
    }
    const bool shrinks = bytes < held_;
    b.Charge(this, bytes);
    // Only a shrink frees room, so only it wakes waiters, after unlocking.
    if (!shrinks) return Growth::kGrown;
  }
  b.changed_.SignalAll();
  return Growth::kGrown;
}

void ResultBudget::Finish(Ticket* ticket) {
  {
    MutexLock lock(&mu_);
    // Returns all the ticket held and zeroes held_.
    Charge(ticket, 0);
    statements_.erase(ticket->order_);
    const auto s = sessions_.find(ticket->session_);
    s->second.statements.erase(ticket->order_);
    // Entries go at zero, so the maps hold only statements in flight.
    if (s->second.statements.empty()) sessions_.erase(s);
    const auto a = addresses_.find(ticket->address_);
    if (--a->second == 0) addresses_.erase(a);
  }
  // Freed bytes, or a new oldest statement, may let waiting growths go on.
  changed_.SignalAll();
}

ResultBudget::Ticket& ResultBudget::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    End();
    // The source is left empty, so its destructor finishes nothing.
    budget_ = std::exchange(other.budget_, nullptr);
    order_ = other.order_;
    session_ = std::move(other.session_);
    address_ = std::move(other.address_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

void ResultBudget::Ticket::End() {
  if (!budget_) return;
  budget_->Finish(this);
  // Cleared so that a second End or the destructor does nothing.
  budget_ = nullptr;
}

}  // namespace lanzhou::server
