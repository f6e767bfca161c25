// The drain of a replica before it stops, so that its clients' sessions move to the other
// replicas behind the balancer without a failed call:
//  1. notice: /healthz answers 503 (and the gRPC health service NOT_SERVING) while every
//     call is still served, so the balancer sends the replica no new connections;
//  2. after `drain_notice_seconds`, the sessions move: every call of a session, and every
//     new session, is answered UNAVAILABLE marked as not run (the status details
//     "lanzhou-not-run"; the client library then opens its session again through the
//     balancer and runs the call there, whatever it is), and sessions that made no call
//     for a second are closed;
//  3. once no session is left, or `drain_seconds` after the drain began, the server stops
//     as on SIGTERM (calls in flight get shutdown_grace_seconds).
// `lanzhou-middleware --drain PID` (the unit's ExecStop=) asks for it: SIGTERM sent with
// sigqueue and a value that marks a drain; a plain SIGTERM stops at once as before.
//
// Threads: DrainState is read by every call and set by the drain; RunDrain blocks its
// caller (the signal thread) for the drain's length.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

namespace grpc {
class Status;
}  // namespace grpc

namespace lanzhou::server {

class MiddlewareServer;

enum class DrainPhase { kServing, kNotice, kMoving };

class DrainState {
 public:
  void Set(DrainPhase phase) { phase_.store(phase); }
  bool draining() const { return phase_.load() != DrainPhase::kServing; }
  bool moving() const { return phase_.load() == DrainPhase::kMoving; }

 private:
  std::atomic<DrainPhase> phase_{DrainPhase::kServing};
};

// The answer to a call that a draining server did not run.
grpc::Status NotRunWhileDraining();

struct DrainTimes {
  std::chrono::milliseconds notice{5000};
  std::chrono::milliseconds limit{30000};
};

// Drains `server` (steps 1 and 2 above) and returns when it may stop.
void RunDrain(MiddlewareServer* server, const DrainTimes& times);

// Whether the signal `info` (a SIGTERM taken with sigwaitinfo) asks for a drain.
bool IsDrainRequest(const siginfo_t& info);

// `--drain PID`: asks the server to drain and waits up to `timeout` for it to end. True
// when it ended; `*message` is a line for the operator.
bool RequestDrain(pid_t pid, std::chrono::seconds timeout, std::string* message);

}  // namespace lanzhou::server
