// Running an admitted statement: the query within the result budget, its recordset written
// to the call as it is made, and the one outcome its call finishes with.
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "server/log_mask.h"
#include "server/middleware_service.h"
#include "server/recordset_xml.h"
#include "server/result_out.h"

namespace lanzhou::server {
namespace {

namespace pb = ::lanzhou::middleware::v1;
using grpc::Status;
using grpc::StatusCode;

constexpr auto kMaxStatementTime = std::chrono::seconds(60);
// Results from this size on are followed by giving freed memory back to the system.
constexpr std::size_t kTrimAfterBytes = 4 << 20;
constexpr auto kCancelPollEvery = std::chrono::milliseconds(10);
// A client's own deadline timer cancels its call before the server's copy of that deadline
// passes: the copy starts when the call arrives, later by the call's transit and the wait
// for a serving thread. A call cancelled this close to its deadline ran out of time.
constexpr auto kDeadlineArrivalSlack = std::chrono::seconds(1);
constexpr char kStalledLine[] = "statement stopped: the client did not take its result in time";

// What tells the same statement with the same values and cut apart from others: the
// listed statement, its values and the records skipped and taken.
std::string SameStatement(const AllowlistMatch& match, const QueryControl& control) {
  std::string key = match.statement->sql;
  for (const BoundValue& v : match.values) {
    key += '\0';
    key += v.text;
  }
  return fmt::format("{}\n{}\n{}", key, control.skip_records, control.max_records);
}

// Gives freed memory back to the system when destroyed after a large result: the C library
// keeps freed pages for reuse, and a burst of large results would stay resident.
struct FreedMemoryReturned {
  std::size_t bytes = 0;  // the result's size; set once known
  ~FreedMemoryReturned() {
    if (bytes >= kTrimAfterBytes) malloc_trim(0);
  }
};

}  // namespace

void MiddlewareService::Serve(grpc::ServerContextBase* ctx, const pb::ExecuteRequest& req,
                              ResultOut* out) {
  // The statement's charge ends once its result is out.
  ResultBudget::Ticket ticket;
  std::string peer;
  Status status;
  try {
    status = RunStatement(ctx, req, out, &ticket, &peer);
  } catch (...) {
    // As gRPC's own handlers answer a handler that throws.
    status = Status(StatusCode::UNKNOWN, "Unexpected error in RPC handling");
  }
  const std::int64_t held = ticket.held();
  // A small result's statement ends before its reply goes: its client may send the next one
  // as soon as the reply arrives, before this thread hears that it went. A large one stays
  // charged until its result is out.
  if (held <= kSmallResultBytes) ticket = ResultBudget::Ticket();
  out->Finish(status);
  if (out->stalled()) {
    LogRepeated(spdlog::level::warn, kStalledLine,
                [&] { return fmt::format("{}: peer={} held={}", kStalledLine, peer, held); });
  }
}

Status MiddlewareService::RunStatement(grpc::ServerContextBase* ctx, const pb::ExecuteRequest& req,
                                       ResultOut* out, ResultBudget::Ticket* ticket,
                                       std::string* peer) {
  Admitted a;
  Status st = Admit(ctx, req, &a);
  if (!a.view.peer.empty()) *peer = a.view.peer;
  if (!st.ok()) return st;
  if (a.mode == StatementMode::kSetting) {
    // "set names gbk": recorded on the connection id. Result sets are UTF-8 XML whatever
    // the setting says, so it changes nothing else.
    const std::string charset = a.match.statement->shape.tokens.back().folded;
    metrics_->StatementRan(a.match.statement->label, StatementOutcome::kOk, 0, 0);
    out->Start(a.match.shape_text, 0, 0);
    return SessionStatus(
        sessions_.UseConnection(req.session(), req.database(), req.connection_id(), charset));
  }
  const auto now = std::chrono::steady_clock::now();
  if (st = AdmitQuery(req, a, now, ticket); !st.ok()) return st;
  return Finished(req, a, RunQuery(ctx, req, a, now, out, ticket));
}

Status MiddlewareService::Finished(const pb::ExecuteRequest& req, const Admitted& a,
                                   const StatementEnd& end) {
  if (end.ending == Ending::kOk) {
    metrics_->StatementRan(a.match.statement->label, StatementOutcome::kOk, end.seconds, end.bytes);
    return Status::OK;
  }
  metrics_->StatementRan(a.match.statement->label, OutcomeOf(end.ending), end.seconds, 0);
  if (end.failure) {
    spdlog::warn("statement failed: peer={} database={} shape=\"{}\": {}", a.view.peer,
                 req.database(), a.match.shape_text, *end.failure);
  }
  return StatusOf(end.ending);
}

StatementEnd MiddlewareService::RunQuery(grpc::ServerContextBase* ctx,
                                         const pb::ExecuteRequest& req, const Admitted& a,
                                         std::chrono::steady_clock::time_point now, ResultOut* out,
                                         ResultBudget::Ticket* ticket) {
  const AllowlistMatch& match = a.match;
  QueryControl control;
  auto remaining = ctx->deadline() - std::chrono::system_clock::now();
  if (remaining > kMaxStatementTime) remaining = kMaxStatementTime;
  control.deadline =
      std::min(out->bounds().call_end,
               now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining));
  // A poll of the call's cancellation is a pass over its completion queue, dearer than a
  // one-row statement: a client that went away is noticed within one interval instead.
  control.cancelled = [ctx] { return ctx->IsCancelled(); };
  control.first_cancel_poll = now + kCancelPollEvery;
  control.cancel_poll_every = kCancelPollEvery;
  control.skip_records = std::max(0, req.skip_records());
  control.max_records = req.max_records() < 0 ? -1 : req.max_records();

