#include "server/middleware_server.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/method_handler.h>
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "proto/middleware.grpc.pb.h"
#include "runtime/mutex.h"
#include "server/allowlist.h"
#include "server/config_check.h"
#include "server/database.h"
#include "server/database_watch.h"
#include "server/drain.h"
#include "server/health_service.h"
#include "server/log_limiter.h"
#include "server/log_mask.h"
#include "server/metrics.h"
#include "server/proxy_peers.h"
#include "server/proxy_relay.h"
#include "server/rate_limiter.h"
#include "server/recordset_xml.h"
#include "server/reloadable_credentials.h"
#include "server/result_budget.h"
#include "server/result_out.h"
#include "server/session_registry.h"
#include "server/tls_key_pair.h"
#include "server/version.h"

namespace lanzhou::server {
namespace {

namespace pb = ::lanzhou::middleware::v1;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

constexpr int kProtocolVersion = 1;
constexpr int kConnectionMode = 2;
constexpr size_t kMaxIdentityBytes = 256;
constexpr size_t kMaxMessageBytes = 64 * 1024;
constexpr size_t kMaxStatementBytes = 64 * 1024;
constexpr auto kMaxStatementTime = std::chrono::seconds(60);
// A statement holding no more than this for its result (a small result set's first block
// of values and its recordset on the way out) never waits for the result budget.
constexpr std::int64_t kSmallResultBytes = 512 << 10;
// Results from this size on are followed by giving freed memory back to the system.
constexpr std::size_t kTrimAfterBytes = 4 << 20;
constexpr auto kCancelPollEvery = std::chrono::milliseconds(10);
// A client's own deadline timer cancels its call before the server's copy of that deadline
// passes: the copy starts when the call arrives, later by the call's transit and the wait
// for a serving thread. A call cancelled this close to its deadline ran out of time.
constexpr auto kDeadlineArrivalSlack = std::chrono::seconds(1);
constexpr auto kDatabaseCheckEvery = std::chrono::milliseconds(2000);
constexpr auto kDatabaseCheckTimeout = std::chrono::milliseconds(3000);
constexpr int kMaxStreamsPerConnection = 64;
// Serving threads kept waiting for calls between bursts.
constexpr int kMaxWaitingThreads = 64;
// Lines that a client can repeat at will: 10 at once, then one a second per kind.
constexpr double kRepeatedLinesBurst = 10;
constexpr double kRepeatedLinesPerSecond = 1;

// Kinds of log lines that clients can repeat at will; each text starts its lines.
constexpr char kWrongIntegerLine[] = "audit: session refused: wrong deployment integer";
constexpr char kWrongIntegerMessageLine[] = "audit: message refused: wrong deployment integer";
constexpr char kThrottledLine[] = "audit: call refused: too many refused calls from this address";
constexpr char kCapacityLine[] = "session refused";
constexpr char kExitLine[] = "client tool exit";
constexpr char kBusyLine[] = "statement refused";
constexpr char kStalledLine[] = "statement stopped: the client did not take its result in time";
constexpr char kMessageLine[] = "message";

// The client's address from a gRPC peer text ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000"); for
// a connection relayed from the balancer listener, the client its PROXY header named.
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
bool ValidUtf8Text(const std::string& s) { return ValidUtf8(s); }

// INVALID_ARGUMENT unless the text is UTF-8 (texts of requests are bytes on the wire).
Status Utf8Text(const std::string& text) {
  return ValidUtf8Text(text) ? Status::OK
                             : Status(StatusCode::INVALID_ARGUMENT, "text is not UTF-8");
}

SessionRefusal RefusalOf(SessionError e) {
  return e == SessionError::kTooManySessionsFromAddress ? SessionRefusal::kAddressFull
                                                        : SessionRefusal::kServerFull;
}

StatementOutcome OutcomeOf(DbStatus::Code code) {
  switch (code) {
    case DbStatus::Code::kOk:
      return StatementOutcome::kOk;
    case DbStatus::Code::kDeadline:
      return StatementOutcome::kTimeout;
    case DbStatus::Code::kCancelled:
      return StatementOutcome::kCancelled;
    case DbStatus::Code::kUnavailable:
      return StatementOutcome::kUnavailable;
    default:
      return StatementOutcome::kFailed;
  }
}

// The exit message of the client tool: "客户端工具退出" as UTF-16LE.
bool IsExitMessage(const std::string& bytes) {
  static const std::string kExit("\xa2\x5b\x37\x62\xef\x7a\xe5\x5d\x77\x51\x00\x90\xfa\x51", 14);
  return bytes == kExit;
}

// What a reload replaces as a whole. A call takes the one current at its start and keeps it
// to its end, so a reload never changes a call midway.
struct Running {
  ServerConfig config;
  std::map<std::string, std::shared_ptr<Database>> databases;
  Allowlist allowlist;
};

// Whether two configured databases are the same connection settings.
bool SameDatabase(const DatabaseConfig& a, const DatabaseConfig& b) {
  return std::tie(a.backend, a.pool_size, a.path, a.host, a.port, a.hosts, a.socket, a.user,
                  a.password_env, a.password_file, a.schema, a.connect_timeout_seconds,
                  a.read_timeout_seconds, a.tls, a.tls_ca, a.tls_cert, a.tls_key) ==
         std::tie(b.backend, b.pool_size, b.path, b.host, b.port, b.hosts, b.socket, b.user,
                  b.password_env, b.password_file, b.schema, b.connect_timeout_seconds,
                  b.read_timeout_seconds, b.tls, b.tls_ca, b.tls_cert, b.tls_key);
}

// Builds what `config` runs with; databases whose settings are unchanged are taken over from
// `previous` (may be null). Null and `error` when any part fails.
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

class MiddlewareService;

// Execute's and ExecuteStream's handler in place of gRPC's own ones, whose writes wait
// without a bound, and whose server-streaming status always follows the last message in a
// batch of its own: here StreamOut sends them together.
class ExecuteHandler final : public grpc::internal::MethodHandler {
 public:
  ExecuteHandler(MiddlewareService* service, bool streamed)
      : service_(service), streamed_(streamed) {}
  void RunHandler(const HandlerParameter& param) override;
  void* Deserialize(grpc_call* call, grpc_byte_buffer* req, Status* status,
                    void** /*handler_data*/) override {
    auto* request =
        new (grpc_call_arena_alloc(call, sizeof(pb::ExecuteRequest))) pb::ExecuteRequest();
    return grpc::internal::UnaryDeserializeHelper(
        req, status, static_cast<google::protobuf::MessageLite*>(request));
  }

