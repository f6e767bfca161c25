#include "server/reload_request.h"

#include <errno.h>
#include <time.h>

#include <cstring>

namespace lanzhou::server {
namespace {

// The values carried by the request and the answers ("lzr" and a digit): a SIGHUP without the
// request's value, from kill(1) or anyone else, gets no answer.
constexpr int kRequest = 0x6c7a7230;
constexpr int kAnswerReloaded = 0x6c7a7231;
constexpr int kAnswerFailed = 0x6c7a7232;
// The answer's signal: blocked by the asker, so it is only ever taken with sigtimedwait.
constexpr int kAnswerSignal = SIGUSR2;

bool Queue(pid_t pid, int signal, int value) {
  sigval v{};
  v.sival_int = value;
  return sigqueue(pid, signal, v) == 0;
}

}  // namespace

ReloadOutcome RequestReload(pid_t pid, std::chrono::seconds timeout, std::string* message) {
  const std::string server = "the server (process " + std::to_string(pid) + ")";
  sigset_t answer;
  sigemptyset(&answer);
  sigaddset(&answer, kAnswerSignal);
  pthread_sigmask(SIG_BLOCK, &answer, nullptr);
  if (pid <= 0 || !Queue(pid, SIGHUP, kRequest)) {
    *message = "cannot ask " + server +
               " to reload: " + (pid <= 0 ? std::string("no such process") : std::strerror(errno));
    return ReloadOutcome::kNoAnswer;
  }
  // Waited for a second at a time, so that a server that ends meanwhile is noticed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const timespec second{1, 0};
    siginfo_t info{};
    if (sigtimedwait(&answer, &info, &second) == kAnswerSignal && info.si_code == SI_QUEUE &&
        info.si_pid == pid) {
      if (info.si_value.sival_int == kAnswerReloaded) {
        *message = server + " reloaded its configuration";
        return ReloadOutcome::kReloaded;
      }
      if (info.si_value.sival_int == kAnswerFailed) {
        *message =
            "the reload failed; " + server + " keeps its running configuration (its log says why)";
        return ReloadOutcome::kFailed;
      }
    }
    if (kill(pid, 0) != 0 && errno == ESRCH) {
      *message = server + " ended before it answered";
      return ReloadOutcome::kNoAnswer;
    }
  }
  *message = server + " did not answer within " + std::to_string(timeout.count()) +
             " s (a reload that takes longer may still finish; its log says)";
  return ReloadOutcome::kNoAnswer;
}

void AnswerReload(const siginfo_t& request, bool reloaded) {
  if (request.si_code != SI_QUEUE || request.si_value.sival_int != kRequest) return;
  Queue(request.si_pid, kAnswerSignal, reloaded ? kAnswerReloaded : kAnswerFailed);
}

}  // namespace lanzhou::server