  Database* db = a.run->databases.at(req.database()).get();
  FreedMemoryReturned trim;
  ResultSet result;
  ResultBudget::Growth growth = ResultBudget::Growth::kGrown;
  const std::string same = SameStatement(match, control);
  const std::int64_t known = budget_.LastHeld(same);
  const DbStatus dst = QueryWithinBudget(db, match, same, known, control, ticket, &result, &growth);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - now).count();
  if (growth != ResultBudget::Growth::kGrown) return NoRoom(growth, ctx);
  if (!dst.ok()) return {EndingOf(dst.code), seconds, 0, dst.message};
  if (match.statement->lookup && result.rows.empty()) {
    by_address_.Failed(a.view.peer, now);
    by_identity_.Failed(a.view.peer + "\n" + a.view.identity, now);
    spdlog::info("failed lookup: code={} peer={} identity={}",
                 match.values.empty() ? std::string("-") : MaskCode(match.values[0].text),
                 a.view.peer, LogSafe(a.view.identity));
  }
  const RecordsetXmlWriter xml(result);
  trim.bytes = xml.expected_size();
  const std::int64_t limit = a.run->config.max_result_bytes;
  // The expected size is a lower bound: a result beyond the limit is refused before any
  // byte leaves, one that outgrows it by escaping as soon as it does.
  if (static_cast<std::int64_t>(xml.expected_size()) > limit) {
    return {Ending::kTooLarge, seconds, 0, std::nullopt};
  }
  // Charged from now on: the result set and what its recordset takes on the way out.
  growth = ticket->Hold(
      static_cast<std::int64_t>(result.rows.bytes_held() + out->HeldBytes(xml.expected_size())),
      control.deadline, control.cancelled);
  if (growth != ResultBudget::Growth::kGrown) return NoRoom(growth, ctx);
  if (known > 0 || ticket->held() > kSmallResultBytes) budget_.SetLastHeld(same, ticket->held());
  out->Start(match.shape_text, static_cast<int>(result.rows.size()),
             static_cast<std::int64_t>(xml.expected_size()));
  std::int64_t sent = 0;
  bool too_large = false;
  const bool whole = xml.Write(kResultPieceBytes, [&](std::string_view bytes) {
    sent += static_cast<std::int64_t>(bytes.size());
    if (sent > limit) {
      too_large = true;
      return false;
    }
    return out->Put(bytes);
  });
  if (too_large) return {Ending::kTooLarge, seconds, 0, std::nullopt};
  if (!whole) {
    // The call ended while its result was sent: the client took too long to take it, its
    // deadline passed, or the client went.
    if (out->stalled() || std::chrono::steady_clock::now() >= control.deadline) {
      return {Ending::kTimeout, seconds, 0, std::nullopt};
    }
    return {Ending::kClientGone, seconds, 0, std::nullopt};
  }
  return {Ending::kOk, seconds, static_cast<std::size_t>(sent), std::nullopt};
}

// Runs the statement, its result charged to `ticket` as it grows. Growth that does not fit
// stops the query, so that no database connection is held while waiting: its rows are
// dropped, the statement waits for room for twice what it reached (or for what the same
// statement with the same values held last time, when more, so that it seldom stops
// twice) and runs again. A statement known that way to be large (`known`, what it held last
// time) waits for that room before it starts. When a wait ends without room, `growth`
// says why.
DbStatus MiddlewareService::QueryWithinBudget(Database* db, const AllowlistMatch& match,
                                              const std::string& same, std::int64_t known,
                                              const QueryControl& control,
                                              ResultBudget::Ticket* ticket, ResultSet* result,
                                              ResultBudget::Growth* growth) {
  const std::string& listed = match.statement->sql;
  if (known > kSmallResultBytes) {
    *growth = ticket->Reserve(known, control.deadline, control.cancelled);
    if (*growth != ResultBudget::Growth::kGrown) {
      return DbStatus::Error(DbStatus::Code::kDeadline, "no room for the result");
    }
  }
  for (;;) {
    std::int64_t reached = 0;
    QueryControl attempt = control;
    attempt.hold = [&](std::size_t bytes) {
      const auto held = static_cast<std::int64_t>(bytes);
      if (held <= ticket->held() || ticket->TryHold(held)) return true;
      reached = held;
      return false;
    };
    const DbStatus st = db->Query(listed, match.values, attempt, result);
    if (reached == 0) return st;
    *result = ResultSet();
    ticket->TryHold(0);
    *growth = ticket->Reserve(std::max(2 * reached, budget_.LastHeld(same)), control.deadline,
                              control.cancelled);
    if (*growth != ResultBudget::Growth::kGrown) return st;
  }
}

StatementEnd MiddlewareService::NoRoom(ResultBudget::Growth growth, grpc::ServerContextBase* ctx) {
  // gRPC cancels a call when its deadline passes, by the server's clock or the client's
  // (see kDeadlineArrivalSlack); either way it ran out of time waiting.
  if (growth == ResultBudget::Growth::kCancelled &&
      std::chrono::system_clock::now() + kDeadlineArrivalSlack < ctx->deadline()) {
    return {Ending::kCancelled, 0, 0, std::nullopt};
  }
  return {Ending::kTimeout, 0, 0, "time-out waiting for its turn"};
}

}  // namespace lanzhou::server
