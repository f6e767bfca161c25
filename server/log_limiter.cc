/*
 * Admit checks and takes a kind's token under one lock, so two threads cannot both pass on the
 * last token. Dropped lines are counted per kind. Each count is handed over once, either by the
 * next admitted line of that kind or by TakeDropped.
 */
#include "server/log_limiter.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace lanzhou::server {

bool LogLimiter::Admit(const std::string& kind, Clock::time_point now, std::uint64_t* dropped) {
  MutexLock lock(&mu_);
  if (!lines_.Allowed(kind, now)) {
    ++dropped_[kind];
    return false;
  }
  lines_.Failed(kind, now);  // a written line takes its token
  const auto it = dropped_.find(kind);
  *dropped = it == dropped_.end() ? 0 : std::exchange(it->second, 0);
  return true;
}

std::vector<std::pair<std::string, std::uint64_t>> LogLimiter::TakeDropped() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  MutexLock lock(&mu_);
  for (auto& [kind, count] : dropped_) {
    if (count > 0) out.emplace_back(kind, std::exchange(count, 0));
  }
  return out;
}

void LogLimiter::LogDropped() {
  for (const auto& [kind, dropped] : TakeDropped())
    spdlog::warn("{} {}", kind, DroppedText(dropped));
}

void LogLimiter::Write(spdlog::level::level_enum level, std::string line, std::uint64_t dropped) {
  if (dropped > 0) line += " " + DroppedText(dropped);
  spdlog::log(level, "{}", line);
}

std::string LogLimiter::DroppedText(std::uint64_t dropped) {
  return "(" + std::to_string(dropped) + " similar lines dropped)";
}

}  // namespace lanzhou::server
