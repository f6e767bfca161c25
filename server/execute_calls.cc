// Execute and ExecuteStream as they arrive: each call gets its reactor and hands its
// statement to the statement threads, so that gRPC's threads never wait for a database.
#include <algorithm>

#include "server/middleware_service.h"
#include "server/result_out.h"

namespace lanzhou::server {
namespace {

namespace pb = ::lanzhou::middleware::v1;

// The bounds of the writes of a call that starts now.
WriteBounds BoundsOf(const Running& run, grpc::ServerContextBase* ctx) {
  const auto now = std::chrono::steady_clock::now();
  WriteBounds bounds;
  bounds.each = std::chrono::seconds(run.config.write_timeout_seconds);
  bounds.call_end = now + std::chrono::seconds(run.config.call_timeout_seconds);
  const auto remaining = ctx->deadline() - std::chrono::system_clock::now();
  if (remaining < bounds.call_end - now) {
    bounds.call_end = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::max(remaining, decltype(remaining)::zero()));
  }
  return bounds;
}

}  // namespace

grpc::ServerUnaryReactor* MiddlewareService::Execute(grpc::CallbackServerContext* ctx,
                                                     const pb::ExecuteRequest* req,
                                                     pb::ExecuteReply* reply) {
  grpc::ServerUnaryReactor* reactor = NewReplyReactor();
  const WriteBounds bounds = BoundsOf(*Current(), ctx);
  threads_.Run([this, ctx, req, reply, reactor, bounds] {
    ReplyOut out(ctx, bounds, reactor, reply);
    Serve(ctx, *req, &out);
  });
  return reactor;
}

grpc::ServerWriteReactor<pb::ExecuteChunk>* MiddlewareService::ExecuteStream(
    grpc::CallbackServerContext* ctx, const pb::ExecuteRequest* req) {
  grpc::ServerWriteReactor<pb::ExecuteChunk>* reactor = NewStreamReactor();
  const WriteBounds bounds = BoundsOf(*Current(), ctx);
  threads_.Run([this, ctx, req, reactor, bounds] {
    StreamOut out(ctx, bounds, reactor);
    Serve(ctx, *req, &out);
  });
  return reactor;
}

}  // namespace lanzhou::server
