// The real window's hyperlink handler against a served hyperlink list. The desktop's opener
// is the real one (platform/os/open_address), which starts "xdg-open"; a stand-in of that
// name, first on the search path, records what it was asked to open.
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/blocking_step.h"
#include "app/main_window.h"
#include "deploy/deployment.h"
#include "runtime/ui/qt_access.h"
#include "runtime/ui/test_application.h"
#include "testing/demo_services.h"
#include "testing/temp_dir.h"
#include "web/testing/web_test_util.h"

namespace {

namespace fs = std::filesystem;
using lanzhou::testing::HttpsServerOptions;
using lanzhou::testing::LocalHttpsServer;
using lanzhou::testing::TempDir;
using lanzhou::testing::TrustDemoCa;
using lanzhou::ui::PumpUntil;
using lanzhou::ui::WidgetOf;

const char kListed[] = "https://example.test/购买?a=1&b=2";

// A TCP relay on 127.0.0.1 in front of a local server. It accepts at once but passes
// nothing on, either way, until Open(): until then a client sees a server that has taken
// the connection and not answered. Its destruction closes every connection.
class HeldRelay {
 public:
  explicit HeldRelay(int target_port) : target_port_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, Raw(&address), size) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, Raw(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~HeldRelay() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (std::thread& t : connections_) t.join();
    if (listener_ >= 0) close(listener_);
  }
  HeldRelay(const HeldRelay&) = delete;
  HeldRelay& operator=(const HeldRelay&) = delete;

  // 0 when the relay could not listen.
  int port() const { return port_; }
  // Any thread.
  void Open() { open_ = true; }

 private:
  static constexpr int kLookMs = 10;  // how often the flags are looked at

  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  static sockaddr* Raw(sockaddr_in* address) { return reinterpret_cast<sockaddr*>(address); }

  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, kLookMs) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) connections_.emplace_back([this, client] { Relay(client); });
    }
  }

  void Relay(int client) {
    while (!open_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(target_port_);
    if (!stop_ && upstream >= 0 && connect(upstream, Raw(&address), sizeof address) == 0) {
      Pump(client, upstream);
    }
    if (upstream >= 0) close(upstream);
    close(client);
  }

  // Copies both ways until either side ends or the relay stops.
  void Pump(int a, int b) {
    char buffer[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, kLookMs) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = write(p[1 - i].fd, buffer + sent, n - sent);
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> open_{false};
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> connections_;  // the accepter's until it has been joined
};

// Serves the UI thread's events for `ms` milliseconds.
void PumpFor(int ms) {
  QElapsedTimer clock;
  clock.start();
  PumpUntil([&] { return clock.elapsed() >= ms; });
}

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
    SetListHost(server_->host());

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

  static void SetListHost(const std::string& host) {
    lanzhou::Deployment d = lanzhou::CurrentDeployment();
    d.list_host = host;
    lanzhou::SetDeployment(d);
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
  // Every list downloaded meanwhile has arrived and been handed on.
  EXPECT_TRUE(PumpUntil([] { return !lanzhou::app::StepThreadsRunning(); }));
  PumpFor(200);
  EXPECT_EQ(Opened(), "");

  QTest::mouseClick(WidgetOf(w.rg_WangZhanLianJie), Qt::LeftButton);
  EXPECT_TRUE(PumpUntil([&] { return !Opened().empty(); }, 10000));
  EXPECT_EQ(Opened(), std::string(kListed) + "\n");
}

}  // namespace

// The click used to download the list on the UI thread: a list server that had not answered
// froze the window for up to the download's time-out. Now the window serves its events while
// the list is awaited, the listed address still opens once the server answers, and a window
// closed before that opens nothing.
TEST_F(HyperlinkClickTest, TheWindowServesItsEventsWhileTheListServerHasNotAnswered) {
  {
    SCOPED_TRACE("the server answers late");
    HeldRelay relay(server_->port());
    ASSERT_NE(relay.port(), 0);
    SetListHost("localhost:" + std::to_string(relay.port()));
    // The ticks keep coming only while the UI thread serves its events.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(20);
    // The list server answers only once the UI thread has run this timer; a click that held
    // the UI thread would wait for its download's time-out and open nothing.
    QTimer::singleShot(300, [&relay] { relay.Open(); });
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(WidgetOf(window_->rg_WangZhanLianJie), Qt::LeftButton);
    EXPECT_TRUE(PumpUntil([&] { return !Opened().empty(); }, 10000))
        << "not within 10 s (the download's time-out is 15 s)";
    EXPECT_EQ(Opened(), std::string(kListed) + "\n");
    EXPECT_GE(ticks, 10) << clock.elapsed() << " ms";
  }
  {
    SCOPED_TRACE("the window closes before the server answers");
    HeldRelay relay(server_->port());
    ASSERT_NE(relay.port(), 0);
    SetListHost("localhost:" + std::to_string(relay.port()));
    QTest::mouseClick(WidgetOf(window_->rg_WangZhanLianJie), Qt::LeftButton);
    PumpFor(300);
    window_->Close();
    EXPECT_TRUE(PumpUntil([&] { return !window_->created(); }));
    relay.Open();
    EXPECT_TRUE(PumpUntil([] { return !lanzhou::app::StepThreadsRunning(); }, 10000));
    PumpFor(200);
  }
  // Only the first click opened anything.
  EXPECT_EQ(Opened(), std::string(kListed) + "\n");
}
