// Where a statement's result goes: Execute's one reply or ExecuteStream's stream of pieces,
// written on the call by the thread that serves it. Every write has a bound: a client that
// takes nothing for the write bound, or has not taken the whole result by the end of the
// call's time, has its call cancelled, so that a reader that stalls holds no thread, no
// memory and no share of the result budget beyond those bounds.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/call.h>
#include <grpcpp/impl/call_op_set_interface.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "proto/middleware.pb.h"

namespace lanzhou::server {

// Result sets travel in pieces of this size: large enough that a piece costs little more
// than its bytes, small enough that a call holds little beyond its result set.
inline constexpr std::size_t kResultPieceBytes = 128 * 1024;

struct WriteBounds {
  std::chrono::steady_clock::duration each{};        // one write, from its start
  std::chrono::steady_clock::time_point call_end{};  // every write of the call
};

class ResultOut {
 public:
  ResultOut(grpc::internal::Call* call, grpc::ServerContext* ctx, const WriteBounds& bounds)
      : call_(call), ctx_(ctx), bounds_(bounds) {}
  virtual ~ResultOut() = default;

  // Once, before any bytes: what the statement matched, and the result's expected size.
  virtual void Start(const std::string& shape, int record_count, std::int64_t size_hint) = 0;
  // The next bytes of the result set; false when they cannot reach the client.
  virtual bool Put(std::string_view bytes) = 0;
  // The memory a recordset of `size` bytes takes while it goes out this way.
  virtual std::size_t HeldBytes(std::size_t size) const = 0;
  // Ends the call with `status`, with what is left of the result when it is OK.
  virtual void Finish(const grpc::Status& status) = 0;

  const WriteBounds& bounds() const { return bounds_; }
  // Whether a write ran out of its bound and the call was cancelled.
  bool stalled() const { return stalled_; }

 protected:
  // Sends the initial metadata (when not sent yet), `message` (may be null) and `status`,
  // in one batch; false when the call ended first.
  bool SendFinal(const google::protobuf::MessageLite* message, const grpc::Status& status);
  // Sends the initial metadata (when not sent yet) and `message`; false when the call ended.
  bool SendMessage(const google::protobuf::MessageLite& message);

 private:
  // Starts `ops` on the call and waits until they are done, at most the write bounds (then
  // the call is cancelled and the ops wait for no client); false when the call ended first.
  bool Perform(grpc::internal::CallOpSetInterface* ops);

  grpc::internal::Call* const call_;
  grpc::ServerContext* const ctx_;
  const WriteBounds bounds_;
  bool stalled_ = false;
  // The server adds no metadata of its own: both stay empty.
  std::multimap<std::string, std::string> initial_metadata_;
  std::multimap<std::string, std::string> trailing_metadata_;
  bool sent_initial_metadata_ = false;
};

// Execute: the recordset in one reply, sent with the call's status.
class ReplyOut final : public ResultOut {
 public:
  using ResultOut::ResultOut;
  void Start(const std::string& shape, int record_count, std::int64_t size_hint) override;
  bool Put(std::string_view bytes) override;
  // The reply's copy and gRPC's serialised one.
  std::size_t HeldBytes(std::size_t size) const override { return 2 * size; }
  void Finish(const grpc::Status& status) override;

 private:
  middleware::v1::ExecuteReply reply_;
};

// ExecuteStream: sends the pieces in order, each once the next one has come, so that the
// last one is known as last: it goes out in one batch with the initial metadata (when not
// sent yet) and the call's status, as a unary reply does, so a result of one piece costs the
// call one batch and one wait instead of two. The first piece carries the header. A write
// waits until the transport takes the piece, so a call holds about two pieces beyond its
// result set.
class StreamOut final : public ResultOut {
 public:
  using ResultOut::ResultOut;
  void Start(const std::string& shape, int record_count, std::int64_t size_hint) override;
  bool Put(std::string_view bytes) override;
  // The piece held back and the one being sent, each with room for the row that completes it.
  std::size_t HeldBytes(std::size_t size) const override;
  // After a statement that succeeded, the last piece (or the header alone, for a setting or
  // an empty result) goes with the status, marked as last.
  void Finish(const grpc::Status& status) override;

 private:
  middleware::v1::ExecuteChunk held_;
  bool holding_ = false;
};

}  // namespace lanzhou::server
