/*
 * Checks ParseProxyHeader against headers built byte by byte as a balancer writes them, and checks
 * the address list that decides which peers may send them. One table maps each input to its
 * expected outcome and, for each outcome, to the address and port, the exact length, the next
 * needed count, or a piece of the error. Another test feeds a header followed by TLS bytes in the
 * sizes the parser asks for, showing that it stops exactly at the header's end. The last test
 * checks SourceAddresses matching and AddressText formatting.
 */
#include "server/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/proxy_sources.h"

namespace lanzhou::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The test keeps its own copy, so the headers built here do not depend on the parser's constant.
const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A header as a balancer writes it: version and command, family, then `body` (addresses,
// ports, TLVs) with its length.
Bytes Header(std::uint8_t version_command, std::uint8_t family, const Bytes& body) {
  Bytes h = kSignature;
  h.push_back(version_command);
  h.push_back(family);
  // The body length is written as two big-endian bytes; a 12-byte IPv4 body gives 0x00 0x0C.
  h.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  h.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

// Source address at bytes 0–3, destination at 4–7, source port at 8–9, destination port at 10–11,
// then any TLVs, which Header counts in the length.
Bytes Ipv4Body(const char* source, int source_port, const Bytes& tlvs = {}) {
  Bytes b(12);
  inet_pton(AF_INET, source, b.data());
  inet_pton(AF_INET, "192.0.2.1", b.data() + 4);
  b[8] = static_cast<std::uint8_t>(source_port >> 8);
  b[9] = static_cast<std::uint8_t>(source_port & 0xFF);
  b[10] = 0x1B;  // destination port 7101
  b[11] = 0xBD;
  b.insert(b.end(), tlvs.begin(), tlvs.end());
  return b;
}

Bytes Ipv6Body(const char* source, int source_port) {
  Bytes b(36);
  inet_pton(AF_INET6, source, b.data());
  inet_pton(AF_INET6, "2001:db8::1", b.data() + 16);
  // The ports follow both 16-byte addresses; the destination port stays zero.
  b[32] = static_cast<std::uint8_t>(source_port >> 8);
  b[33] = static_cast<std::uint8_t>(source_port & 0xFF);
  return b;
}

struct Case {
  const char* name;
  Bytes bytes;
  ProxyParse want;
  std::string address;  // kComplete: the client's address ("" for LOCAL)
  int port = 0;
  // Searched for as a substring of the parser's message; it is checked only in kInvalid cases.
  std::string error = {};  // kInvalid: part of the reason
};

ProxyParse Parse(const Bytes& bytes, ProxyHeader* header, std::size_t* needed, std::string* error) {
  return ParseProxyHeader(bytes.data(), bytes.size(), header, needed, error);
}

TEST(ProxyHeaderTest, HeadersAreTakenOrRefused) {
  // A TLV (type 0x04, "no-op", 3 bytes) as HAProxy may add one; it is skipped.
  const Bytes tlv = {0x04, 0x00, 0x03, 'a', 'b', 'c'};
  // The full header is 16 + 36 = 52 bytes. Cut to 30, the fixed part is present, so the parser
  // asks for 52 rather than refusing.
  Bytes truncated_v6 = Header(0x21, 0x21, Ipv6Body("2001:db8::7", 1));
  truncated_v6.resize(30);
  // The length becomes 0x040C, and 16 + 1036 exceeds 1024, so the header is refused from the 28
  // bytes present.
  Bytes oversized = Header(0x21, 0x11, Ipv4Body("203.0.113.7", 1));
  oversized[14] = 0x04;  // 1 KiB and more to follow
  Bytes wrong_signature = Header(0x21, 0x11, Ipv4Body("203.0.113.7", 1));
  wrong_signature[5] = 0x0C;
  // Both of these differ from the signature in the first byte, so they are refused without waiting
  // for 12 bytes.
  const Bytes v1 = {'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '4', ' ', '1'};
  const Bytes tls_hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01};
  // Version and command share one byte, with the version in the high nibble: 0x21 is version 2
  // with PROXY and 0x20 is version 2 with LOCAL. LOCAL ignores the family, so "local with
  // addresses" still completes.
  const Case cases[] = {
      {"ipv4", Header(0x21, 0x11, Ipv4Body("203.0.113.7", 50123)), ProxyParse::kComplete,
       "203.0.113.7", 50123},
      {"ipv4 with a TLV", Header(0x21, 0x11, Ipv4Body("198.51.100.9", 443, tlv)),
       ProxyParse::kComplete, "198.51.100.9", 443},
      {"ipv6", Header(0x21, 0x21, Ipv6Body("2001:db8::7", 65535)), ProxyParse::kComplete,
       "2001:db8::7", 65535},
      {"ipv4 mapped into ipv6", Header(0x21, 0x21, Ipv6Body("::ffff:203.0.113.8", 9)),
       ProxyParse::kComplete, "203.0.113.8", 9},
      {"local", Header(0x20, 0x00, {}), ProxyParse::kComplete, "", 0},
      {"local with addresses", Header(0x20, 0x11, Ipv4Body("203.0.113.7", 1)),
       ProxyParse::kComplete, "", 0},
      {"truncated signature", Bytes(kSignature.begin(), kSignature.begin() + 7),
       ProxyParse::kIncomplete, "", 0},
      {"truncated fixed part", Bytes(kSignature.begin(), kSignature.end()), ProxyParse::kIncomplete,
       "", 0},
      {"truncated addresses", truncated_v6, ProxyParse::kIncomplete, "", 0},
      {"wrong signature", wrong_signature, ProxyParse::kInvalid, "", 0, "signature"},
      {"version 1 text", v1, ProxyParse::kInvalid, "", 0, "signature"},
      {"a TLS client hello", tls_hello, ProxyParse::kInvalid, "", 0, "signature"},
      {"garbage", Bytes(40, 0xAB), ProxyParse::kInvalid, "", 0, "signature"},
      {"version 1 binary", Header(0x11, 0x11, Ipv4Body("203.0.113.7", 1)), ProxyParse::kInvalid, "",
       0, "version 2"},
      {"version 3", Header(0x31, 0x11, Ipv4Body("203.0.113.7", 1)), ProxyParse::kInvalid, "", 0,
       "version 2"},
      {"unknown command", Header(0x22, 0x11, Ipv4Body("203.0.113.7", 1)), ProxyParse::kInvalid, "",
       0, "command"},
      {"oversized length", oversized, ProxyParse::kInvalid, "", 0, "too long"},
      {"ipv4 addresses cut short", Header(0x21, 0x11, Bytes(8, 1)), ProxyParse::kInvalid, "", 0,
       "too short"},
      {"ipv6 addresses cut short", Header(0x21, 0x21, Bytes(20, 1)), ProxyParse::kInvalid, "", 0,
       "too short"},
      {"udp over ipv4", Header(0x21, 0x12, Ipv4Body("203.0.113.7", 1)), ProxyParse::kInvalid, "", 0,
       "TCP"},
      {"unix socket", Header(0x21, 0x31, Bytes(216, 0)), ProxyParse::kInvalid, "", 0, "TCP"},
      {"proxy without a family", Header(0x21, 0x00, {}), ProxyParse::kInvalid, "", 0, "TCP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyHeader header;
    std::size_t needed = 0;
    std::string error;
    const ProxyParse got = Parse(c.bytes, &header, &needed, &error);
    ASSERT_EQ(got, c.want) << error;
    if (got == ProxyParse::kComplete) {
      // A LOCAL header carries no address, so an empty expected address stands for local = true.
      EXPECT_EQ(header.local, c.address.empty());
      EXPECT_EQ(header.address, c.address);
      EXPECT_EQ(header.port, c.port);
      EXPECT_EQ(header.length, c.bytes.size()) << "the whole header, TLVs included";
    } else if (got == ProxyParse::kIncomplete) {
      // A kIncomplete result must ask for more than was given and never for more than the largest
      // header.
      EXPECT_GT(needed, c.bytes.size());
      EXPECT_LE(needed, kMaxProxyHeaderBytes);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// Read in the pieces the relay asks for, a header is complete exactly at its end: the bytes
// after it (the client's TLS) are never asked for.
TEST(ProxyHeaderTest, NeededNeverReachesPastTheHeader) {
  // The three headers are IPv4 with a 4-byte TLV, IPv6, and LOCAL with no body.
  for (const Bytes& full : {Header(0x21, 0x11, Ipv4Body("203.0.113.7", 1, {0x04, 0, 1, 'x'})),
                            Header(0x21, 0x21, Ipv6Body("2001:db8::7", 2)), Header(0x20, 0, {})}) {
    Bytes stream = full;
    stream.insert(stream.end(), {0x16, 0x03, 0x01});  // what follows the header
    std::size_t have = 0;
    ProxyHeader header;
    std::string error;
    // Ten calls bound the loop. The first two headers complete in three calls: 0 bytes asks for
    // 16, 16 asks for the total (32 for the IPv4 one), and the total completes. LOCAL, whose total
    // is 16, completes in two.
    for (int steps = 0;; ++steps) {
      ASSERT_LT(steps, 10);
      std::size_t needed = 0;
      const ProxyParse got = ParseProxyHeader(stream.data(), have, &header, &needed, &error);
      if (got == ProxyParse::kComplete) break;
      ASSERT_EQ(got, ProxyParse::kIncomplete) << error;
      // If needed went past the header, the TLS bytes appended to the stream would be handed to
      // the parser.
      ASSERT_LE(needed, full.size());
      have = needed;
    }
    EXPECT_EQ(have, full.size());
    EXPECT_EQ(header.length, full.size());
  }
}

TEST(ProxySourcesTest, AddressesAndNetworksMatchTheirPeers) {
  // The list mixes single addresses and CIDR networks of both families.
  SourceAddresses allowed({"127.0.0.1", "10.1.0.0/16", "2001:db8::/32", "::1"});
  const auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  };
  const auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
  };
  const struct {
    const char* text;
    bool v6;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", false, true},
      {"127.0.0.2", false, false},
      {"10.1.255.3", false, true},
      {"10.2.0.1", false, false},
      {"::ffff:127.0.0.1", true, true},
      {"::ffff:10.1.0.9", true, true},
      {"2001:db8:ffff::1", true, true},
      {"2001:db9::1", true, false},
      {"::1", true, true},
      {"::2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Zeroed storage holds either form, so Contains can be called through one sockaddr pointer and
    // tells the two apart by family.
    sockaddr_storage s{};
    if (c.v6) {
      const sockaddr_in6 a = v6(c.text);
      std::memcpy(&s, &a, sizeof a);
    } else {
      const sockaddr_in a = v4(c.text);
      std::memcpy(&s, &a, sizeof a);
    }
    EXPECT_EQ(allowed.Contains(reinterpret_cast<const sockaddr*>(&s)), c.allowed);
  }
  const sockaddr_in mapped = v4("127.0.0.1");
  EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&mapped)), "127.0.0.1");
  // An empty list matches no peer.
  EXPECT_FALSE(SourceAddresses({}).Contains(reinterpret_cast<const sockaddr*>(&mapped)));
}

}  // namespace
}  // namespace lanzhou::server
