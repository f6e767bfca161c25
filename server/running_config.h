// What a reload replaces as a whole: the configuration, its databases and its allowlist. A
// call takes the one current at its start and keeps it to its end, so a reload never changes
// a call midway.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "server/allowlist.h"
#include "server/config.h"
#include "server/database.h"
#include "server/metrics.h"
#include "server/result_budget.h"

namespace lanzhou::server {

struct Running {
  ServerConfig config;
  std::map<std::string, std::shared_ptr<Database>> databases;
  Allowlist allowlist;
};

// Builds what `config` runs with; databases whose settings are unchanged are taken over from
// `previous` (may be null). Null and `error` when any part fails.
std::shared_ptr<Running> BuildRunning(const ServerConfig& config, const Running* previous,
                                      std::string* error);

// The figures metrics read when scraped.
LiveFigures ReadLiveFigures(const ResultBudget& budget, const Running& running);

}  // namespace lanzhou::server