 private:
  MiddlewareService* const service_;
  const bool streamed_;
};

// The calls themselves; MiddlewareMethods serves them (the generated base keeps their
// signatures checked).
class MiddlewareService final : public pb::Middleware::Service {
 public:
  MiddlewareService(std::shared_ptr<const Running> running, std::unique_ptr<Metrics> metrics)
      : running_(std::move(running)),
        metrics_(std::move(metrics)),
        sessions_(running_->config.max_sessions, running_->config.max_sessions_per_address,
                  running_->config.max_connections_per_session,
                  running_->config.session_idle_seconds),
        by_address_(running_->config.per_address.burst, running_->config.per_address.per_minute),
        by_identity_(running_->config.per_identity.burst, running_->config.per_identity.per_minute),
        refused_calls_(running_->config.refused_calls_per_address.burst,
                       running_->config.refused_calls_per_address.per_minute),
        repeated_lines_(kRepeatedLinesBurst, kRepeatedLinesPerSecond),
        budget_(BudgetLimits(running_->config)) {}
  ~MiddlewareService() override { metrics_->SetLiveFigures({}); }

  SessionRegistry& sessions() { return sessions_; }
  DrainState& drain() { return drain_; }
  Metrics& metrics() { return *metrics_; }
  LiveFigures Live() const { return ReadLiveFigures(budget_, *Current()); }

  std::shared_ptr<const Running> Current() const {
    MutexLock lock(&mu_);
    return running_;
  }

  // Makes `next` current for calls from now on, with its limits.
  void Replace(std::shared_ptr<const Running> next) {
    const ServerConfig& c = next->config;
    sessions_.SetLimits(c.max_sessions, c.max_sessions_per_address, c.max_connections_per_session,
                        c.session_idle_seconds);
    by_address_.SetRate(c.per_address.burst, c.per_address.per_minute);
    by_identity_.SetRate(c.per_identity.burst, c.per_identity.per_minute);
    refused_calls_.SetRate(c.refused_calls_per_address.burst,
                           c.refused_calls_per_address.per_minute);
    metrics_->SetSessionLimits(c.max_sessions, c.max_sessions_per_address);
    budget_.SetLimits(BudgetLimits(c));
    metrics_->SetStatements(next->allowlist.Labels());
    MutexLock lock(&mu_);
    running_ = std::move(next);
  }

  void Sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (const SessionView& v : sessions_.ExpireIdle(now)) {
      spdlog::info("session expired: peer={} identity={} released_connections={}", v.peer,
                   LogSafe(v.identity), v.connections);
    }
    metrics_->SetSessionsOpen(sessions_.size());
    by_address_.Prune(now);
    by_identity_.Prune(now);
    refused_calls_.Prune(now);
    for (const auto& [kind, dropped] : repeated_lines_.TakeDropped()) {
      spdlog::warn("{} {}", kind, LogLimiter::DroppedText(dropped));
    }
    if (const ResultBudget::Report r = budget_.TakeReport();
        r.waited > 0 || r.most_in_flight > r.limit) {
      spdlog::info("result budget: at most {} of {} bytes held at once; {} waits for room",
                   r.most_in_flight, r.limit, r.waited);
    }
  }

  Status OpenSession(ServerContext* ctx, const pb::OpenSessionRequest* req,
                     pb::OpenSessionReply* reply) override {
    if (drain_.moving()) return NotRunWhileDraining();
    const std::string peer = PeerAddress(ctx->peer());
    // A throttled address learns nothing, not even whether its integer was right.
    if (Throttled(peer)) {
      metrics_->SessionRefused(SessionRefusal::kThrottled);
      return ThrottledStatus(peer);
    }
    if (req->deployment_integer() != Current()->config.deployment_integer) {
      refused_calls_.Failed(peer, std::chrono::steady_clock::now());
      metrics_->SessionRefused(SessionRefusal::kDeploymentInteger);
      LogRepeated(spdlog::level::warn, kWrongIntegerLine, [&] {
        return fmt::format("{} {} peer={}", kWrongIntegerLine, req->deployment_integer(), peer);
      });
      return Status(StatusCode::PERMISSION_DENIED, "wrong deployment integer");
    }
    if (req->protocol_version() != kProtocolVersion) {
      metrics_->SessionRefused(SessionRefusal::kProtocolVersion);
      return Status(StatusCode::FAILED_PRECONDITION, "unsupported protocol version");
    }
    if (req->client_identity().size() > kMaxIdentityBytes ||
        !ValidUtf8Text(req->client_identity())) {
      metrics_->SessionRefused(SessionRefusal::kIdentity);
      return Status(StatusCode::INVALID_ARGUMENT, "client identity too long or not UTF-8");
    }
    std::string token;
    int idle = 0;
    const SessionError e =
        sessions_.Open(req->client_identity(), peer, req->idle_seconds(), &token, &idle);
    if (e != SessionError::kOk) {
      metrics_->SessionRefused(RefusalOf(e));
      const Status st = SessionStatus(e);
      LogRepeated(spdlog::level::warn, kCapacityLine, [&] {
        return fmt::format("{}: {} peer={}", kCapacityLine, st.error_message(), peer);
      });
      return st;
    }
    metrics_->SetSessionsOpen(sessions_.size());
    reply->set_session(token);
    reply->set_idle_seconds(idle);
    reply->set_server_version(std::string("lanzhou-middleware ") + kServerVersion);
    spdlog::info("session opened: peer={} identity={}", peer, LogSafe(req->client_identity()));
    return Status::OK;
  }

