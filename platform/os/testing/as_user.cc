/*
 * Runs test bodies in a forked child through RunInChild, which first applies an entry step
 * (switching user, or making a private /tmp). The child reports back through a pipe and its exit
 * code. Exit code 3 marks a refused entry, and 0 a body whose text was fully written; any other
 * ending leaves the state kFailed.
 */
#include "platform/os/testing/as_user.h"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanzhou::os::testing {
namespace {

constexpr int kExitCannotSwitch = 3;
constexpr int kExitWriteFailed = 4;

// Forks; the child runs `enter`, then, when it succeeded, `body`.
ChildRun RunInChild(const std::function<bool()>& enter, const std::function<std::string()>& body) {
  ChildRun run;
  int out[2];
  if (::pipe(out) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  if (pid == 0) {
    ::close(out[0]);
    if (!enter()) ::_exit(kExitCannotSwitch);
    const std::string text = body();
    const ssize_t n = ::write(out[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : kExitWriteFailed);
  }
  ::close(out[1]);
  char buffer[512];
  ssize_t n;
  // The pipe is drained before waitpid so that a child writing more than the pipe holds cannot
  // block forever; end of file arrives when the child exits.
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return run;
  if (WEXITSTATUS(status) == kExitCannotSwitch) {
    run.state = ChildRun::State::kCannotSwitch;
  } else if (WEXITSTATUS(status) == 0) {
    run.state = ChildRun::State::kDone;
  }
  return run;
}

}  // namespace

ChildRun RunAsUser(uid_t uid, const std::function<std::string()>& body) {
  return RunInChild(
      [uid] {
        const gid_t gid = static_cast<gid_t>(uid);
        // Groups go first and the user id last, since once setuid drops root the group calls would
        // be refused; the && chain stops at the first failure.
        return ::setgroups(1, &gid) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
      },
      body);
}

ChildRun RunWithPrivateTmp(const std::function<std::string()>& body) {
  return RunInChild(
      [] {
        // Private propagation first, so that the tmpfs stays in this namespace.
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
      },
      body);
}

}  // namespace lanzhou::os::testing
