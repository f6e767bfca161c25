// The single-instance lock: a per-user named object that exists exactly as long as the
// process holding it runs.
//
// The object is a listening Unix stream socket in the abstract namespace, named from the
// user id and the lock's name. Binding a name is atomic, so of two processes that start at
// the same moment exactly one takes the lock; the kernel releases the name when the holder's
// last descriptor closes, so a crash leaves nothing behind. The descriptor is close-on-exec:
// programs the holder starts do not keep the name alive.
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

namespace lanzhou::os {

// The abstract socket name (without its leading zero byte) of the lock `name` for `uid`.
// Names too long for a socket address are replaced by a digest of their UTF-8 bytes.
std::string InstanceLockAddress(uid_t uid, const std::string& name);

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
  // Closes the socket: the name is free again.
  ~InstanceLock();

  // The listening descriptor (non-blocking): readable when a request waits.
  int fd() const { return fd_; }

  // Takes the next waiting request of a process of the same user and reads its command
  // byte (waiting at most `read_timeout` for it). Returns nothing when no request waits, or
  // when the waiting one came from another user or sent no command in time (it is closed).
  std::optional<InstanceRequest> Accept(std::chrono::milliseconds read_timeout);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  const int fd_;
};

// Asks the holder of the lock `name` of the current user: sends `command` and returns the
// holder's reply. Returns nothing when nobody holds the lock, the holder belongs to another
// user (then nothing is sent), or no complete reply came within `timeout`. `*holder_pid`,
// when given, receives the holder's process id whenever a holder of this user was reached.
std::optional<std::string> AskInstance(const std::string& name, char command,
                                       std::chrono::milliseconds timeout,
                                       pid_t* holder_pid = nullptr);

}  // namespace lanzhou::os
