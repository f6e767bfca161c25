// The PROXY protocol's version 2 header, which a balancer in TCP mode sends first on each
// connection to name the client it relays: a 12-byte signature, version and command, the
// address family and transport, the length of what follows, then the addresses and ports
// and optional TLVs. Only what a balancer relaying TCP sends is accepted: version 2, the
// commands PROXY (with IPv4 or IPv6 over a stream) and LOCAL (the balancer's own
// connection, a health check), TLVs skipped, at most kMaxProxyHeaderBytes in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lanzhou::server {

// The longest header taken; a longer one is refused before it is read.
constexpr std::size_t kMaxProxyHeaderBytes = 1024;
// The fixed part: signature, version and command, family, length.
constexpr std::size_t kProxyHeaderFixedBytes = 16;

struct ProxyHeader {
  bool local = false;      // LOCAL: no client named; the connection is the balancer's own
  std::string address;     // PROXY: the client's address ("203.0.113.7", "2001:db8::1")
  int port = 0;            // PROXY: the client's port
  std::size_t length = 0;  // bytes the header takes on the wire
};

enum class ProxyParse {
  kIncomplete,  // good so far; `*needed` says how many bytes the header takes at least
  kComplete,    // `*header` is filled in
  kInvalid,     // not a header this server takes; `*error` says why
};

// Looks at the first `size` bytes a connection sent. Never reads past the header's end, so
// a caller that reads exactly `*needed` bytes at a time never takes bytes that follow it.
ProxyParse ParseProxyHeader(const std::uint8_t* data, std::size_t size, ProxyHeader* header,
                            std::size_t* needed, std::string* error);

}  // namespace lanzhou::server
