// Test support: a server that accepts and never answers. The kernel completes every TCP
// handshake into the listener's backlog; nothing is ever read or written, so a client waits
// until its own time-out.
#pragma once

namespace lanzhou::testing {

class SilentListener {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port).
  explicit SilentListener(int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // 0 when the port could not be bound.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace lanzhou::testing
