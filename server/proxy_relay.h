// The balancer listener: where a balancer in TCP mode (HAProxy with send-proxy-v2, say)
// hands over client connections whose TLS passes through it. Only configured balancer
// addresses may connect; anything else is closed at once. Each connection must begin with
// a PROXY protocol v2 header (proxy_header.h) within the header time-out; a connection
// without one is closed. The bytes after the header (the client's TLS) are relayed
// untouched, both ways, half-closes included, to the gRPC server's private loopback port,
// and the client the header names is filed (proxy_peers.h) for the calls on that connection.
//
// What one client can hold is bounded: the connections whose headers name one client address
// (a share of all), and the time a relayed connection may pass no byte either way. Once the
// gRPC server has ended its side, the connection is closed on the client's side too, so a
// client that never ends its own side holds nothing after the server let it go.
//
// One thread does it all with epoll and splice: no thread per connection, no copy through
// user space. Refusals are logged, a burst at once and then one a second per kind.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lanzhou::server {

// What the relay lets its peers hold; changes with a reload.
struct BalancerLimits {
  int max_connections = 1000;  // lowered to what the open-file limit allows
  // Connections whose PROXY headers name one client address (LOCAL: the balancer's own).
  int max_connections_per_address = 50;
  // A relayed connection that passes no byte either way for this long is closed.
  std::chrono::milliseconds idle_timeout{300000};

  bool operator==(const BalancerLimits&) const = default;
};

struct BalancerRelayOptions {
  std::string listen;             // HOST:PORT (port 0: any free one)
  std::vector<std::string> from;  // balancer addresses and networks (proxy_sources.h)
  int target_port = 0;            // the gRPC server's port on 127.0.0.1
  std::chrono::milliseconds header_timeout{10000};
  BalancerLimits limits;
};

// Why the relay refused or closed a connection before relaying it.
enum class RelayRefusal {
  kNotBalancer,  // not from a configured balancer address
  kFull,         // max_connections open
  kClientFull,   // the client the header names holds its most connections
  kNoHeader,     // no valid PROXY protocol v2 header in time
  kCount
};

struct RelayFigures {
  int open = 0;  // connections accepted and not closed
  std::array<std::uint64_t, static_cast<std::size_t>(RelayRefusal::kCount)> refused{};
};

class BalancerRelay {
 public:
  // Listens and starts relaying; null and `error` when it cannot listen.
  static std::unique_ptr<BalancerRelay> Start(const BalancerRelayOptions& options,
                                              std::string* error);

  // Closes the listener and every connection, and waits for the relay's thread.
  virtual ~BalancerRelay() = default;

  virtual int port() const = 0;
  // Connections relayed at once, at most, now.
  virtual int max_connections() const = 0;
  // Connections open now and those refused since the start. Any thread.
  virtual RelayFigures Figures() const = 0;

  // The limits from now on: connections already open stay, even past a lowered cap, and
  // count against it; the idle time-out applies to every connection. Any thread.
  virtual void SetLimits(const BalancerLimits& limits) = 0;

  // The balancer addresses from now on; connections already accepted stay. Any thread.
  virtual void SetAllowed(const std::vector<std::string>& from) = 0;

  // No new connections from now on; those open go on being relayed. Any thread.
  virtual void StopAccepting() = 0;
};

}  // namespace lanzhou::server
