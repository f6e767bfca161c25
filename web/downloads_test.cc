#include "web/downloads.h"

#include <gtest/gtest.h>

#include "runtime/deployment.h"
#include "web/testing/local_services.h"
#include "web/testing/web_test_util.h"

namespace {

using lanzhou::FetchStartupNotice;
using namespace lanzhou::testing;

class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override { TrustDemoCa(); }

  void UseNoticeHost(const std::string& host) {
    Deployment d = CurrentDeployment();
    d.notice_host = host;
    SetDeployment(d);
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
  EXPECT_EQ(lanzhou::DownloadText(server.Url("/test/hang")), u"");
}

TEST(HttpsAddress, JoinsSchemeHostAndPath) {
  EXPECT_EQ(lanzhou::HttpsAddress("localhost:8443", u"/qvcjshuju/qvcjwzgg.txt"),
            u"https://localhost:8443/qvcjshuju/qvcjwzgg.txt");
}

}  // namespace
