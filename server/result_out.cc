/*
 * Waits for a write's end within per-write and per-call bounds, cancelling the call when one
 * passes.
 */
#include "server/result_out.h"

#include <algorithm>

namespace lanzhou::server {

using Clock = std::chrono::steady_clock;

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

bool ResultOut::Await(grpc::ServerContextBase* ctx) {
  bool ok = false;
  // Once cancelled, the operation ends without the client.
  if (stalled_) {
    signal_.WaitUntil(nullptr, &ok);
    return false;
  }
  // The earlier bound wins: a 10 s write bound with 3 s left of the call waits 3 s.
  const Clock::time_point until = std::min(Clock::now() + bounds_.each, bounds_.call_end);
  if (!signal_.WaitUntil(&until, &ok)) {
    stalled_ = true;
    ctx->TryCancel();
    // Waits unbounded for the cancelled operation to end, so the signal is never reused while
    // pending.
    signal_.WaitUntil(nullptr, &ok);
  }
  return ok && !stalled_;
}

}  // namespace lanzhou::server
