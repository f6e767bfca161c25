// How a statement that ran ended, as one value: metrics count it, the log says why it
// failed, and the call's status follows from it, each read once when the call finishes.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <optional>
#include <string>

#include "server/database.h"
#include "server/metrics.h"

namespace lanzhou::server {

enum class Ending {
  kOk,
  kTimeout,      // its deadline passed, or its client took too long to take the result
  kCancelled,    // its call was cancelled before it had its result
  kClientGone,   // the call ended while its result was sent
  kUnavailable,  // no database server answered
  kFailed,
  kTooLarge,  // the result set is beyond max_result_bytes
};

struct StatementEnd {
  Ending ending = Ending::kOk;
  double seconds = 0;     // in the database
  std::size_t bytes = 0;  // of the recordset sent
  // When set, a "statement failed" line is written with this reason.
  std::optional<std::string> failure;
};

// The ending of a statement whose database said `code`.
Ending EndingOf(DbStatus::Code code);
// What metrics count of `ending`.
StatementOutcome OutcomeOf(Ending ending);
// The call's status after `ending`.
grpc::Status StatusOf(Ending ending);

}  // namespace lanzhou::server
