// Admitting a call: its session, the allowlist, the limits per address and identity, and the
// result budget's statements in flight. Every refusal is counted and answered here.
#include <spdlog/spdlog.h>

#include "server/log_mask.h"
#include "server/middleware_service.h"
#include "server/proxy_peers.h"
#include "server/statement_shape.h"

namespace lanzhou::server {
namespace {

namespace pb = ::lanzhou::middleware::v1;
using grpc::Status;
using grpc::StatusCode;

// Admit refuses a statement longer than 65536 bytes before the UTF-8 pass and the allowlist
// lookup, so the costlier shape parse only ever sees bounded text.
constexpr size_t kMaxStatementBytes = 64 * 1024;
// Lines that a client can repeat at will: 10 at once, then one a second per kind.
constexpr double kRepeatedLinesBurst = 10;
// These are handed to repeated_lines_ in the constructor as constants; unlike the other limiters,
// they are not taken from the configuration.
constexpr double kRepeatedLinesPerSecond = 1;
// Kinds of log lines that clients can repeat at will; each text starts its lines.
constexpr char kThrottledLine[] = "audit: call refused: too many refused calls from this address";
constexpr char kBusyLine[] = "statement refused";

}  // namespace

std::string PeerAddress(const std::string& peer) {
  if (std::string relayed = RelayedClientAddress(peer); !relayed.empty()) return relayed;
  std::string p = peer;
  const size_t colon = p.find(':');
  if (colon != std::string::npos) p = p.substr(colon + 1);
  if (!p.empty() && p[0] == '[') {
    const size_t end = p.find(']');
    return end == std::string::npos ? p : p.substr(1, end - 1);
  }
  const size_t port = p.rfind(':');
  return port == std::string::npos ? p : p.substr(0, port);
}

// kOk maps to OK, so callers may pass any result through. An enumerator outside the switch falls
// through to INTERNAL.
Status SessionStatus(SessionError e) {
  switch (e) {
    case SessionError::kOk:
      return Status::OK;
    case SessionError::kUnknownSession:
      return Status(StatusCode::UNAUTHENTICATED, "unknown or expired session");
    case SessionError::kTooManySessions:
      return Status(StatusCode::RESOURCE_EXHAUSTED, "too many sessions");
    case SessionError::kTooManySessionsFromAddress:
      return Status(StatusCode::RESOURCE_EXHAUSTED, "too many sessions from this address");
    case SessionError::kTooManyConnections:
      return Status(StatusCode::RESOURCE_EXHAUSTED, "too many connection ids in this session");
    case SessionError::kDatabaseNotOpen:
      return Status(StatusCode::FAILED_PRECONDITION, "database not opened in this session");
    case SessionError::kUnknownConnection:
      return Status(StatusCode::NOT_FOUND, "unknown connection id");
  }
  return Status(StatusCode::INTERNAL, "session error");
}

// A pass over the bytes alone: taking the statement apart for its shape, as the allowlist
// does next, costs several times more.
Status Utf8Text(const std::string& text) {
  // Callers wrap a failure in Malformed so that it is counted.
  return ValidUtf8(text) ? Status::OK : Status(StatusCode::INVALID_ARGUMENT, "text is not UTF-8");
}

// The limiters start with zero limits, and ApplyLimits then sets them from the configuration.
// threads_ is sized once from max_threads, which the schema marks AtStartOnly, so Replace never
// has to resize it.
MiddlewareService::MiddlewareService(std::shared_ptr<const Running> running,
                                     std::unique_ptr<Metrics> metrics)
    : running_(std::move(running)),
      metrics_(std::move(metrics)),
      // Their limits come from the configuration, below.
      sessions_(0, 0, 0, 0),
      by_address_(0, 0),
      by_identity_(0, 0),
      refused_calls_(0, 0),
      repeated_lines_(kRepeatedLinesBurst, kRepeatedLinesPerSecond),
      budget_(ResultBudget::Limits{}),
      threads_(running_->config.max_threads) {
  // No relay exists at construction, so Limited is given nullptr here.
  ApplyLimits(running_->config, Limited(nullptr));
}

// Limits and metric labels are applied first, and running_ is swapped last under mu_. A call that
// has already copied Current() into Admitted::run keeps checking against the configuration it
// started with.
void MiddlewareService::Replace(std::shared_ptr<const Running> next, BalancerRelay* relay) {
  ApplyLimits(next->config, Limited(relay));
  metrics_->SetStatements(next->allowlist.Labels());
  MutexLock lock(&mu_);
  running_ = std::move(next);
}

// The steps run cheapest first: the session (whose failures feed the refused-call limiter), the
// database name's UTF-8, the connection id, the mode and format, the length, the statement's
// UTF-8, and finally the allowlist. The first step that fails decides the status.
Status MiddlewareService::Admit(grpc::ServerContextBase* ctx, const pb::ExecuteRequest& req,
                                Admitted* a) {
  Status st = TouchSession(ctx, req.session(), &a->view);
  if (!st.ok()) return st;
  if (Status bad = Utf8Text(req.database()); !bad.ok()) return Malformed(bad);
  SessionError e = sessions_.UseConnection(req.session(), req.database(), req.connection_id(), "");
  if (e != SessionError::kOk) return SessionStatus(e);

  // Only queries constrain the result format, and only the XML recordset is accepted; a setting's
  // format is never looked at. An unknown mode counts as not listed, answered PERMISSION_DENIED
  // rather than as malformed.
  if (req.mode() == pb::STATEMENT_MODE_QUERY) {
    a->mode = StatementMode::kQuery;
    if (req.format() != pb::RESULT_FORMAT_XML_RECORDSET) {
      return Malformed(Status(StatusCode::INVALID_ARGUMENT, "unsupported result format"));
    }
  } else if (req.mode() == pb::STATEMENT_MODE_SETTING) {
    a->mode = StatementMode::kSetting;
  } else {
    return Refuse(a->view, req, "unsupported statement mode", "", Refusal::kNotListed);
  }
  if (req.statement().size() > kMaxStatementBytes) {
    return Refuse(a->view, req, "statement too long", "", Refusal::kMalformed);
  }
  if (Status bad = Utf8Text(req.statement()); !bad.ok()) return Malformed(bad);
  // Current() is taken once so that the allowlist check here and the database lookup in AdmitQuery
  // see the same configuration.
  a->run = Current();
  std::string reason;
  // On failure Find leaves the reason and whatever shape text it reached in match, which may be
  // empty; both go into the audit line.
  if (!a->run->allowlist.Find(req.database(), a->mode, req.statement(), &a->match, &reason)) {
    return Refuse(a->view, req, reason, a->match.shape_text, Refusal::kNotListed);
  }
  return Status::OK;
}

Status MiddlewareService::AdmitQuery(const pb::ExecuteRequest& req, const Admitted& a,
                                     std::chrono::steady_clock::time_point now,
                                     ResultBudget::Ticket* ticket) {
  const SessionView& view = a.view;
  // The identity is only what the client claims: it is counted together with the address
  // the call really came from, so failures sent under someone else's identity from
  // elsewhere do not limit that customer.
  if (a.match.statement->lookup && (!by_address_.Allowed(view.peer, now) ||
                                    !by_identity_.Allowed(view.peer + "\n" + view.identity, now))) {
    metrics_->CallRefused(Refusal::kFailedLookupLimit);
    spdlog::warn("audit: lookup refused (failed-lookup limit): peer={} identity={} shape=\"{}\"",
                 view.peer, LogSafe(view.identity), a.match.shape_text);
    return Status(StatusCode::RESOURCE_EXHAUSTED, "too many failed lookups; try again later");
  }
  // The database is checked after the lookup limits and before the budget, so an unknown database
  // never takes a ticket.
  if (!a.run->databases.count(req.database())) {
    return Status(StatusCode::NOT_FOUND, "unknown database");
  }
  // Each kind of budget refusal is counted under its own Refusal before Busy logs it, because Busy
  // itself counts nothing.
  switch (budget_.Admit(req.session(), view.peer, ticket)) {
    case ResultBudget::Admission::kAdmitted:
      break;
    case ResultBudget::Admission::kSessionFull:
      metrics_->CallRefused(Refusal::kSessionStatements);
      return Busy(view, "too many statements in flight in this session");
    case ResultBudget::Admission::kAddressFull:
      metrics_->CallRefused(Refusal::kAddressStatements);
      return Busy(view, "too many statements in flight from this address");
  }
  return Status::OK;
}

// Logging goes through LogRepeated under the single kBusyLine kind, so a client flooding busy
// calls adds at most the allowed rate of lines; the status carries the specific reason.
Status MiddlewareService::Busy(const SessionView& view, const char* reason) {
  LogRepeated(spdlog::level::warn, kBusyLine,
              [&] { return fmt::format("{}: {}: peer={}", kBusyLine, reason, view.peer); });
  return Status(StatusCode::RESOURCE_EXHAUSTED, reason);
}

// Every refusal is counted and logged without throttling. The identity, database and shape come
// from the client and pass through LogSafe, and the mode is logged as its number.
Status MiddlewareService::Refuse(const SessionView& view, const pb::ExecuteRequest& req,
                                 const std::string& reason, const std::string& shape,
                                 Refusal kind) {
  metrics_->CallRefused(kind);
  spdlog::warn("audit: statement refused: {}: peer={} identity={} database={} mode={} shape=\"{}\"",
               reason, view.peer, LogSafe(view.identity), LogSafe(req.database()),
               static_cast<int>(req.mode()), LogSafe(shape));
  return Status(StatusCode::PERMISSION_DENIED, "statement refused: " + reason);
}

// Counts the call as malformed and returns the given status unchanged.
Status MiddlewareService::Malformed(Status status) {
  metrics_->CallRefused(Refusal::kMalformed);
  return status;
}

// Only looks: the limiter is charged in UnknownSession through Failed.
bool MiddlewareService::Throttled(const std::string& peer) {
  return !refused_calls_.Allowed(peer, std::chrono::steady_clock::now());
}

Status MiddlewareService::ThrottledStatus(const std::string& peer) {
  metrics_->CallRefused(Refusal::kThrottled);
  LogRepeated(spdlog::level::warn, kThrottledLine,
              [&] { return fmt::format("{}: peer={}", kThrottledLine, peer); });
  return Status(StatusCode::RESOURCE_EXHAUSTED,
                "too many refused calls from this address; try again later");
}

// During a drain, sessions have been closed by the drain, so nothing is counted against the
// address. An address already over its limit gets ThrottledStatus counted as kThrottled and adds
// no further failure; otherwise the failure is recorded and counted as kUnknownSession.
Status MiddlewareService::UnknownSession(grpc::ServerContextBase* ctx, SessionError e) {
  if (drain_.moving()) return NotRunWhileDraining();  // closed by the drain
  const std::string peer = PeerAddress(ctx->peer());
  if (Throttled(peer)) return ThrottledStatus(peer);
  refused_calls_.Failed(peer, std::chrono::steady_clock::now());
  metrics_->CallRefused(Refusal::kUnknownSession);
  return SessionStatus(e);
}

// The drain check comes first, so a drain refuses even a valid session. Any error from Touch goes
// through UnknownSession and its limiter.
Status MiddlewareService::TouchSession(grpc::ServerContextBase* ctx, const std::string& token,
                                       SessionView* view) {
  if (drain_.moving()) return NotRunWhileDraining();
  const SessionError e = sessions_.Touch(token, view);
  return e == SessionError::kOk ? Status::OK : UnknownSession(ctx, e);
}

}  // namespace lanzhou::server
