// The program's window against the complete local deployment: the real main window (offscreen),
// the real middleware client library, the real middleware server on a seeded database, the
// demo HTTPS server and address service. The cooldown timer's ticks are raised by the tests,
// so no test waits for the 120 seconds of a cooldown.
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/blocking_step.h"
#include "app/machine_code.h"
#include "app/main_window.h"
#include "app/query_start.h"
#include "demo/testing/local_deployment.h"
#include "demo/testing/silent_listener.h"
#include "middleware/client_binding.h"
#include "platform/xl/testing/xls_reader.h"
#include "runtime/ui/qt_access.h"
#include "runtime/ui/test_application.h"
#include "server/testing/test_pki.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "usage/testing/log_messages.h"

namespace {

namespace fs = std::filesystem;
using lanzhou::W;
using lanzhou::WideToUtf8;
using lanzhou::testing::LocalDeployment;
using lanzhou::testing::SilentListener;

// The main window without the single-instance guard and the startup notice, so that tests
// in parallel processes do not meet; every other handler is the program's own. A press
// serves the window's events while it waits, so the real cooldown timer may tick during it;
// those ticks count only where a test lets them, the others count the ticks it raises.
class TestWindow : public rg_my_main_window {
 public:
  std::int32_t rg_ChuangJianWanBi(void*, std::int32_t) override { return 0; }
  std::int32_t rg_ShiZhongZhouQi(void* source, std::int32_t tag) override {
    if (!raising_tick && !real_ticks_count) return 0;
    return rg_my_main_window::rg_ShiZhongZhouQi(source, tag);
  }
  bool raising_tick = false;
  bool real_ticks_count = false;
};

const std::string kContact = lanzhou::CompiledDeployment().support_contact;

// The lines a press logs before the usage query, after a successful connection.
std::vector<std::string> StartLines() {
  return {"初始化成功", "连接岚舟插件服务器成功！", "正在查询.....请稍后..........",
          "正在查询请稍候........查询完成后会在软件目录生成使用表格....."};
}

const std::string kNoCodeLine =
    "你没有输入要查询的附加码.如果要查询指定附加码消费笔数.请输入附加码";
const std::string kInitialisationFailed = "初始化失败,请检查网络或重新打开软件尝试.";

class QueryStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lanzhou::ui::TestApplication();
    deployment_ = new LocalDeployment;
    if (!deployment_->Start({}, &setup_error_)) return;
    lanzhou::SetDeployment(deployment_->ClientDeployment());
    auto& binding = lanzhou::middleware::TheClientBinding();
    if (!binding.resolved()) {
      const auto error =
          binding.Resolve(lanzhou::testing::BinDir(), std::string("/nonexistent/libCLIENT.so"));
      if (error) setup_error_ = WideToUtf8(error->description);
    }
  }
  static void TearDownTestSuite() {
    delete deployment_;
    deployment_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(setup_error_, "");
    // Every source good, each naming the server and saying which it is.
    WriteSources(Config("主服务器"), Config("备用服务器"), NotePage("共享笔记"));
    // The workbook lands in the current folder.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_dir_ = deployment_->Folder(std::string("work-") + info->name());
    previous_dir_ = fs::current_path();
    fs::current_path(work_dir_);
    window_ = std::make_unique<TestWindow>();
    ASSERT_TRUE(window_->Create());
    window_->Show();
  }

  void TearDown() override {
    window_.reset();
    fs::current_path(previous_dir_);
  }

  static std::string Config(const std::string& label) {
    return lanzhou::testing::ConfigurationText(label, "127.0.0.1", deployment_->middleware_port());
  }
  static std::string NotePage(const std::string& label) {
    return lanzhou::testing::SharedNotePage(
        "<p>" + label + "</p><p>中间件服务器IP=127.0.0.1哈哈</p><p>服务器端口号=" +
        std::to_string(deployment_->middleware_port()) + "嘿嘿</p>");
  }
  // Null removes the file: the server then answers with its error page.
  static void WriteSources(const char* primary, const char* fallback, const char* note) {
    deployment_->WriteSiteFile(lanzhou::testing::kPrimaryPath, primary);
    deployment_->WriteSiteFile(lanzhou::testing::kFallbackPath, fallback);
    deployment_->WriteSiteFile(lanzhou::testing::kSharedNotePath, note);
  }
  static void WriteSources(const std::string& primary, const std::string& fallback,
                           const std::string& note) {
    WriteSources(primary.c_str(), fallback.c_str(), note.c_str());
  }

  // The program's sources with a machine code that needs no wait for the serials.
  static lanzhou::app::QueryStartSources QuickSources(const CWString& machine_code = u"553533") {
    auto sources = lanzhou::app::QueryStartSources::Program();
    sources.machine_code = [machine_code] { return machine_code; };
    return sources;
  }

  void Click() {
    QTest::mouseClick(lanzhou::ui::WidgetOf(window_->rg_ChaXunAnNiu), Qt::LeftButton);
  }
  void StartQuick(const CWString& machine_code = u"553533") {
    lanzhou::app::StartQuery(*window_, QuickSources(machine_code));
  }
  void Tick() {
    window_->raising_tick = true;
    window_->rg_LengQueShiZhong.tick_event().Raise(&window_->rg_LengQueShiZhong);
    window_->raising_tick = false;
  }
  // Raises ticks until the cooldown has ended; returns how many it took.
  int TickUntilReady() {
    int ticks = 0;
    while (!window_->rg_ChaXunAnNiu.enabled() && ticks < 4000) {
      Tick();
      ++ticks;
    }
    return ticks;
  }

  // The messages of the log box, without their time stamps (each checked for its form).
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const CWString& message :
         lanzhou::usage::testing::LogMessages(window_->rg_XinXiBianJiKuang.text())) {
      messages.push_back(WideToUtf8(message));
    }
    return messages;
  }
  bool WaitForMessage(const std::string& message, int timeout_ms = 90000) {
    return lanzhou::ui::PumpUntil(
        [&] {
          for (const auto& m : Messages())
            if (m == message) return true;
          return false;
        },
        timeout_ms);
  }
  std::string Caption() const { return WideToUtf8(window_->rg_ChaXunAnNiu.text()); }
  std::string Countdown() const { return WideToUtf8(window_->rg_DaoJiShiAnNiu.text()); }

  static LocalDeployment* deployment_;
  static std::string setup_error_;
  std::string work_dir_;
  fs::path previous_dir_;
  std::unique_ptr<TestWindow> window_;
};

