#include "server/log_limiter.h"

#include <algorithm>

namespace lanzhou::server {

bool LogLimiter::Admit(const std::string& kind, Clock::time_point now, std::uint64_t* dropped) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = kinds_.try_emplace(kind, Kind{burst_, now});
  Kind& k = it->second;
  const double seconds = std::chrono::duration<double>(now - k.updated).count();
  if (seconds > 0) {
    k.tokens = std::min(burst_, k.tokens + seconds * per_second_);
    k.updated = now;
  }
  if (k.tokens < 1.0) {
    ++k.dropped;
    return false;
  }
  k.tokens -= 1.0;
  *dropped = std::exchange(k.dropped, 0);
  return true;
}

std::vector<std::pair<std::string, std::uint64_t>> LogLimiter::TakeDropped() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [kind, k] : kinds_) {
    if (k.dropped > 0) out.emplace_back(kind, std::exchange(k.dropped, 0));
  }
  return out;
}

std::string LogLimiter::DroppedText(std::uint64_t dropped) {
  return "(" + std::to_string(dropped) + " similar lines dropped)";
}

}  // namespace lanzhou::server
