#include "server/result_out.h"

#include <algorithm>

namespace lanzhou::server {
namespace {

namespace pb = ::lanzhou::middleware::v1;
using Clock = std::chrono::steady_clock;

class ReplyReactor final : public grpc::ServerUnaryReactor {
 public:
  void Attach(WriteSignal* signal) { signal_ = signal; }
  void OnDone() override {
    WriteSignal* signal = signal_;
    delete this;
    signal->End(true);
  }

 private:
  WriteSignal* signal_ = nullptr;
};

using StreamReactor = SignalledWriteReactor<pb::ExecuteChunk>;

}  // namespace

grpc::ServerUnaryReactor* NewReplyReactor() { return new ReplyReactor(); }
grpc::ServerWriteReactor<pb::ExecuteChunk>* NewStreamReactor() { return new StreamReactor(); }

bool WriteSignal::WaitUntil(const Clock::time_point* until, bool* ok) {
  MutexLock lock(&mu_);
  while (pending_) {
    if (!until) {
      done_.Wait(&mu_);
    } else if (!done_.WaitUntil(&mu_, *until) && pending_) {
      return false;
    }
  }
  *ok = ok_;
  return true;
}

bool ResultOut::Await() {
  bool ok = false;
  // Once cancelled, the operation ends without the client.
  if (stalled_) {
    signal_.WaitUntil(nullptr, &ok);
    return false;
  }
  const Clock::time_point until = std::min(Clock::now() + bounds_.each, bounds_.call_end);
  if (!signal_.WaitUntil(&until, &ok)) {
    stalled_ = true;
    ctx_->TryCancel();
    signal_.WaitUntil(nullptr, &ok);
  }
  return ok && !stalled_;
}

ReplyOut::ReplyOut(grpc::ServerContextBase* ctx, const WriteBounds& bounds,
                   grpc::ServerUnaryReactor* reactor, pb::ExecuteReply* reply)
    : ResultOut(ctx, bounds), reactor_(reactor), reply_(reply) {
  static_cast<ReplyReactor*>(reactor)->Attach(&signal_);
}

void ReplyOut::Start(const std::string& shape, int record_count, std::int64_t size_hint) {
  reply_->set_shape(shape);
  reply_->set_record_count(record_count);
  reply_->mutable_recordset()->reserve(static_cast<std::size_t>(size_hint));
}

bool ReplyOut::Put(std::string_view bytes) {
  reply_->mutable_recordset()->append(bytes);
  return true;
}

void ReplyOut::Finish(const grpc::Status& status) {
  // The reply goes only with an OK status.
  signal_.Begin();
  reactor_->Finish(status);
  Await();
}

StreamOut::StreamOut(grpc::ServerContextBase* ctx, const WriteBounds& bounds,
                     grpc::ServerWriteReactor<pb::ExecuteChunk>* reactor)
    : ResultOut(ctx, bounds), reactor_(reactor) {
  static_cast<StreamReactor*>(reactor)->Attach(&signal_);
}

void StreamOut::Start(const std::string& shape, int record_count, std::int64_t size_hint) {
  held_.set_shape(shape);
  held_.set_record_count(record_count);
  held_.set_size_hint(size_hint);
}

bool StreamOut::Put(std::string_view bytes) {
  bool ok = true;
  if (holding_) {
    signal_.Begin();
    reactor_->StartWrite(&held_);
    ok = Await();
    held_.Clear();
  }
  held_.set_recordset(bytes.data(), bytes.size());
  holding_ = true;
  return ok;
}

std::size_t StreamOut::HeldBytes(std::size_t size) const {
  return 2 * std::min(size, kResultPieceBytes + kResultPieceBytes / 4);
}

void StreamOut::Finish(const grpc::Status& status) {
  signal_.Begin();
  if (status.ok()) {
    held_.set_last(true);
    reactor_->StartWriteAndFinish(&held_, grpc::WriteOptions(), status);
  } else {
    reactor_->Finish(status);
  }
  Await();
}

}  // namespace lanzhou::server
