// The addresses balancers may connect from: IPv4 or IPv6 addresses ("192.0.2.10",
// "2001:db8::5") or networks ("192.0.2.0/28"). An IPv4 peer that reaches an IPv6 socket
// ("::ffff:192.0.2.10") matches its IPv4 form. Immutable once built; any thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanzhou::server {

// True when `text` is such an address or network; otherwise false and `error` says why.
bool CheckSourceAddress(std::string_view text, std::string* error);

class SourceAddresses {
 public:
  // Every entry must pass CheckSourceAddress; others are left out.
  explicit SourceAddresses(const std::vector<std::string>& entries);

  bool Contains(const sockaddr* address) const;

 private:
  struct Network {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
    int prefix = 128;
  };
  std::vector<Network> networks_;
};

// The address of `address` as text ("192.0.2.10", "2001:db8::5"; IPv4 for ::ffff:a.b.c.d).
std::string AddressText(const sockaddr* address);

}  // namespace lanzhou::server
