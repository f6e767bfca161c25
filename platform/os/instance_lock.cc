/*
 * Implements the per-user single-instance lock as a folder only this user controls, holding a
 * flock()ed lock file and a Unix stream socket beside it. Acquire finds the folder, takes the lock
 * without blocking, and only then replaces any stale socket and listens. The returned InstanceLock
 * owns both descriptors. Accept on the holder's side and AskInstance on the requester's side talk
 * through that socket: one command byte in, and a reply until the holder closes. Peer credentials
 * are checked on both ends, and each wait is bounded by a steady-clock deadline.
 */
#include "platform/os/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lanzhou::os {
namespace {

constexpr char kPrefix[] = "lanzhou-instance.";
constexpr char kLockSuffix[] = ".lock";
constexpr char kSocketSuffix[] = ".sock";
// A reply longer than this counts as no reply.
constexpr std::size_t kMaxReply = 4096;
// Longest socket path a sockaddr_un holds with its terminating zero.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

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
  // Hands ownership away so the destructor leaves the descriptor open; Acquire uses it only once
  // every step succeeded.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The socket address of the file `path` and its length; `path` fits (InstanceLockPathsIn).
socklen_t SocketAddress(const std::string& path, sockaddr_un* address) {
  // Zeroing first leaves a terminating zero after the path, which the returned length counts as
  // its final byte.
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Whether `path` is a directory, not a symbolic link, owned by this user and reachable by
// nobody else.
bool IsPrivateFolder(const std::string& path) {
  struct stat st;
  // lstat does not follow a final symbolic link, so a link to a private folder is refused; the
  // whole mode must be exactly 0700.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// Whether `path` is a directory owned by this user into which nobody else can write.
bool IsFolderOnlyThisUserWrites(const std::string& path) {
  struct stat st;
  // stat follows links, so a home reached through a symbolic link is judged by its target.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// The home folder of the account this process runs as.
std::optional<std::string> AccountHome() {
  // sysconf gives -1 when there is no limit, and then 16384 bytes are used; a buffer that is too
  // small makes the lookup fail.
  const long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// Whether a socket path in `folder` leaves room for a digest-named lock.
bool FolderFits(const std::string& folder) {
  // The folder plus 40 bytes: a slash, the 17-byte prefix, '#' with 16 hex digits, and ".sock".
  // With a 108-byte sun_path, folders of up to 67 bytes fit, so InstanceLockPathsIn's digest
  // fallback always fits.
  return folder.size() + 1 + std::strlen(kPrefix) + 1 + 16 + std::strlen(kSocketSuffix) <=
         kMaxSocketPath;
}

bool PeerCredentials(int fd, ucred* credentials) {
  socklen_t size = sizeof *credentials;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &size) == 0;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so an interrupted poll never stretches the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Hang-up and error count as ready; the following recv reports them.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> InstanceLockFolder(const char* runtime_dir, const char* home) {
  if (runtime_dir != nullptr && runtime_dir[0] == '/' && FolderFits(runtime_dir) &&
      IsPrivateFolder(runtime_dir)) {
    return std::string(runtime_dir);
  }
  if (home == nullptr || home[0] != '/' || !IsFolderOnlyThisUserWrites(home)) return std::nullopt;
  std::string folder = home;
  // home starts with '/', so back() exists.
  if (folder.back() != '/') folder += '/';
  folder += kHomeLockFolder;
  if (!FolderFits(folder)) return std::nullopt;
  // A folder that was made reachable is never used (nor repaired): its content may be
  // someone else's.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    if (::chmod(folder.c_str(), 0700) != 0) return std::nullopt;  // the umask may take bits
  } else if (errno != EEXIST) {
    return std::nullopt;
  }
  // An existing symbolic link, file, or folder of another owner or mode is refused here, not
  // repaired.
  if (!IsPrivateFolder(folder)) return std::nullopt;
  return folder;
}

std::optional<std::string> InstanceLockFolder() {
  const char* home = std::getenv("HOME");
  const std::optional<std::string> account_home =
      home != nullptr && home[0] != '\0' ? std::nullopt : AccountHome();
  return InstanceLockFolder(std::getenv("XDG_RUNTIME_DIR"),
                            account_home ? account_home->c_str() : home);
}

InstanceLockPaths InstanceLockPathsIn(const std::string& folder, const std::string& name) {
  const std::string stem = folder + "/" + kPrefix;
  // ".lock" and ".sock" have the same length, so checking the socket covers both; sizes are UTF-8
  // bytes.
  const bool fits = stem.size() + name.size() + std::strlen(kSocketSuffix) <= kMaxSocketPath;
  const bool plain = !name.empty() && name.find_first_of('/') == std::string::npos &&
                     name.find('\0') == std::string::npos && name != "." && name != "..";
  std::string base = name;
  if (!fits || !plain) {
    // FNV-1a over the name's bytes.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
    // '#', 16 hex digits and a zero make 18 bytes; a name such as "a/b" becomes '#' followed by
    // its hash.
    char digest[18];
    std::snprintf(digest, sizeof digest, "#%016llx", static_cast<unsigned long long>(hash));
    base = digest;
  }
  return {stem + base + kLockSuffix, stem + base + kSocketSuffix};
}

InstanceRequest::InstanceRequest(InstanceRequest&& other) noexcept
    : connection_(other.connection_), command_(other.command_), peer_pid_(other.peer_pid_) {
  // Only the moved-to request closes the connection.
  other.connection_ = -1;
}

InstanceRequest::~InstanceRequest() {
  if (connection_ >= 0) ::close(connection_);
}

bool InstanceRequest::Reply(const std::string& reply) {
  // After a first Reply the connection is gone, so later calls send nothing.
  if (connection_ < 0) return false;
  const bool sent = WriteAll(connection_, reply.data(), reply.size());
  ::close(connection_);
  connection_ = -1;
  return sent;
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::string& name, Outcome* outcome) {
  *outcome = Outcome::kFailed;
  const std::optional<std::string> folder = InstanceLockFolder();
  if (!folder) return nullptr;
  const InstanceLockPaths paths = InstanceLockPathsIn(*folder, name);
  // O_NOFOLLOW refuses a symbolic link at the lock path; on any later failure the Fd closes the
  // file, dropping the flock.
  Fd lock(::open(paths.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return nullptr;
  // LOCK_NB fails at once with EWOULDBLOCK on a busy lock; other errors leave kFailed.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) *outcome = Outcome::kHeldByAnother;
    return nullptr;
  }
  // The lock is ours: a socket left at its path belongs to a holder that is gone.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return nullptr;
  // bind fails on an existing path, so the stale socket goes first.
  if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) return nullptr;
  sockaddr_un address;
  const socklen_t size = SocketAddress(paths.socket, &address);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) return nullptr;
  // bind has already made the socket file, so a failed listen removes it.
  if (::listen(fd.get(), 16) != 0) {
    ::unlink(paths.socket.c_str());
    return nullptr;
  }
  *outcome = Outcome::kAcquired;
  return std::unique_ptr<InstanceLock>(
      new InstanceLock(fd.release(), lock.release(), paths.socket));
}

InstanceLock::~InstanceLock() {
  // The socket goes while the lock is still held, so a new holder's socket is never removed.
  StopListening();
  ::close(lock_fd_);
}

void InstanceLock::StopListening() {
  if (fd_ < 0) return;
  ::unlink(socket_path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

std::optional<InstanceRequest> InstanceLock::Accept(std::chrono::milliseconds read_timeout) {
  if (fd_ < 0) return std::nullopt;
  // The listener is non-blocking, so accept4 fails at once when no request waits.
  Fd connection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.get() < 0) return std::nullopt;
  ucred peer{};
  // Returning closes the connection through the Fd, so another user's request is never read.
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
  // The deadline is fixed at entry, so lookup, connect and send use up part of `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::optional<std::string> folder = InstanceLockFolder();
  if (!folder) return std::nullopt;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_un address;
  const socklen_t size = SocketAddress(InstanceLockPathsIn(*folder, name).socket, &address);
  // No socket file, or a stale one, fails here and means that no holder exists.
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
    // The holder's close ends the reply; an empty reply still counts.
    if (n == 0) return reply;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
    // The reply never grows past kMaxReply plus one 512-byte read.
    if (reply.size() > kMaxReply) return std::nullopt;
  }
}

}  // namespace lanzhou::os
