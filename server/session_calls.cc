// The calls around statements: sessions, their databases and connection ids, and messages.
#include <spdlog/spdlog.h>

#include "server/log_mask.h"
#include "server/middleware_service.h"
#include "server/statement_shape.h"
#include "server/version.h"

namespace lanzhou::server {
namespace {

namespace pb = ::lanzhou::middleware::v1;
using grpc::Status;
using grpc::StatusCode;

// Requests must carry exactly this protocol version and this connection mode.
constexpr int kProtocolVersion = 1;
constexpr int kConnectionMode = 2;
constexpr size_t kMaxIdentityBytes = 256;
// 64 KiB, the largest message SendMessageCall accepts.
constexpr size_t kMaxMessageBytes = 64 * 1024;

// Kinds of log lines that clients can repeat at will; each text starts its lines.
constexpr char kWrongIntegerLine[] = "audit: session refused: wrong deployment integer";
constexpr char kWrongIntegerMessageLine[] = "audit: message refused: wrong deployment integer";
constexpr char kCapacityLine[] = "session refused";
constexpr char kExitLine[] = "client tool exit";
constexpr char kMessageLine[] = "message";

// SessionRegistry::Open fails only with these two errors, and a failed token draw is reported as
// kTooManySessions, so anything other than the address cap counts as the server being full.
SessionRefusal RefusalOf(SessionError e) {
  return e == SessionError::kTooManySessionsFromAddress ? SessionRefusal::kAddressFull
                                                        : SessionRefusal::kServerFull;
}

// The exit message of the client tool: "客户端工具退出" as UTF-16LE.
bool IsExitMessage(const std::string& bytes) {
  // The length is given explicitly because the bytes contain a zero byte, which the C-string
  // constructor would stop at. The message must match byte for byte.
  static const std::string kExit("\xa2\x5b\x37\x62\xef\x7a\xe5\x5d\x77\x51\x00\x90\xfa\x51", 14);
  return bytes == kExit;
}

}  // namespace

// Expires idle sessions and logs each with the ids it still held, refreshes the open-session
// gauge, prunes the three rate trackers by the current time, and reports the result budget only
// when some caller had to wait or the peak went over the limit.
void MiddlewareService::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  for (const SessionView& v : sessions_.ExpireIdle(now)) {
    spdlog::info("session expired: peer={} identity={} released_connections={}", v.peer,
                 LogSafe(v.identity), v.connections);
  }
  // Taken after expiry, so the gauge leaves out the sessions just removed.
  metrics_->SetSessionsOpen(sessions_.size());
  by_address_.Prune(now);
  by_identity_.Prune(now);
  refused_calls_.Prune(now);
  repeated_lines_.LogDropped();
  if (const ResultBudget::Report r = budget_.TakeReport();
      r.waited > 0 || r.most_in_flight > r.limit) {
    spdlog::info("result budget: at most {} of {} bytes held at once; {} waits for room",
                 r.most_in_flight, r.limit, r.waited);
  }
}

