// A reload that its asker waits for: `lanzhou-middleware --reload PID` (the unit's
// ExecReload=) sends the server SIGHUP with sigqueue, marked as a request for an answer; the
// server, once the reload has ended, answers the sender with a signal that says whether the
// new configuration took. So "systemctl reload" fails when the reload failed. A plain SIGHUP
// (kill -HUP) reloads the same way and is answered by no one.
//
// Threads: RequestReload blocks the answer's signal in the calling thread and waits for it:
// call it before any other thread exists. AnswerReload: any thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>

namespace lanzhou::server {

enum class ReloadOutcome {
  kReloaded,  // the server runs the new configuration
  kFailed,    // the reload failed; the server runs the configuration it had (its log says why)
  kNoAnswer,  // no server answered: none with that id, not permitted, ended, or too late
};

// Asks the server `pid` to reload and waits up to `timeout` for its answer; `*message` is a
// line for the operator.
ReloadOutcome RequestReload(pid_t pid, std::chrono::seconds timeout, std::string* message);

// In the server, once a reload has ended: answers the sender of `request` (the SIGHUP taken
// with sigwaitinfo) if it asked for an answer, else does nothing.
void AnswerReload(const siginfo_t& request, bool reloaded);

}  // namespace lanzhou::server
