// Where a statement's result goes: Execute's one reply or ExecuteStream's stream of pieces,
// written on the call by the thread that runs the statement. Every write has a bound: a
// client that takes nothing for the write bound, or has not taken the whole result by the
// end of the call's time, has its call cancelled, so that a reader that stalls holds no
// thread, no memory and no share of the result budget beyond those bounds.
//
// The call's reactor (made by NewReplyReactor or NewStreamReactor when the call arrives)
// reports to the ResultOut when each write is done; the ResultOut waits for that within the
// bounds, and for the call's end after Finish, so that nothing of the result outlives it.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/middleware.pb.h"
#include "runtime/mutex.h"

namespace lanzhou::server {

// Result sets travel in pieces of this size: large enough that a piece costs little more
// than its bytes, small enough that a call holds little beyond its result set.
inline constexpr std::size_t kResultPieceBytes = 128 * 1024;

struct WriteBounds {
  std::chrono::steady_clock::duration each{};        // one write, from its start
  std::chrono::steady_clock::time_point call_end{};  // every write of the call
};

// The end of a call's operations, told by gRPC's callbacks to the thread that waits for it.
class WriteSignal {
 public:
  void Begin() {
    MutexLock lock(&mu_);
    pending_ = true;
  }
  void End(bool ok) {
    MutexLock lock(&mu_);
    pending_ = false;
    ok_ = ok;
    done_.SignalAll();
  }
  // Waits until the operation begun last has ended, at most until `*until` (null: without a
  // bound): false when it had not by then. Its outcome goes to `ok`.
  bool WaitUntil(const std::chrono::steady_clock::time_point* until, bool* ok);

 private:
  Mutex mu_;
  CondVar done_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool ok_ GUARDED_BY(mu_) = false;
};

// A streaming call's reactor that tells its WriteSignal when each write ends and when the call
// is done; it deletes itself then. Its signal is given at once or by Attach before the first
// write.
template <typename Message>
class SignalledWriteReactor final : public grpc::ServerWriteReactor<Message> {
 public:
  explicit SignalledWriteReactor(WriteSignal* signal = nullptr) : signal_(signal) {}
  void Attach(WriteSignal* signal) { signal_ = signal; }
  void OnWriteDone(bool ok) override { signal_->End(ok); }
  void OnDone() override {
    WriteSignal* signal = signal_;
    delete this;
    signal->End(true);
  }

 private:
  WriteSignal* signal_;
};

// The reactors of Execute and ExecuteStream; each ends itself with its call. Its ResultOut
// must be made before its first write.
grpc::ServerUnaryReactor* NewReplyReactor();
grpc::ServerWriteReactor<middleware::v1::ExecuteChunk>* NewStreamReactor();

class ResultOut {
 public:
  virtual ~ResultOut() = default;

  // Once, before any bytes: what the statement matched, and the result's expected size.
  virtual void Start(const std::string& shape, int record_count, std::int64_t size_hint) = 0;
  // The next bytes of the result set; false when they cannot reach the client.
  virtual bool Put(std::string_view bytes) = 0;
  // The memory a recordset of `size` bytes takes while it goes out this way.
  virtual std::size_t HeldBytes(std::size_t size) const = 0;
  // Ends the call with `status`, with what is left of the result when it is OK, and waits
  // for the call's end.
  virtual void Finish(const grpc::Status& status) = 0;

  const WriteBounds& bounds() const { return bounds_; }
  // Whether a write ran out of its bound and the call was cancelled.
  bool stalled() const { return stalled_; }

 protected:
  ResultOut(grpc::ServerContextBase* ctx, const WriteBounds& bounds) : ctx_(ctx), bounds_(bounds) {}

  // Waits for the operation begun last on `signal_` within the write bounds (then the call
  // is cancelled and the wait is for its end without the client); false when the call ended
  // first.
  bool Await();

  WriteSignal signal_;

 private:
  grpc::ServerContextBase* const ctx_;
  const WriteBounds bounds_;
  bool stalled_ = false;
};

// Execute: the recordset in one reply, sent with the call's status.
class ReplyOut final : public ResultOut {
 public:
  // `reactor` from NewReplyReactor; `reply` is the call's own.
  ReplyOut(grpc::ServerContextBase* ctx, const WriteBounds& bounds,
           grpc::ServerUnaryReactor* reactor, middleware::v1::ExecuteReply* reply);
  void Start(const std::string& shape, int record_count, std::int64_t size_hint) override;
  bool Put(std::string_view bytes) override;
  // The reply's copy and gRPC's serialised one.
  std::size_t HeldBytes(std::size_t size) const override { return 2 * size; }
  void Finish(const grpc::Status& status) override;

 private:
  grpc::ServerUnaryReactor* const reactor_;
  middleware::v1::ExecuteReply* const reply_;
};

// ExecuteStream: sends the pieces in order, each once the next one has come, so that the
// last one is known as last: it goes out in one batch with the initial metadata (when not
// sent yet) and the call's status, as a unary reply does, so a result of one piece costs the
// call one batch and one wait instead of two. The first piece carries the header. A write
// waits until the transport takes the piece, so a call holds about two pieces beyond its
// result set.
class StreamOut final : public ResultOut {
 public:
  // `reactor` from NewStreamReactor.
  StreamOut(grpc::ServerContextBase* ctx, const WriteBounds& bounds,
            grpc::ServerWriteReactor<middleware::v1::ExecuteChunk>* reactor);
  void Start(const std::string& shape, int record_count, std::int64_t size_hint) override;
  bool Put(std::string_view bytes) override;
  // The piece held back and the one being sent, each with room for the row that completes it.
  std::size_t HeldBytes(std::size_t size) const override;
  // After a statement that succeeded, the last piece (or the header alone, for a setting or
  // an empty result) goes with the status, marked as last.
  void Finish(const grpc::Status& status) override;

 private:
  grpc::ServerWriteReactor<middleware::v1::ExecuteChunk>* const reactor_;
  middleware::v1::ExecuteChunk held_;
  bool holding_ = false;
};

}  // namespace lanzhou::server
