// A TCP relay on loopback that reaches a server from another loopback source address, so a
// test can be two clients at two addresses: connections accepted on 127.0.0.1:port() are
// relayed byte for byte to 127.0.0.1:`target_port` from `source` (say 127.0.0.2), which is
// the peer address the server sees. TLS passes through untouched. With a preamble, each
// relayed connection first sends it to the server: a balancer's PROXY protocol header.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lanzhou::testing {

class SourceProxy {
 public:
  SourceProxy(int target_port, std::string source, std::string preamble = {});
  ~SourceProxy();  // closes every relayed connection and joins its threads
  SourceProxy(const SourceProxy&) = delete;
  SourceProxy& operator=(const SourceProxy&) = delete;

  // The port to connect to; 0 when the proxy could not listen.
  int port() const { return port_; }

  // Relays connections accepted from now on to `target_port`, as a balancer that took a
  // server out would; relayed connections stay with the server they reached.
  void SetTarget(int target_port) { target_port_ = target_port; }

 private:
  void Accept();
  void Relay(int client);

  std::atomic<int> target_port_;
  const std::string source_;
  const std::string preamble_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> sockets_;  // every open socket, shut down by the destructor
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A TCP connection to 127.0.0.1:`port` (from `source`, a loopback address, when given) that
// sends nothing: an unfinished TLS handshake. Returns the socket, or -1.
int ConnectSilently(int port, const char* source = nullptr);

// The PROXY protocol v2 header a balancer sends for a TCP client at `address` (IPv4 or
// IPv6) and `port`, to the balancer listener on 127.0.0.1 (or ::1) port 7101.
std::string ProxyV2Header(const std::string& address, int port);

// Waits up to `timeout_ms` for the peer to close `fd`; true when it did (reads and drops
// whatever arrives first).
bool PeerClosesWithin(int fd, int timeout_ms);

// GET `path` from 127.0.0.1:`port` over plain HTTP/1.0; the body, or empty on failure.
std::string HttpGet(int port, const std::string& path);

}  // namespace lanzhou::testing
