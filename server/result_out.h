// Where a statement's result goes: Execute's one reply or ExecuteStream's stream of pieces.
// The statement starts on the thread that polled its call (statement_queues.h) and may move
// to a statement thread (statement_run.cc); the result's writes follow it:
//  - on the polling thread nothing waits: the whole result goes in the call's last
//    operation, the reply or the last piece with the status, sent without waiting for it;
//  - on a statement thread the pieces before the last are written one at a time, each
//    waited for within the write bound, as the recordset is made.
// Every write has a bound: a client that takes nothing for the write bound, or has not taken
// the whole result by the end of the call's time, has its call cancelled, so that a reader
// that stalls holds no thread, no memory and no share of the result budget beyond those
// bounds. The last operation is bounded by an alarm on the call's own completion queue.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/mutex.h"
#include "server/result_budget.h"

namespace lanzhou::server {

// Result sets travel in pieces of this size: large enough that a piece costs little more
// than its bytes, small enough that a call holds little beyond its result set.
inline constexpr std::size_t kResultPieceBytes = 128 * 1024;
// A recordset expected to be no larger is written on the polling thread: escaping makes a
// byte at most six, so it still goes in one piece.
inline constexpr std::size_t kPolledResultBytes = kResultPieceBytes / 8;

struct WriteBounds {
  std::chrono::steady_clock::duration each{};        // one write, from its start
  std::chrono::steady_clock::time_point call_end{};  // every write of the call
};

// The end of a write, told by the completion queue's thread to the statement thread that
// waits for it.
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

// A streaming call's reactor (the health service's Watch) that tells its WriteSignal when
// each write ends and when the call is done; it deletes itself then. Its signal is given at
// once or by Attach before the first write.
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

class ResultOut {
 public:
  virtual ~ResultOut() = default;

  // Once, before any bytes: what the statement matched, and the result's expected size.
  virtual void Start(const std::string& shape, int record_count, std::int64_t size_hint) = 0;
  // The next bytes of the result set; false when they cannot reach the client.
  virtual bool Put(std::string_view bytes) = 0;
  // The memory a recordset of `size` bytes takes while it goes out this way.
  virtual std::size_t HeldBytes(std::size_t size) const = 0;
  // Ends the call with `status`, with what is left of the result when it is OK, and does
  // not wait: `ticket` stays charged until the last operation has ended, and a client that
  // does not take it within the bounds has the line about `peer` logged.
  virtual void Finish(const grpc::Status& status, ResultBudget::Ticket ticket,
                      const std::string& peer) = 0;
  // The statement keeps the call while it moves to a statement thread, and lets it go.
  virtual void Keep() = 0;
  virtual void Release() = 0;

  const WriteBounds& bounds() const { return bounds_; }
  // Whether a write ran out of its bound and the call was cancelled.
  bool stalled() const { return stalled_; }
  // Whether the call ended or was cancelled (seen by its completion queue). Any thread.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Whether the statement runs on a statement thread, where writes may be waited for.
  bool blocking() const { return blocking_; }
  void set_blocking() { blocking_ = true; }

 protected:
  ResultOut() = default;
  void set_bounds(const WriteBounds& bounds) { bounds_ = bounds; }
  void set_cancelled() { cancelled_.store(true, std::memory_order_release); }

  // Waits for the write begun last on `signal_` within the write bounds (then the call is
  // cancelled and the wait is for its end without the client); false when the call ended
  // first.
  bool Await(grpc::ServerContextBase* ctx);

  WriteSignal signal_;
  bool stalled_ = false;

 private:
  WriteBounds bounds_;
  bool blocking_ = false;
  std::atomic<bool> cancelled_{false};
};

}  // namespace lanzhou::server
