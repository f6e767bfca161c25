/*
 * Maps a database's status code to one Ending, then maps that Ending both to the outcome metrics
 * count and to the gRPC status the call finishes with. EndingOf runs first, and OutcomeOf and
 * StatusOf each read the Ending it gives.
 */
#include "server/statement_end.h"

namespace lanzhou::server {

Ending EndingOf(DbStatus::Code code) {
  switch (code) {
    case DbStatus::Code::kOk:
      return Ending::kOk;
    case DbStatus::Code::kDeadline:
      return Ending::kTimeout;
    case DbStatus::Code::kCancelled:
      return Ending::kCancelled;
    case DbStatus::Code::kUnavailable:
      return Ending::kUnavailable;
    // Any code other than ok, deadline, cancelled or unavailable counts as a plain failure.
    default:
      return Ending::kFailed;
  }
}

StatementOutcome OutcomeOf(Ending ending) {
  switch (ending) {
    case Ending::kOk:
      return StatementOutcome::kOk;
    case Ending::kTimeout:
      return StatementOutcome::kTimeout;
    case Ending::kCancelled:
    // A client that went while its result was sent is counted as cancelled, though its status
    // message differs.
    case Ending::kClientGone:
      return StatementOutcome::kCancelled;
    case Ending::kUnavailable:
      return StatementOutcome::kUnavailable;
    case Ending::kFailed:
      return StatementOutcome::kFailed;
    case Ending::kTooLarge:
      return StatementOutcome::kTooLarge;
  }
  // Only reached for a value outside the enumerators.
  return StatementOutcome::kFailed;
}

grpc::Status StatusOf(Ending ending) {
  using grpc::StatusCode;
  switch (ending) {
    case Ending::kOk:
      return grpc::Status::OK;
    case Ending::kTimeout:
      return grpc::Status(StatusCode::DEADLINE_EXCEEDED, "statement time-out");
    case Ending::kCancelled:
      return grpc::Status(StatusCode::CANCELLED, "statement cancelled");
    case Ending::kClientGone:
      return grpc::Status(StatusCode::CANCELLED, "client gone");
    case Ending::kUnavailable:
      return grpc::Status(StatusCode::UNAVAILABLE, "database unavailable");
    case Ending::kFailed:
      // Falls through to the INTERNAL status below.
      break;
    case Ending::kTooLarge:
      return grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "result set too large");
  }
  return grpc::Status(StatusCode::INTERNAL, "statement failed");
}

}  // namespace lanzhou::server
