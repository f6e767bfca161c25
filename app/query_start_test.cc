// The configuration text's fields and the order in which the configuration sources are
// asked. (The whole query start against the real deployment is tested in demo/.)
#include "app/query_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/main_window.h"
#include "deploy/deployment.h"
#include "runtime/ui/test_application.h"

namespace {

using lanzhou::W;
using lanzhou::WideToUtf8;

TEST(ConfigurationText, FieldsAreCutBetweenTheirMarkersAndThePortReadAsDecimal) {
  const struct {
    const char* text;
    bool usable;
    const char* address;
    std::int32_t port;
  } cases[] = {
      {"中间件服务器IP=10.0.0.7哈哈\r\n服务器端口号=7000嘿嘿", true, "10.0.0.7", 7000},
      {"前言\n中间件服务器IP=a.example哈哈 其他 服务器端口号=7000嘿嘿 后记", true, "a.example",
       7000},
      {"中间件服务器IP=10.0.0.7哈哈服务器端口号=7000abc嘿嘿", true, "10.0.0.7", 7000},
      {"中间件服务器IP=10.0.0.7哈哈服务器端口号= +7000嘿嘿", true, "10.0.0.7", 7000},
      {"中间件服务器IP=10.0.0.7哈哈服务器端口号=嘿嘿", true, "10.0.0.7", 0},
      // The first field of each kind counts.
      {"中间件服务器IP=1.1.1.1哈哈中间件服务器IP=2.2.2.2哈哈服务器端口号=1嘿嘿服务器端口号=2嘿嘿",
       true, "1.1.1.1", 1},
      // A missing end marker leaves the field empty.
      {"中间件服务器IP=10.0.0.7\n服务器端口号=7000", true, "", 0},
      {"中间件", true, "", 0},
      // Without the word the text is not usable, even with a port field.
      {"服务器端口号=7000嘿嘿", false, "", 7000},
      {"<html><body>404</body></html>", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CWString text = W(c.text);
    EXPECT_EQ(lanzhou::app::IsUsableConfiguration(text), c.usable);
    const auto fields = lanzhou::app::ReadServerFields(text);
    EXPECT_EQ(WideToUtf8(fields.address), c.address);
    EXPECT_EQ(lanzhou::ReadDecimal(fields.port), c.port);
  }
}

TEST(ConfigurationSearch, TheSourcesAreAskedInOrderUntilOneNamesTheMiddleware) {
  lanzhou::ui::TestApplication();
  lanzhou::Deployment deployment = lanzhou::CompiledDeployment();
  deployment.primary_host = "primary.test";
  deployment.fallback_host = "fallback.test:8443";
  deployment.seller_site = "shop.test";
  lanzhou::SetDeployment(deployment);

  const std::string good = "中间件服务器IP=10.0.0.7哈哈服务器端口号=7000嘿嘿";
  const std::string bad = "<html>404</html>";
  const std::string primary_url = "https://primary.test/qvcjshuju/qvzjjwz.txt";
  const std::string fallback_url = "https://fallback.test:8443/qvzjj/qvzjjwz.txt";
  const struct {
    const char* name;
    std::string primary, fallback, note;
    std::vector<std::string> asked;  // downloads, then "note" when the note was read
  } cases[] = {
      {"primary good", good, bad, bad, {primary_url}},
      {"fallback good", bad, good, bad, {primary_url, fallback_url}},
      {"note good", bad, bad, good, {primary_url, fallback_url, "note"}},
      {"all bad", bad, bad, bad, {primary_url, fallback_url, "note"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    std::vector<rg_WenBenShuZuLei> headers;
    lanzhou::app::QueryStartSources sources;
    sources.download = [&](const CWString& url, const std::optional<rg_WenBenShuZuLei>& h) {
      asked.push_back(WideToUtf8(url));
      headers.push_back(h.value_or(rg_WenBenShuZuLei{W("(none)")}));
      return W(WideToUtf8(url) == primary_url ? c.primary : c.fallback);
    };
    sources.shared_note = [&] {
      asked.push_back("note");
      return W(c.note);
    };
    rg_my_main_window window;
    window.rg_FuWuQiIP = u"stale";
    window.rg_FuWuQiDuanKou = u"1";
    lanzhou::app::FindServer(window, sources);

    EXPECT_EQ(asked, c.asked);
    // The primary goes without extra header lines, the fallback with one: the seller's site
    // alone, without name or colon.
    ASSERT_GE(headers.size(), 1u);
    EXPECT_EQ(headers[0], rg_WenBenShuZuLei{W("(none)")});
    if (headers.size() > 1) {
      EXPECT_EQ(headers[1], rg_WenBenShuZuLei{W("shop.test")});
    }

    const bool found = c.asked.size() < 3 || c.note == good;
    EXPECT_EQ(WideToUtf8(window.rg_PeiZhiWenBen), found ? good : bad);
    EXPECT_EQ(window.rg_FuWuQiIP, found ? u"10.0.0.7" : u"");
    EXPECT_EQ(window.rg_FuWuQiDuanKou, found ? u"7000" : u"");
  }
  lanzhou::SetDeployment(lanzhou::CompiledDeployment());
}

}  // namespace
