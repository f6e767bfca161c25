#include "server/statement_queues.h"

#include <grpcpp/alarm.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "runtime/mutex.h"
#include "server/middleware_service.h"
#include "server/result_out.h"

namespace lanzhou::server {
namespace {

namespace pb = ::lanzhou::middleware::v1;
using Clock = std::chrono::steady_clock;

// The bounds of the writes of a call that starts now.
WriteBounds BoundsOf(const Running& run, const grpc::ServerContext& ctx) {
  const auto now = Clock::now();
  WriteBounds bounds;
  bounds.each = std::chrono::seconds(run.config.write_timeout_seconds);
  bounds.call_end = now + std::chrono::seconds(run.config.call_timeout_seconds);
  const auto remaining = ctx.deadline() - std::chrono::system_clock::now();
  if (remaining < bounds.call_end - now) {
    bounds.call_end = now + std::chrono::duration_cast<Clock::duration>(
                                std::max(remaining, decltype(remaining)::zero()));
  }
  return bounds;
}

// A call on a completion queue, told by the queue's thread when each of its operations ends.
// An operation's tag names its call and which operation it was.
class QueuedCall {
 public:
  enum Event { kRequested, kDone, kWritten, kFinished, kAlarm, kEventCount };

  // The completion queue's thread: the operation of `tag` ended.
  static void Completed(void* tag, bool ok) {
    Tag* t = static_cast<Tag*>(tag);
    t->call->On(t->event, ok);
  }

 protected:
  QueuedCall() {
    for (int e = 0; e < kEventCount; ++e) tags_[e] = {this, static_cast<Event>(e)};
  }
  virtual ~QueuedCall() = default;
  void* TagOf(Event e) { return &tags_[e]; }
  virtual void On(Event e, bool ok) = 0;

 private:
  struct Tag {
    QueuedCall* call;
    Event event;
  };
  Tag tags_[kEventCount];
};

// A session or message call: answered at once on the thread that polled it, with the
// answer of `Answer`, and deleted once its reply went.
template <typename Request, typename Reply>
class AnsweredCall final : public QueuedCall {
 public:
  using Ask = void (MiddlewareService::*)(grpc::ServerContext*, Request*,
                                          grpc::ServerAsyncResponseWriter<Reply>*,
                                          grpc::CompletionQueue*, grpc::ServerCompletionQueue*,
                                          void*);
  using Answer = grpc::Status (MiddlewareService::*)(grpc::ServerContextBase*, const Request*,
                                                     Reply*);

  AnsweredCall(MiddlewareService* service, grpc::ServerCompletionQueue* cq, Ask ask, Answer answer)
      : service_(service), cq_(cq), ask_(ask), answer_(answer) {}

  // Asks gRPC for the next call of this method, into this object.
  void Start() { (service_->*ask_)(&ctx_, &req_, &responder_, cq_, cq_, TagOf(kRequested)); }

 private:
  void On(Event e, bool ok) override {
    if (e != kRequested || !ok) {  // the reply went, or the server is shutting down
      delete this;
      return;
    }
    (new AnsweredCall(service_, cq_, ask_, answer_))->Start();
    grpc::Status status;
    try {
      status = (service_->*answer_)(&ctx_, &req_, &reply_);
    } catch (...) {
      // As gRPC's own handlers answer a handler that throws.
      status = grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
    }
    responder_.Finish(reply_, status, TagOf(kFinished));
  }

  MiddlewareService* const service_;
  grpc::ServerCompletionQueue* const cq_;
  const Ask ask_;
  const Answer answer_;
  grpc::ServerContext ctx_;
  Request req_;
  Reply reply_;
  grpc::ServerAsyncResponseWriter<Reply> responder_{&ctx_};
};

template <typename Request, typename Reply>
void StartAnswered(MiddlewareService* service, grpc::ServerCompletionQueue* cq,
                   typename AnsweredCall<Request, Reply>::Ask ask,
                   typename AnsweredCall<Request, Reply>::Answer answer) {
  (new AnsweredCall<Request, Reply>(service, cq, ask, answer))->Start();
}

// One call of Execute or ExecuteStream, from asking gRPC for it to its last operation. The
// thread of its completion queue tells it each operation's end; it deletes itself once no
// operation is pending and its statement let go of it.
class StatementCall : public ResultOut, public QueuedCall {
 public:
  void Keep() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  StatementCall(MiddlewareService* service, grpc::ServerCompletionQueue* cq,
                StatementQueues* queues)
      : service_(service), cq_(cq), queues_(queues) {}
  ~StatementCall() override {
    if (started_) queues_->Ended();
  }

  // Asks gRPC for the next call of this method, into this object.
  virtual void Ask() = 0;
  // The same for a fresh object on the same queue.
  virtual void AskAnother() = 0;

