// Failed-lookup limits: a token bucket per key (a source address or a client identity).
// Each failed lookup takes one token; a key with less than one token left is limited until
// the bucket refills.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "runtime/mutex.h"

namespace lanzhou::server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `burst` tokens at most, `per_minute` regained per minute. A burst of 0 turns the
  // limit off.
  RateLimiter(double burst, double per_minute) : burst_(burst), per_minute_(per_minute) {}

  // True when `key` may make another lookup now.
  bool Allowed(const std::string& key, Clock::time_point now);
  // Records one failed lookup for `key`.
  void Failed(const std::string& key, Clock::time_point now);
  // Forgets keys whose buckets are full again (to bound memory).
  void Prune(Clock::time_point now);
  // Changes the limit from now on; buckets keep their tokens up to the new burst.
  void SetRate(double burst, double per_minute);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  double Refill(Bucket* b, Clock::time_point now) const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  double burst_ GUARDED_BY(mu_);
  double per_minute_ GUARDED_BY(mu_);
  std::map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
};

}  // namespace lanzhou::server
