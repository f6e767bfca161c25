#include "web/page_fetch.h"

#include <gtest/gtest.h>

#include "testing/demo_services.h"
#include "web/testing/web_test_util.h"

namespace {

using lanzhou::W;
using lanzhou::WideToUtf8;
using lanzhou::testing::Echo;
using lanzhou::testing::LocalHttpsServer;
using lanzhou::testing::ReadEcho;
using lanzhou::testing::TrustDemoCa;
using lanzhou::testing::Url;

TEST(AddHttpScheme, AddsHttpOnlyWhenNoSchemeOccursAnywhere) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"localhost:8443/a", "http://localhost:8443/a"},
      {"", "http://"},
      {"HTTPS://example.test/", "HTTPS://example.test/"},  // capitals still count
      {"Http://example.test/", "Http://example.test/"},
      {"https://example.test/", "https://example.test/"},
      // Not anchored: a scheme inside the query counts as well.
      {"example.test/go?to=http://other.test", "example.test/go?to=http://other.test"},
      {"ftp://example.test/", "http://ftp://example.test/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CWString url = W(c.url);
    lanzhou::AddHttpSchemeIfMissing(url);
    EXPECT_EQ(WideToUtf8(url), c.expected);
  }
}

class PageFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { TrustDemoCa(); }

  // Fetches `url` with no bodies, the given headers and every encoding; fills the outs.
  CByteBuffer Fetch(CWString& url, const std::optional<CByteBuffer>& bytes = std::nullopt) {
    return fetch_.rg_WangYeFangWen(url, std::nullopt, bytes, std::nullopt, u"", &cookies_,
                                   &header_lines_, &location_, &status_, CWString(), u"", u"", u"");
  }

  rg_WangLaoFangWenLei_CurlBan fetch_;
  rg_WenBenShuZuLei cookies_;
  rg_WenBenShuZuLei header_lines_;
  CWString location_;
  CWString status_;
};

TEST_F(PageFetchTest, BareAddressIsRequestedOverHttpAndHandedBack) {
  LocalHttpsServer plain({.plain = true});
  ASSERT_NE(plain.port(), 0);
  CWString url = W(plain.host() + "/test/echo");
  const Echo echo = ReadEcho(Fetch(url));
  EXPECT_EQ(url, W("http://" + plain.host() + "/test/echo"));
  EXPECT_EQ(status_, u"200");
  EXPECT_EQ(echo.method, "GET");
}

TEST_F(PageFetchTest, OutArgumentsComeFromTheLastResponse) {
  LocalHttpsServer server;
  ASSERT_NE(server.port(), 0);
  CWString url = Url(server, "/test/redirect/2");
  const CByteBuffer body = Fetch(url);
  EXPECT_EQ(rg_UTF8DaoWenBen(body), u"end cookie=");
  EXPECT_EQ(cookies_, (rg_WenBenShuZuLei{u"hop2=2; Path=/", u"hop1=1; Path=/", u"final=1"}));
  EXPECT_EQ(location_, u"/test/redirect/0");
  EXPECT_EQ(status_, u"200");
  EXPECT_EQ(header_lines_, fetch_.last_response().header_lines);
  EXPECT_EQ(fetch_.last_response().body, body);
}

TEST_F(PageFetchTest, EmptyByteBodyAndAbsentTextBodySendNoBody) {
  LocalHttpsServer server;
  ASSERT_NE(server.port(), 0);
  CWString url = Url(server, "/test/echo");
  const Echo echo = ReadEcho(Fetch(url, CByteBuffer()));
  EXPECT_EQ(echo.method, "GET");
  EXPECT_FALSE(echo.Has("content-length"));
  EXPECT_FALSE(echo.Has("transfer-encoding"));
}

TEST_F(PageFetchTest, TextFormStopsAtTheFirstZeroByte) {
  LocalHttpsServer server;
  ASSERT_NE(server.port(), 0);
  CWString url = Url(server, "/test/zero");
  EXPECT_EQ(
      fetch_.rg_WangYeFangWenWenBen(url, std::nullopt, std::nullopt, std::nullopt, u"", nullptr,
                                    nullptr, nullptr, nullptr, CWString(), u"", u"", u""),
      u"ab");
}

}  // namespace
