#include "web/address_probe.h"

#include <gtest/gtest.h>

#include "runtime/deployment.h"
#include "web/testing/local_services.h"

namespace {

using lanzhou::ProbeTimeouts;
using lanzhou::QueryPublicAddress;
using lanzhou::WideToUtf8;
using namespace lanzhou::testing;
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

TEST(AddressProbe, NoServiceOrUnknownHostGivesTheEmptyText) {
  EXPECT_EQ(QueryPublicAddress("127.0.0.1", UnusedLoopbackPort()), u"");
  EXPECT_EQ(QueryPublicAddress("no-such-host.invalid", 6666), u"");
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
  Deployment d = CurrentDeployment();
  d.probe_host = "localhost";
  d.probe_port = service.port();
  SetDeployment(d);
  EXPECT_EQ(WideToUtf8(rg_QuGongWangDiZhi()), lanzhou::ProbeRequest("localhost") + "\r\n");
}

}  // namespace
