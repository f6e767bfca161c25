// Running an admitted statement: the query within the result budget, its recordset written
// to the call as it is made, and the one outcome its call finishes with.
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <memory>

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

// Gives freed memory back to the system when destroyed after a large result, once the
// result's rows are gone: the C library keeps freed pages for reuse, and a burst of large
// results would stay resident.
struct FreedMemoryReturned {
  ResultSet* result = nullptr;  // set once the statement stays on its thread
  std::size_t bytes = 0;        // the result's size; set once known
  ~FreedMemoryReturned() {
    if (!result) return;
    *result = ResultSet();
    if (bytes >= kTrimAfterBytes) malloc_trim(0);
  }
};

bool OnSqlite(const Database& db) { return std::strcmp(db.Kind(), "sqlite") == 0; }

}  // namespace

void MiddlewareService::Serve(grpc::ServerContextBase* ctx, const pb::ExecuteRequest& req,
                              ResultOut* out) {
  QueryRun run;
  Status status;
  bool moved = false;
  try {
    status = RunStatement(ctx, req, out, &run, &moved);
  } catch (...) {
    // As gRPC's own handlers answer a handler that throws.
    status = Status(StatusCode::UNKNOWN, "Unexpected error in RPC handling");
  }
  if (!moved) End(out, status, &run);
}

void MiddlewareService::End(ResultOut* out, const Status& status, QueryRun* run) {
  // The statement's charge ends once its result is out.
  const std::int64_t held = run->ticket.held();
  // A small result's statement ends before its reply goes: its client may send the next one
  // as soon as the reply arrives, before this thread hears that it went. A large one stays
  // charged until its result is out.
  if (held <= kSmallResultBytes) run->ticket = ResultBudget::Ticket();
  if (out->stalled()) LogStalled(run->peer, held);
  out->Finish(status, std::move(run->ticket), run->peer);
}

void MiddlewareService::LogStalled(const std::string& peer, std::int64_t held) {
  LogRepeated(spdlog::level::warn, kStalledLine,
              [&] { return fmt::format("{}: peer={} held={}", kStalledLine, peer, held); });
}

Status MiddlewareService::RunStatement(grpc::ServerContextBase* ctx, const pb::ExecuteRequest& req,
                                       ResultOut* out, QueryRun* run, bool* moved) {
  Admitted& a = run->a;
  Status st = Admit(ctx, req, &a);
  if (!a.view.peer.empty()) run->peer = a.view.peer;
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
  run->now = std::chrono::steady_clock::now();
  if (st = AdmitQuery(req, a, run->now, &run->ticket); !st.ok()) return st;
  std::optional<StatementEnd> end = RunQuery(ctx, req, out, run);
  if (end) return Finished(req, a, *end);
  *moved = true;
  MoveToThread(ctx, req, out, run);
  return Status::OK;
}

