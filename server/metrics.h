// The server's Prometheus metrics (every series named lanzhou_...), served as text at
// http://LISTEN/metrics by an HTTP listener of their own when one is configured; the same
// listener answers http://LISTEN/healthz for balancers' health checks. Labels
// take values from fixed sets only (a reason, an outcome, the configured name of a listed
// statement, a configured database name), never from what a client sent. The standard
// process series (process_...) come with them, read from /proc at each scrape. Every
// method is thread-safe; prometheus-cpp stays inside metrics.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/database.h"
#include "server/proxy_relay.h"

namespace lanzhou::server {

enum class SessionRefusal {
  kDeploymentInteger,
  kProtocolVersion,
  kIdentity,     // too long or not UTF-8
  kServerFull,   // max_sessions reached
  kAddressFull,  // max_sessions_per_address reached
  kThrottled,    // the address made too many refused calls
};

enum class Refusal {
  kDeploymentInteger,  // a message without a session and with a wrong deployment integer
  kNotListed,          // a statement outside the allowlist
  kMalformed,          // a request that is not UTF-8, too long, or of an unknown form
  kUnknownSession,     // unknown or expired session token
  kThrottled,          // the address made too many refused calls
  kFailedLookupLimit,  // a lookup refused by the failed-lookup limit
  kSessionStatements,  // the session had its most statements in flight
  kAddressStatements,  // the address had its most statements in flight
};

enum class StatementOutcome { kOk, kTimeout, kCancelled, kUnavailable, kFailed, kTooLarge };

// Figures read at each scrape from what holds them.
struct LiveFigures {
  // The result budget (result_budget.h).
  std::int64_t result_bytes_in_flight = 0;
  std::int64_t result_bytes_limit = 0;
  int result_waiting = 0;                    // growths waiting for room now
  std::map<std::string, PoolFigures> pools;  // by configured database
  std::optional<RelayFigures> relay;         // the balancer listener's, when there is one
};

struct MetricsSetup {
  std::string listen;  // address:port; empty: counted but not served
  // What one HTTP peer may hold on that listener: connections from one address, and the
  // time a connection has to send its request and take the answer (http_listener.h).
  int http_connections_per_address = 8;
  std::chrono::milliseconds http_request_timeout{5000};
  int session_limit = 0;
  int session_limit_per_address = 0;
  std::vector<std::string> statements;     // labels of the listed statements
  std::int64_t certificate_not_after = 0;  // the serving certificate's expiry, Unix seconds
  std::vector<std::string> databases;      // configured database names
};

class Metrics {
 public:
  // Returns null and says why in `error` when the listener cannot be opened.
  static std::unique_ptr<Metrics> Create(const MetricsSetup& setup, std::string* error);
  virtual ~Metrics() = default;

  // The port /metrics is served on; 0 without a listener.
  virtual int port() const = 0;

  virtual void SetSessionsOpen(std::size_t open) = 0;
  virtual void SessionRefused(SessionRefusal reason) = 0;
  virtual void CallRefused(Refusal reason) = 0;
  // The session limits in force (they change when the configuration is reloaded).
  virtual void SetSessionLimits(int server, int per_address) = 0;
  // The labels of the statements listed now (a reload): the series of the others go.
  virtual void SetStatements(const std::vector<std::string>& labels) = 0;
  // A reload ended; `ok` false: the running configuration stayed.
  virtual void ReloadEnded(bool ok) = 0;
  virtual void SetCertificateExpiry(std::int64_t not_after) = 0;
  // What each scrape reads the live figures with (empty: none).
  virtual void SetLiveFigures(std::function<LiveFigures()> read) = 0;
  // A listed statement ran (`statement`: its label); one that a reload removed meanwhile
  // counts only in lanzhou_result_bytes_total.
  virtual void StatementRan(const std::string& statement, StatementOutcome outcome, double seconds,
                            std::size_t result_bytes) = 0;
  // Whether each configured database answers, by name; the series of a database not named
  // (a reload removed it) go.
  virtual void SetDatabasesUp(const std::map<std::string, bool>& up) = 0;
  // Whether the server serves (every database answers, not stopping): /healthz answers 200
  // while it does, 503 otherwise. Not serving until first told.
  virtual void SetServing(bool serving) = 0;
  // Whether the server drains (server/drain.h): /ready answers 404 while it does, so that a
  // balancer checking it with HAProxy's `http-check disable-on-404` sends the replica no new
  // connection and keeps those open to it (calls in flight finish); otherwise /ready answers
  // as /healthz does.
  virtual void SetDraining(bool draining) = 0;
};

}  // namespace lanzhou::server
