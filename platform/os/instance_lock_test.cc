#include "platform/os/instance_lock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace lanzhou::os {
namespace {

using namespace std::chrono_literals;
using Outcome = InstanceLock::Outcome;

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

TEST(InstanceLock, AddressesDependOnUserAndNameAndAlwaysFit) {
  const std::string long_name(300, 'n');
  const struct {
    uid_t uid;
    std::string name;
  } cases[] = {{1000, "岚舟查询"}, {1001, "岚舟查询"},      {1000, "禁止重复运行程序"},
               {1000, long_name},  {1000, long_name + "m"}, {1000, ""}};
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    const std::string address = InstanceLockAddress(c.uid, c.name);
    EXPECT_LE(address.size() + 1, sizeof(sockaddr_un{}.sun_path));
    EXPECT_NE(address.find(std::to_string(c.uid)), std::string::npos);
    EXPECT_EQ(address, InstanceLockAddress(c.uid, c.name));
    for (const std::string& other : seen) EXPECT_NE(address, other);
    seen.push_back(address);
  }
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
  EXPECT_NE(InstanceLock::Acquire(name, &outcome), nullptr);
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

// Abstract socket names have no file permissions: the holder itself must refuse other users.
TEST(InstanceLock, TheHolderRefusesRequestsFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string name = UniqueName("foreign");
  Holder holder(name);
  const std::string address = InstanceLockAddress(::geteuid(), name);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    // A requester of another user sends nothing to this holder...
    if (AskInstance(name, 'R', 2000ms).has_value()) ::_exit(4);
    // ...and a raw request to its address gets no reply.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, address.data(), address.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), size) != 0) ::_exit(5);
    const char command = 'R';
    (void)!::send(fd, &command, 1, MSG_NOSIGNAL);  // the holder may have closed already
    char reply[16];
    // Closed unanswered: end of file, or a reset since the command was left unread.
    const ssize_t n = ::read(fd, reply, sizeof reply);
    ::_exit(n <= 0 ? 0 : 6);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(holder.requests, 0);
}

}  // namespace
}  // namespace lanzhou::os
