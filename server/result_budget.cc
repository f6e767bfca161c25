#include "server/result_budget.h"

#include <algorithm>
#include <utility>

namespace lanzhou::server {
namespace {

// How often a waiting statement looks whether its client went away.
constexpr auto kCancelPollEvery = std::chrono::milliseconds(20);

}  // namespace

void ResultBudget::SetLimit(std::int64_t limit) {
  {
    MutexLock lock(&mu_);
    limit_ = limit;
  }
  changed_.SignalAll();
}

std::int64_t ResultBudget::in_flight() const {
  MutexLock lock(&mu_);
  return in_flight_;
}

ResultBudget::Admission ResultBudget::Admit(const std::string& key, Clock::time_point deadline,
                                            const std::function<bool()>& cancelled,
                                            Ticket* ticket) {
  MutexLock lock(&mu_);
  for (;;) {
    Known& known = known_[key];
    if (known.size) {
      const std::int64_t charge = *known.size;
      if (in_flight_ == 0 || in_flight_ + charge <= limit_) {
        in_flight_ += charge;
        *ticket = Ticket();
        ticket->budget_ = this;
        ticket->key_ = key;
        ticket->charged_ = charge;
        return Admission::kAdmitted;
      }
    } else if (!known.probing) {
      known.probing = true;
      *ticket = Ticket();
      ticket->budget_ = this;
      ticket->key_ = key;
      ticket->probe_ = true;
      return Admission::kAdmitted;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Admission::kDeadline;
    changed_.WaitUntil(&mu_, std::min(deadline, now + kCancelPollEvery));
    if (cancelled) {
      lock.Unlock();
      const bool gone = cancelled();
      lock.Lock();
      // A call past its deadline counts as cancelled too; that is a time-out.
      if (gone && Clock::now() < deadline) return Admission::kCancelled;
    }
  }
}

void ResultBudget::Finish(const Ticket& ticket) {
  {
    MutexLock lock(&mu_);
    in_flight_ -= ticket.charged_;
    if (ticket.probe_) known_[ticket.key_].probing = false;
  }
  changed_.SignalAll();
}

ResultBudget::Ticket& ResultBudget::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    End();
    budget_ = std::exchange(other.budget_, nullptr);
    key_ = std::move(other.key_);
    charged_ = other.charged_;
    probe_ = other.probe_;
  }
  return *this;
}

void ResultBudget::Ticket::Settle(std::int64_t bytes) {
  if (!budget_) return;
  {
    MutexLock lock(&budget_->mu_);
    budget_->in_flight_ += bytes - charged_;
    budget_->known_[key_].size = bytes;
    charged_ = bytes;
  }
  budget_->changed_.SignalAll();
}

void ResultBudget::Ticket::End() {
  if (!budget_) return;
  budget_->Finish(*this);
  budget_ = nullptr;
}

}  // namespace lanzhou::server
