// Which client each connection relayed from the balancer listener stands for. The relay
// reaches the gRPC server over loopback from a source port it bound for itself alone, and
// files that port here with the client's address from the PROXY header for as long as the
// connection lasts; the service asks with the peer text gRPC gives a call. Process-wide;
// every function is thread-safe.
#pragma once

#include <string>

namespace lanzhou::server {

// The client relayed from loopback `source_port` is `address`.
void FileRelayedClient(int source_port, const std::string& address);
// The connection from `source_port` has closed.
void ForgetRelayedClient(int source_port);

// The client a call's peer stands for: for "ipv4:127.0.0.1:PORT" with PORT filed above,
// the address from its PROXY header; empty for any other peer.
std::string RelayedClientAddress(const std::string& peer);

}  // namespace lanzhou::server