  Status CloseSession(ServerContext* ctx, const pb::CloseSessionRequest* req,
                      pb::CloseSessionReply* reply) override {
    int released = 0;
    const SessionError e = sessions_.Close(req->session(), &released);
    if (e != SessionError::kOk) return UnknownSession(ctx, e);
    metrics_->SetSessionsOpen(sessions_.size());
    reply->set_released_connections(released);
    return Status::OK;
  }

  Status Heartbeat(ServerContext* ctx, const pb::HeartbeatRequest* req,
                   pb::HeartbeatReply* reply) override {
    SessionView view;
    const Status st = TouchSession(ctx, req->session(), &view);
    if (!st.ok()) return st;
    reply->set_server_time_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    for (std::string& n : sessions_.TakeNotices(req->session())) reply->add_notices(std::move(n));
    return Status::OK;
  }

  Status OpenDatabase(ServerContext* ctx, const pb::OpenDatabaseRequest* req,
                      pb::OpenDatabaseReply*) override {
    SessionView view;
    Status st = TouchSession(ctx, req->session(), &view);
    if (!st.ok()) return st;
    if (Status bad = Utf8Text(req->database()); !bad.ok()) return Malformed(bad);
    if (!Current()->databases.count(req->database())) {
      return Status(StatusCode::NOT_FOUND, "unknown database");
    }
    if (req->mode() != kConnectionMode) {
      return Status(StatusCode::FAILED_PRECONDITION, "unsupported connection mode");
    }
    return SessionStatus(sessions_.OpenDatabase(req->session(), req->database()));
  }

  Status TakeConnection(ServerContext* ctx, const pb::TakeConnectionRequest* req,
                        pb::TakeConnectionReply* reply) override {
    SessionView view;
    const Status st = TouchSession(ctx, req->session(), &view);
    if (!st.ok()) return st;
    if (Status bad = Utf8Text(req->database()); !bad.ok()) return Malformed(bad);
    if (req->mode() != kConnectionMode) {
      return Status(StatusCode::FAILED_PRECONDITION, "unsupported connection mode");
    }
    int id = 0;
    const SessionError e = sessions_.TakeConnection(req->session(), req->database(), &id);
    if (e != SessionError::kOk) return SessionStatus(e);
    reply->set_connection_id(id);
    return Status::OK;
  }

  Status ReleaseConnection(ServerContext* ctx, const pb::ReleaseConnectionRequest* req,
                           pb::ReleaseConnectionReply*) override {
    SessionView view;
    const Status st = TouchSession(ctx, req->session(), &view);
    if (!st.ok()) return st;
    if (Status bad = Utf8Text(req->database()); !bad.ok()) return Malformed(bad);
    return SessionStatus(
        sessions_.ReleaseConnection(req->session(), req->database(), req->connection_id()));
  }

  // Execute and ExecuteStream, served by ExecuteHandler.
  void ExecuteOn(grpc::internal::Call* call, ServerContext* ctx, const pb::ExecuteRequest* req,
                 const Status& received, bool streamed) {
    const auto now = std::chrono::steady_clock::now();
    WriteBounds bounds;
    {
      const std::shared_ptr<const Running> run = Current();
      bounds.each = std::chrono::seconds(run->config.write_timeout_seconds);
      bounds.call_end = now + std::chrono::seconds(run->config.call_timeout_seconds);
    }
    const auto remaining = ctx->deadline() - std::chrono::system_clock::now();
    if (remaining < bounds.call_end - now) {
      bounds.call_end = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::max(remaining, decltype(remaining)::zero()));
    }
    if (streamed) {
      StreamOut out(call, ctx, bounds);
      Serve(ctx, req, received, &out);
    } else {
      ReplyOut out(call, ctx, bounds);
      Serve(ctx, req, received, &out);
    }
  }

  void Serve(ServerContext* ctx, const pb::ExecuteRequest* req, const Status& received,
             ResultOut* out) {
    // The statement's charge ends once its result is out.
    ResultBudget::Ticket ticket;
    if (!received.ok()) return out->Finish(received);
    std::string peer;
    out->Finish(grpc::internal::CatchingFunctionHandler(
        [&] { return RunStatement(ctx, req, out, &ticket, &peer); }));
    if (out->stalled()) {
      LogRepeated(spdlog::level::warn, kStalledLine, [&] {
        return fmt::format("{}: peer={} held={}", kStalledLine, peer, ticket.held());
      });
    }
  }