LocalDeployment* QueryStartTest::deployment_ = nullptr;
std::string QueryStartTest::setup_error_;

TEST_F(QueryStartTest, APressForASeededCodeLogsEveryLineInOrderAndWritesTheWorkbook) {
  window_->rg_XinXiBianJiKuang.SetText(W("启动公告"));
  window_->rg_FuJiaMaBianJiKuang.SetText(W("m100x60"));
  Click();

  // The press locked the button and cleared the startup notice; the cooldown runs.
  EXPECT_FALSE(window_->rg_ChaXunAnNiu.enabled());
  EXPECT_TRUE(window_->rg_LengQueShiZhong.running());
  EXPECT_EQ(window_->rg_LengQueShiZhong.interval(), 1000);
  EXPECT_EQ(window_->rg_ChaXunCiShu, 1);
  EXPECT_EQ(Messages(), StartLines());

  const std::string last =
      "警告,当前注册码余额已不足50,不能使用.因注册码消费统计有延迟请提前50续费";
  ASSERT_TRUE(WaitForMessage(last)) << WideToUtf8(window_->rg_XinXiBianJiKuang.text());
  std::vector<std::string> expected = StartLines();
  expected.insert(
      expected.end(),
      {"附加码:m100x60当前一共消费了60条（天）------该注册码附加码最多可以消费：100天（条）",
       "当前注册码附加码授权余额：40天（笔）",
       "岚舟插件计费方法：以今天为例。如果今天5台电脑使用了该注册码和附加码。则在总天数（笔数内扣除"
       "5天"
       "）。今天未使用则不扣天数",
       "请在余额低于50天（笔）之内提前联系淘宝墨禾坊或联系微信号" + kContact +
           "续费。以免到消费完了后所有电脑会进入黑名单注册返回8。注册失败从而影响使用",
       "岚舟使用消费明细文档。已经导出在查询同目录下请使用Excel或WPS打开消费明细查看你的注册码附加"
       "码使"
       "用记录",
       "当前注册码附加码余额已经不足,请及时联系微信号 " + kContact + " 续费", last});
  EXPECT_EQ(Messages(), expected);

  const std::string workbook = work_dir_ + "/岚舟插件消费记录.xls";
  ASSERT_TRUE(lanzhou::ui::PumpUntil([&] { return fs::exists(workbook); }, 60000));
  // The header row and the 60 records, as a reader that no one here wrote sees them.
  std::string error;
  const auto book = lanzhou::xl::testing::ReadWithXlrd(workbook, &error);
  ASSERT_TRUE(book) << error;
  ASSERT_EQ(book->sheets.size(), 1u);
  EXPECT_EQ(book->sheets[0].rows, 61);
  const auto* first_code = book->sheets[0].Find(1, 0);
  ASSERT_NE(first_code, nullptr);
  EXPECT_EQ(first_code->text, "m100x60");

  // Ticks (the real timer's and the raised ones) bring the button back.
  TickUntilReady();
  EXPECT_TRUE(window_->rg_ChaXunAnNiu.enabled());
  EXPECT_EQ(Caption(), "查询并导出消费记录");
  EXPECT_EQ(Countdown(), "120");
  EXPECT_FALSE(window_->rg_LengQueShiZhong.running());
  EXPECT_EQ(window_->rg_LengQueShiZhong.interval(), 0);
}

