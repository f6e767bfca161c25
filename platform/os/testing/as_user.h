// Test helper: running a piece of a test as another user, in a forked child process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace lanzhou::os::testing {

// A user id that owns nothing here ("nobody" on Debian).
inline constexpr uid_t kOtherUser = 65534;

struct ChildRun {
  enum class State { kDone, kCannotSwitch, kFailed } state = State::kFailed;
  std::string output;  // what `body` returned, when kDone
};

// Forks; the child switches to user and group `uid` (only root can), runs `body` and hands
// its text back. kCannotSwitch when the switch was refused (the caller skips), kFailed when
// the child did not end normally. The child ends with _exit: no test state is torn down
// twice.
ChildRun RunAsUser(uid_t uid, const std::function<std::string()>& body);

}  // namespace lanzhou::os::testing
