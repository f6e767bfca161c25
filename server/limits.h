// Where the configuration's limits go: every limit of ServerConfig that a running part of the
// server keeps a copy of is handed to it here, at start and again at each reload. A new
// limit is a field of ServerConfig, a row of the schema (config.cc) and a line here.
#pragma once

#include <cstdint>

#include "server/config.h"
#include "server/metrics.h"
#include "server/proxy_relay.h"
#include "server/rate_limiter.h"
#include "server/result_budget.h"
#include "server/session_registry.h"

namespace lanzhou::server {

// A statement holding no more than this for its result (a small result set's first block
// of values and its recordset on the way out) never waits for the result budget.
inline constexpr std::int64_t kSmallResultBytes = 512 << 10;

// The parts that keep limits; null ones are left alone.
struct LimitedParts {
  SessionRegistry* sessions = nullptr;
  RateLimiter* failed_lookups_per_address = nullptr;
  RateLimiter* failed_lookups_per_identity = nullptr;  // keyed by address and identity together
  RateLimiter* refused_calls_per_address = nullptr;
  ResultBudget* budget = nullptr;
  Metrics* metrics = nullptr;  // shows the session limits in force
  BalancerRelay* relay = nullptr;
};

// Hands every limit of `config` to the parts that keep it.
void ApplyLimits(const ServerConfig& config, const LimitedParts& parts);

// The result budget's limits and the relay's, for the parts' start.
ResultBudget::Limits BudgetLimits(const ServerConfig& config);
BalancerLimits RelayLimits(const ServerConfig& config);

// What one peer may hold of the /metrics listener; taken at start only.
void LimitMetricsListener(const ServerConfig& config, MetricsSetup* setup);

}  // namespace lanzhou::server