  // Runs one statement of Execute or ExecuteStream; the result goes to `out`, the
  // session's address to `peer`.
  Status RunStatement(ServerContext* ctx, const pb::ExecuteRequest* req, ResultOut* out,
                      ResultBudget::Ticket* ticket, std::string* peer) {
    SessionView view;
    Status st = TouchSession(ctx, req->session(), &view);
    if (!st.ok()) return st;
    *peer = view.peer;
    if (Status bad = Utf8Text(req->database()); !bad.ok()) return Malformed(bad);
    SessionError e =
        sessions_.UseConnection(req->session(), req->database(), req->connection_id(), "");
    if (e != SessionError::kOk) return SessionStatus(e);

    StatementMode mode;
    if (req->mode() == pb::STATEMENT_MODE_QUERY) {
      mode = StatementMode::kQuery;
      if (req->format() != pb::RESULT_FORMAT_XML_RECORDSET) {
        return Malformed(Status(StatusCode::INVALID_ARGUMENT, "unsupported result format"));
      }
    } else if (req->mode() == pb::STATEMENT_MODE_SETTING) {
      mode = StatementMode::kSetting;
    } else {
      return Refuse(view, *req, "unsupported statement mode", "", Refusal::kNotListed);
    }
    if (req->statement().size() > kMaxStatementBytes) {
      return Refuse(view, *req, "statement too long", "", Refusal::kMalformed);
    }
    if (Status bad = Utf8Text(req->statement()); !bad.ok()) return Malformed(bad);
    const std::shared_ptr<const Running> run = Current();
    AllowlistMatch match;
    std::string reason;
    if (!run->allowlist.Find(req->database(), mode, req->statement(), &match, &reason)) {
      return Refuse(view, *req, reason, match.shape_text, Refusal::kNotListed);
    }
    const std::string& listed = match.statement->label;

    if (mode == StatementMode::kSetting) {
      // "set names gbk": recorded on the connection id. Result sets are UTF-8 XML whatever
      // the setting says, so it changes nothing else.
      const std::string charset = match.statement->shape.tokens.back().folded;
      metrics_->StatementRan(listed, StatementOutcome::kOk, 0, 0);
      out->Start(match.shape_text, 0, 0);
      return SessionStatus(
          sessions_.UseConnection(req->session(), req->database(), req->connection_id(), charset));
    }

    const auto now = std::chrono::steady_clock::now();
    const bool lookup = match.statement->lookup;
    // The identity is only what the client claims: it is counted together with the address
    // the call really came from, so failures sent under someone else's identity from
    // elsewhere do not limit that customer.
    const std::string identity_key = view.peer + "\n" + view.identity;
    if (lookup &&
        (!by_address_.Allowed(view.peer, now) || !by_identity_.Allowed(identity_key, now))) {
      metrics_->CallRefused(Refusal::kFailedLookupLimit);
      spdlog::warn("audit: lookup refused (failed-lookup limit): peer={} identity={} shape=\"{}\"",
                   view.peer, LogSafe(view.identity), match.shape_text);
      return Status(StatusCode::RESOURCE_EXHAUSTED, "too many failed lookups; try again later");
    }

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
    control.skip_records = std::max(0, req->skip_records());
    control.max_records = req->max_records() < 0 ? -1 : req->max_records();

    const auto found = run->databases.find(req->database());
    if (found == run->databases.end()) {
      return Status(StatusCode::NOT_FOUND, "unknown database");
    }
    Database* db = found->second.get();
    switch (budget_.Admit(req->session(), view.peer, ticket)) {
      case ResultBudget::Admission::kAdmitted:
        break;
      case ResultBudget::Admission::kSessionFull:
        metrics_->CallRefused(Refusal::kSessionStatements);
        return Busy(view, "too many statements in flight in this session");
      case ResultBudget::Admission::kAddressFull:
        metrics_->CallRefused(Refusal::kAddressStatements);
        return Busy(view, "too many statements in flight from this address");
    }
    FreedMemoryReturned trim;
    ResultSet result;
    ResultBudget::Growth growth = ResultBudget::Growth::kGrown;
    const std::string same = SameStatement(match, control);
    const std::int64_t known = budget_.LastHeld(same);
    const DbStatus dst =
        QueryWithinBudget(db, match, same, known, control, ticket, &result, &growth);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - now).count();
    if (growth != ResultBudget::Growth::kGrown) return NoRoom(growth, ctx, view, *req, match);
    if (!dst.ok()) {
      metrics_->StatementRan(listed, OutcomeOf(dst.code), seconds, 0);
      spdlog::warn("statement failed: peer={} database={} shape=\"{}\": {}", view.peer,
                   req->database(), match.shape_text, dst.message);
      switch (dst.code) {
        case DbStatus::Code::kDeadline:
          return Status(StatusCode::DEADLINE_EXCEEDED, "statement time-out");
        case DbStatus::Code::kCancelled:
          return Status(StatusCode::CANCELLED, "statement cancelled");
        case DbStatus::Code::kUnavailable:
          return Status(StatusCode::UNAVAILABLE, "database unavailable");
        default:
          return Status(StatusCode::INTERNAL, "statement failed");
      }
    }
    if (lookup && result.rows.empty()) {
      by_address_.Failed(view.peer, now);
      by_identity_.Failed(identity_key, now);
      spdlog::info("failed lookup: code={} peer={} identity={}",
                   match.values.empty() ? std::string("-") : MaskCode(match.values[0].text),
                   view.peer, LogSafe(view.identity));
    }
    const RecordsetXmlWriter xml(result);
    trim.bytes = xml.expected_size();
    const std::int64_t limit = run->config.max_result_bytes;
    // The expected size is a lower bound: a result beyond the limit is refused before any
    // byte leaves, one that outgrows it by escaping as soon as it does.
    if (static_cast<std::int64_t>(xml.expected_size()) > limit) {
      metrics_->StatementRan(listed, StatementOutcome::kTooLarge, seconds, 0);
      return Status(StatusCode::RESOURCE_EXHAUSTED, "result set too large");
    }
    // Charged from now on: the result set and what its recordset takes on the way out.
    growth = ticket->Hold(
        static_cast<std::int64_t>(result.rows.bytes_held() + out->HeldBytes(xml.expected_size())),
        control.deadline, control.cancelled);
    if (growth != ResultBudget::Growth::kGrown) return NoRoom(growth, ctx, view, *req, match);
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
    if (too_large) {
      metrics_->StatementRan(listed, StatementOutcome::kTooLarge, seconds, 0);
      return Status(StatusCode::RESOURCE_EXHAUSTED, "result set too large");
    }
    if (!whole) {
      // The call ended while its result was sent: the client took too long to take it, its
      // deadline passed, or the client went.
      if (out->stalled() || std::chrono::steady_clock::now() >= control.deadline) {
        metrics_->StatementRan(listed, StatementOutcome::kTimeout, seconds, 0);
        return Status(StatusCode::DEADLINE_EXCEEDED, "statement time-out");
      }
      metrics_->StatementRan(listed, StatementOutcome::kCancelled, seconds, 0);
      return Status(StatusCode::CANCELLED, "client gone");
    }
    metrics_->StatementRan(listed, StatementOutcome::kOk, seconds, static_cast<std::size_t>(sent));
    return Status::OK;
  }

  Status SendMessage(ServerContext* ctx, const pb::SendMessageRequest* req,
                     pb::SendMessageReply* reply) override {
    const std::string peer = PeerAddress(ctx->peer());
    std::string identity = req->client_identity();
    const bool with_session = !req->session().empty();
    if (with_session) {
      SessionView view;
      const Status st = TouchSession(ctx, req->session(), &view);
      if (!st.ok()) return st;
      identity = view.identity;
    } else {
      if (Throttled(peer)) return ThrottledStatus(peer);
      if (req->deployment_integer() != Current()->config.deployment_integer) {
        refused_calls_.Failed(peer, std::chrono::steady_clock::now());
        metrics_->CallRefused(Refusal::kDeploymentInteger);
        LogRepeated(spdlog::level::warn, kWrongIntegerMessageLine, [&] {
          return fmt::format("{} {} peer={}", kWrongIntegerMessageLine, req->deployment_integer(),
                             peer);
        });
        return Status(StatusCode::PERMISSION_DENIED, "wrong deployment integer");
      }
      // The same bounds as when a session is opened.
      if (identity.size() > kMaxIdentityBytes || !ValidUtf8Text(identity)) {
        return Malformed(
            Status(StatusCode::INVALID_ARGUMENT, "client identity too long or not UTF-8"));
      }
    }
    if (req->message().size() > kMaxMessageBytes) {
      return Malformed(Status(StatusCode::INVALID_ARGUMENT, "message too long"));
    }
    if (Status bad = Utf8Text(req->topic()); !bad.ok()) return Malformed(bad);
    // Without a session anyone who knows the integer can send messages: their lines are
    // limited like other lines a client can repeat at will.
    const auto log_message = [&](spdlog::level::level_enum level, const char* kind,
                                 std::string line) {
      if (with_session) {
        spdlog::log(level, "{}", line);
      } else {
        LogRepeated(level, kind, [&] { return line; });
      }
    };
    if (IsExitMessage(req->message())) {
      log_message(spdlog::level::info, kExitLine,
                  fmt::format("{}: peer={} identity={}", kExitLine, peer, LogSafe(identity)));
    } else {
      log_message(spdlog::level::info, kMessageLine,
                  fmt::format("{}: peer={} identity={} kind={} bytes={}", kMessageLine, peer,
                              LogSafe(identity), req->kind(), req->message().size()));
    }
    reply->set_reply("OK");
    reply->set_text("OK");
    return Status::OK;
  }

 private:
  // Runs the statement, its result charged to `ticket` as it grows. Growth that does not fit
  // stops the query, so that no database connection is held while waiting: its rows are
  // dropped, the statement waits for room for twice what it reached (or for what the same
  // statement with the same values held last time, when more, so that it seldom stops
  // twice) and runs again. A statement known that way to be large (`known`, what it held last
  // time) waits for that room before it starts. When a wait ends without room, `growth`
  // says why.
  DbStatus QueryWithinBudget(Database* db, const AllowlistMatch& match, const std::string& same,
                             std::int64_t known, const QueryControl& control,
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

  // A statement that could not hold its result: its deadline came first, or its client went.
  Status NoRoom(ResultBudget::Growth growth, ServerContext* ctx, const SessionView& view,
                const pb::ExecuteRequest& req, const AllowlistMatch& match) {
    const std::string& listed = match.statement->label;
    // gRPC cancels a call when its deadline passes, by the server's clock or the client's
    // (see kDeadlineArrivalSlack); either way it ran out of time waiting.
    if (growth == ResultBudget::Growth::kCancelled &&
        std::chrono::system_clock::now() + kDeadlineArrivalSlack < ctx->deadline()) {
      metrics_->StatementRan(listed, StatementOutcome::kCancelled, 0, 0);
      return Status(StatusCode::CANCELLED, "statement cancelled");
    }
    metrics_->StatementRan(listed, StatementOutcome::kTimeout, 0, 0);
    spdlog::warn("statement failed: peer={} database={} shape=\"{}\": {}", view.peer,
                 req.database(), match.shape_text, "time-out waiting for its turn");
    return Status(StatusCode::DEADLINE_EXCEEDED, "statement time-out");
  }

  // A statement refused because its session or its address has too many in flight.
  Status Busy(const SessionView& view, const char* reason) {
    LogRepeated(spdlog::level::warn, kBusyLine,
                [&] { return fmt::format("{}: {}: peer={}", kBusyLine, reason, view.peer); });
    return Status(StatusCode::RESOURCE_EXHAUSTED, reason);
  }

  // One audit line per refused statement; the statement's text is never logged, only its
  // shape with literals and unknown words hidden.
  Status Refuse(const SessionView& view, const pb::ExecuteRequest& req, const std::string& reason,
                const std::string& shape, Refusal kind) {
    metrics_->CallRefused(kind);
    spdlog::warn(
        "audit: statement refused: {}: peer={} identity={} database={} mode={} shape=\"{}\"",
        reason, view.peer, LogSafe(view.identity), LogSafe(req.database()),
        static_cast<int>(req.mode()), LogSafe(shape));
    return Status(StatusCode::PERMISSION_DENIED, "statement refused: " + reason);
  }

  Status Malformed(Status status) {
    metrics_->CallRefused(Refusal::kMalformed);
    return status;
  }

  // Whether `peer` made so many refused calls that its calls without a valid session are
  // refused unexamined for now.
  bool Throttled(const std::string& peer) {
    return !refused_calls_.Allowed(peer, std::chrono::steady_clock::now());
  }

  Status ThrottledStatus(const std::string& peer) {
    metrics_->CallRefused(Refusal::kThrottled);
    LogRepeated(spdlog::level::warn, kThrottledLine,
                [&] { return fmt::format("{}: peer={}", kThrottledLine, peer); });
    return Status(StatusCode::RESOURCE_EXHAUSTED,
                  "too many refused calls from this address; try again later");
  }

  // The status of a call whose session token is unknown; such calls count as refused calls
  // of the caller's address.
  Status UnknownSession(ServerContext* ctx, SessionError e) {
    if (drain_.moving()) return NotRunWhileDraining();  // closed by the drain
    const std::string peer = PeerAddress(ctx->peer());
    if (Throttled(peer)) return ThrottledStatus(peer);
    refused_calls_.Failed(peer, std::chrono::steady_clock::now());
    metrics_->CallRefused(Refusal::kUnknownSession);
    return SessionStatus(e);
  }

  Status TouchSession(ServerContext* ctx, const std::string& token, SessionView* view) {
    if (drain_.moving()) return NotRunWhileDraining();
    const SessionError e = sessions_.Touch(token, view);
    return e == SessionError::kOk ? Status::OK : UnknownSession(ctx, e);
  }

  // Writes a line of `kind` unless lines of that kind come too fast; `make` builds the line
  // only when it is written.
  template <typename Make>
  void LogRepeated(spdlog::level::level_enum level, const char* kind, Make&& make) {
    std::uint64_t dropped = 0;
    if (!repeated_lines_.Admit(kind, std::chrono::steady_clock::now(), &dropped)) return;
    std::string line = make();
    if (dropped > 0) line += " " + LogLimiter::DroppedText(dropped);
    spdlog::log(level, "{}", line);
  }

  mutable Mutex mu_;
  std::shared_ptr<const Running> running_ GUARDED_BY(mu_);
  const std::unique_ptr<Metrics> metrics_;
  SessionRegistry sessions_;
  RateLimiter by_address_;
  RateLimiter by_identity_;    // keyed by address and identity together
  RateLimiter refused_calls_;  // wrong integers and unknown sessions, by address
  LogLimiter repeated_lines_;
  ResultBudget budget_;
  DrainState drain_;
};

