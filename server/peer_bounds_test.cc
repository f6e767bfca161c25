// What one peer can hold of the server, attacked through the real server binary: the balancer
// listener's slots (by the client address a PROXY header claims, and in time), the health
// watches, and the metrics listener that a balancer's /healthz check needs. Each test runs
// again inside a network namespace of its own, where the whole of 127.0.0.0/8 is its
// peers' to use.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "proto/health.grpc.pb.h"
#include "server/testing/middleware_client.h"
#include "server/testing/server_process.h"
#include "server/testing/source_proxy.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/network_namespace.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {
namespace {

namespace health = ::grpc::health::v1;
using Clock = std::chrono::steady_clock;
using grpc::StatusCode;

constexpr char kInside[] = "LANZHOU_PEER_BOUNDS_TEST_IN_NETWORK_NAMESPACE";
constexpr char kIdentity[] = "198.51.100.200+7";

// Slow HTTP peers: connections from 127.0.1.1 to 127.0.1.`count` that send half a request.
std::vector<int> SlowHttpPeers(int port, int count) {
  const std::string half = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<int> peers;
  for (int i = 1; i <= count; ++i) {
    const std::string source = "127.0.1." + std::to_string(i);
    const int fd = ConnectSilently(port, source.c_str());
    if (fd >= 0) send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    peers.push_back(fd);
  }
  return peers;
}

// A connection to the balancer listener that sends a valid header claiming `client` and then
// nothing: a TLS handshake that never starts.
int SilentAfterHeader(int port, const std::string& client) {
  const int fd = ConnectSilently(port);
  const std::string header = ProxyV2Header(client, 40000);
  if (fd >= 0 &&
      send(fd, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

class PeerBoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Inside()) return;
    dir_ = new TempDir("lz-peer-bounds");
    std::string error;
    ASSERT_TRUE(SeedSqliteFile(dir_->File("qvxf.sqlite"), &error)) << error;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (Inside()) {
      ASSERT_EQ(RunShell("ip link set lo up"), 0);
    }
  }

  static bool Inside() { return InNetworkNamespaceRun(kInside); }

  // Runs this test again in a private network namespace and judges by its result.
  void RunAgainInOwnNetwork() {
    if (RunShell("unshare -rn true 2>/dev/null") != 0) {
      GTEST_SKIP() << "no private network namespace can be made here";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const NamespaceRun run = RunTestInNetworkNamespace(
        std::string(info->test_suite_name()) + "." + info->name(), kInside, "-rn");
    EXPECT_TRUE(run.passed()) << run.output;
  }

  // A server with a balancer listener for 127.0.0.1; `balancer` adds keys to [balancer].
  void StartServer(ServerOptions o, const std::string& balancer = "") {
    o.sqlite_path = dir_->File("qvxf.sqlite");
    o.tables += "[balancer]\nlisten = \"127.0.0.1:0\"\nfrom = [\"127.0.0.1\"]\n" + balancer;
    std::string error;
    ASSERT_TRUE(server_.Start(o, &error)) << error;
    balancer_port_ = server_.BalancerPort();
    ASSERT_NE(balancer_port_, 0) << server_.Log();
  }

  // Whether a client that claims `client` through the balancer gets a session.
  bool ClientServed(const std::string& client) {
    SourceProxy balancer(balancer_port_, "127.0.0.1", ProxyV2Header(client, 40001));
    return Client(balancer.port()).Open(kIdentity).ok();
  }

  static TempDir* dir_;
  TempDir own_{"lz-peer-bounded"};
  ServerProcess server_{own_.path()};
  int balancer_port_ = 0;
};
TempDir* PeerBoundsTest::dir_ = nullptr;

// Connections whose headers claim one client address take at most their share of the
// relay's slots: the ones past it are closed at once, and a client at another address still
// gets a slot although the rest of them would have filled the relay.
TEST_F(PeerBoundsTest, OneClaimedAddressCannotFillTheRelay) {
  if (!Inside()) return RunAgainInOwnNetwork();
  ServerOptions o;
  o.server_extra = "max_sessions = 6\n";
  StartServer(o, "max_connections_per_address = 4\n");
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(SilentAfterHeader(balancer_port_, "198.51.100.1"));
  int closed = 0;
  for (int fd : silent) closed += PeerClosesWithin(fd, 500) ? 1 : 0;
  EXPECT_EQ(closed, 4) << server_.Log();
  EXPECT_TRUE(ClientServed("198.51.100.2")) << server_.Log();
  EXPECT_TRUE(server_.WaitForLog(
      "too many connections from one client (4 open): client=198.51.100.1 peer=127.0.0.1"))
      << server_.Log();
  for (int fd : silent) close(fd);
}

// A relayed connection that passes no byte either way is closed after the idle time-out, long
// before the server's own handshake time-out would end it.
TEST_F(PeerBoundsTest, IdleRelayedConnectionsAreClosed) {
  if (!Inside()) return RunAgainInOwnNetwork();
  ServerOptions o;
  o.server_extra = "handshake_timeout_seconds = 30\n";
  StartServer(o, "idle_timeout_seconds = 1\n");
  const auto start = Clock::now();
  const int fd = SilentAfterHeader(balancer_port_, "198.51.100.1");
  EXPECT_TRUE(PeerClosesWithin(fd, 10000)) << server_.Log();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900)) << "not before the time-out";
  close(fd);
  EXPECT_TRUE(server_.WaitForLog("idle for 1 s: client=198.51.100.1 peer=127.0.0.1"))
      << server_.Log();
  EXPECT_TRUE(ClientServed("198.51.100.1")) << "a client that talks is not idle";
}

