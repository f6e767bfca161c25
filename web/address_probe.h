// The public address probe: asks the public address service (CurrentDeployment().probe_host,
// TCP port CurrentDeployment().probe_port) what the world sees as this machine's address.
// One fixed HTTP/1.1 GET is written and one reply chunk of at most 512 bytes is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/text.h"

namespace lanzhou {

struct ProbeTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds receive{10000};
};

// Looks a host name up: its first IPv4 address (network byte order), or nullopt when it
// has none. Called on the probing thread.
using Ipv4Lookup = std::function<std::optional<std::uint32_t>(const std::string& host)>;

// The system's resolver (getaddrinfo: the hosts file, then name servers as the machine is
// set up). Thread-safe.
std::optional<std::uint32_t> SystemIpv4Lookup(const std::string& host);

// The exact request bytes sent to `host`.
std::string ProbeRequest(const std::string& host);

// The probe against `host`:`port`, the name looked up with `lookup`. Outcomes: the reply up
// to its first zero byte, decoded as UTF-8, followed by "\r\n"; "\r\n" alone when the receive
// fails (time-out included); the empty text when the name does not resolve, the connection
// fails or times out, or the service closes without sending. Blocks the calling thread,
// within the time-outs (and the lookup's own). Thread-safe.
CWString QueryPublicAddress(const std::string& host, std::uint16_t port,
                            const ProbeTimeouts& timeouts = {},
                            const Ipv4Lookup& lookup = SystemIpv4Lookup);

}  // namespace lanzhou

// The probe against the deployment's service with the default time-outs.
CWString rg_QuGongWangDiZhi();
