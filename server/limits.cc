/*
 * Copies the limits of a ServerConfig into the running parts that keep them. ApplyLimits pushes
 * each limit to its part and skips any part left null. BudgetLimits and RelayLimits build the
 * limit structs for the result budget and the relay, and the same structs serve both here and at
 * those parts' start. LimitMetricsListener fills the metrics setup.
 */
#include "server/limits.h"

#include <algorithm>
#include <chrono>

namespace lanzhou::server {

void ApplyLimits(const ServerConfig& c, const LimitedParts& parts) {
  if (parts.sessions) {
    parts.sessions->SetLimits(c.max_sessions, c.max_sessions_per_address,
                              c.max_connections_per_session, c.session_idle_seconds);
  }
  if (parts.failed_lookups_per_address) {
    parts.failed_lookups_per_address->SetRate(c.per_address.burst, c.per_address.per_minute);
  }
  if (parts.failed_lookups_per_identity) {
    parts.failed_lookups_per_identity->SetRate(c.per_identity.burst, c.per_identity.per_minute);
  }
  if (parts.refused_calls_per_address) {
    parts.refused_calls_per_address->SetRate(c.refused_calls_per_address.burst,
                                             c.refused_calls_per_address.per_minute);
  }
  if (parts.budget) parts.budget->SetLimits(BudgetLimits(c));
  if (parts.metrics) parts.metrics->SetSessionLimits(c.max_sessions, c.max_sessions_per_address);
  if (parts.relay) parts.relay->SetLimits(RelayLimits(c));
}

ResultBudget::Limits BudgetLimits(const ServerConfig& c) {
  ResultBudget::Limits l;
  l.total = c.result_bytes_in_flight;
  // A per-session setting of zero or less falls back to a quarter of the total, at least 1. A
  // total of 100 MiB gives 25 MiB per session, and a total of 3 gives 1.
  l.per_session = c.result_bytes_per_session > 0 ? c.result_bytes_per_session
                                                 : std::max<std::int64_t>(1, l.total / 4);
  l.allowance = kSmallResultBytes;
  l.statements_per_session = c.max_statements_per_session;
  l.statements_per_address = c.max_statements_per_address;
  return l;
}

BalancerLimits RelayLimits(const ServerConfig& c) {
  BalancerLimits limits;
  // The relay's connection cap follows max_sessions, so changing that one setting moves both caps.
  limits.max_connections = c.max_sessions;
  limits.max_connections_per_address = c.balancer_connections_per_address;
  limits.idle_timeout = std::chrono::seconds(c.balancer_idle_timeout_seconds);
  return limits;
}

void LimitMetricsListener(const ServerConfig& c, MetricsSetup* setup) {
  setup->http_connections_per_address = c.metrics_connections_per_address;
  setup->http_request_timeout = std::chrono::seconds(c.metrics_request_timeout_seconds);
  setup->session_limit = c.max_sessions;
  setup->session_limit_per_address = c.max_sessions_per_address;
}

}  // namespace lanzhou::server
