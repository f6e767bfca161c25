// Limits log lines that a client can repeat at will (refused calls, say): per kind of line,
// a token bucket of `burst` lines that refills at `per_second`. A line over the limit is
// counted instead of written; the next written line of its kind carries the count, and
// TakeDropped hands over counts that no later line carried. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/mutex.h"
#include "server/rate_limiter.h"

// The logger's levels (spdlog/common.h), without its headers for this one's includers.
namespace spdlog::level {
enum level_enum : int;
}  // namespace spdlog::level

namespace lanzhou::server {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  LogLimiter(double burst, double per_second) : lines_(burst, per_second * 60) {}

  // True when a line of `kind` may be written at `now`; then `dropped` receives the lines of
  // that kind dropped since the last one written (and the count starts again).
  bool Admit(const std::string& kind, Clock::time_point now, std::uint64_t* dropped);

  // The kinds with dropped lines not yet reported, with their counts; the counts start again.
  std::vector<std::pair<std::string, std::uint64_t>> TakeDropped();

  // The text that reports `dropped` lines, appended to a written line or logged by itself.
  static std::string DroppedText(std::uint64_t dropped);

  // Logs the line `make` builds at `level` unless lines of `kind` come too fast; `make` runs
  // only for a line written, which carries the count of its kind's lines dropped before it.
  template <typename Make>
  void Log(spdlog::level::level_enum level, const char* kind, Make&& make) {
    std::uint64_t dropped = 0;
    if (Admit(kind, Clock::now(), &dropped)) Write(level, make(), dropped);
  }

  // Logs a warning for each kind with dropped lines that no later line carried.
  void LogDropped();

 private:
  static void Write(spdlog::level::level_enum level, std::string line, std::uint64_t dropped);

  Mutex mu_;           // makes a kind's check and its taken token one step
  RateLimiter lines_;  // one bucket per kind; kinds are fixed texts of the code
  std::map<std::string, std::uint64_t> dropped_ GUARDED_BY(mu_);
};

}  // namespace lanzhou::server
