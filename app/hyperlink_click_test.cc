// The real window's hyperlink handler against a served hyperlink list. The desktop's opener
// is the real one (platform/os/open_address), which starts "xdg-open"; a stand-in of that
// name, first on the search path, records what it was asked to open.
#include <QTest>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/main_window.h"
#include "deploy/deployment.h"
#include "runtime/ui/qt_access.h"
#include "runtime/ui/test_application.h"
#include "testing/demo_services.h"
#include "testing/temp_dir.h"
#include "web/testing/web_test_util.h"

namespace {

namespace fs = std::filesystem;
using lanzhou::ui::WidgetOf;
using namespace lanzhou::testing;

const char kListed[] = "https://example.test/购买?a=1&b=2";

// The program's window without the single-instance guard and the startup notice (tests in
// parallel processes must not meet) and with a query button that starts nothing.
class TestWindow : public rg_my_main_window {
 public:
  std::int32_t rg_ChuangJianWanBi(void*, std::int32_t) override { return 0; }
  std::int32_t rg_AnNiuBeiDanJi(void*, std::int32_t) override { return 0; }
};

class HyperlinkClickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lanzhou::ui::TestApplication();
    site_.Write("liebiao/qvzcmwz.txt", kListed);
    server_ = std::make_unique<LocalHttpsServer>(HttpsServerOptions{.root = site_.path()});
    ASSERT_NE(server_->port(), 0);
    TrustDemoCa();
    lanzhou::Deployment d = lanzhou::CurrentDeployment();
    d.list_host = server_->host();
    lanzhou::SetDeployment(d);

    const fs::path opener = fs::path(tools_.path()) / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << Record()
                          << "'; done\n";
    fs::permissions(opener, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (tools_.path().string() + ":" + saved_path_).c_str(), 1);

    window_ = std::make_unique<TestWindow>();
    ASSERT_TRUE(window_->Create());
    window_->Show();
  }

  void TearDown() override {
    window_.reset();
    setenv("PATH", saved_path_.c_str(), 1);
  }

  std::string Record() const { return tools_.File("opened.txt"); }
  std::string Opened() const {
    std::ifstream in(Record());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir site_;
  TempDir tools_;
  std::unique_ptr<LocalHttpsServer> server_;
  std::string saved_path_;
  std::unique_ptr<TestWindow> window_;
};

// Only a click on the hyperlink box opens what the list names; the handler raised for any
// other source, and clicks elsewhere in the window, open nothing.
TEST_F(HyperlinkClickTest, OnlyTheHyperlinkBoxOpensTheListedAddress) {
  TestWindow& w = *window_;
  for (void* source :
       {static_cast<void*>(&w.rg_ChaXunAnNiu), static_cast<void*>(&w.rg_DaoJiShiAnNiu),
        static_cast<void*>(&w), static_cast<void*>(nullptr)}) {
    w.rg_LianJieBeiDanJi(source, 0);
  }
  QTest::mouseClick(WidgetOf(w.rg_FuJiaMaBianJiKuang), Qt::LeftButton);
  QTest::mouseClick(WidgetOf(w.rg_TiShiBiaoQian), Qt::LeftButton);
  EXPECT_EQ(Opened(), "");

  QTest::mouseClick(WidgetOf(w.rg_WangZhanLianJie), Qt::LeftButton);
  EXPECT_EQ(Opened(), std::string(kListed) + "\n");
}

}  // namespace