// Once the server has ended a relayed connection (here at its handshake time-out), the relay
// closes the client's side too and frees the slot, although the client never ends its side
// (a balancer with a long client time-out keeps it open).
TEST_F(PeerBoundsTest, ConnectionsTheServerEndedFreeTheirSlots) {
  if (!Inside()) return RunAgainInOwnNetwork();
  ServerOptions o;
  o.server_extra = "max_sessions = 2\nhandshake_timeout_seconds = 1\n";
  StartServer(o);
  const int first = SilentAfterHeader(balancer_port_, "198.51.100.1");
  const int second = SilentAfterHeader(balancer_port_, "198.51.100.2");
  EXPECT_TRUE(PeerClosesWithin(first, 10000));
  EXPECT_TRUE(PeerClosesWithin(second, 10000));
  // Both stay open on this side; the relay must not wait for their end.
  EXPECT_TRUE(WaitFor([&] { return ClientServed("198.51.100.3"); }, 5000)) << server_.Log();
  close(first);
  close(second);
}

// A reload of max_sessions changes the relay's cap, up and down.
TEST_F(PeerBoundsTest, AReloadOfMaxSessionsChangesTheRelaysCap) {
  if (!Inside()) return RunAgainInOwnNetwork();
  ServerOptions o;
  o.server_extra = "max_sessions = 2\n";
  StartServer(o);
  const auto reload = [&](int max_sessions, int times) {
    const std::string config = ReadFileText(server_.config_path());
    ASSERT_TRUE(
        WriteFileText(server_.config_path(),
                      std::regex_replace(config, std::regex(R"(max_sessions = \d+)"),
                                         "max_sessions = " + std::to_string(max_sessions))));
    server_.child().Signal(SIGHUP);
    ASSERT_TRUE(server_.WaitForLog("reloaded", times)) << server_.Log();
    ASSERT_TRUE(server_.WaitForLog("balancer listener: at most " + std::to_string(max_sessions) +
                                   " connections,"))
        << server_.Log();
  };
  std::vector<int> held;
  for (const char* client : {"198.51.100.1", "198.51.100.2"}) {
    held.push_back(SilentAfterHeader(balancer_port_, client));
  }
  const int refused = SilentAfterHeader(balancer_port_, "198.51.100.3");
  EXPECT_TRUE(PeerClosesWithin(refused, 2000)) << "the relay is full";
  close(refused);

  reload(3, 1);
  held.push_back(SilentAfterHeader(balancer_port_, "198.51.100.3"));
  EXPECT_FALSE(PeerClosesWithin(held.back(), 1000)) << server_.Log();
  const int over = SilentAfterHeader(balancer_port_, "198.51.100.4");
  EXPECT_TRUE(PeerClosesWithin(over, 2000)) << "full again at 3";
  close(over);

  reload(1, 2);
  const int below = SilentAfterHeader(balancer_port_, "198.51.100.5");
  EXPECT_TRUE(PeerClosesWithin(below, 2000)) << "three open stay, but the cap is one";
  close(below);
  for (int fd : held) close(fd);
  EXPECT_TRUE(WaitFor([&] { return ClientServed("198.51.100.6"); }, 5000)) << server_.Log();
}

