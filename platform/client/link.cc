#include "platform/client/link.h"

#include <grpcpp/grpcpp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "proto/middleware.grpc.pb.h"
#include "runtime/mutex.h"

namespace lanzhou::client {
namespace {

namespace pb = ::lanzhou::middleware::v1;

constexpr std::int64_t kMaxReceiveBytes = 256 << 20;

// The details of a status the server gave a call it did not run (a draining server): the
// client may run it again elsewhere, whatever it is.
constexpr char kNotRun[] = "lanzhou-not-run";

// How long a call that failed as UNAVAILABLE on a ready connection waits to learn whether
// the connection went with it (the status and the connection's state change apart).
constexpr auto kConnectionSettle = std::chrono::milliseconds(50);

std::chrono::system_clock::time_point DeadlineIn(int ms) {
  return std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
}

CallStatus FromGrpc(const grpc::Status& s) {
  if (s.ok()) return CallStatus::Ok();
  return CallStatus::Error(static_cast<int>(s.error_code()), s.error_message());
}

class GrpcLink final : public Link {
 public:
  GrpcLink(const LinkOptions& options, std::shared_ptr<grpc::Channel> channel)
      : options_(options), channel_(std::move(channel)), stub_(pb::Middleware::NewStub(channel_)) {}

  CallStatus Connect() {
    const auto deadline = DeadlineIn(options_.connect_timeout_ms);
    // Fails as soon as the channel gives up (refused, handshake or verification failure)
    // instead of waiting for the deadline.
    grpc_connectivity_state state = channel_->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_SHUTDOWN ||
          (state == GRPC_CHANNEL_TRANSIENT_FAILURE && !options_.connect_until_deadline)) {
        return CallStatus::Error(static_cast<int>(grpc::StatusCode::UNAVAILABLE),
                                 "cannot connect to the server (refused, or TLS failed)");
      }
      if (!channel_->WaitForStateChange(state, deadline)) {
        return CallStatus::Error(static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED),
                                 "connect time-out");
      }
      state = channel_->GetState(true);
    }
    pb::OpenSessionRequest req;
    req.set_deployment_integer(options_.deployment_integer);
    req.set_client_identity(options_.identity);
    req.set_protocol_version(options_.protocol_version);
    req.set_idle_seconds(options_.idle_seconds);
    pb::OpenSessionReply reply;
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::system_clock::now())
                                          .count());
    CallStatus st = Call(std::max(left, 1), Bound::kFree, [&](grpc::ClientContext* ctx) {
      return stub_->OpenSession(ctx, req, &reply);
    });
    if (st.ok) {
      MutexLock lock(&mu_);
      session_ = reply.session();
      idle_seconds_ = reply.idle_seconds();
    }
    return st;
  }

  CallStatus OpenDatabase(const std::string& database, int mode, int timeout_ms) override {
    pb::OpenDatabaseRequest req;
    req.set_database(database);
    req.set_mode(mode);
    pb::OpenDatabaseReply reply;
    return SessionCall(&req, timeout_ms, [&](grpc::ClientContext* ctx) {
      return stub_->OpenDatabase(ctx, req, &reply);
    });
  }

  CallStatus TakeConnection(const std::string& database, int mode, int timeout_ms,
                            int* id) override {
    pb::TakeConnectionRequest req;
    req.set_database(database);
    req.set_mode(mode);
    pb::TakeConnectionReply reply;
    CallStatus st = SessionCall(&req, timeout_ms, [&](grpc::ClientContext* ctx) {
      return stub_->TakeConnection(ctx, req, &reply);
    });
    *id = st.ok ? reply.connection_id() : 0;
    return st;
  }

  CallStatus ReleaseConnection(const std::string& database, int id, int timeout_ms) override {
    pb::ReleaseConnectionRequest req;
    req.set_database(database);
    req.set_connection_id(id);
    pb::ReleaseConnectionReply reply;
    return SessionCall(&req, timeout_ms, [&](grpc::ClientContext* ctx) {
      return stub_->ReleaseConnection(ctx, req, &reply);
    });
  }

  CallStatus Execute(const ExecuteArgs& args, int timeout_ms, ExecuteResult* result) override {
    pb::ExecuteRequest req;
    req.set_database(args.database);
    req.set_connection_id(args.connection_id);
    req.set_statement(args.statement);
    req.set_mode(static_cast<pb::StatementMode>(args.mode));
    req.set_format(static_cast<pb::ResultFormat>(args.format));
    req.set_skip_records(args.skip_records);
    req.set_max_records(args.max_records);
    // The result set comes in pieces, joined into one buffer sized from the first piece's
    // hint (bounded, since the hint is only the server's word).
    std::string recordset;
    pb::ExecuteChunk chunk;
    CallStatus st = SessionCall(&req, timeout_ms, [&](grpc::ClientContext* ctx) {
      std::unique_ptr<grpc::ClientReader<pb::ExecuteChunk>> reader = stub_->ExecuteStream(ctx, req);
      bool first = true;
      while (reader->Read(&chunk)) {
        if (first) {
          first = false;
          result->record_count = chunk.record_count();
          result->shape = chunk.shape();
          recordset.reserve(static_cast<std::size_t>(
              std::clamp<std::int64_t>(chunk.size_hint(), 0, kMaxReceiveBytes)));
        }
        if (static_cast<std::int64_t>(recordset.size() + chunk.recordset().size()) >
            kMaxReceiveBytes) {
          ctx->TryCancel();
          reader->Finish();
          return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "result set too large");
        }
        recordset.append(chunk.recordset());
        // The status follows the last piece at once: no read to learn the stream's end.
        if (chunk.last()) break;
      }
      return reader->Finish();
    });
    if (st.ok) {
      result->recordset = std::move(recordset);
    } else {
      result->record_count = 0;
      result->shape.clear();
    }
    return st;
  }

  CallStatus Heartbeat(int timeout_ms, std::int64_t* server_time_ms,
                       std::vector<std::string>* notices) override {
    pb::HeartbeatRequest req;
    pb::HeartbeatReply reply;
    CallStatus st = SessionCall(&req, timeout_ms, [&](grpc::ClientContext* ctx) {
      return stub_->Heartbeat(ctx, req, &reply);
    });
    if (st.ok) {
      *server_time_ms = reply.server_time_ms();
      notices->assign(reply.notices().begin(), reply.notices().end());
    }
    return st;
  }

  CallStatus SendMessage(const std::string& message, int kind, const std::string& topic,
                         int timeout_ms, std::string* reply_bytes, std::string* text) override {
    pb::SendMessageRequest req;
    {
      MutexLock lock(&mu_);
      if (!closed_) req.set_session(session_);
    }
    req.set_deployment_integer(options_.deployment_integer);
    req.set_client_identity(options_.identity);
    req.set_kind(kind);
    req.set_topic(topic);
    req.set_message(message);
    pb::SendMessageReply reply;
    CallStatus st = Call(timeout_ms, Bound::kFree, [&](grpc::ClientContext* ctx) {
      return stub_->SendMessage(ctx, req, &reply);
    });
    if (st.ok) {
      *reply_bytes = reply.reply();
      *text = reply.text();
    }
    return st;
  }

  void Close(int timeout_ms) override {
    std::string session;
    {
      MutexLock lock(&mu_);
      if (closed_) return;
      closed_ = true;
      session = session_;
      for (grpc::ClientContext* ctx : in_flight_) ctx->TryCancel();
    }
    if (timeout_ms <= 0) return;
    pb::CloseSessionRequest req;
    req.set_session(session);
    pb::CloseSessionReply reply;
    Call(timeout_ms, Bound::kConnection,
         [&](grpc::ClientContext* ctx) { return stub_->CloseSession(ctx, req, &reply); });
  }

  const LinkOptions& options() const override { return options_; }

  int idle_seconds() const override {
    MutexLock lock(&mu_);
    return idle_seconds_;
  }

 private:
  // Failures that a lost connection gives the calls it carried.
  static bool MayBeTheConnection(grpc::StatusCode code) {
    return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::CANCELLED ||
           code == grpc::StatusCode::UNKNOWN || code == grpc::StatusCode::INTERNAL;
  }

  bool Closed() {
    MutexLock lock(&mu_);
    return closed_;
  }

  // What a call needs: nothing (it carries no session, or opens one), the session's own
  // connection, or that and an open session.
  enum class Bound { kFree, kConnection, kSession };

  // Runs one RPC with its own context and deadline. A call bound to the connection is not
  // sent once that connection was lost, session calls fail at once once the link is closed,
  // and every call in flight is cancelled by Close().
  template <typename F>
  CallStatus Call(int timeout_ms, Bound bound, F&& rpc) {
    if (bound != Bound::kFree && channel_->GetState(false) != GRPC_CHANNEL_READY) {
      CallStatus lost = CallStatus::Error(static_cast<int>(grpc::StatusCode::UNAVAILABLE),
                                          "the connection to the server was lost");
      lost.connection_lost = true;
      lost.not_run = true;
      return lost;
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(DeadlineIn(timeout_ms));
    {
      MutexLock lock(&mu_);
      if (bound == Bound::kSession && closed_) {
        return CallStatus::Error(static_cast<int>(grpc::StatusCode::CANCELLED), "session closed");
      }
      in_flight_.insert(&ctx);
    }
    const grpc::Status s = rpc(&ctx);
    {
      MutexLock lock(&mu_);
      in_flight_.erase(&ctx);
    }
    CallStatus st = FromGrpc(s);
    if (st.ok) return st;
    st.not_run = s.error_details() == kNotRun;
    if (bound != Bound::kFree && !st.not_run && MayBeTheConnection(s.error_code()) && !Closed()) {
      // UNAVAILABLE from a server that still answers ("database unavailable") counts too:
      // another session, perhaps on another server, may fare better.
      st.connection_lost =
          s.error_code() == grpc::StatusCode::UNAVAILABLE ||
          channel_->GetState(false) != GRPC_CHANNEL_READY ||
          channel_->WaitForStateChange(GRPC_CHANNEL_READY,
                                       std::chrono::system_clock::now() + kConnectionSettle);
    }
    return st;
  }

  template <typename Req, typename F>
  CallStatus SessionCall(Req* req, int timeout_ms, F&& rpc) {
    {
      MutexLock lock(&mu_);
      req->set_session(session_);
    }
    return Call(timeout_ms, Bound::kSession, std::forward<F>(rpc));
  }

  const LinkOptions options_;
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<pb::Middleware::Stub> stub_;
  mutable Mutex mu_;
  std::string session_ GUARDED_BY(mu_);
  int idle_seconds_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::set<grpc::ClientContext*> in_flight_ GUARDED_BY(mu_);
};

}  // namespace

std::string ReadPemFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string SystemRootCertificates() {
  if (const char* env = std::getenv("SSL_CERT_FILE")) {
    std::string pem = ReadPemFile(env);
    if (!pem.empty()) return pem;
  }
  return ReadPemFile(X509_get_default_cert_file());
}

std::shared_ptr<Link> Link::Open(const LinkOptions& options, CallStatus* status) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = options.root_certificates;
  grpc::ChannelArguments args;
  if (!options.tls_server_name.empty()) {
    args.SetSslTargetNameOverride(options.tls_server_name);
  }
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxReceiveBytes));
  // Every link has its own connection, as separate client programs would.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // A session's connection stays up while the session does: an idle channel would reconnect
  // on the next call, perhaps to another server behind the same address.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, std::numeric_limits<int>::max());
  // A connection refused is tried again soon (connect_until_deadline).
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  const std::string target =
      (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) +
      ":" + std::to_string(options.port);
  auto channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args);
  auto link = std::make_shared<GrpcLink>(options, std::move(channel));
  *status = link->Connect();
  if (!status->ok) return nullptr;
  return link;
}

}  // namespace lanzhou::client