void MiddlewareService::MoveToThread(grpc::ServerContextBase* ctx, const pb::ExecuteRequest& req,
                                     ResultOut* out, QueryRun* run) {
  out->Keep();
  out->set_blocking();
  QueryRun* moved = new QueryRun(std::move(*run));
  threads_.Run([this, ctx, &req, out, moved] {
    const std::unique_ptr<QueryRun> r(moved);
    Status status;
    try {
      status = Finished(req, r->a, *RunQuery(ctx, req, out, r.get()));
    } catch (...) {
      status = Status(StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
    End(out, status, r.get());
    out->Release();
  });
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

std::optional<StatementEnd> MiddlewareService::RunQuery(grpc::ServerContextBase* ctx,
                                                        const pb::ExecuteRequest& req,
                                                        ResultOut* out, QueryRun* run) {
  const Admitted& a = run->a;
  const AllowlistMatch& match = a.match;
  const bool may_wait = out->blocking();
  QueryControl& control = run->control;
  Database* db = a.run->databases.at(req.database()).get();
  if (!run->ran) {
    if (run->same.empty()) {
      auto remaining = ctx->deadline() - std::chrono::system_clock::now();
      if (remaining > kMaxStatementTime) remaining = kMaxStatementTime;
      control.deadline = std::min(
          out->bounds().call_end,
          run->now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining));
      // A poll of the call's cancellation is cheap now, but a client that went away is
      // still noticed within one interval rather than on every row.
      control.cancelled = [out] { return out->cancelled(); };
      control.first_cancel_poll = run->now + kCancelPollEvery;
      control.cancel_poll_every = kCancelPollEvery;
      control.skip_records = std::max(0, req.skip_records());
      control.max_records = req.max_records() < 0 ? -1 : req.max_records();
      run->same = SameStatement(match, control);
      run->known = budget_.LastHeld(run->same);
    }
    // A MariaDB round trip, or a statement known to wait for room, leaves the polling thread.
    if (!may_wait && (!OnSqlite(*db) || run->known > kSmallResultBytes)) return std::nullopt;
    ResultBudget::Growth growth = ResultBudget::Growth::kGrown;
    bool must_wait = false;
    const DbStatus dst = QueryWithinBudget(db, match, run, may_wait, &growth, &must_wait);
    if (must_wait) return std::nullopt;
    run->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run->now).count();
    if (growth != ResultBudget::Growth::kGrown) return NoRoom(growth, ctx);
    if (!dst.ok()) return StatementEnd{EndingOf(dst.code), run->seconds, 0, dst.message};
    if (match.statement->lookup && run->result.rows.empty()) {
      by_address_.Failed(a.view.peer, run->now);
      by_identity_.Failed(a.view.peer + "\n" + a.view.identity, run->now);
      spdlog::info("failed lookup: code={} peer={} identity={}",
                   match.values.empty() ? std::string("-") : MaskCode(match.values[0].text),
                   a.view.peer, LogSafe(a.view.identity));
    }
    run->ran = true;
  }
  const double seconds = run->seconds;
  FreedMemoryReturned trim{&run->result, 0};
  const RecordsetXmlWriter xml(run->result);
  trim.bytes = xml.expected_size();
  const std::int64_t limit = a.run->config.max_result_bytes;
  // The expected size is a lower bound: a result beyond the limit is refused before any
  // byte leaves, one that outgrows it by escaping as soon as it does.
  if (static_cast<std::int64_t>(xml.expected_size()) > limit) {
    return StatementEnd{Ending::kTooLarge, seconds, 0, std::nullopt};
  }
  // Charged from now on: the result set and what its recordset takes on the way out.
  const auto charge = static_cast<std::int64_t>(run->result.rows.bytes_held() +
                                                out->HeldBytes(xml.expected_size()));
  if (!may_wait && (xml.expected_size() > kPolledResultBytes || !run->ticket.TryHold(charge))) {
    trim.result = nullptr;  // the rows go with the statement
    return std::nullopt;    // written piece by piece, or waits for room
  }
  if (may_wait) {
    const ResultBudget::Growth growth =
        run->ticket.Hold(charge, control.deadline, control.cancelled);
    if (growth != ResultBudget::Growth::kGrown) return NoRoom(growth, ctx);
  }
  if (run->known > 0 || run->ticket.held() > kSmallResultBytes) {
    budget_.SetLastHeld(run->same, run->ticket.held());
  }
  out->Start(match.shape_text, static_cast<int>(run->result.rows.size()),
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
  if (too_large) return StatementEnd{Ending::kTooLarge, seconds, 0, std::nullopt};
  if (!whole) {
    // The call ended while its result was sent: the client took too long to take it, its
    // deadline passed, or the client went.
    if (out->stalled() || std::chrono::steady_clock::now() >= control.deadline) {
      return StatementEnd{Ending::kTimeout, seconds, 0, std::nullopt};
    }
    return StatementEnd{Ending::kClientGone, seconds, 0, std::nullopt};
  }
  return StatementEnd{Ending::kOk, seconds, static_cast<std::size_t>(sent), std::nullopt};
}

// Runs the statement, its result charged to the statement's ticket as it grows. Growth that
// does not fit stops the query, so that no database connection is held while waiting: its
// rows are dropped, the statement waits for room for twice what it reached (or for what the
// same statement with the same values held last time, when more, so that it seldom stops
// twice) and runs again. A statement known that way to be large (`known`, what it held last
// time) waits for that room before it starts. When a wait ends without room, `growth` says
// why. Without `may_wait` (the polling thread), the first growth that does not fit stops
// the query and sets `*must_wait`, with what to wait for in `run->known`.
DbStatus MiddlewareService::QueryWithinBudget(Database* db, const AllowlistMatch& match,
                                              QueryRun* run, bool may_wait,
                                              ResultBudget::Growth* growth, bool* must_wait) {
  const std::string& listed = match.statement->sql;
  const QueryControl& control = run->control;
  ResultBudget::Ticket* ticket = &run->ticket;
  ResultSet* result = &run->result;
  if (run->known > kSmallResultBytes) {
    *growth = ticket->Reserve(run->known, control.deadline, control.cancelled);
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
    const std::int64_t room = std::max(2 * reached, budget_.LastHeld(run->same));
    if (!may_wait) {
      run->known = std::max(run->known, room);
      *must_wait = true;
      return st;
    }
    *growth = ticket->Reserve(room, control.deadline, control.cancelled);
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