Status MiddlewareService::OpenSessionCall(grpc::ServerContextBase* ctx,
                                          const pb::OpenSessionRequest* req,
                                          pb::OpenSessionReply* reply) {
  // Checked before anything else, so a draining server refuses even a well-formed request.
  if (drain_.moving()) return NotRunWhileDraining();
  const std::string peer = PeerAddress(ctx->peer());
  // A throttled address learns nothing, not even whether its integer was right.
  if (Throttled(peer)) {
    metrics_->SessionRefused(SessionRefusal::kThrottled);
    return ThrottledStatus(peer);
  }
  // Compared against the configuration current at this call, so a reload takes effect on the next
  // open.
  if (req->deployment_integer() != Current()->config.deployment_integer) {
    // Records the failure against the address, which feeds the Throttled check above on later
    // calls.
    refused_calls_.Failed(peer, std::chrono::steady_clock::now());
    metrics_->SessionRefused(SessionRefusal::kDeploymentInteger);
    // The line is handed over as a function under its kind, so LogRepeated decides whether it is
    // built and written.
    LogRepeated(spdlog::level::warn, kWrongIntegerLine, [&] {
      return fmt::format("{} {} peer={}", kWrongIntegerLine, req->deployment_integer(), peer);
    });
    return Status(StatusCode::PERMISSION_DENIED, "wrong deployment integer");
  }
  if (req->protocol_version() != kProtocolVersion) {
    metrics_->SessionRefused(SessionRefusal::kProtocolVersion);
    return Status(StatusCode::FAILED_PRECONDITION, "unsupported protocol version");
  }
  if (req->client_identity().size() > kMaxIdentityBytes || !ValidUtf8(req->client_identity())) {
    metrics_->SessionRefused(SessionRefusal::kIdentity);
    return Status(StatusCode::INVALID_ARGUMENT, "client identity too long or not UTF-8");
  }
  std::string token;
  int idle = 0;
  // The registry may grant a shorter idle limit than the one requested; `idle` receives the limit
  // actually granted.
  const SessionError e =
      sessions_.Open(req->client_identity(), peer, req->idle_seconds(), &token, &idle);
  if (e != SessionError::kOk) {
    // A failed open counts under address-full or server-full, as RefusalOf maps it.
    metrics_->SessionRefused(RefusalOf(e));
    const Status st = SessionStatus(e);
    LogRepeated(spdlog::level::warn, kCapacityLine, [&] {
      return fmt::format("{}: {} peer={}", kCapacityLine, st.error_message(), peer);
    });
    return st;
  }
  metrics_->SetSessionsOpen(sessions_.size());
  reply->set_session(token);
  // Tells the client the idle limit actually granted. With a server limit of 60, a request of 600
  // is answered with 60.
  reply->set_idle_seconds(idle);
  reply->set_server_version(std::string("lanzhou-middleware ") + kServerVersion);
  spdlog::info("session opened: peer={} identity={}", peer, LogSafe(req->client_identity()));
  return Status::OK;
}

Status MiddlewareService::CloseSessionCall(grpc::ServerContextBase* ctx,
                                           const pb::CloseSessionRequest* req,
                                           pb::CloseSessionReply* reply) {
  int released = 0;
  const SessionError e = sessions_.Close(req->session(), &released);
  // Closing does not touch the session first; an unknown or expired token goes straight to
  // UnknownSession.
  if (e != SessionError::kOk) return UnknownSession(ctx, e);
  metrics_->SetSessionsOpen(sessions_.size());
  reply->set_released_connections(released);
  return Status::OK;
}

Status MiddlewareService::HeartbeatCall(grpc::ServerContextBase* ctx,
                                        const pb::HeartbeatRequest* req,
                                        pb::HeartbeatReply* reply) {
  SessionView view;
  // Refreshes the session's last use, so regular heartbeats keep it from expiring.
  const Status st = TouchSession(ctx, req->session(), &view);
  if (!st.ok()) return st;
  // Wall-clock milliseconds since the Unix epoch. Expiry itself uses steady_clock.
  reply->set_server_time_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  // Notices are moved out of the registry, so each one reaches the client once.
  for (std::string& n : sessions_.TakeNotices(req->session())) reply->add_notices(std::move(n));
  return Status::OK;
}

Status MiddlewareService::OpenDatabaseCall(grpc::ServerContextBase* ctx,
                                           const pb::OpenDatabaseRequest* req,
                                           pb::OpenDatabaseReply*) {
  SessionView view;
  Status st = TouchSession(ctx, req->session(), &view);
  if (!st.ok()) return st;
  if (Status bad = Utf8Text(req->database()); !bad.ok()) return Malformed(bad);
  // Only databases in the current configuration can be opened, and OpenDatabase records the name
  // on the session so that TakeConnection accepts it later.
  if (!Current()->databases.count(req->database())) {
    return Status(StatusCode::NOT_FOUND, "unknown database");
  }
  if (req->mode() != kConnectionMode) {
    return Status(StatusCode::FAILED_PRECONDITION, "unsupported connection mode");
  }
  // Opening a database already open on the session succeeds again.
  return SessionStatus(sessions_.OpenDatabase(req->session(), req->database()));
}

