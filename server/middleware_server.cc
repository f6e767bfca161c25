#include "server/middleware_server.h"

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <tuple>

#include "proto/middleware.grpc.pb.h"
#include "server/allowlist.h"
#include "server/database.h"
#include "server/log_mask.h"
#include "server/mariadb_database.h"
#include "server/rate_limiter.h"
#include "server/recordset_xml.h"
#include "server/reloadable_credentials.h"
#include "server/session_registry.h"
#include "server/sqlite_database.h"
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
constexpr auto kCancelPollEvery = std::chrono::milliseconds(10);

// The client's address from a gRPC peer text ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000").
std::string PeerAddress(const std::string& peer) {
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
    case SessionError::kTooManyConnections:
      return Status(StatusCode::RESOURCE_EXHAUSTED, "too many connection ids in this session");
    case SessionError::kDatabaseNotOpen:
      return Status(StatusCode::FAILED_PRECONDITION, "database not opened in this session");
    case SessionError::kUnknownConnection:
      return Status(StatusCode::NOT_FOUND, "unknown connection id");
  }
  return Status(StatusCode::INTERNAL, "session error");
}

bool ValidUtf8Text(const std::string& s) {
  Shape ignored;
  // ParseShape's first check is strict UTF-8; an empty text is valid too.
  return s.empty() || ParseShape(s, &ignored) != ShapeError::kInvalidUtf8;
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
  return std::tie(a.backend, a.pool_size, a.path, a.host, a.port, a.socket, a.user, a.password_env,
                  a.password_file, a.schema, a.connect_timeout_seconds, a.read_timeout_seconds) ==
         std::tie(b.backend, b.pool_size, b.path, b.host, b.port, b.socket, b.user, b.password_env,
                  b.password_file, b.schema, b.connect_timeout_seconds, b.read_timeout_seconds);
}

// Builds what `config` runs with; databases whose settings are unchanged are taken over from
// `previous` (may be null). Null and `error` when any part fails.
std::shared_ptr<Running> BuildRunning(const ServerConfig& config, const Running* previous,
                                      std::string* error) {
  auto run = std::make_shared<Running>();
  run->config = config;
  for (const ListedStatement& s : config.statements) {
    if (!run->allowlist.Add(s.database, s.mode, s.text, s.lookup, error)) return nullptr;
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
    std::unique_ptr<Database> db = d.backend == "sqlite"
                                       ? OpenSqliteDatabase(d.path, d.pool_size, error)
                                       : OpenMariadbDatabase(d, error);
    if (!db) {
      *error = "database " + name + ": " + *error;
      return nullptr;
    }
    spdlog::info("database {}: {}", name, db->Kind());
    run->databases.emplace(name, std::move(db));
  }
  return run;
}

class Service final : public pb::Middleware::Service {
 public:
  explicit Service(std::shared_ptr<const Running> running)
      : running_(std::move(running)),
        sessions_(running_->config.max_sessions, running_->config.max_connections_per_session,
                  running_->config.session_idle_seconds),
        by_address_(running_->config.per_address.burst, running_->config.per_address.per_minute),
        by_identity_(running_->config.per_identity.burst,
                     running_->config.per_identity.per_minute) {}

  SessionRegistry& sessions() { return sessions_; }

