#include "server/running_config.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <tuple>

#include "server/config_check.h"

namespace lanzhou::server {
namespace {

// Whether two configured databases are the same connection settings.
bool SameDatabase(const DatabaseConfig& a, const DatabaseConfig& b) {
  return std::tie(a.backend, a.pool_size, a.path, a.host, a.port, a.hosts, a.socket, a.user,
                  a.password_env, a.password_file, a.schema, a.connect_timeout_seconds,
                  a.read_timeout_seconds, a.tls, a.tls_ca, a.tls_cert, a.tls_key) ==
         std::tie(b.backend, b.pool_size, b.path, b.host, b.port, b.hosts, b.socket, b.user,
                  b.password_env, b.password_file, b.schema, b.connect_timeout_seconds,
                  b.read_timeout_seconds, b.tls, b.tls_ca, b.tls_cert, b.tls_key);
}

}  // namespace

std::shared_ptr<Running> BuildRunning(const ServerConfig& config, const Running* previous,
                                      std::string* error) {
  auto run = std::make_shared<Running>();
  run->config = config;
  for (const ListedStatement& s : config.statements) {
    if (!run->allowlist.Add(s.database, s.mode, s.text, s.lookup, error, s.name)) return nullptr;
  }
  for (const auto& [name, d] : config.databases) {
    if (previous) {
      const auto old = previous->databases.find(name);
      if (old != previous->databases.end() &&
          SameDatabase(previous->config.databases.at(name), d)) {
        run->databases.emplace(name, old->second);
        continue;
      }
    }
    std::unique_ptr<Database> db = OpenDatabase(d, error);
    if (!db) {
      *error = "database " + name + ": " + *error;
      return nullptr;
    }
    spdlog::info("database {}: {}", name, db->Kind());
    run->databases.emplace(name, std::move(db));
  }
  return run;
}

ResultBudget::Limits BudgetLimits(const ServerConfig& c) {
  ResultBudget::Limits l;
  l.total = c.result_bytes_in_flight;
  l.per_session = c.result_bytes_per_session > 0 ? c.result_bytes_per_session
                                                 : std::max<std::int64_t>(1, l.total / 4);
  l.allowance = kSmallResultBytes;
  l.statements_per_session = c.max_statements_per_session;
  l.statements_per_address = c.max_statements_per_address;
  return l;
}

LiveFigures ReadLiveFigures(const ResultBudget& budget, const Running& running) {
  LiveFigures f;
  for (const auto& [name, db] : running.databases) f.pools[name] = db->Pool();
  f.result_bytes_in_flight = budget.in_flight();
  f.result_bytes_limit = budget.limit();
  f.result_waiting = budget.waiting();
  return f;
}

}  // namespace lanzhou::server