TEST_F(QueryStartTest, TheCooldownCountsDownOneSecondATickAndUnlocksAfterTheLast) {
  StartQuick();
  ASSERT_EQ(Countdown(), "120");
  Tick();
  EXPECT_EQ(Caption(), "查询冷却中119");
  EXPECT_EQ(Countdown(), "119");
  EXPECT_FALSE(window_->rg_ChaXunAnNiu.enabled());

  // A tick from any other source changes nothing.
  window_->raising_tick = true;
  window_->rg_LengQueShiZhong.tick_event().Raise(&window_->rg_DaoJiShiAnNiu);
  window_->rg_ShiZhongZhouQi(&window_->rg_ChaXunAnNiu, 0);
  window_->raising_tick = false;
  EXPECT_EQ(Countdown(), "119");

  for (int i = 0; i < 118; ++i) Tick();
  EXPECT_EQ(Caption(), "查询冷却中1");
  EXPECT_FALSE(window_->rg_ChaXunAnNiu.enabled());
  EXPECT_TRUE(window_->rg_LengQueShiZhong.running());
  Tick();
  EXPECT_TRUE(window_->rg_ChaXunAnNiu.enabled());
  EXPECT_EQ(Caption(), "查询并导出消费记录");
  EXPECT_EQ(Countdown(), "120");
  EXPECT_FALSE(window_->rg_LengQueShiZhong.running());
  EXPECT_EQ(window_->rg_LengQueShiZhong.interval(), 0);
}