  std::shared_ptr<const Running> Current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return running_;
  }

  // Makes `next` current for calls from now on, with its limits.
  void Replace(std::shared_ptr<const Running> next) {
    const ServerConfig& c = next->config;
    sessions_.SetLimits(c.max_sessions, c.max_connections_per_session, c.session_idle_seconds);
    by_address_.SetRate(c.per_address.burst, c.per_address.per_minute);
    by_identity_.SetRate(c.per_identity.burst, c.per_identity.per_minute);
    std::lock_guard<std::mutex> lock(mu_);
    running_ = std::move(next);
  }

  void Sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (const SessionView& v : sessions_.ExpireIdle(now)) {
      spdlog::info("session expired: peer={} identity={} released_connections={}", v.peer,
                   LogSafe(v.identity), v.connections);
    }
    by_address_.Prune(now);
    by_identity_.Prune(now);
  }

  Status OpenSession(ServerContext* ctx, const pb::OpenSessionRequest* req,
                     pb::OpenSessionReply* reply) override {
    const std::string peer = PeerAddress(ctx->peer());
    if (req->deployment_integer() != Current()->config.deployment_integer) {
      spdlog::warn("audit: session refused: wrong deployment integer {} peer={}",
                   req->deployment_integer(), peer);
      return Status(StatusCode::PERMISSION_DENIED, "wrong deployment integer");
    }
    if (req->protocol_version() != kProtocolVersion) {
      return Status(StatusCode::FAILED_PRECONDITION, "unsupported protocol version");
    }
    if (req->client_identity().size() > kMaxIdentityBytes ||
        !ValidUtf8Text(req->client_identity())) {
      return Status(StatusCode::INVALID_ARGUMENT, "client identity too long or not UTF-8");
    }
    std::string token;
    int idle = 0;
    const SessionError e =
        sessions_.Open(req->client_identity(), peer, req->idle_seconds(), &token, &idle);
    if (e != SessionError::kOk) {
      spdlog::warn("session refused: {} peer={}", SessionStatus(e).error_message(), peer);
      return SessionStatus(e);
    }
    reply->set_session(token);
    reply->set_idle_seconds(idle);
    reply->set_server_version(std::string("lanzhou-middleware ") + kServerVersion);
    spdlog::info("session opened: peer={} identity={}", peer, LogSafe(req->client_identity()));
    return Status::OK;
  }

  Status CloseSession(ServerContext*, const pb::CloseSessionRequest* req,
                      pb::CloseSessionReply* reply) override {
    int released = 0;
    const SessionError e = sessions_.Close(req->session(), &released);
    if (e != SessionError::kOk) return SessionStatus(e);
    reply->set_released_connections(released);
    return Status::OK;
  }

  Status Heartbeat(ServerContext*, const pb::HeartbeatRequest* req,
                   pb::HeartbeatReply* reply) override {
    SessionView view;
    const SessionError e = sessions_.Touch(req->session(), &view);
    if (e != SessionError::kOk) return SessionStatus(e);
    reply->set_server_time_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    for (std::string& n : sessions_.TakeNotices(req->session())) reply->add_notices(std::move(n));
    return Status::OK;
  }

  Status OpenDatabase(ServerContext*, const pb::OpenDatabaseRequest* req,
                      pb::OpenDatabaseReply*) override {
    SessionView view;
    SessionError e = sessions_.Touch(req->session(), &view);
    if (e != SessionError::kOk) return SessionStatus(e);
    if (!Current()->databases.count(req->database())) {
      return Status(StatusCode::NOT_FOUND, "unknown database");
    }
    if (req->mode() != kConnectionMode) {
      return Status(StatusCode::FAILED_PRECONDITION, "unsupported connection mode");
    }
    return SessionStatus(sessions_.OpenDatabase(req->session(), req->database()));
  }

  Status TakeConnection(ServerContext*, const pb::TakeConnectionRequest* req,
                        pb::TakeConnectionReply* reply) override {
    SessionView view;
    SessionError e = sessions_.Touch(req->session(), &view);
    if (e != SessionError::kOk) return SessionStatus(e);
    if (req->mode() != kConnectionMode) {
      return Status(StatusCode::FAILED_PRECONDITION, "unsupported connection mode");
    }
    int id = 0;
    e = sessions_.TakeConnection(req->session(), req->database(), &id);
    if (e != SessionError::kOk) return SessionStatus(e);
    reply->set_connection_id(id);
    return Status::OK;
  }

  Status ReleaseConnection(ServerContext*, const pb::ReleaseConnectionRequest* req,
                           pb::ReleaseConnectionReply*) override {
    SessionView view;
    SessionError e = sessions_.Touch(req->session(), &view);
    if (e != SessionError::kOk) return SessionStatus(e);
    return SessionStatus(
        sessions_.ReleaseConnection(req->session(), req->database(), req->connection_id()));
  }

  Status Execute(ServerContext* ctx, const pb::ExecuteRequest* req,
                 pb::ExecuteReply* reply) override {
    SessionView view;
    SessionError e = sessions_.Touch(req->session(), &view);
    if (e != SessionError::kOk) return SessionStatus(e);
    e = sessions_.UseConnection(req->session(), req->database(), req->connection_id(), "");
    if (e != SessionError::kOk) return SessionStatus(e);

    StatementMode mode;
    if (req->mode() == pb::STATEMENT_MODE_QUERY) {
      mode = StatementMode::kQuery;
      if (req->format() != pb::RESULT_FORMAT_XML_RECORDSET) {
        return Status(StatusCode::INVALID_ARGUMENT, "unsupported result format");
      }
    } else if (req->mode() == pb::STATEMENT_MODE_SETTING) {
      mode = StatementMode::kSetting;
    } else {
      return Refuse(view, *req, "unsupported statement mode", "");
    }
    if (req->statement().size() > kMaxStatementBytes) {
      return Refuse(view, *req, "statement too long", "");
    }
    const std::shared_ptr<const Running> run = Current();
    AllowlistMatch match;
    std::string reason;
    if (!run->allowlist.Find(req->database(), mode, req->statement(), &match, &reason)) {
      return Refuse(view, *req, reason, match.shape_text);
    }
    reply->set_shape(match.shape_text);

    if (mode == StatementMode::kSetting) {
      // "set names gbk": recorded on the connection id. Result sets are UTF-8 XML whatever
      // the setting says, so it changes nothing else.
      const std::string charset = match.statement->shape.tokens.back().folded;
      return SessionStatus(
          sessions_.UseConnection(req->session(), req->database(), req->connection_id(), charset));
    }

    const auto now = std::chrono::steady_clock::now();
    const bool lookup = match.statement->lookup;
    if (lookup &&
        (!by_address_.Allowed(view.peer, now) || !by_identity_.Allowed(view.identity, now))) {
      spdlog::warn("audit: lookup refused (failed-lookup limit): peer={} identity={} shape=\"{}\"",
                   view.peer, LogSafe(view.identity), match.shape_text);
      return Status(StatusCode::RESOURCE_EXHAUSTED, "too many failed lookups; try again later");
    }

    QueryControl control;
    auto remaining = ctx->deadline() - std::chrono::system_clock::now();
    if (remaining > kMaxStatementTime) remaining = kMaxStatementTime;
    control.deadline =
        now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining);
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
    ResultSet result;
    const DbStatus st = db->Query(match.statement->sql, match.values, control, &result);
    if (!st.ok()) {
      spdlog::warn("statement failed: peer={} database={} shape=\"{}\": {}", view.peer,
                   req->database(), match.shape_text, st.message);
      switch (st.code) {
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
      by_identity_.Failed(view.identity, now);
      spdlog::info("failed lookup: code={} peer={} identity={}",
                   match.values.empty() ? std::string("-") : MaskCode(match.values[0].text),
                   view.peer, LogSafe(view.identity));
    }
    std::string xml = RecordsetXml(result);
    if (static_cast<std::int64_t>(xml.size()) > run->config.max_result_bytes) {
      return Status(StatusCode::RESOURCE_EXHAUSTED, "result set too large");
    }
    reply->set_record_count(static_cast<int>(result.rows.size()));
    reply->set_recordset(std::move(xml));
    return Status::OK;
  }

  Status SendMessage(ServerContext* ctx, const pb::SendMessageRequest* req,
                     pb::SendMessageReply* reply) override {
    const std::string peer = PeerAddress(ctx->peer());
    std::string identity = req->client_identity();
    if (!req->session().empty()) {
      SessionView view;
      const SessionError e = sessions_.Touch(req->session(), &view);
      if (e != SessionError::kOk) return SessionStatus(e);
      identity = view.identity;
    } else if (req->deployment_integer() != Current()->config.deployment_integer) {
      spdlog::warn("audit: message refused: wrong deployment integer {} peer={}",
                   req->deployment_integer(), peer);
      return Status(StatusCode::PERMISSION_DENIED, "wrong deployment integer");
    }
    if (req->message().size() > kMaxMessageBytes) {
      return Status(StatusCode::INVALID_ARGUMENT, "message too long");
    }
    if (IsExitMessage(req->message())) {
      spdlog::info("client tool exit: peer={} identity={}", peer, LogSafe(identity));
    } else {
      spdlog::info("message: peer={} identity={} kind={} bytes={}", peer, LogSafe(identity),
                   req->kind(), req->message().size());
    }
    reply->set_reply("OK");
    reply->set_text("OK");
    return Status::OK;
  }

 private:
  // One audit line per refused statement; the statement's text is never logged, only its
  // shape with literals and unknown words hidden.
  Status Refuse(const SessionView& view, const pb::ExecuteRequest& req, const std::string& reason,
                const std::string& shape) {
    spdlog::warn(
        "audit: statement refused: {}: peer={} identity={} database={} mode={} shape=\"{}\"",
        reason, view.peer, LogSafe(view.identity), LogSafe(req.database()),
        static_cast<int>(req.mode()), LogSafe(shape));
    return Status(StatusCode::PERMISSION_DENIED, "statement refused: " + reason);
  }

  mutable std::mutex mu_;
  std::shared_ptr<const Running> running_ GUARDED_BY(mu_);
  SessionRegistry sessions_;
  RateLimiter by_address_;
  RateLimiter by_identity_;
};