// A watch of the health service holds a call thread while it lasts: one client (here a
// relayed one, known by the address its header claims) gets only its share of them, and
// another client still gets one.
TEST_F(PeerBoundsTest, OneClientCannotTakeEveryHealthWatch) {
  if (!Inside()) return RunAgainInOwnNetwork();
  StartServer(ServerOptions());
  struct Watch {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<health::HealthCheckResponse>> reader;
    bool serving = false;
  };
  std::vector<std::unique_ptr<health::Health::Stub>> stubs;
  std::vector<std::unique_ptr<SourceProxy>> balancers;
  std::vector<std::unique_ptr<Watch>> watches;
  // Watches until one is refused, at most `tries`; how many were granted.
  const auto take = [&](const std::string& client, int tries) {
    balancers.push_back(
        std::make_unique<SourceProxy>(balancer_port_, "127.0.0.1", ProxyV2Header(client, 40001)));
    stubs.push_back(health::Health::NewStub(Dial(balancers.back()->port())));
    int granted = 0;
    for (int i = 0; i < tries; ++i) {
      auto w = std::make_unique<Watch>();
      Bound(&w->ctx);
      w->reader = stubs.back()->Watch(&w->ctx, health::HealthCheckRequest());
      health::HealthCheckResponse first;
      if (!w->reader->Read(&first)) {
        const grpc::Status refused = w->reader->Finish();
        EXPECT_EQ(refused.error_code(), StatusCode::RESOURCE_EXHAUSTED) << client;
        EXPECT_EQ(refused.error_message(), "too many health watches from this address");
        break;
      }
      EXPECT_EQ(first.status(), health::HealthCheckResponse::SERVING);
      watches.push_back(std::move(w));
      ++granted;
    }
    return granted;
  };
  EXPECT_EQ(take("198.51.100.1", 8), 2);
  EXPECT_EQ(take("198.51.100.2", 1), 1) << "another client still gets a watch";
  for (auto& w : watches) {
    w->ctx.TryCancel();
    w->reader->Finish();
  }
}