void ExecuteHandler::RunHandler(const HandlerParameter& param) {
  auto* request = static_cast<pb::ExecuteRequest*>(param.request);
  service_->ExecuteOn(param.call, static_cast<ServerContext*>(param.server_context), request,
                      param.status, streamed_);
  if (request) request->~ExecuteRequest();
}

// The middleware service's methods as the server serves them: gRPC's own handlers of the
// generated service for the other calls, ExecuteHandler for Execute and ExecuteStream. (The
// generated service cannot take another handler for a server-streaming method.)
class MiddlewareMethods final : public grpc::Service {
 public:
  explicit MiddlewareMethods(MiddlewareService* service) : service_(service) {
    Unary("/lanzhou.middleware.v1.Middleware/OpenSession", &MiddlewareService::OpenSession);
    Unary("/lanzhou.middleware.v1.Middleware/CloseSession", &MiddlewareService::CloseSession);
    Unary("/lanzhou.middleware.v1.Middleware/Heartbeat", &MiddlewareService::Heartbeat);
    Unary("/lanzhou.middleware.v1.Middleware/OpenDatabase", &MiddlewareService::OpenDatabase);
    Unary("/lanzhou.middleware.v1.Middleware/TakeConnection", &MiddlewareService::TakeConnection);
    Unary("/lanzhou.middleware.v1.Middleware/ReleaseConnection",
          &MiddlewareService::ReleaseConnection);
    AddMethod(new grpc::internal::RpcServiceMethod("/lanzhou.middleware.v1.Middleware/Execute",
                                                   grpc::internal::RpcMethod::NORMAL_RPC,
                                                   new ExecuteHandler(service_, false)));
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/lanzhou.middleware.v1.Middleware/ExecuteStream",
        grpc::internal::RpcMethod::SERVER_STREAMING, new ExecuteHandler(service_, true)));
    Unary("/lanzhou.middleware.v1.Middleware/SendMessage", &MiddlewareService::SendMessage);
  }

 private:
  template <typename Request, typename Reply>
  void Unary(const char* path,
             Status (MiddlewareService::*method)(ServerContext*, const Request*, Reply*)) {
    using Handler = grpc::internal::RpcMethodHandler<MiddlewareService, Request, Reply,
                                                     google::protobuf::MessageLite,
                                                     google::protobuf::MessageLite>;
    AddMethod(new grpc::internal::RpcServiceMethod(
        path, grpc::internal::RpcMethod::NORMAL_RPC,
        new Handler([method](MiddlewareService* s, ServerContext* ctx, const Request* req,
                             Reply* reply) { return (s->*method)(ctx, req, reply); },
                    service_)));
  }

  MiddlewareService* const service_;
};

