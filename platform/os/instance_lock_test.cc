#include "platform/os/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/os/testing/as_user.h"
#include "testing/temp_dir.h"

namespace lanzhou::os {
namespace {

using namespace std::chrono_literals;
using Outcome = InstanceLock::Outcome;
using testing::ChildRun;
using testing::RunAsUser;

// A lock name no other test run uses.
std::string UniqueName(const char* what) {
  return std::string("测试锁-") + what + "-" + std::to_string(::getpid());
}

TEST(InstanceLock, OneHolderAtATimeAndTheNameIsFreeAgainAfterwards) {
  const std::string name = UniqueName("basic");
  Outcome outcome;
  auto first = InstanceLock::Acquire(name, &outcome);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(outcome, Outcome::kAcquired);
  EXPECT_EQ(InstanceLock::Acquire(name, &outcome), nullptr);
  EXPECT_EQ(outcome, Outcome::kHeldByAnother);
  // Another name is independent.
  EXPECT_NE(InstanceLock::Acquire(name + "x", &outcome), nullptr);
  first.reset();
  EXPECT_NE(InstanceLock::Acquire(name, &outcome), nullptr);
  EXPECT_EQ(outcome, Outcome::kAcquired);
}

TEST(InstanceLock, LockPathsDependOnTheNameAndAlwaysFitInTheFolder) {
  const std::string long_name(300, 'n');
  const std::string folders[] = {"/run/user/1000", "/tmp/" + std::string(54, 'f')};
  const std::string names[] = {
      "岚舟查询", "禁止重复运行程序", long_name, long_name + "m", "", "a/b", "..", "."};
  for (const std::string& folder : folders) {
    std::vector<std::string> seen;
    for (const std::string& name : names) {
      SCOPED_TRACE(folder + " " + name.substr(0, 20));
      const InstanceLockPaths paths = InstanceLockPathsIn(folder, name);
      EXPECT_LE(paths.socket.size() + 1, sizeof(sockaddr_un{}.sun_path));
      for (const std::string& path : {paths.lock_file, paths.socket}) {
        ASSERT_EQ(path.compare(0, folder.size() + 1, folder + "/"), 0) << path;
        EXPECT_EQ(path.find('/', folder.size() + 1), std::string::npos) << path;
      }
      EXPECT_NE(paths.lock_file, paths.socket);
      EXPECT_EQ(paths.socket, InstanceLockPathsIn(folder, name).socket);
      for (const std::string& other : seen) EXPECT_NE(paths.socket, other);
      seen.push_back(paths.socket);
    }
  }
}

// The folder of the locks is reachable by its user only, and nobody else can have made it:
// one that another user made, or could have changed, is never used.
TEST(InstanceLock, TheLockFolderIsPrivateToTheUser) {
  enum Want { kRuntime, kHome, kNone };
  const bool root = ::geteuid() == 0;
  const struct {
    const char* label;
    bool needs_root;
    // Prepares `runtime` (given to the lookup unless `unset`) and the home folder `home`
    // (made with mode 0755 before).
    std::function<void(const std::string& runtime, const std::string& home)> prepare;
    bool unset;
    Want want;
  } cases[] = {
      {"runtime folder of the user", false,
       [](const std::string& r, const std::string&) { ::mkdir(r.c_str(), 0700); }, false, kRuntime},
      {"runtime folder open to others", false,
       [](const std::string& r, const std::string&) {
         ::mkdir(r.c_str(), 0700);
         ::chmod(r.c_str(), 0755);
       },
       false, kHome},
      {"runtime folder missing", false, [](const std::string&, const std::string&) {}, false,
       kHome},
      {"runtime folder unset", false, [](const std::string&, const std::string&) {}, true, kHome},
      {"runtime folder a symbolic link", false,
       [](const std::string& r, const std::string&) {
         ::mkdir((r + "-real").c_str(), 0700);
         (void)!::symlink((r + "-real").c_str(), r.c_str());
       },
       false, kHome},
      {"runtime folder of another user", true,
       [](const std::string& r, const std::string&) {
         ::mkdir(r.c_str(), 0700);
         (void)!::chown(r.c_str(), testing::kOtherUser, testing::kOtherUser);
       },
       false, kHome},
      {"home folder made under a restrictive umask", false,
       [](const std::string&, const std::string&) { ::umask(0277); }, true, kHome},
      {"home folder reached through a symbolic link", false,
       [](const std::string&, const std::string& h) {
         ::rename(h.c_str(), (h + "-real").c_str());
         (void)!::symlink((h + "-real").c_str(), h.c_str());
       },
       true, kHome},
      {"lock folder open to others", false,
       [](const std::string&, const std::string& h) {
         const std::string f = h + "/" + kHomeLockFolder;
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0777);
       },
       true, kNone},
      {"lock folder a symbolic link", false,
       [](const std::string&, const std::string& h) {
         ::mkdir((h + "/elsewhere").c_str(), 0700);
         (void)!::symlink((h + "/elsewhere").c_str(), (h + "/" + kHomeLockFolder).c_str());
       },
       true, kNone},
      {"lock folder a file", false,
       [](const std::string&, const std::string& h) {
         ::close(::creat((h + "/" + kHomeLockFolder).c_str(), 0600));
       },
       true, kNone},
      {"lock folder of another user", true,
       [](const std::string&, const std::string& h) {
         const std::string f = h + "/" + kHomeLockFolder;
         ::mkdir(f.c_str(), 0700);
         (void)!::chown(f.c_str(), testing::kOtherUser, testing::kOtherUser);
       },
       true, kNone},
      {"home folder writable by others", false,
       [](const std::string&, const std::string& h) { ::chmod(h.c_str(), 0777); }, true, kNone},
      {"home folder writable by the group", false,
       [](const std::string&, const std::string& h) { ::chmod(h.c_str(), 0775); }, true, kNone},
      {"home folder of another user", true,
       [](const std::string&, const std::string& h) {
         (void)!::chown(h.c_str(), testing::kOtherUser, testing::kOtherUser);
       },
       true, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && !root) continue;
    lanzhou::testing::TempDir base("lz-folder");
    const std::string runtime = base.File("run");
    const std::string home = base.File("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    const mode_t umask_before = ::umask(022);
    c.prepare(runtime, home);
    const std::optional<std::string> folder =
        InstanceLockFolder(c.unset ? nullptr : runtime.c_str(), home.c_str());
    ::umask(umask_before);
    const std::string lock_folder = home + "/" + kHomeLockFolder;
    switch (c.want) {
      case kRuntime:
        EXPECT_EQ(folder, runtime);
        break;
      case kHome: {
        EXPECT_EQ(folder, lock_folder);
        struct stat st {};
        ASSERT_EQ(::lstat(lock_folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        break;
      }
      case kNone:
        EXPECT_EQ(folder, std::nullopt);
        break;
    }
  }
  // Without a runtime folder and a home folder there is no place at all.
  EXPECT_EQ(InstanceLockFolder(nullptr, nullptr), std::nullopt);
  EXPECT_EQ(InstanceLockFolder(nullptr, "relative/home"), std::nullopt);
  // A home folder so deep that the lock's socket would not fit is not used.
  lanzhou::testing::TempDir base("lz-folder");
  std::string deep = base.path();
  while (deep.size() < 100) {
    deep += "/deeper";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  EXPECT_EQ(InstanceLockFolder(nullptr, deep.c_str()), std::nullopt);
}

// Many processes started at the same moment: exactly one takes the lock.
TEST(InstanceLock, ProcessesRacingForTheNameGetExactlyOneHolder) {
  const std::string name = UniqueName("race");
  constexpr int kProcesses = 8;
  int start[2], results[2], release[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      ::close(start[1]);
      ::close(release[1]);
      (void)!::read(start[0], &c, 1);  // returns when the parent closes its end
      Outcome outcome;
      auto lock = InstanceLock::Acquire(name, &outcome);
      const char result = static_cast<char>('0' + static_cast<int>(outcome));
      (void)!::write(results[1], &result, 1);
      (void)!::read(release[0], &c, 1);  // hold until released
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(results[1]);
  ::close(release[0]);
  ::close(start[1]);  // go
  int acquired = 0, held = 0;
  for (int i = 0; i < kProcesses; ++i) {
    char result = 0;
    ASSERT_EQ(::read(results[0], &result, 1), 1);
    if (result == '0' + static_cast<int>(Outcome::kAcquired)) acquired++;
    if (result == '0' + static_cast<int>(Outcome::kHeldByAnother)) held++;
  }
  ::close(release[1]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  ::close(results[0]);
  EXPECT_EQ(acquired, 1);
  EXPECT_EQ(held, kProcesses - 1);
}

TEST(InstanceLock, TheNameIsReleasedWhenTheHolderDiesWithoutCleanup) {
  const std::string name = UniqueName("death");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Outcome outcome;
    auto lock = InstanceLock::Acquire(name, &outcome);
    const char c = outcome == Outcome::kAcquired ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // killed below
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  Outcome outcome;
  EXPECT_EQ(InstanceLock::Acquire(name, &outcome), nullptr);
  EXPECT_EQ(outcome, Outcome::kHeldByAnother);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The dead holder's socket is left behind: asking reaches nobody, and taking the lock
  // replaces it.
  EXPECT_EQ(AskInstance(name, 'I', 5000ms), std::nullopt);
  EXPECT_NE(InstanceLock::Acquire(name, &outcome), nullptr);
  EXPECT_EQ(outcome, Outcome::kAcquired);
}

// A program the holder starts inherits none of its descriptors, so it does not keep the
// lock alive after the holder let go of it.
TEST(InstanceLock, AProgramTheHolderStartsDoesNotKeepTheLock) {
  const std::string name = UniqueName("exec");
  Outcome outcome;
  auto lock = InstanceLock::Acquire(name, &outcome);
  ASSERT_NE(lock, nullptr);
  int execed[2];
  ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(execed[1]);
  char c;
  ASSERT_EQ(::read(execed[0], &c, 1), 0);  // end of file: the child has run exec
  ::close(execed[0]);
  lock.reset();
  auto again = InstanceLock::Acquire(name, &outcome);
  EXPECT_EQ(outcome, Outcome::kAcquired);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The holder serves requests on its own thread, the way the program's UI thread does.
class Holder {
 public:
  explicit Holder(const std::string& name) {
    Outcome outcome;
    lock_ = InstanceLock::Acquire(name, &outcome);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Holder() {
    stop_ = true;
    thread_.join();
  }
  bool held() const { return lock_ != nullptr; }
  std::atomic<int> requests{0};
  std::atomic<bool> silent{false};  // accept but never reply
  std::atomic<pid_t> last_peer{0};

 private:
  void Serve() {
    std::vector<InstanceRequest> unanswered;
    while (!stop_ && lock_) {
      pollfd p{lock_->fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto request = lock_->Accept(2000ms);
      if (!request) continue;
      requests++;
      last_peer = request->peer_pid();
      if (silent) {
        unanswered.push_back(std::move(*request));
        continue;
      }
      request->Reply(std::string("got ") + request->command());
    }
  }
  std::unique_ptr<InstanceLock> lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(InstanceLock, AskInstanceReachesTheHolderAndGetsItsReply) {
  const std::string name = UniqueName("ask");
  EXPECT_EQ(AskInstance(name, 'I', 5000ms), std::nullopt);  // nobody holds it
  Holder holder(name);
  ASSERT_TRUE(holder.held());
  for (char command : {'I', 'R'}) {
    pid_t holder_pid = 0;
    EXPECT_EQ(AskInstance(name, command, 10000ms, &holder_pid), std::string("got ") + command);
    EXPECT_EQ(holder_pid, ::getpid());
  }
  EXPECT_EQ(holder.requests, 2);
  EXPECT_EQ(holder.last_peer, ::getpid());
}

TEST(InstanceLock, AskInstanceGivesUpOnAHolderThatNeverReplies) {
  const std::string name = UniqueName("silent");
  Holder holder(name);
  holder.silent = true;
  EXPECT_EQ(AskInstance(name, 'R', 300ms), std::nullopt);
}

// Another user reaches neither the holder's folder nor, through its own folder, the holder:
// a request of another user is never answered.
TEST(InstanceLock, TheHolderIsOutOfReachOfAnotherUser) {
  const std::string name = UniqueName("foreign");
  Holder holder(name);
  ASSERT_TRUE(holder.held());
  const std::string socket = InstanceLockPathsIn(*InstanceLockFolder(), name).socket;
  const ChildRun run = RunAsUser(testing::kOtherUser, [&] {
    // A requester of another user finds no holder of its own...
    if (AskInstance(name, 'R', 2000ms).has_value()) return std::string("answered");
    // ...and a raw request to this holder's socket gets no reply.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socket.data(), socket.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::string("ok");
    const char command = 'R';
    (void)!::send(fd, &command, 1, MSG_NOSIGNAL);  // the holder may have closed already
    char reply[16];
    // Closed unanswered: end of file, or a reset since the command was left unread.
    return std::string(::read(fd, reply, sizeof reply) <= 0 ? "ok" : "raw reply");
  });
  if (run.state == ChildRun::State::kCannotSwitch) GTEST_SKIP() << "cannot act as another user";
  ASSERT_EQ(run.state, ChildRun::State::kDone);
  EXPECT_EQ(run.output, "ok");
  EXPECT_EQ(holder.requests, 0);
}

// What each of a user's starts got: 'A' acquired, 'H' held by another, 'F' failed.
char OutcomeLetter(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAcquired:
      return 'A';
    case Outcome::kHeldByAnother:
      return 'H';
    case Outcome::kFailed:
      return 'F';
  }
  return '?';
}

// Another account that takes the name first, wherever it can, never stops this user's
// program from starting; the user's own second start is still refused.
TEST(InstanceLock, AnotherUserHoldingTheNameNeverRefusesAStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const uid_t victim = testing::kOtherUser;
  const std::string name = UniqueName("squatted");
  // The victim's runtime folder, as the session manager makes it.
  lanzhou::testing::TempDir base("lz-victim");
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  const std::string runtime = base.File("run");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), victim, victim), 0);

  // The squatter (root here) holds its own lock of that name and binds the name in the
  // machine-wide abstract socket namespace that anyone may take.
  Outcome outcome;
  auto own = InstanceLock::Acquire(name, &outcome);
  ASSERT_NE(own, nullptr);
  const int squat = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string abstract = "lanzhou-instance." + std::to_string(victim) + "." + name;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, abstract.data(), abstract.size());
  ASSERT_EQ(::bind(squat, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size())),
            0);
  ASSERT_EQ(::listen(squat, 4), 0);

  const ChildRun run = RunAsUser(victim, [&] {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    Outcome first, second;
    auto lock = InstanceLock::Acquire(name, &first);
    auto again = InstanceLock::Acquire(name, &second);
    return std::string{OutcomeLetter(first), OutcomeLetter(second)};
  });
  ::close(squat);
  if (run.state == ChildRun::State::kCannotSwitch) GTEST_SKIP() << "cannot act as another user";
  ASSERT_EQ(run.state, ChildRun::State::kDone);
  EXPECT_EQ(run.output, "AH");
}

// Where no runtime folder is set, another user who made /tmp/lanzhou-<uid> first used to
// switch the guard off: no lock could be taken there, and every start passed. The user's
// home folder, which nobody else can write to, holds the locks then.
TEST(InstanceLock, AFolderAnotherUserMadeInTmpDoesNotSwitchTheGuardOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder as another user";
  const std::string name = UniqueName("tmp-squatted");
  const ChildRun run = testing::RunWithPrivateTmp([&name] {
    const std::string squatted = "/tmp/lanzhou-" + std::to_string(::geteuid());
    const std::string home = "/tmp/home";
    if (::mkdir(squatted.c_str(), 0700) != 0 ||
        ::chown(squatted.c_str(), testing::kOtherUser, testing::kOtherUser) != 0 ||
        ::mkdir(home.c_str(), 0700) != 0) {
      return std::string("cannot prepare /tmp");
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("HOME", home.c_str(), 1);
    Outcome first, second;
    auto lock = InstanceLock::Acquire(name, &first);
    auto again = InstanceLock::Acquire(name, &second);
    return std::string{OutcomeLetter(first), OutcomeLetter(second)};
  });
  if (run.state == ChildRun::State::kCannotSwitch) GTEST_SKIP() << "no private /tmp here";
  ASSERT_EQ(run.state, ChildRun::State::kDone);
  EXPECT_EQ(run.output, "AH");
}

}  // namespace
}  // namespace lanzhou::os
