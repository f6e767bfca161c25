/*
 * Parses a PROXY protocol v2 header from however many bytes a connection has sent so far, and can
 * be called again as more bytes arrive. Checks run in the order the bytes arrive: first the
 * signature prefix, then version and command, then the length field of the fixed part, then the
 * family against that length, and only then the addresses. Each stage that lacks bytes returns
 * kIncomplete with the exact count to wait for. Addresses are turned into text by AddressText, the
 * same way directly connected peers are named.
 */
#include "server/proxy_header.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "server/proxy_sources.h"

namespace lanzhou::server {
namespace {

constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                         0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;
constexpr std::uint8_t kTcpOverIpv4 = 0x11;
constexpr std::uint8_t kTcpOverIpv6 = 0x21;
// Minimum body lengths: IPv4 takes 4 + 4 address bytes and 2 + 2 port bytes, which is 12; IPv6
// takes 16 + 16 + 2 + 2, which is 36.
constexpr std::size_t kIpv4Addresses = 12;  // source, destination, their ports
constexpr std::size_t kIpv6Addresses = 36;

int PortAt(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

// The client's address as the server names peers that connect directly.
std::string AddressOf(int family, const std::uint8_t* bytes) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, bytes, 4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, bytes, 16);
  }
  return AddressText(reinterpret_cast<const sockaddr*>(&storage));
}

ProxyParse Invalid(std::string* error, const char* why) {
  *error = why;
  return ProxyParse::kInvalid;
}

}  // namespace

ProxyParse ParseProxyHeader(const std::uint8_t* data, std::size_t size, ProxyHeader* header,
                            std::size_t* needed, std::string* error) {
  // Refuse as soon as a byte differs, so a client speaking TLS straight away is told at once.
  const std::size_t signature = std::min(size, sizeof kSignature);
  // Only the bytes present are compared, so an empty input passes here and ends as kIncomplete
  // with needed = 16.
  if (std::memcmp(data, kSignature, signature) != 0) {
    return Invalid(error, "no PROXY protocol v2 signature");
  }
  if (size > sizeof kSignature) {
    const std::uint8_t version = data[12] >> 4;
    const std::uint8_t command = data[12] & 0x0F;
    if (version != 2) return Invalid(error, "not version 2 of the PROXY protocol");
    if (command != kCommandLocal && command != kCommandProxy) {
      return Invalid(error, "unknown PROXY protocol command");
    }
  }
  if (size < kProxyHeaderFixedBytes) {
    *needed = kProxyHeaderFixedBytes;
    return ProxyParse::kIncomplete;
  }
  // Big-endian length of everything after the fixed part, TLVs included. A length of 0x040C gives
  // a total of 1052, which is refused before any of the body arrives.
  const std::size_t length = (std::size_t{data[14]} << 8) | data[15];
  const std::size_t total = kProxyHeaderFixedBytes + length;
  if (total > kMaxProxyHeaderBytes) return Invalid(error, "PROXY protocol header too long");
  const bool local = (data[12] & 0x0F) == kCommandLocal;
  const std::uint8_t family = data[13];
  if (!local) {
    if (family == kTcpOverIpv4 && length < kIpv4Addresses) {
      return Invalid(error, "PROXY protocol header too short for IPv4 addresses");
    }
    if (family == kTcpOverIpv6 && length < kIpv6Addresses) {
      return Invalid(error, "PROXY protocol header too short for IPv6 addresses");
    }
    if (family != kTcpOverIpv4 && family != kTcpOverIpv6) {
      return Invalid(error, "PROXY protocol header for other than TCP over IPv4 or IPv6");
    }
  }
  // needed is set to the exact end of the header, so a caller that reads that many bytes never
  // reads into the TLS that follows.
  if (size < total) {
    *needed = total;
    return ProxyParse::kIncomplete;
  }
  *header = ProxyHeader();
  header->local = local;
  header->length = total;
  if (local) return ProxyParse::kComplete;
  // TLVs after the addresses are skipped: only the total length accounts for them.
  const std::uint8_t* body = data + kProxyHeaderFixedBytes;
  if (family == kTcpOverIpv4) {
    header->address = AddressOf(AF_INET, body);
    // The source port follows both addresses, at offset 8 for IPv4 and 32 for IPv6; the
    // destination port is not kept.
    header->port = PortAt(body + 8);
  } else {
    header->address = AddressOf(AF_INET6, body);
    header->port = PortAt(body + 32);
  }
  return ProxyParse::kComplete;
}

}  // namespace lanzhou::server
