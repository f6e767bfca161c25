#include "server/drain.h"

#include <errno.h>
#include <spdlog/spdlog.h>

#include <grpcpp/grpcpp.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "server/middleware_server.h"

namespace lanzhou::server {
namespace {

using Clock = std::chrono::steady_clock;

// The value of a SIGTERM that asks for a drain ("lzd" and a digit).
constexpr int kDrainRequest = 0x6c7a6430;
// The status details of a call that a draining server refused before running it.
constexpr char kNotRun[] = "lanzhou-not-run";
// A session with no call for this long once its calls are refused is idle: it is closed.
constexpr auto kIdleWhileMoving = std::chrono::seconds(1);
constexpr auto kPoll = std::chrono::milliseconds(100);

// Whether `pid` has ended: gone, or a zombie that only waits for its parent.
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

}  // namespace

grpc::Status NotRunWhileDraining() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "server draining: the call was not run; open a new session", kNotRun);
}

void RunDrain(MiddlewareServer* server, const DrainTimes& times) {
  const auto start = Clock::now();
  const auto end = start + times.limit;
  server->SetDrainPhase(DrainPhase::kNotice);
  spdlog::info("draining: /healthz answers 503; {} sessions open; they move in {} ms",
               server->SessionsOpen(), std::min(times.notice, times.limit).count());
  std::this_thread::sleep_until(std::min(start + times.notice, end));
  server->SetDrainPhase(DrainPhase::kMoving);
  const auto moving = Clock::now();
  spdlog::info("draining: calls are refused as not run; {} sessions move", server->SessionsOpen());
  size_t closed = 0;
  while (Clock::now() < end && server->SessionsOpen() > 0) {
    std::this_thread::sleep_for(kPoll);
    if (Clock::now() - moving >= kIdleWhileMoving) {
      closed += server->CloseSessionsUnusedSince(Clock::now() - kIdleWhileMoving);
    }
  }
  const size_t left = server->SessionsOpen();
  if (left > 0) {
    spdlog::warn("draining: {} sessions still open after {} ms; stopping", left,
                 times.limit.count());
  } else {
    spdlog::info(
        "draining: no session left ({} idle ones closed) after {} ms", closed,
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
}

bool IsDrainRequest(const siginfo_t& info) {
  return info.si_signo == SIGTERM && info.si_code == SI_QUEUE &&
         info.si_value.sival_int == kDrainRequest;
}

bool RequestDrain(pid_t pid, std::chrono::seconds timeout, std::string* message) {
  const std::string server = "the server (process " + std::to_string(pid) + ")";
  sigval v{};
  v.sival_int = kDrainRequest;
  if (pid <= 0 || sigqueue(pid, SIGTERM, v) != 0) {
    *message = "cannot ask " + server +
               " to drain: " + (pid <= 0 ? std::string("no such process") : std::strerror(errno));
    return false;
  }
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (Ended(pid)) {
      *message = server + " drained and stopped";
      return true;
    }
    std::this_thread::sleep_for(kPoll);
  }
  *message = server + " did not stop within " + std::to_string(timeout.count()) + " s";
  return false;
}

}  // namespace lanzhou::server
