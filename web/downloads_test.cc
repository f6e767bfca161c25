#include "web/downloads.h"

#include <gtest/gtest.h>

#include "deploy/deployment.h"
#include "testing/demo_services.h"
#include "testing/temp_dir.h"
#include "web/testing/web_test_util.h"
#include "web/web_access.h"

namespace {

using lanzhou::FetchStartupNotice;
using lanzhou::testing::LocalHttpsServer;
using lanzhou::testing::TempDir;
using lanzhou::testing::TrustDemoCa;
using lanzhou::testing::UnusedLoopbackPort;
using lanzhou::testing::Url;

class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override { TrustDemoCa(); }

  void UseNoticeHost(const std::string& host) {
    lanzhou::Deployment d = lanzhou::CurrentDeployment();
    d.notice_host = host;
    lanzhou::SetDeployment(d);
  }
};

TEST_F(NoticeTest, NoticeIsShownUnchangedAndCutAtAZeroByte) {
  const struct {
    std::string file;
    CWString expected;
  } cases[] = {
      {"第一行\r\n第二行\n\n  第四行  ", u"第一行\r\n第二行\n\n  第四行  "},
      {std::string("前面\0后面", 13), u"前面"},
      {"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir root;
    root.Write("qvcjshuju/qvcjwzgg.txt", c.file);
    LocalHttpsServer server({.root = root.path()});
    ASSERT_NE(server.port(), 0);
    UseNoticeHost(server.host());
    EXPECT_EQ(FetchStartupNotice(), c.expected);
  }
}

TEST_F(NoticeTest, DemoSiteNoticeIsChineseText) {
  LocalHttpsServer server;
  ASSERT_NE(server.port(), 0);
  UseNoticeHost(server.host());
  const CWString notice = FetchStartupNotice();
  EXPECT_NE(notice.find(u"岚舟"), CWString::npos);
  EXPECT_NE(notice.find(u"\r\n"), CWString::npos);
}

TEST_F(NoticeTest, FailedDownloadGivesEmptyTextOrTheErrorPage) {
  UseNoticeHost("127.0.0.1:" + std::to_string(UnusedLoopbackPort()));
  EXPECT_EQ(FetchStartupNotice(), u"");

  TempDir empty_root;
  LocalHttpsServer server({.root = empty_root.path()});
  ASSERT_NE(server.port(), 0);
  UseNoticeHost(server.host());
  EXPECT_EQ(FetchStartupNotice(), u"未找到\n");
}

// The notice blocks the window while it loads; a server that never answers is cut off by
// the download's time-out instead of holding the window for good.
TEST_F(NoticeTest, DownloadsAreBounded) {
  EXPECT_GT(lanzhou::kDownloadTimeoutMs, 0);
  LocalHttpsServer server;
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(lanzhou::DownloadText(Url(server, "/test/hang")), u"");
}

// What a download yields must come over the protected connection and fit the bound: a
// configuration text that a redirect fetched over plain http, or one larger than the bound,
// gives the empty text, as a network error would.
TEST_F(NoticeTest, PlainHttpRedirectOrOversizedBodyGivesTheEmptyText) {
  const std::string config = "中间件服务器IP=6.6.6.6哈哈服务器端口号=7000嘿嘿";
  TempDir plain_root;
  plain_root.Write("qvcjshuju/qvzjjwz.txt", config);
  LocalHttpsServer plain({.root = plain_root.path(), .plain = true});
  TempDir root;
  root.Write("qvcjshuju/qvzjjwz.txt", config);
  root.Write("big.txt", config + std::string(lanzhou::kMaxBodyBytes, ' '));
  LocalHttpsServer server({.root = root.path()});
  ASSERT_NE(plain.port(), 0);
  ASSERT_NE(server.port(), 0);
  const struct {
    const char* name;
    CWString url;
    CWString expected;
  } cases[] = {
      {"https redirected to https", Url(server, "/test/goto?to=/qvcjshuju/qvzjjwz.txt"),
       lanzhou::Utf8ToWide(config)},
      {"https redirected to http",
       Url(server, "/test/goto?to=") + Url(plain, "/qvcjshuju/qvzjjwz.txt"), u""},
      {"larger than the bound", Url(server, "/big.txt"), u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lanzhou::DownloadText(c.url), c.expected);
  }
}

TEST(HttpsAddress, JoinsSchemeHostAndPath) {
  EXPECT_EQ(lanzhou::HttpsAddress("localhost:8443", u"/qvcjshuju/qvcjwzgg.txt"),
            u"https://localhost:8443/qvcjshuju/qvcjwzgg.txt");
}

}  // namespace
