// The balancer listener: where a balancer in TCP mode (HAProxy with send-proxy-v2, say)
// hands over client connections whose TLS passes through it. Only configured balancer
// addresses may connect; anything else is closed at once. Each connection must begin with
// a PROXY protocol v2 header (proxy_header.h) within the header time-out; a connection
// without one is closed. The bytes after the header (the client's TLS) are relayed
// untouched, both ways, half-closes included, to the gRPC server's private loopback port,
// and the client the header names is filed (proxy_peers.h) for the calls on that connection.
//
// One thread does it all with epoll and splice: no thread per connection, no copy through
// user space. Refusals are logged, a burst at once and then one a second per kind.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lanzhou::server {

struct BalancerRelayOptions {
  std::string listen;             // HOST:PORT (port 0: any free one)
  std::vector<std::string> from;  // balancer addresses and networks (proxy_sources.h)
  int target_port = 0;            // the gRPC server's port on 127.0.0.1
  std::chrono::milliseconds header_timeout{10000};
  int max_connections = 1000;  // lowered to what the open-file limit allows
};

class BalancerRelay {
 public:
  // Listens and starts relaying; null and `error` when it cannot listen.
  static std::unique_ptr<BalancerRelay> Start(const BalancerRelayOptions& options,
                                              std::string* error);

  // Closes the listener and every connection, and waits for the relay's thread.
  virtual ~BalancerRelay() = default;

  virtual int port() const = 0;
  // Connections relayed at once, at most.
  virtual int max_connections() const = 0;

  // The balancer addresses from now on; connections already accepted stay. Any thread.
  virtual void SetAllowed(const std::vector<std::string>& from) = 0;

  // No new connections from now on; those open go on being relayed. Any thread.
  virtual void StopAccepting() = 0;
};

}  // namespace lanzhou::server