// Which source the configuration came from, told by the label line each source carries.
TEST_F(QueryStartTest, TheServerIsFoundThroughPrimaryFallbackOrSharedNote) {
  const std::string bad = "<html><body>服务器维护</body></html>";
  const struct {
    const char* name;
    std::string primary, fallback, note;
    std::string source_label;  // empty: no source named the server
    std::vector<std::string> lines;
  } cases[] = {
      {"primary good", Config("主服务器"), Config("备用服务器"), NotePage("共享笔记"), "主服务器",
       StartLines()},
      {"primary without the word, fallback good", bad, Config("备用服务器"), NotePage("共享笔记"),
       "备用服务器", StartLines()},
      {"both bad, shared note good", bad, bad, NotePage("共享笔记"), "共享笔记", StartLines()},
      {"all bad", bad, bad, "<html></html>", "", {kInitialisationFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSources(c.primary, c.fallback, c.note);
    window_ = std::make_unique<TestWindow>();
    ASSERT_TRUE(window_->Create());
    StartQuick();
    const std::string text = WideToUtf8(window_->rg_PeiZhiWenBen);
    if (c.source_label.empty()) {
      EXPECT_EQ(window_->rg_FuWuQiIP, u"");
      EXPECT_EQ(window_->rg_FuWuQiDuanKou, u"");
    } else {
      EXPECT_EQ(text.rfind(c.source_label, 0), 0u) << text;
      EXPECT_EQ(window_->rg_FuWuQiIP, u"127.0.0.1");
      EXPECT_EQ(lanzhou::ReadDecimal(window_->rg_FuWuQiDuanKou), deployment_->middleware_port());
    }
    EXPECT_EQ(Messages(), c.lines);
    if (c.lines.size() > 1) {
      ASSERT_TRUE(WaitForMessage(kNoCodeLine));
    }
  }
}

TEST_F(QueryStartTest, AServerThatCannotBeReachedOrHasNoDatabaseIsReported) {
  // Nothing listens at the named port: the library cannot be initialised.
  const std::string unused = lanzhou::testing::ConfigurationText("主服务器", "127.0.0.1", 1);
  WriteSources(unused, unused, NotePage("共享笔记"));
  StartQuick();
  EXPECT_EQ(Messages(), std::vector<std::string>{kInitialisationFailed});

  // A server without the database qvxf: initialised, but the connection fails.
  lanzhou::testing::ServerProcess other(deployment_->Folder("other-server"));
  lanzhou::testing::ServerOptions options;
  options.sqlite_path = deployment_->Folder("other-server") + "/other.sqlite";
  std::string error;
  ASSERT_TRUE(lanzhou::testing::SeedSqliteFile(options.sqlite_path, &error)) << error;
  // The same server with its database under another name.
  const std::string config_path = deployment_->Folder("other-server") + "/renamed.toml";
  std::string config = lanzhou::testing::ServerConfigToml(options);
  for (std::size_t at; (at = config.find("qvxf")) != std::string::npos;) {
    config.replace(at, 4, "elsewhere");
  }
  ASSERT_TRUE(lanzhou::testing::WriteFileText(config_path, config));
  lanzhou::testing::ChildProcess server;
  const std::string port_file = deployment_->Folder("other-server") + "/port";
  ASSERT_TRUE(server.Spawn(
      {lanzhou::testing::BinDir() + "/lanzhou-middleware", "--config", config_path, "--port-file",
       port_file},
      deployment_->Folder("other-server") + "/server.log",
      lanzhou::testing::ChildSanitizerEnvironment(deployment_->Folder("other-server"))));
  ASSERT_TRUE(lanzhou::ui::PumpUntil(
      [&] { return !lanzhou::testing::ReadFileText(port_file).empty() || !server.Running(); },
      60000));
  const int port = std::atoi(lanzhou::testing::ReadFileText(port_file).c_str());
  ASSERT_GT(port, 0) << lanzhou::testing::ReadFileText(deployment_->Folder("other-server") +
                                                       "/server.log");
  const std::string renamed = lanzhou::testing::ConfigurationText("主服务器", "127.0.0.1", port);
  WriteSources(renamed, renamed, renamed);
  window_ = std::make_unique<TestWindow>();
  ASSERT_TRUE(window_->Create());
  StartQuick();
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"初始化成功",
                                      "连接岚舟插件服务器失败,请检查网络或联系微信" + kContact}));
  EXPECT_EQ(window_->rg_ChaXunCiShu, 0);
  // The button stays locked; the cooldown unlocks it.
  EXPECT_FALSE(window_->rg_ChaXunAnNiu.enabled());
  EXPECT_TRUE(window_->rg_LengQueShiZhong.running());
}

// The middleware client library once read the CA bundle from its own copy of the build's
// values, so a deployment set by the program never reached it: a middleware server whose
// certificate only the program's bundle vouches for is reached, and only with that bundle.
TEST_F(QueryStartTest, TheMiddlewareIsCheckedAgainstTheProgramsCaBundle) {
  const std::string folder = deployment_->Folder("own-ca-server");
  lanzhou::testing::ServerOptions options;
  ASSERT_TRUE(lanzhou::testing::MakeUntrustedCertificate(folder, &options.certificate));
  options.sqlite_path = folder + "/qvxf.sqlite";
  std::string error;
  ASSERT_TRUE(lanzhou::testing::SeedSqliteFile(options.sqlite_path, &error)) << error;
  lanzhou::testing::ServerProcess server(folder);
  ASSERT_TRUE(server.Start(options, &error)) << error;
  const std::string config =
      lanzhou::testing::ConfigurationText("主服务器", "127.0.0.1", server.port());
  WriteSources(config, config, config);

  // The deployment's bundle holds the demo CA only.
  StartQuick();
  EXPECT_EQ(Messages(), std::vector<std::string>{kInitialisationFailed});

  // The program's bundle: the demo CA (for its web servers) and the server's own certificate.
  const std::string bundle = folder + "/bundle.pem";
  ASSERT_TRUE(lanzhou::testing::WriteFileText(
      bundle, lanzhou::testing::ReadFileText(lanzhou::testing::DemoCaBundle()) +
                  lanzhou::testing::ReadFileText(options.certificate.certificate)));
  lanzhou::Deployment own = deployment_->ClientDeployment();
  own.ca_bundle = bundle;
  lanzhou::SetDeployment(own);
  window_ = std::make_unique<TestWindow>();
  ASSERT_TRUE(window_->Create());
  StartQuick();
  const std::vector<std::string> messages = Messages();
  // The press's task ends (no code was entered) before its window goes and the deployment
  // changes back: a window is never destroyed while a task of the pool delivers to it.
  EXPECT_TRUE(WaitForMessage(kNoCodeLine)) << WideToUtf8(window_->rg_XinXiBianJiKuang.text());
  window_.reset();
  lanzhou::SetDeployment(deployment_->ClientDeployment());
  EXPECT_EQ(messages, StartLines());
}