  // Before the call's last operation: keeps what it needs until its end, and bounds it.
  void BeginLast(ResultBudget::Ticket ticket, const std::string& peer) {
    MutexLock lock(&last_mu_);
    ticket_ = std::move(ticket);
    if (!stalled_) {
      peer_ = peer;
      Keep();
      alarm_.emplace();
      const Clock::time_point now = Clock::now();
      const Clock::duration left = std::min(now + bounds().each, bounds().call_end) - now;
      alarm_->Set(cq_, std::chrono::system_clock::now() + left, TagOf(kAlarm));
    }
    Keep();
  }
  // Before a write waited for by a statement thread.
  void BeginWrite() {
    signal_.Begin();
    Keep();
  }

  grpc::ServerContext ctx_;
  pb::ExecuteRequest req_;

 private:
  void On(Event e, bool ok) override {
    switch (e) {
      case kRequested:
        if (!ok) {  // the server is shutting down
          delete this;
          return;
        }
        AskAnother();
        started_ = true;
        queues_->Began();
        refs_.store(2, std::memory_order_relaxed);  // the handler and the call's end
        set_bounds(BoundsOf(*service_->Current(), ctx_));
        service_->Serve(&ctx_, req_, this);
        break;
      case kDone:
        if (ctx_.IsCancelled()) set_cancelled();
        break;
      case kWritten:
        signal_.End(ok);
        break;
      case kFinished: {
        finished_ = true;
        MutexLock lock(&last_mu_);
        if (alarm_) alarm_->Cancel();
        break;
      }
      case kAlarm:
        if (ok && !finished_) {
          // The client did not take the result in time.
          ctx_.TryCancel();
          MutexLock lock(&last_mu_);
          service_->LogStalled(peer_, ticket_.held());
        }
        break;
      case kEventCount:
        return;
    }
    Release();
  }

  MiddlewareService* const service_;
  grpc::ServerCompletionQueue* const cq_;
  StatementQueues* const queues_;
  std::atomic<int> refs_{0};
  bool started_ = false;
  bool finished_ = false;  // on the queue's thread
  // What the last operation keeps: set by whichever thread starts it, read by the queue's
  // thread when it ends. gRPC orders the two, but out of the race detector's sight (gRPC's
  // own code is not instrumented), so they hand over under a lock that is never contended.
  Mutex last_mu_;
  std::optional<grpc::Alarm> alarm_ GUARDED_BY(last_mu_);
  ResultBudget::Ticket ticket_ GUARDED_BY(last_mu_);
  std::string peer_ GUARDED_BY(last_mu_);

 protected:
  grpc::ServerCompletionQueue* queue() const { return cq_; }
  MiddlewareService* service() const { return service_; }
  StatementQueues* queues() const { return queues_; }
};

// Execute: the recordset in one reply, sent with the call's status.
class ReplyCall final : public StatementCall {
 public:
  ReplyCall(MiddlewareService* service, grpc::ServerCompletionQueue* cq, StatementQueues* queues)
      : StatementCall(service, cq, queues) {}

  void Ask() override {
    ctx_.AsyncNotifyWhenDone(TagOf(kDone));
    service()->RequestExecute(&ctx_, &req_, &responder_, queue(), queue(), TagOf(kRequested));
  }
  void AskAnother() override { (new ReplyCall(service(), queue(), queues()))->Ask(); }

  void Start(const std::string& shape, int record_count, std::int64_t size_hint) override {
    reply_.set_shape(shape);
    reply_.set_record_count(record_count);
    reply_.mutable_recordset()->reserve(static_cast<std::size_t>(size_hint));
  }
  bool Put(std::string_view bytes) override {
    reply_.mutable_recordset()->append(bytes);
    return true;
  }
  // The reply's copy and gRPC's serialised one.
  std::size_t HeldBytes(std::size_t size) const override { return 2 * size; }
  void Finish(const grpc::Status& status, ResultBudget::Ticket ticket,
              const std::string& peer) override {
    BeginLast(std::move(ticket), peer);
    // The reply goes only with an OK status.
    responder_.Finish(reply_, status, TagOf(kFinished));
  }

 private:
  grpc::ServerAsyncResponseWriter<pb::ExecuteReply> responder_{&ctx_};
  pb::ExecuteReply reply_;
};

// ExecuteStream: sends the pieces in order, each once the next one has come, so that the
// last one is known as last: it goes out in one operation with the initial metadata (when
// not sent yet) and the call's status, as a unary reply does. The first piece carries the
// header. On a statement thread a write waits until the transport takes the piece, so a
// call holds about two pieces beyond its result set; on the polling thread only a result
// of one piece is written.
class StreamCall final : public StatementCall {
 public:
  StreamCall(MiddlewareService* service, grpc::ServerCompletionQueue* cq, StatementQueues* queues)
      : StatementCall(service, cq, queues) {}

