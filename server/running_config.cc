/*
 * Builds the Running snapshot that a configuration runs with, and reads the live figures for
 * metrics. BuildRunning copies the configuration, fills the allowlist, and either shares each
 * unchanged database's object from the previous snapshot or opens a new one. Any failure returns
 * null with `error` set. ReadLiveFigures gathers each database's pool figures and the result
 * budget's figures.
 */
#include "server/running_config.h"

#include <spdlog/spdlog.h>

#include "server/config_check.h"

namespace lanzhou::server {
std::shared_ptr<Running> BuildRunning(const ServerConfig& config, const Running* previous,
                                      std::string* error) {
  auto run = std::make_shared<Running>();
  run->config = config;
  for (const ListedStatement& s : config.statements) {
    // Add is expected to set `error` itself, so the message is passed on as it is.
    if (!run->allowlist.Add(s.database, s.mode, s.text, s.lookup, error, s.name)) return nullptr;
  }
  for (const auto& [name, d] : config.databases) {
    if (previous) {
      const auto old = previous->databases.find(name);
      // Sharing the same shared_ptr keeps the old database object, and whatever it holds, for both
      // snapshots.
      if (old != previous->databases.end() &&
          SameDatabaseSettings(previous->config.databases.at(name), d)) {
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

LiveFigures ReadLiveFigures(const ResultBudget& budget, const Running& running) {
  LiveFigures f;
  for (const auto& [name, db] : running.databases) f.pools[name] = db->Pool();
  f.result_bytes_in_flight = budget.in_flight();
  f.result_bytes_limit = budget.limit();
  f.result_waiting = budget.waiting();
  return f;
}

}  // namespace lanzhou::server
