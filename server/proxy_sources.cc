/*
 * Parses balancer entries, each an IPv4 or IPv6 address with an optional prefix length, and
 * matches socket addresses against them. Every address is held as 16 bytes, with IPv4 mapped into
 * IPv6 and its prefix raised by 96. One byte-wise prefix compare therefore serves both families,
 * and an IPv4 entry also matches the same address arriving IPv4-mapped on an IPv6 socket.
 * CheckSourceAddress reports entries that fail to parse, while building a set skips them silently.
 */
#include "server/proxy_sources.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace lanzhou::server {
namespace {

// The ::ffff:0:0/96 prefix of an IPv4-mapped IPv6 address.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// `text` as 16 bytes (IPv4 mapped into IPv6) and the prefix length of its family's full
// width: 32 for IPv4 (counted as 96 + 32), 128 for IPv6.
bool ParseAddress(const std::string& text, std::array<std::uint8_t, 16>* bytes, int* width) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memcpy(bytes->data(), kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(bytes->data() + 12, &v4, 4);
    *width = 32;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(bytes->data(), &v6, 16);
    *width = 128;
    return true;
  }
  return false;
}

bool Parse(std::string_view text, std::array<std::uint8_t, 16>* bytes, int* prefix,
           std::string* error) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  // With no slash, substr(0, npos) keeps the whole text as the address.
  const size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  int width = 0;
  if (!ParseAddress(address, bytes, &width)) {
    *error = quoted + ": " + address + " is not an IPv4 or IPv6 address (no host names)";
    return false;
  }
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Empty, non-digit and over-long lengths are refused before stoi runs, so stoi never throws
    // and never overflows.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(digits)) > width) {
      *error = quoted + ": the prefix length must be a number from 0 to " + std::to_string(width);
      return false;
    }
    bits = std::stoi(std::string(digits));
  }
  *prefix = bits + (width == 32 ? 96 : 0);
  return true;
}

// Compares `prefix` bits: whole bytes first, then the top `rest` bits of the next byte. Prefix 104
// is 13 whole bytes, while prefix 100 is 12 bytes plus mask 0xF0 on byte 12.
bool Matches(const std::uint8_t* a, const std::uint8_t* b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00 >> rest);
  return (a[whole] & mask) == (b[whole] & mask);
}

// Any other family gives false, which Contains treats as no match and AddressText prints as "?".
bool BytesOf(const sockaddr* address, std::array<std::uint8_t, 16>* bytes) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(bytes->data(), kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(bytes->data() + 12, &v4->sin_addr, 4);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(bytes->data(), &v6->sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

bool CheckSourceAddress(std::string_view text, std::string* error) {
  std::array<std::uint8_t, 16> bytes{};
  int prefix = 0;
  return Parse(text, &bytes, &prefix, error);
}

SourceAddresses::SourceAddresses(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    Network n;
    std::string ignored;
    // A bad entry is dropped, so an empty or entirely bad list admits no one.
    if (Parse(entry, &n.bytes, &n.prefix, &ignored)) networks_.push_back(n);
  }
}

bool SourceAddresses::Contains(const sockaddr* address) const {
  std::array<std::uint8_t, 16> bytes{};
  if (!BytesOf(address, &bytes)) return false;
  for (const Network& n : networks_) {
    if (Matches(bytes.data(), n.bytes.data(), n.prefix)) return true;
  }
  return false;
}

std::string AddressText(const sockaddr* address) {
  std::array<std::uint8_t, 16> bytes{};
  if (!BytesOf(address, &bytes)) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  // A mapped address prints as dotted IPv4, so a client shows the same text whether it came in on
  // an IPv4 or an IPv6 socket.
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

}  // namespace lanzhou::server
