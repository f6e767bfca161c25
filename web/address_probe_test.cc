#include "web/address_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deploy/deployment.h"
#include "testing/demo_services.h"

namespace {

using lanzhou::ProbeTimeouts;
using lanzhou::QueryPublicAddress;
using lanzhou::WideToUtf8;
using lanzhou::testing::LocalAddressService;
using lanzhou::testing::UnusedLoopbackPort;
using std::chrono::milliseconds;

TEST(AddressProbe, RequestBytesAreFixed) {
  const std::string request = lanzhou::ProbeRequest("ns.example.test");
  EXPECT_EQ(request,
            "GET / HTTP/1.1\r\nAccept-Language: zh-CN,zh;q=0.9\r\nHost:ns.example.test\r\n\r\n");
  EXPECT_EQ(request.find("Host:"), 54u - 5u);  // 54 bytes up to and including "Host:"
}

TEST(AddressProbe, OutcomesAgainstALocalService) {
  const std::string digits = "0123456789";
  std::string long_reply;
  for (int i = 0; i < 60; ++i) long_reply += digits;
  std::string full_reply;
  for (int i = 0; i < 32; ++i) full_reply += "0123456789abcdef";
  const struct {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"address", "127.0.0.1\r\n"},
      {"zero", "127.0.0.1\r\n"},                     // cut at the zero byte
      {"full", full_reply + "\r\n"},                 // exactly 512 bytes, still terminated
      {"long", long_reply.substr(0, 512) + "\r\n"},  // cut at 512 bytes
      {"close", ""},                                 // closed without data
      {"echo", lanzhou::ProbeRequest("localhost") + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LocalAddressService service(c.mode);
    ASSERT_NE(service.port(), 0);
    EXPECT_EQ(WideToUtf8(QueryPublicAddress("localhost", service.port())), c.expected);
  }
}

// Looks names up from a table, here, instead of asking a name server off this machine; and
// records what it was asked.
struct TableLookup {
  std::map<std::string, std::string> table{};
  std::vector<std::string> asked{};

  lanzhou::Ipv4Lookup Get() {
    return [this](const std::string& host) -> std::optional<std::uint32_t> {
      asked.push_back(host);
      const auto it = table.find(host);
      in_addr address{};
      if (it == table.end() || inet_pton(AF_INET, it->second.c_str(), &address) != 1) {
        return std::nullopt;
      }
      return address.s_addr;
    };
  }
};

TEST(AddressProbe, NoServiceOrUnknownHostGivesTheEmptyText) {
  EXPECT_EQ(QueryPublicAddress("127.0.0.1", UnusedLoopbackPort()), u"");
  // A name without an address is not connected to, even where a service would answer.
  LocalAddressService service;
  ASSERT_NE(service.port(), 0);
  TableLookup lookup;
  EXPECT_EQ(QueryPublicAddress("unlisted.localhost", service.port(), {}, lookup.Get()), u"");
  EXPECT_EQ(lookup.asked, std::vector<std::string>{"unlisted.localhost"});
}

// The probe connects to the address the name was looked up to and names the host, as it
// was given, in its request.
TEST(AddressProbe, ConnectsToTheLookedUpAddressAndNamesTheHost) {
  LocalAddressService service("echo");
  ASSERT_NE(service.port(), 0);
  TableLookup lookup{.table = {{"probe.localhost", "127.0.0.1"}}};
  EXPECT_EQ(WideToUtf8(QueryPublicAddress("probe.localhost", service.port(), {}, lookup.Get())),
            lanzhou::ProbeRequest("probe.localhost") + "\r\n");
}

TEST(AddressProbe, SystemLookupOfLocalNames) {
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  EXPECT_EQ(lanzhou::SystemIpv4Lookup("127.0.0.1"), loopback.s_addr);  // numeric: no lookup
  EXPECT_EQ(lanzhou::SystemIpv4Lookup("localhost"), loopback.s_addr);  // the hosts file
}

// A service that accepts and never answers must not hold the caller: the receive is bounded
// and its failure gives the line break alone.
TEST(AddressProbe, SilentServiceEndsAfterTheReceiveTimeOut) {
  LocalAddressService service("silent");
  ASSERT_NE(service.port(), 0);
  const ProbeTimeouts timeouts{milliseconds(5000), milliseconds(1000)};
  EXPECT_EQ(QueryPublicAddress("localhost", service.port(), timeouts), u"\r\n");
}

TEST(AddressProbe, UsesTheDeploymentsHostAndPort) {
  LocalAddressService service("echo");
  ASSERT_NE(service.port(), 0);
  lanzhou::Deployment d = lanzhou::CurrentDeployment();
  d.probe_host = "localhost";
  d.probe_port = service.port();
  lanzhou::SetDeployment(d);
  EXPECT_EQ(WideToUtf8(rg_QuGongWangDiZhi()), lanzhou::ProbeRequest("localhost") + "\r\n");
}

}  // namespace