TEST_F(QueryStartTest, FromTheTwelfthConnectionOnTheRunningCooldownLasts3600Seconds) {
  for (int press = 1; press <= 13; ++press) {
    SCOPED_TRACE("press " + std::to_string(press));
    StartQuick();
    ASSERT_EQ(window_->rg_ChaXunCiShu, press);
    const bool long_cooldown = press >= 12;
    EXPECT_EQ(Countdown(), long_cooldown ? "3600" : "120");
    Tick();
    EXPECT_EQ(Caption(), long_cooldown ? "查询冷却中3599" : "查询冷却中119");
    EXPECT_EQ(TickUntilReady(), long_cooldown ? 3599 : 119);
    EXPECT_EQ(Countdown(), "120");
    // The usage query of an empty code box ends at once; the next press starts after it.
    ASSERT_TRUE(WaitForMessage(kNoCodeLine));
  }
}

TEST_F(QueryStartTest, TheIdentityIsThePublicAddressAPlusAndTheMachineCode) {
  const struct {
    const char* name;
    CWString machine_code;
    std::string logged_identity;  // as the server's log escapes it
  } cases[] = {
      {"the worked example's code", lanzhou::MixMachineCode(u"12"),
       "identity=127.0.0.1\\x0d\\x0a+553533\n"},
      {"no serial could be read", lanzhou::MixMachineCode(u""), "identity=127.0.0.1\\x0d\\x0a+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_ = std::make_unique<TestWindow>();
    ASSERT_TRUE(window_->Create());
    StartQuick(c.machine_code);
    ASSERT_EQ(Messages(), StartLines());
    EXPECT_NE(
        deployment_->MiddlewareLog().find("session opened: peer=127.0.0.1 " + c.logged_identity),
        std::string::npos)
        << deployment_->MiddlewareLog();
    ASSERT_TRUE(WaitForMessage(kNoCodeLine));
  }
}

TEST_F(QueryStartTest, ClosingTheWindowClosesTheLinkAndSendsTheExitMessage) {
  StartQuick();
  ASSERT_EQ(Messages(), StartLines());
  ASSERT_TRUE(WaitForMessage(kNoCodeLine));
  ASSERT_EQ(deployment_->MiddlewareLog().find("client tool exit"), std::string::npos);
  // During the cooldown.
  ASSERT_TRUE(window_->rg_LengQueShiZhong.running());
  window_->Close();
  ASSERT_TRUE(lanzhou::ui::PumpUntil([&] { return !window_->created(); }));
  const std::string log = deployment_->MiddlewareLog();
  EXPECT_NE(log.find("client tool exit: peer=127.0.0.1 identity=127.0.0.1\\x0d\\x0a+553533"),
            std::string::npos)
      << log;
}

}  // namespace

namespace {

// How often `needle` occurs in `text`.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Points the named sources of the deployment at a server that accepts and never answers,
// and puts the deployment back afterwards, once no step thread uses it any more.
class HungSources {
 public:
  HungSources(LocalDeployment& deployment, bool configuration, bool shared_note, bool probe) {
    lanzhou::Deployment d = deployment.ClientDeployment();
    const std::string hung = "localhost:" + std::to_string(listener_.port());
    if (configuration) d.primary_host = d.fallback_host = hung;
    if (shared_note) d.shared_note_url = "https://" + hung + "/s/demo-note";
    if (probe) d.probe_port = static_cast<std::uint16_t>(listener_.port());
    restore_ = deployment.ClientDeployment();
    lanzhou::SetDeployment(d);
  }
  ~HungSources() {
    // An abandoned download or probe ends with its own time-out.
    EXPECT_TRUE(lanzhou::ui::PumpUntil([] { return !lanzhou::app::StepThreadsRunning(); }, 60000));
    lanzhou::SetDeployment(restore_);
  }
  int port() const { return listener_.port(); }