  void Ask() override {
    ctx_.AsyncNotifyWhenDone(TagOf(kDone));
    service()->RequestExecuteStream(&ctx_, &req_, &writer_, queue(), queue(), TagOf(kRequested));
  }
  void AskAnother() override { (new StreamCall(service(), queue(), queues()))->Ask(); }

  void Start(const std::string& shape, int record_count, std::int64_t size_hint) override {
    held_.set_shape(shape);
    held_.set_record_count(record_count);
    held_.set_size_hint(size_hint);
  }
  bool Put(std::string_view bytes) override {
    bool ok = true;
    if (holding_) {
      if (!blocking()) {
        // A small result that escaping made longer than a piece: it still goes as one.
        held_.mutable_recordset()->append(bytes.data(), bytes.size());
        return true;
      }
      BeginWrite();
      writer_.Write(held_, TagOf(kWritten));
      ok = Await(&ctx_);
      held_.Clear();
    }
    held_.set_recordset(bytes.data(), bytes.size());
    holding_ = true;
    return ok;
  }
  // The piece held back and the one being sent, each with room for the row that completes it.
  std::size_t HeldBytes(std::size_t size) const override {
    return 2 * std::min(size, kResultPieceBytes + kResultPieceBytes / 4);
  }
  // After a statement that succeeded, the last piece (or the header alone, for a setting or
  // an empty result) goes with the status, marked as last.
  void Finish(const grpc::Status& status, ResultBudget::Ticket ticket,
              const std::string& peer) override {
    BeginLast(std::move(ticket), peer);
    if (status.ok()) {
      held_.set_last(true);
      writer_.WriteAndFinish(held_, grpc::WriteOptions(), status, TagOf(kFinished));
    } else {
      writer_.Finish(status, TagOf(kFinished));
    }
  }

 private:
  grpc::ServerAsyncWriter<pb::ExecuteChunk> writer_{&ctx_};
  pb::ExecuteChunk held_;
  bool holding_ = false;
};

}  // namespace

StatementQueues::StatementQueues(grpc::ServerBuilder* builder, int count) {
  for (int i = 0; i < count; ++i) queues_.push_back(builder->AddCompletionQueue());
}

void StatementQueues::Start(MiddlewareService* service) {
  for (const auto& cq : queues_) {
    (new ReplyCall(service, cq.get(), this))->Ask();
    (new StreamCall(service, cq.get(), this))->Ask();
    StartAnswered<pb::OpenSessionRequest, pb::OpenSessionReply>(
        service, cq.get(), &MiddlewareService::RequestOpenSession,
        &MiddlewareService::OpenSessionCall);
    StartAnswered<pb::CloseSessionRequest, pb::CloseSessionReply>(
        service, cq.get(), &MiddlewareService::RequestCloseSession,
        &MiddlewareService::CloseSessionCall);
    StartAnswered<pb::HeartbeatRequest, pb::HeartbeatReply>(
        service, cq.get(), &MiddlewareService::RequestHeartbeat, &MiddlewareService::HeartbeatCall);
    StartAnswered<pb::OpenDatabaseRequest, pb::OpenDatabaseReply>(
        service, cq.get(), &MiddlewareService::RequestOpenDatabase,
        &MiddlewareService::OpenDatabaseCall);
    StartAnswered<pb::TakeConnectionRequest, pb::TakeConnectionReply>(
        service, cq.get(), &MiddlewareService::RequestTakeConnection,
        &MiddlewareService::TakeConnectionCall);
    StartAnswered<pb::ReleaseConnectionRequest, pb::ReleaseConnectionReply>(
        service, cq.get(), &MiddlewareService::RequestReleaseConnection,
        &MiddlewareService::ReleaseConnectionCall);
    StartAnswered<pb::SendMessageRequest, pb::SendMessageReply>(
        service, cq.get(), &MiddlewareService::RequestSendMessage,
        &MiddlewareService::SendMessageCall);
    threads_.emplace_back([cq = cq.get()] {
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) QueuedCall::Completed(tag, ok);
    });
  }
}

void StatementQueues::Stop() {
  {
    MutexLock lock(&mu_);
    while (calls_ > 0) none_left_.Wait(&mu_);
  }
  for (const auto& cq : queues_) cq->Shutdown();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void StatementQueues::Began() {
  MutexLock lock(&mu_);
  ++calls_;
}

void StatementQueues::Ended() {
  MutexLock lock(&mu_);
  if (--calls_ == 0) none_left_.SignalAll();
}

}  // namespace lanzhou::server
