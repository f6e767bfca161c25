// Test helpers: running a piece of a test in a forked child process as another user, or with
// a /tmp of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace lanzhou::os::testing {

// A user id that owns nothing here ("nobody" on Debian).
inline constexpr uid_t kOtherUser = 65534;

struct ChildRun {
  // kCannotSwitch: the child could not enter the setting it was to run in.
  enum class State { kDone, kCannotSwitch, kFailed } state = State::kFailed;
  std::string output;  // what `body` returned, when kDone
};

// Forks; the child switches to user and group `uid` (only root can), runs `body` and hands
// its text back. kCannotSwitch when the switch was refused (the caller skips), kFailed when
// the child did not end normally. The child ends with _exit: no test state is torn down
// twice.
ChildRun RunAsUser(uid_t uid, const std::function<std::string()>& body);

// As RunAsUser, but the child keeps its user and runs `body` in a mount namespace of its
// own in which an empty tmpfs covers /tmp, so it may make any name there (only root can).
// kCannotSwitch when no such namespace can be made here.
ChildRun RunWithPrivateTmp(const std::function<std::string()>& body);

}  // namespace lanzhou::os::testing
