/*
 * Keeps one token bucket per key in a map guarded by mu_. Failed creates a full bucket the first
 * time a key fails and takes a token from it. Allowed and Prune refill a bucket from the time
 * since its last update before reading it. SetRate caps every stored balance at the new burst.
 */
#include "server/rate_limiter.h"

#include <algorithm>

namespace lanzhou::server {

double RateLimiter::Refill(Bucket* b, Clock::time_point now) const {
  const double minutes = std::chrono::duration<double>(now - b->updated).count() / 60.0;
  // Only time that moves forward refills: 25 s at 6 per minute adds 2.5 tokens, capped at burst_,
  // and an earlier `now` changes nothing.
  if (minutes > 0) {
    b->tokens = std::min(burst_, b->tokens + minutes * per_minute_);
    b->updated = now;
  }
  return b->tokens;
}

bool RateLimiter::Allowed(const std::string& key, Clock::time_point now) {
  MutexLock lock(&mu_);
  if (burst_ <= 0) return true;
  auto it = buckets_.find(key);
  // A key that has never failed has no bucket and is always allowed.
  return it == buckets_.end() || Refill(&it->second, now) >= 1.0;
}

void RateLimiter::Failed(const std::string& key, Clock::time_point now) {
  MutexLock lock(&mu_);
  if (burst_ <= 0) return;
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
  Refill(&it->second, now);
  it->second.tokens = std::max(0.0, it->second.tokens - 1.0);
}

void RateLimiter::Prune(Clock::time_point now) {
  MutexLock lock(&mu_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (Refill(&it->second, now) >= burst_) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

void RateLimiter::SetRate(double burst, double per_minute) {
  MutexLock lock(&mu_);
  burst_ = burst;
  per_minute_ = per_minute;
  for (auto& [key, bucket] : buckets_) bucket.tokens = std::min(bucket.tokens, burst_);
}

}  // namespace lanzhou::server
