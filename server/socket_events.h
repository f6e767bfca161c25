#pragma once

// The readiness of one listening socket, a wake-up and the sockets its owner adds, as the
// epoll set of the owner's one thread (the metrics listener's and the balancer relay's).

#include <cstdint>
#include <functional>

namespace lanzhou::server {

class SocketEvents {
 public:
  // The tags of the listener and of the wake-up; the owner's sockets take any other.
  static constexpr std::uint64_t kListenerTag = 0;
  static constexpr std::uint64_t kWakeTag = 1;

  SocketEvents() = default;
  SocketEvents(const SocketEvents&) = delete;
  SocketEvents& operator=(const SocketEvents&) = delete;
  // Closes the set and the wake-up; the listener stays the owner's to close.
  ~SocketEvents();

  // Makes the set and the wake-up and watches `listener` for connections to accept. False
  // with errno set when the system refuses one of them.
  bool Open(int listener);
  // Watches `fd` for `events` (EPOLL... bits), reported with `tag`. A closed descriptor
  // leaves the set by itself.
  bool Watch(int fd, std::uint64_t tag, std::uint32_t events);
  // Ends the current or next Wait early. Any thread may call it.
  void Wake();
  // Waits at most `timeout_ms` (-1: until something is ready) and calls `ready` with the tag
  // of each ready socket, the listener's included; the wake-up is drained and not reported.
  // False, with errno set, on an error other than an interrupted wait.
  bool Wait(int timeout_ms, const std::function<void(std::uint64_t tag)>& ready);

 private:
  int epoll_ = -1;
  int wake_ = -1;
};

}  // namespace lanzhou::server