class ServerImpl final : public MiddlewareServer {
 public:
  ServerImpl(std::unique_ptr<Service> service, PemKeyPair key_pair, int idle_seconds)
      : service_(std::move(service)),
        key_pair_(std::move(key_pair)),
        sweep_every_(std::max(1, std::min(5, idle_seconds / 4))) {}

  ~ServerImpl() override {
    Shutdown(0);
    Wait();
  }

  bool Listen(const ServerConfig& config, std::string* error) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(config.listen, key_pair_.Credentials(), &port_);
    builder.RegisterService(service_.get());
    builder.SetMaxSendMessageSize(
        static_cast<int>(std::min<std::int64_t>(config.max_result_bytes + (1 << 20), INT32_MAX)));
    builder.SetMaxReceiveMessageSize(1 << 20);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) {
      *error = "cannot listen on " + config.listen;
      return false;
    }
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
    key_pair_.Replace(std::move(pair));
    service_->Replace(next);
    // Databases taken over unchanged are opened afresh; calls in flight keep theirs.
    for (const auto& [name, db] : next->databases) {
      const auto old = previous->databases.find(name);
      if (old != previous->databases.end() && old->second == db) db->Reopen();
    }
    return true;
  }

  void Shutdown(int grace_seconds) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    service_->sessions().NoticeAll("server stopping");
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(grace_seconds));
    }
    if (sweeper_.joinable()) sweeper_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  void Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
  }

 private:
  void SweepLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      cv_.wait_for(lock, std::chrono::seconds(sweep_every_));
      if (stopping_) break;
      lock.unlock();
      service_->Sweep();
      lock.lock();
    }
  }

  const std::unique_ptr<Service> service_;
  ReloadableKeyPair key_pair_;  // outlives server_, whose handshakes ask it
  const int sweep_every_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::thread sweeper_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<MiddlewareServer> MiddlewareServer::Start(const ServerConfig& config,
                                                          std::string* error) {
  PemKeyPair pair;
  if (!LoadPemKeyPair(config.certificate, config.private_key, &pair, error)) return nullptr;
  std::shared_ptr<Running> running = BuildRunning(config, nullptr, error);
  if (!running) return nullptr;
  auto server = std::make_unique<ServerImpl>(std::make_unique<Service>(std::move(running)),
                                             std::move(pair), config.session_idle_seconds);
  if (!server->Listen(config, error)) return nullptr;
  return server;
}

}  // namespace lanzhou::server
