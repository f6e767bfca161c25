// The single-instance lock: a per-user named object that exists exactly as long as the
// process holding it runs.
//
// The object lives in a folder that only its user can have made and can reach
// (InstanceLockFolder): a lock
// file, held with flock() by the holder, and beside it the Unix socket on which the holder
// listens. Taking a flock is atomic, so of two processes that start at the same moment
// exactly one takes the lock; the kernel drops it when the holder's last descriptor
// closes, so a crash leaves nothing that blocks (the next holder replaces the stale
// socket). Other users cannot reach the folder, so nobody else can hold, block or fake the
// lock of this user. Every descriptor is close-on-exec: programs the holder starts do not
// keep the lock alive.
//
// The holder answers requests on the socket: another process of the same user connects,
// sends one command byte and reads one reply that ends when the holder closes the
// connection. Connections from other users are refused unread, and a requester sends
// nothing to a holder of another user.
//
// Threads: an InstanceLock is used by one thread at a time. AskInstance may be called on
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace lanzhou::os {

// The folder of this user's instance locks: $XDG_RUNTIME_DIR when it is a directory (not a
// symbolic link) owned by this user with mode 0700; else the folder kHomeLockFolder in the
// user's home folder ($HOME, or the home of the user's account when it is unset). That home
// must be owned by this user and writable by nobody else, so nobody else can have made the
// folder in it; the folder is created with mode 0700 when missing and used only when it is
// such a directory too. A shared folder such as /tmp is never used: another user could make
// a name there first. Nothing when neither can be used: then no lock can be taken.
std::optional<std::string> InstanceLockFolder();

// The folder in the home folder that holds the locks when there is no runtime folder.
inline constexpr char kHomeLockFolder[] = ".lanzhou-query";

// InstanceLockFolder with the runtime folder and the home folder given (null: unset, and
// then the home folder is not looked up), for tests.
std::optional<std::string> InstanceLockFolder(const char* runtime_dir, const char* home);

// The lock file and the socket of the lock `name` in `folder`. A name that cannot be a file
// name there (a slash in it, too long for a socket address) is replaced by a digest of its
// UTF-8 bytes.
struct InstanceLockPaths {
  std::string lock_file;
  std::string socket;
};
InstanceLockPaths InstanceLockPathsIn(const std::string& folder, const std::string& name);

// One request accepted by the holder. Owns the connection; the destructor closes it.
class InstanceRequest {
 public:
  InstanceRequest(int connection, char command, pid_t peer_pid)
      : connection_(connection), command_(command), peer_pid_(peer_pid) {}
  InstanceRequest(InstanceRequest&& other) noexcept;
  InstanceRequest& operator=(InstanceRequest&&) = delete;
  InstanceRequest(const InstanceRequest&) = delete;
  ~InstanceRequest();

  char command() const { return command_; }
  pid_t peer_pid() const { return peer_pid_; }
  // Sends `reply` and closes the connection. Returns false when the peer went away.
  bool Reply(const std::string& reply);

 private:
  int connection_;
  char command_;
  pid_t peer_pid_;
};

class InstanceLock {
 public:
  enum class Outcome { kAcquired, kHeldByAnother, kFailed };

  // Tries to take the lock `name` for the current user. `*outcome` tells what happened;
  // the lock is returned only when this process now holds it.
  static std::unique_ptr<InstanceLock> Acquire(const std::string& name, Outcome* outcome);

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Removes the socket and drops the lock: the name is free again.
  ~InstanceLock();

  // Closes the listening socket and removes it while the lock stays held: requests fail at
  // once from now on. Idempotent.
  void StopListening();

  // The listening descriptor (non-blocking): readable when a request waits; -1 after
  // StopListening.
  int fd() const { return fd_; }

  // Takes the next waiting request of a process of the same user and reads its command
  // byte (waiting at most `read_timeout` for it). Returns nothing when no request waits, or
  // when the waiting one came from another user or sent no command in time (it is closed).
  std::optional<InstanceRequest> Accept(std::chrono::milliseconds read_timeout);

 private:
  InstanceLock(int fd, int lock_fd, std::string socket_path)
      : fd_(fd), lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}
  int fd_;             // the listening socket; -1 once it is closed
  const int lock_fd_;  // the lock file, flock()ed
  const std::string socket_path_;
};

// Asks the holder of the lock `name` of the current user: sends `command` and returns the
// holder's reply. Returns nothing when nobody holds the lock, the holder belongs to another
// user (then nothing is sent), or no complete reply came within `timeout`. `*holder_pid`,
// when given, receives the holder's process id whenever a holder of this user was reached.
std::optional<std::string> AskInstance(const std::string& name, char command,
                                       std::chrono::milliseconds timeout,
                                       pid_t* holder_pid = nullptr);

}  // namespace lanzhou::os
