#include "server/result_out.h"

#include <grpc/grpc.h>
#include <grpcpp/impl/call_op_set.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <algorithm>

namespace lanzhou::server {
namespace {

using Clock = std::chrono::steady_clock;

// `t` on gRPC's monotonic clock.
gpr_timespec GprAt(Clock::time_point t) {
  const auto left = std::max(Clock::duration::zero(), t - Clock::now());
  return gpr_time_add(
      gpr_now(GPR_CLOCK_MONOTONIC),
      gpr_time_from_millis(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                           GPR_TIMESPAN));
}

}  // namespace

bool ResultOut::SendFinal(const google::protobuf::MessageLite* message,
                          const grpc::Status& status) {
  grpc::internal::CallOpSet<grpc::internal::CallOpSendInitialMetadata,
                            grpc::internal::CallOpSendMessage,
                            grpc::internal::CallOpServerSendStatus>
      ops;
  if (!sent_initial_metadata_) {
    ops.SendInitialMetadata(&initial_metadata_, 0);
    sent_initial_metadata_ = true;
  }
  grpc::Status final_status = status;
  // A message that cannot be serialised is left out and its reason sent instead, as gRPC's
  // own unary handler does.
  if (message) {
    if (grpc::Status queued = ops.SendMessagePtr(message); !queued.ok()) final_status = queued;
  }
  ops.ServerSendStatus(&trailing_metadata_, final_status);
  return Perform(&ops);
}

bool ResultOut::SendMessage(const google::protobuf::MessageLite& message) {
  grpc::internal::CallOpSet<grpc::internal::CallOpSendInitialMetadata,
                            grpc::internal::CallOpSendMessage>
      ops;
  if (!sent_initial_metadata_) {
    ops.SendInitialMetadata(&initial_metadata_, 0);
    sent_initial_metadata_ = true;
  }
  return ops.SendMessagePtr(&message).ok() && Perform(&ops);
}

bool ResultOut::Perform(grpc::internal::CallOpSetInterface* ops) {
  call_->PerformOps(ops);
  const Clock::time_point until = std::min(Clock::now() + bounds_.each, bounds_.call_end);
  for (;;) {
    // Once cancelled, the ops end without the client.
    const grpc_event ev = grpc_completion_queue_pluck(
        call_->cq()->cq(), ops->core_cq_tag(),
        stalled_ ? gpr_inf_future(GPR_CLOCK_MONOTONIC) : GprAt(until), nullptr);
    if (ev.type == GRPC_QUEUE_TIMEOUT) {
      stalled_ = true;
      ctx_->TryCancel();
      continue;
    }
    bool ok = ev.success != 0;
    void* tag = ops;
    if (ops->FinalizeResult(&tag, &ok)) return ok && !stalled_;
  }
}

void ReplyOut::Start(const std::string& shape, int record_count, std::int64_t size_hint) {
  reply_.set_shape(shape);
  reply_.set_record_count(record_count);
  reply_.mutable_recordset()->reserve(static_cast<std::size_t>(size_hint));
}

bool ReplyOut::Put(std::string_view bytes) {
  reply_.mutable_recordset()->append(bytes);
  return true;
}

void ReplyOut::Finish(const grpc::Status& status) {
  SendFinal(status.ok() ? &reply_ : nullptr, status);
}

void StreamOut::Start(const std::string& shape, int record_count, std::int64_t size_hint) {
  held_.set_shape(shape);
  held_.set_record_count(record_count);
  held_.set_size_hint(size_hint);
}

bool StreamOut::Put(std::string_view bytes) {
  bool ok = true;
  if (holding_) {
    ok = SendMessage(held_);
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
  if (status.ok()) held_.set_last(true);
  SendFinal(status.ok() ? &held_ : nullptr, status);
}

}  // namespace lanzhou::server