class ServerImpl final : public MiddlewareServer {
 public:
  ServerImpl(std::unique_ptr<MiddlewareService> service, PemKeyPair key_pair, int idle_seconds)
      : service_(std::move(service)),
        key_pair_(std::move(key_pair)),
        sweep_every_(std::max(1, std::min(5, idle_seconds / 4))) {}

  ~ServerImpl() override {
    Shutdown(0);
    Wait();
  }

  bool Listen(const ServerConfig& config, std::string* error) {
    // The standard health service (grpc.health.v1) on the same port: "" and the middleware
    // service are SERVING while every configured database answers.
    grpc::ServerBuilder builder;
    builder.AddListeningPort(config.listen, key_pair_.Credentials(), &port_);
    builder.RegisterService(&methods_);
    builder.RegisterService(health_.service());
    builder.SetMaxSendMessageSize(
        static_cast<int>(std::min<std::int64_t>(config.max_result_bytes + (1 << 20), INT32_MAX)));
    builder.SetMaxReceiveMessageSize(1 << 20);
    LimitConnections(config, &builder);
    // Connections from the balancer listener come in on a loopback port of their own.
    int relayed_port = 0;
    if (!config.balancer_listen.empty()) {
      builder.AddListeningPort("127.0.0.1:0", key_pair_.Credentials(), &relayed_port);
    }
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) {
      *error = "cannot listen on " + config.listen;
      return false;
    }
    if (!config.balancer_listen.empty() && !StartBalancer(config, relayed_port, error)) {
      return false;
    }
    service_->metrics().SetLiveFigures([this] {
      LiveFigures f = service_->Live();
      if (balancer_) f.relay = balancer_->Figures();
      return f;
    });
    WatchDatabases();
    sweeper_ = std::thread([this] { SweepLoop(); });
    return true;
  }

  int port() const override { return port_; }

  bool Reload(const ServerConfig& config, std::string* error) override {
    const std::shared_ptr<const Running> previous = service_->Current();
    PemKeyPair pair;
    if (!LoadPemKeyPair(config.certificate, config.private_key, &pair, error)) return false;
    std::shared_ptr<Running> next = BuildRunning(config, previous.get(), error);
    if (!next) return false;
    if (config.listen != previous->config.listen) {
      spdlog::warn("listen = \"{}\" takes effect at the next start; still listening on {}",
                   config.listen, previous->config.listen);
      next->config.listen = previous->config.listen;
    }
    if (config.metrics_listen != previous->config.metrics_listen) {
      spdlog::warn("[metrics] listen takes effect at the next start");
    }
    if (config.balancer_listen != previous->config.balancer_listen) {
      spdlog::warn("[balancer] listen takes effect at the next start");
      next->config.balancer_listen = previous->config.balancer_listen;
    }
    if (balancer_) {
      balancer_->SetAllowed(config.balancer_from);
      balancer_->SetLimits(RelayLimits(config));
    }
    service_->metrics().SetCertificateExpiry(pair.not_after);
    key_pair_.Replace(std::move(pair));
    service_->Replace(next);
    // Databases taken over unchanged are opened afresh; calls in flight keep theirs.
    for (const auto& [name, db] : next->databases) {
      const auto old = previous->databases.find(name);
      if (old != previous->databases.end() && old->second == db) db->Reopen();
    }
    // The watch follows the databases now configured.
    watch_.reset();
    WatchDatabases();
    return true;
  }

  void ReloadEnded(bool ok) override { service_->metrics().ReloadEnded(ok); }

  void Shutdown(int grace_seconds) override {
    {
      MutexLock lock(&mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.SignalAll();
    service_->sessions().NoticeAll("server stopping");
    watch_.reset();
    service_->metrics().SetServing(false);
    // Relayed connections carry calls in flight: the relay goes once the server has stopped.
    if (balancer_) balancer_->StopAccepting();
    service_->metrics().SetLiveFigures({});  // before the relay goes
    if (server_) {
      health_.Shutdown();  // NOT_SERVING from now on
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(grace_seconds));
    }
    balancer_.reset();
    if (sweeper_.joinable()) sweeper_.join();
    {
      MutexLock lock(&mu_);
      stopped_ = true;
    }
    cv_.SignalAll();
  }

  void SetDrainPhase(DrainPhase phase) override {
    service_->drain().Set(phase);
    // The database watch keeps it so from its next check on.
    if (phase != DrainPhase::kServing) {
      service_->metrics().SetServing(false);
      health_.SetServing(false);
    }
  }
  std::size_t SessionsOpen() const override { return service_->sessions().size(); }
  std::size_t CloseSessionsUnusedSince(std::chrono::steady_clock::time_point since) override {
    return service_->sessions().CloseUnusedSince(since);
  }

  void Wait() override {
    MutexLock lock(&mu_);
    while (!stopped_) cv_.Wait(&mu_);
  }

 private:
  // Bounds what connections may hold: a TLS handshake must finish within the configured
  // time (gRPC's default lets a silent peer hold a connection for 120 s), a connection
  // without calls is closed once no session could still be alive on it, calls in flight are
  // bounded per connection, and the threads serving calls are bounded in all.
  void LimitConnections(const ServerConfig& config, grpc::ServerBuilder* builder) {
    builder->AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                                config.handshake_timeout_seconds * 1000);
    builder->AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                                std::max(60, 2 * config.session_idle_seconds) * 1000);
    builder->AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
    grpc::ResourceQuota quota("lanzhou-middleware");
    quota.SetMaxThreads(config.max_threads);
    builder->SetResourceQuota(quota);
    // Threads that finish a call and find this many others waiting for calls end; every
    // later burst of calls made new ones (a clone, a fresh stack and heap, their page
    // faults), which at 200 sessions held the server to a third of its throughput.
    builder->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 2);
    builder->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
                                 std::min(kMaxWaitingThreads, config.max_threads));
  }

  // Checks the databases once now and then periodically; health and metrics follow.
  void WatchDatabases() {
    std::vector<DatabaseWatch::Watched> watched;
    for (const auto& [name, db] : service_->Current()->databases) watched.push_back({name, db});
    databases_up_.clear();
    std::vector<std::string> names;
    for (const DatabaseWatch::Watched& w : watched) names.push_back(w.name);
    watch_ = std::make_unique<DatabaseWatch>(
        std::move(watched), kDatabaseCheckEvery, kDatabaseCheckTimeout,
        [this, names](const std::vector<bool>& up) { ReportDatabases(names, up); });
    ReportDatabases(names, watch_->Check());
    watch_->Start();
  }

  void ReportDatabases(const std::vector<std::string>& names, const std::vector<bool>& up) {
    bool all = true;
    for (size_t i = 0; i < up.size(); ++i) {
      service_->metrics().SetDatabaseUp(names[i], up[i]);
      all = all && up[i];
      const bool was_up = i < databases_up_.size() ? databases_up_[i] : true;
      if (was_up && !up[i]) spdlog::error("database {} does not answer", names[i]);
      if (!was_up && up[i]) spdlog::info("database {} answers again", names[i]);
    }
    databases_up_ = up;
    all = all && !service_->drain().draining();
    service_->metrics().SetServing(all);
    health_.SetServing(all);
  }

  static BalancerLimits RelayLimits(const ServerConfig& config) {
    BalancerLimits limits;
    limits.max_connections = config.max_sessions;
    limits.max_connections_per_address = config.balancer_connections_per_address;
    limits.idle_timeout = std::chrono::seconds(config.balancer_idle_timeout_seconds);
    return limits;
  }

  bool StartBalancer(const ServerConfig& config, int relayed_port, std::string* error) {
    BalancerRelayOptions o;
    o.listen = config.balancer_listen;
    o.from = config.balancer_from;
    o.target_port = relayed_port;
    o.header_timeout = std::chrono::seconds(config.handshake_timeout_seconds);
    o.limits = RelayLimits(config);
    balancer_ = BalancerRelay::Start(o, error);
    if (!balancer_) return false;
    spdlog::info(
        "balancer listener on port {} ({}; PROXY protocol v2 from {}; at most {} "
        "connections)",
        balancer_->port(), config.balancer_listen, fmt::join(config.balancer_from, ", "),
        balancer_->max_connections());
    return true;
  }

  void SweepLoop() {
    MutexLock lock(&mu_);
    while (!stopping_) {
      cv_.WaitFor(&mu_, std::chrono::seconds(sweep_every_));
      if (stopping_) break;
      lock.Unlock();
      service_->Sweep();
      lock.Lock();
    }
  }

  const std::unique_ptr<MiddlewareService> service_;
  MiddlewareMethods methods_{service_.get()};                                  // outlives server_
  HealthService health_{{pb::Middleware::service_full_name()}, &PeerAddress};  // outlives server_
  ReloadableKeyPair key_pair_;  // outlives server_, whose handshakes ask it
  const int sweep_every_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::unique_ptr<BalancerRelay> balancer_;  // relays to server_; closed once server_ stopped
  std::unique_ptr<DatabaseWatch> watch_;     // reports on its own thread; stopped before server_
  std::vector<bool> databases_up_;           // the last report, on the watch's thread only
  std::thread sweeper_;
  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<MiddlewareServer> MiddlewareServer::Start(const ServerConfig& config,
                                                          std::string* error) {
  PemKeyPair pair;
  if (!LoadPemKeyPair(config.certificate, config.private_key, &pair, error)) return nullptr;
  std::shared_ptr<Running> running = BuildRunning(config, nullptr, error);
  if (!running) return nullptr;
  MetricsSetup setup;
  setup.listen = config.metrics_listen;
  setup.http_connections_per_address = config.metrics_connections_per_address;
  setup.http_request_timeout = std::chrono::seconds(config.metrics_request_timeout_seconds);
  setup.session_limit = config.max_sessions;
  setup.session_limit_per_address = config.max_sessions_per_address;
  setup.statements = running->allowlist.Labels();
  setup.certificate_not_after = pair.not_after;
  for (const auto& [name, db] : running->databases) setup.databases.push_back(name);
  std::unique_ptr<Metrics> metrics = Metrics::Create(setup, error);
  if (!metrics) return nullptr;
  if (metrics->port() != 0) {
    spdlog::info("metrics on port {} ({}, /metrics)", metrics->port(), config.metrics_listen);
  }
  auto service = std::make_unique<MiddlewareService>(std::move(running), std::move(metrics));
  auto server = std::make_unique<ServerImpl>(std::move(service), std::move(pair),
                                             config.session_idle_seconds);
  if (!server->Listen(config, error)) return nullptr;
  return server;
}

}  // namespace lanzhou::server
