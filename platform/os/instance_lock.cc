#include "platform/os/instance_lock.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace lanzhou::os {
namespace {

constexpr char kPrefix[] = "lanzhou-instance.";
constexpr std::size_t kMaxReply = 4096;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The socket address of an abstract name and its length.
socklen_t AbstractAddress(const std::string& name, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // sun_path[0] stays 0: the abstract namespace. The name is not NUL-terminated.
  std::memcpy(address->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool PeerCredentials(int fd, ucred* credentials) {
  socklen_t size = sizeof *credentials;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &size) == 0;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string InstanceLockAddress(uid_t uid, const std::string& name) {
  std::string address = kPrefix + std::to_string(uid) + ".";
  const std::size_t room = sizeof(sockaddr_un{}.sun_path) - 1 - address.size();
  if (name.size() <= room) return address + name;
  // FNV-1a over the name's bytes.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(hash));
  return address + "#" + digest;
}

InstanceRequest::InstanceRequest(InstanceRequest&& other) noexcept
    : connection_(other.connection_), command_(other.command_), peer_pid_(other.peer_pid_) {
  other.connection_ = -1;
}

InstanceRequest::~InstanceRequest() {
  if (connection_ >= 0) ::close(connection_);
}

bool InstanceRequest::Reply(const std::string& reply) {
  if (connection_ < 0) return false;
  const bool sent = WriteAll(connection_, reply.data(), reply.size());
  ::close(connection_);
  connection_ = -1;
  return sent;
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::string& name, Outcome* outcome) {
  *outcome = Outcome::kFailed;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return nullptr;
  sockaddr_un address;
  const socklen_t size = AbstractAddress(InstanceLockAddress(::geteuid(), name), &address);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    if (errno == EADDRINUSE) *outcome = Outcome::kHeldByAnother;
    return nullptr;
  }
  if (::listen(fd.get(), 16) != 0) return nullptr;
  *outcome = Outcome::kAcquired;
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd.release()));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

std::optional<InstanceRequest> InstanceLock::Accept(std::chrono::milliseconds read_timeout) {
  Fd connection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.get() < 0) return std::nullopt;
  ucred peer{};
  if (!PeerCredentials(connection.get(), &peer) || peer.uid != ::geteuid()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + read_timeout;
  char command = 0;
  for (;;) {
    if (!WaitFor(connection.get(), POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(connection.get(), &command, 1, 0);
    if (n == 1) break;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return std::nullopt;
  }
  return InstanceRequest(connection.release(), command, peer.pid);
}

std::optional<std::string> AskInstance(const std::string& name, char command,
                                       std::chrono::milliseconds timeout, pid_t* holder_pid) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_un address;
  const socklen_t size = AbstractAddress(InstanceLockAddress(::geteuid(), name), &address);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    return std::nullopt;
  }
  // The listener's credentials, as they were when it called listen().
  ucred holder{};
  if (!PeerCredentials(fd.get(), &holder) || holder.uid != ::geteuid()) return std::nullopt;
  if (holder_pid) *holder_pid = holder.pid;
  if (!WriteAll(fd.get(), &command, 1)) return std::nullopt;
  std::string reply;
  char buffer[512];
  for (;;) {
    if (!WaitFor(fd.get(), POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) return reply;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.size() > kMaxReply) return std::nullopt;
  }
}

}  // namespace lanzhou::os
