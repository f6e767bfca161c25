// A client of the middleware protocol for tests: the protocol's own stubs over TLS to
// 127.0.0.1 (trusting the demo CA), each call bounded to 10 s. Header-only; its includers
// link lz_proto and lz_middleware_testing.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "proto/middleware.grpc.pb.h"
#include "server/testing/test_pki.h"
#include "testing/files.h"

namespace lanzhou::testing {

namespace pb = ::lanzhou::middleware::v1;

// The demo deployment integer and the two listed statements, without their code literal.
inline constexpr int kDeployment = 527;
inline constexpr char kAllowance[] = "select * from zuidaxiaofei where 附加信息 =";
inline constexpr char kUsage[] = "select * from InformationSheet where 附加信息 =";

// With `window_bytes`, the channel takes at most about that much of a stream ahead of the
// reader (gRPC's own estimate of the link would let it take megabytes).
inline std::shared_ptr<grpc::Channel> Dial(int port, int window_bytes = 0) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ReadFileText(DemoCaBundle());
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);  // a large result in one reply
  if (window_bytes > 0) {
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, window_bytes);
  }
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(ssl),
                                   args);
}

inline void Bound(grpc::ClientContext* ctx) {
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
}

// One client of the protocol on a channel of its own.
class Client {
 public:
  explicit Client(int port, int window_bytes = 0)
      : channel_(Dial(port, window_bytes)), stub_(pb::Middleware::NewStub(channel_)) {}

  grpc::Status Open(const std::string& identity, std::string* token = nullptr,
                    int deployment = kDeployment) {
    grpc::ClientContext ctx;
    Bound(&ctx);
    pb::OpenSessionRequest req;
    req.set_deployment_integer(deployment);
    req.set_client_identity(identity);
    req.set_protocol_version(1);
    pb::OpenSessionReply reply;
    const grpc::Status st = stub_->OpenSession(&ctx, req, &reply);
    if (token) *token = reply.session();
    return st;
  }

  grpc::Status Heartbeat(const std::string& token) {
    grpc::ClientContext ctx;
    Bound(&ctx);
    pb::HeartbeatRequest req;
    req.set_session(token);
    pb::HeartbeatReply reply;
    return stub_->Heartbeat(&ctx, req, &reply);
  }

  // Opens qvxf on the session and takes a connection id.
  grpc::Status Connect(const std::string& token, int* id) {
    grpc::ClientContext open_ctx;
    Bound(&open_ctx);
    pb::OpenDatabaseRequest open;
    open.set_session(token);
    open.set_database("qvxf");
    open.set_mode(2);
    pb::OpenDatabaseReply opened;
    grpc::Status st = stub_->OpenDatabase(&open_ctx, open, &opened);
    if (!st.ok()) return st;
    grpc::ClientContext take_ctx;
    Bound(&take_ctx);
    pb::TakeConnectionRequest take;
    take.set_session(token);
    take.set_database("qvxf");
    take.set_mode(2);
    pb::TakeConnectionReply taken;
    st = stub_->TakeConnection(&take_ctx, take, &taken);
    *id = taken.connection_id();
    return st;
  }

  grpc::Status Execute(const std::string& token, int id, const std::string& statement,
                       int* records = nullptr, std::string* recordset = nullptr) {
    grpc::ClientContext ctx;
    Bound(&ctx);
    pb::ExecuteReply reply;
    const grpc::Status st = stub_->Execute(&ctx, Query(token, id, statement), &reply);
    if (records) *records = reply.record_count();
    if (recordset) *recordset = reply.recordset();
    return st;
  }

  // A statement run as a stream: the first piece's header and every piece's bytes joined.
  struct Streamed {
    grpc::Status status;
    pb::ExecuteChunk header;
    std::string recordset;
    int pieces = 0;
    int marked_last = 0;       // pieces marked as the last one
    bool ends_marked = false;  // the final piece is the one marked
  };
  // Cancels the call once `cancel_after` pieces came (0: never).
  Streamed ExecuteStream(const std::string& token, int id, const std::string& statement,
                         int cancel_after = 0, int timeout_ms = 10000) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms));
    Streamed out;
    auto reader = stub_->ExecuteStream(&ctx, Query(token, id, statement));
    for (pb::ExecuteChunk chunk; reader->Read(&chunk);) {
      if (out.pieces++ == 0) out.header = chunk;
      out.recordset += chunk.recordset();
      out.marked_last += chunk.last() ? 1 : 0;
      out.ends_marked = chunk.last();
      if (out.pieces == cancel_after) ctx.TryCancel();
    }
    out.status = reader->Finish();
    return out;
  }

  // A new session with qvxf open and a connection id.
  grpc::Status Begin(std::string* token, int* id) {
    grpc::Status st = Open("203.0.113.9+1", token);
    return st.ok() ? Connect(*token, id) : st;
  }

  // A whole lookup of `code` in a new session: the customer's query.
  grpc::Status Lookup(const std::string& identity, const std::string& code, int* records) {
    std::string token;
    int id = 0;
    grpc::Status st = Open(identity, &token);
    if (st.ok()) st = Connect(token, &id);
    if (st.ok()) st = Execute(token, id, std::string(kAllowance) + "'" + code + "'", records);
    return st;
  }

  grpc::Status Send(const pb::SendMessageRequest& req) {
    grpc::ClientContext ctx;
    Bound(&ctx);
    pb::SendMessageReply reply;
    return stub_->SendMessage(&ctx, req, &reply);
  }

  // A query request on the qvxf connection `id`.
  static pb::ExecuteRequest Query(const std::string& token, int id, const std::string& statement) {
    pb::ExecuteRequest req;
    req.set_session(token);
    req.set_database("qvxf");
    req.set_connection_id(id);
    req.set_statement(statement);
    req.set_mode(pb::STATEMENT_MODE_QUERY);
    req.set_format(pb::RESULT_FORMAT_XML_RECORDSET);
    req.set_max_records(-1);
    return req;
  }

  pb::Middleware::Stub& stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Middleware::Stub> stub_;
};

}  // namespace lanzhou::testing