Status MiddlewareService::TakeConnectionCall(grpc::ServerContextBase* ctx,
                                             const pb::TakeConnectionRequest* req,
                                             pb::TakeConnectionReply* reply) {
  SessionView view;
  const Status st = TouchSession(ctx, req->session(), &view);
  if (!st.ok()) return st;
  if (Status bad = Utf8Text(req->database()); !bad.ok()) return Malformed(bad);
  if (req->mode() != kConnectionMode) {
    return Status(StatusCode::FAILED_PRECONDITION, "unsupported connection mode");
  }
  int id = 0;
  // The database name is not checked against the configuration here. The registry refuses with
  // kDatabaseNotOpen unless OpenDatabaseCall recorded it for this session.
  const SessionError e = sessions_.TakeConnection(req->session(), req->database(), &id);
  if (e != SessionError::kOk) return SessionStatus(e);
  reply->set_connection_id(id);
  return Status::OK;
}

Status MiddlewareService::ReleaseConnectionCall(grpc::ServerContextBase* ctx,
                                                const pb::ReleaseConnectionRequest* req,
                                                pb::ReleaseConnectionReply*) {
  SessionView view;
  const Status st = TouchSession(ctx, req->session(), &view);
  if (!st.ok()) return st;
  if (Status bad = Utf8Text(req->database()); !bad.ok()) return Malformed(bad);
  // Fails with kUnknownConnection unless the id was taken in this session for this same database.
  return SessionStatus(
      sessions_.ReleaseConnection(req->session(), req->database(), req->connection_id()));
}

Status MiddlewareService::SendMessageCall(grpc::ServerContextBase* ctx,
                                          const pb::SendMessageRequest* req,
                                          pb::SendMessageReply* reply) {
  const std::string peer = PeerAddress(ctx->peer());
  std::string identity = req->client_identity();
  // An empty session field selects the sessionless path, which carries the deployment integer in
  // its place.
  const bool with_session = !req->session().empty();
  if (with_session) {
    SessionView view;
    const Status st = TouchSession(ctx, req->session(), &view);
    if (!st.ok()) return st;
    // With a session, the identity recorded at open replaces whatever the request carries.
    identity = view.identity;
  } else {
    if (Throttled(peer)) return ThrottledStatus(peer);
    if (req->deployment_integer() != Current()->config.deployment_integer) {
      refused_calls_.Failed(peer, std::chrono::steady_clock::now());
      // Counted as a refused call rather than a refused session, since no session is being opened.
      metrics_->CallRefused(Refusal::kDeploymentInteger);
      LogRepeated(spdlog::level::warn, kWrongIntegerMessageLine, [&] {
        return fmt::format("{} {} peer={}", kWrongIntegerMessageLine, req->deployment_integer(),
                           peer);
      });
      return Status(StatusCode::PERMISSION_DENIED, "wrong deployment integer");
    }
    // The same bounds as when a session is opened.
    if (identity.size() > kMaxIdentityBytes || !ValidUtf8(identity)) {
      return Malformed(
          Status(StatusCode::INVALID_ARGUMENT, "client identity too long or not UTF-8"));
    }
  }
  // Checked on both paths. The message text itself is never logged, only its size.
  if (req->message().size() > kMaxMessageBytes) {
    return Malformed(Status(StatusCode::INVALID_ARGUMENT, "message too long"));
  }
  if (Status bad = Utf8Text(req->topic()); !bad.ok()) return Malformed(bad);
  // Without a session anyone who knows the integer can send messages: their lines are
  // limited like other lines a client can repeat at will.
  const auto log_message = [&](spdlog::level::level_enum level, const char* kind,
                               std::string line) {
    // Lines from session holders are logged directly, since opening a session already passed every
    // check.
    if (with_session) {
      spdlog::log(level, "{}", line);
    } else {
      LogRepeated(level, kind, [&] { return line; });
    }
  };
  // The exit message gets its own kind, so its lines are limited apart from ordinary messages.
  if (IsExitMessage(req->message())) {
    log_message(spdlog::level::info, kExitLine,
                fmt::format("{}: peer={} identity={}", kExitLine, peer, LogSafe(identity)));
  } else {
    log_message(spdlog::level::info, kMessageLine,
                fmt::format("{}: peer={} identity={} kind={} bytes={}", kMessageLine, peer,
                            LogSafe(identity), req->kind(), req->message().size()));
  }
  // Every accepted message is answered "OK" in both fields.
  reply->set_reply("OK");
  reply->set_text("OK");
  return Status::OK;
}

}  // namespace lanzhou::server
