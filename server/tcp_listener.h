// Listening TCP sockets for the server's own epoll loops (the balancer listener, the metrics
// listener), and the per-peer count of what such a loop holds.
#pragma once

#include <string>
#include <unordered_map>

namespace lanzhou::server {

// A non-blocking listening socket on `listen` ("HOST:PORT", "[::1]:PORT"; port 0: any free
// one), or -1 and `error`.
int ListenTcp(const std::string& listen, std::string* error);

// The local port `fd` is bound to; 0 when it has none.
int BoundPort(int fd);

// Connections each peer address holds on one listener, so that no peer holds more than its
// share. One thread at a time (the listener's).
class PeerSlots {
 public:
  // Counts one more for `peer`; false (and nothing counted) when it holds `limit` already.
  bool Take(const std::string& peer, int limit) {
    int& held = held_[peer];
    if (held >= limit) {
      if (held == 0) held_.erase(peer);
      return false;
    }
    ++held;
    return true;
  }
  // One of `peer`'s connections, counted by Take, has closed.
  void Release(const std::string& peer) {
    const auto it = held_.find(peer);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }
  int held(const std::string& peer) const {
    const auto it = held_.find(peer);
    return it == held_.end() ? 0 : it->second;
  }

 private:
  std::unordered_map<std::string, int> held_;
};

}  // namespace lanzhou::server