 private:
  SilentListener listener_;
  lanzhou::Deployment restore_;
};

// Counts the UI thread's timer ticks: they keep coming only while its events are served.
class TickCounter {
 public:
  TickCounter() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { ++ticks_; });
    timer_.start(50);
  }
  int ticks() const { return ticks_; }

 private:
  QTimer timer_;
  int ticks_ = 0;
};

// Hanging configuration servers used to freeze the window for three 15-second downloads in
// a row; now the window keeps serving its events and the sources share one budget.
TEST_F(QueryStartTest,
       HungConfigurationServersNeitherFreezeTheWindowNorHoldThePressBeyondItsBudget) {
  HungSources hung(*deployment_, /*configuration=*/true, /*shared_note=*/true, /*probe=*/false);
  ASSERT_NE(hung.port(), 0);
  window_->real_ticks_count = true;
  TickCounter counter;
  QElapsedTimer clock;
  clock.start();
  StartQuick();
  const auto elapsed = std::chrono::milliseconds(clock.elapsed());

  // The steps and their outcome are those of a press that found no server.
  EXPECT_EQ(Messages(), std::vector<std::string>{kInitialisationFailed});
  EXPECT_EQ(window_->rg_FuWuQiIP, u"");
  // Within the budget and a margin, not three time-outs.
  EXPECT_LT(elapsed, lanzhou::app::kConfigurationSearchBudget + std::chrono::seconds(5));
  // The event loop ran all along: the test's timer and the window's own cooldown counted.
  EXPECT_GT(counter.ticks(), 50) << elapsed.count() << " ms";
  EXPECT_LE(lanzhou::ReadDecimal(W(Countdown())), 110) << Countdown();
  EXPECT_FALSE(window_->rg_ChaXunAnNiu.enabled());
}

// A press whose window went away during one of its waits used to run on: probe, a new
// session, a query with an empty code. Now it stops at the wait: no library call, no
// session, nothing submitted.
TEST_F(QueryStartTest, APressWhoseWindowClosesDuringAWaitStopsThere) {
  const struct {
    const char* name;
    bool hung_configuration;
    bool hung_probe;
    bool slow_machine_code;
  } cases[] = {
      {"during the configuration download", true, false, false},
      {"during the machine code's wait", false, false, true},
      {"during the address probe", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_ = std::make_unique<TestWindow>();
    ASSERT_TRUE(window_->Create());
    window_->Show();
    HungSources hung(*deployment_, c.hung_configuration, false, c.hung_probe);
    auto sources = QuickSources();
    if (c.slow_machine_code) {
      // The program's own wait over serials that take their time.
      sources.machine_code = [] {
        const lanzhou::SerialReader slow = [] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          return std::string("A1");
        };
        return lanzhou::MachineCodeFrom({slow, slow, slow},
                                        [] { QCoreApplication::processEvents(); });
      };
    }
    auto probed = std::make_shared<std::atomic<int>>(0);
    sources.public_address = [probed, probe = sources.public_address] {
      probed->fetch_add(1);
      return probe();
    };
    const std::string log_before = deployment_->MiddlewareLog();
    QTimer::singleShot(c.slow_machine_code ? 300 : 1000, [this] { window_->Close(); });
    QElapsedTimer clock;
    clock.start();
    lanzhou::app::StartQuery(*window_, sources);
    const qint64 elapsed = clock.elapsed();

    EXPECT_FALSE(window_->created());
    // Promptly after the close, not after the hung step's time-out.
    EXPECT_LT(elapsed, 8000);
    EXPECT_EQ(probed->load(), c.hung_probe ? 1 : 0);
    EXPECT_EQ(window_->rg_ChaXunCiShu, 0);
    // No line was logged (the box went with the window) and no session was opened.
    const std::string log = deployment_->MiddlewareLog();
    EXPECT_EQ(Count(log, "session opened"), Count(log_before, "session opened")) << log;
  }
}

}  // namespace