// The metrics listener answers /healthz at once while slow peers hold connections open, each
// with half a request: one address gets only its share of connections, the others from
// forty addresses hold nothing that the check waits for, and all of them are closed after
// the request time-out.
TEST_F(PeerBoundsTest, HealthzAnswersWhileSlowPeersAreConnected) {
  if (!Inside()) return RunAgainInOwnNetwork();
  ServerOptions o;
  o.tables =
      "[metrics]\nlisten = \"127.0.0.1:0\"\nmax_connections_per_address = 4\n"
      "request_timeout_seconds = 3\n";
  StartServer(o);
  const int port = server_.MetricsPort();
  ASSERT_NE(port, 0) << server_.Log();
  std::vector<int> one_address;
  for (int i = 0; i < 10; ++i) one_address.push_back(ConnectSilently(port, "127.0.0.2"));
  const std::vector<int> many_addresses = SlowHttpPeers(port, 40);
  for (int fd : one_address) ASSERT_GE(fd, 0);
  for (int fd : many_addresses) ASSERT_GE(fd, 0);
  EXPECT_EQ(HttpGet(port, "/healthz"), "serving\n") << "within HttpGet's 10 s";
  int open = 0;
  for (int fd : many_addresses) {
    pollfd p{fd, POLLIN, 0};
    open += poll(&p, 1, 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(open, 40) << "the slow peers were still there";
  int refused = 0;
  for (int fd : one_address) refused += PeerClosesWithin(fd, 200) ? 1 : 0;
  EXPECT_EQ(refused, 6) << "four held, the rest closed at once";
  for (int fd : many_addresses) EXPECT_TRUE(PeerClosesWithin(fd, 10000)) << "the time-out";
  for (int fd : one_address) close(fd);
  for (int fd : many_addresses) close(fd);
  EXPECT_FALSE(HttpGet(port, "/metrics").empty());
}

// The same through a real balancer: HAProxy, checking /healthz every 300 ms and marking the
// server down after two failed checks, keeps it up and keeps sending it clients while forty
// slow HTTP peers hold connections to its metrics listener.
TEST_F(PeerBoundsTest, HaproxyKeepsTheServerUpWhileSlowPeersHoldTheMetricsListener) {
  if (!Inside()) {
    if (RunShell("command -v haproxy >/dev/null") != 0) GTEST_SKIP() << "haproxy is needed";
    return RunAgainInOwnNetwork();
  }
  ServerOptions o;
  o.tables = "[metrics]\nlisten = \"127.0.0.1:0\"\n";
  StartServer(o);
  ASSERT_NE(server_.MetricsPort(), 0) << server_.Log();
  // Fixed ports: the namespace is this test's alone.
  const int front = 17000, stats = 17001;
  const std::string config = own_.File("haproxy.cfg");
  ASSERT_TRUE(WriteFileText(config,
                            "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 1h\n"
                            "  timeout server 1h\n  timeout check 1s\n"
                            "frontend middleware\n  bind 127.0.0.1:" +
                                std::to_string(front) +
                                "\n  default_backend replicas\n"
                                "backend replicas\n  option httpchk GET /healthz\n"
                                "  http-check expect status 200\n  server m1 127.0.0.1:" +
                                std::to_string(balancer_port_) + " send-proxy-v2 check port " +
                                std::to_string(server_.MetricsPort()) +
                                " inter 300ms fall 2 rise 1\n"
                                "listen stats\n  mode http\n  bind 127.0.0.1:" +
                                std::to_string(stats) + "\n  stats enable\n  stats uri /stats\n"));
  ChildProcess haproxy;
  ASSERT_TRUE(haproxy.Spawn({"haproxy", "-db", "-f", config}, own_.File("haproxy.log")));
  // The state HAProxy gives the server: "UP", "DOWN", ...
  const auto state = [&] {
    const std::string csv = HttpGet(stats, "/stats;csv");
    std::smatch m;
    return std::regex_search(csv, m, std::regex(R"(\nreplicas,m1,(?:[^,\n]*,){15}([^,\n]*),)"))
               ? m[1].str()
               : std::string();
  };
  ASSERT_TRUE(WaitFor([&] { return state() == "UP"; }, 10000))
      << state() << ReadFileText(own_.File("haproxy.log"));

  const std::vector<int> slow = SlowHttpPeers(server_.MetricsPort(), 40);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(state(), "UP") << "after " << i * 200 << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int records = 0;
  EXPECT_TRUE(Client(front).Lookup(kIdentity, "m100x60", &records).ok()) << server_.Log();
  for (int fd : slow) close(fd);
}

}  // namespace
}  // namespace lanzhou::testing
