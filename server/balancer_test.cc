// The server behind a balancer: real server processes with a balancer listener, reached
// through a stand-in balancer (a loopback relay that writes the PROXY protocol v2 header
// first, as HAProxy's send-proxy-v2 does) over real TLS; and the /healthz and /ready pages
// a balancer's HTTP check reads.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "server/testing/middleware_client.h"
#include "server/testing/server_process.h"
#include "server/testing/source_proxy.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {
namespace {

using Clock = std::chrono::steady_clock;
using grpc::StatusCode;

constexpr char kIdentity[] = "198.51.100.200+7";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An HTTP GET's status code and body; code 0 when nothing answered.
struct HttpAnswer {
  int code = 0;
  std::string body;
};
HttpAnswer HttpGetStatus(int port, const std::string& path) {
  const int fd = ConnectSilently(port);
  if (fd < 0) return {};
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string response;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  }
  close(fd);
  std::smatch m;
  if (!std::regex_search(response, m, std::regex(R"(^HTTP/1\.[01] (\d{3}))"))) return {};
  const size_t body = response.find("\r\n\r\n");
  return {std::stoi(m[1]), body == std::string::npos ? "" : response.substr(body + 4)};
}

class BalancerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("lz-balancer");
    std::string error;
    ASSERT_TRUE(SeedSqliteFile(dir_->File("qvxf.sqlite"), &error)) << error;
  }
  static void TearDownTestSuite() { delete dir_; }

  // A server with a balancer listener that takes connections from `from` (a TOML list).
  void StartServer(ServerOptions o, const std::string& from = "[\"127.0.0.1\"]") {
    if (o.sqlite_path.empty()) o.sqlite_path = dir_->File("qvxf.sqlite");
    o.tables += "[balancer]\nlisten = \"127.0.0.1:0\"\nfrom = " + from + "\n";
    std::string error;
    ASSERT_TRUE(server_.Start(o, &error)) << error;
    balancer_port_ = server_.BalancerPort();
    ASSERT_NE(balancer_port_, 0) << server_.Log();
  }

  static TempDir* dir_;
  TempDir own_{"lz-balanced"};
  ServerProcess server_{own_.path()};
  int balancer_port_ = 0;
};
TempDir* BalancerTest::dir_ = nullptr;

// Behind a balancer every client arrives from the balancer's address; the per-address
// session cap, the sessions and the log count each client by the address its PROXY header
// names, so one client's cap never shuts out the others behind the same balancer. The
// direct listener goes on as before.
TEST_F(BalancerTest, ClientsBehindTheBalancerAreCountedByTheirOwnAddress) {
  ServerOptions o;
  o.server_extra = "max_sessions_per_address = 2\n";
  StartServer(o);
  SourceProxy first(balancer_port_, "127.0.0.1", ProxyV2Header("198.51.100.1", 40001));
  SourceProxy second(balancer_port_, "127.0.0.1", ProxyV2Header("198.51.100.2", 40002));
  SourceProxy third(balancer_port_, "127.0.0.1", ProxyV2Header("2001:db8::9", 40003));
  ASSERT_NE(first.port(), 0);
  Client a(first.port());
  int records = 0;
  ASSERT_TRUE(a.Lookup(kIdentity, "m100x60", &records).ok());
  EXPECT_EQ(records, 1) << "a whole query through the balancer, over TLS";
  EXPECT_TRUE(a.Open(kIdentity).ok());
  const grpc::Status full = a.Open(kIdentity);
  EXPECT_EQ(full.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(full.error_message(), "too many sessions from this address");

  EXPECT_TRUE(Client(second.port()).Lookup(kIdentity, "m100x60", &records).ok())
      << "another client behind the same balancer";
  EXPECT_TRUE(Client(third.port()).Open(kIdentity).ok());
  EXPECT_TRUE(Client(server_.port()).Lookup(kIdentity, "m100x60", &records).ok())
      << "the direct listener, as before";

  const std::string log = server_.Log();
  EXPECT_EQ(Count(log, "session opened: peer=198.51.100.1 "), 2u) << log;
  EXPECT_EQ(Count(log, "session refused: too many sessions from this address peer=198.51.100.1"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "session opened: peer=198.51.100.2 "), 1u) << log;
  EXPECT_EQ(Count(log, "session opened: peer=2001:db8::9 "), 1u) << log;
  EXPECT_EQ(Count(log, "session opened: peer=127.0.0.1 "), 1u) << "only the direct client";
}

// Only the configured balancers may connect to the balancer listener: a peer from
// elsewhere is closed at once and logged (a burst, then counted), even with a valid header;
// `from` follows a reload.
TEST_F(BalancerTest, OnlyConfiguredBalancersMayConnect) {
  StartServer(ServerOptions());
  SourceProxy elsewhere(balancer_port_, "127.0.0.2", ProxyV2Header("198.51.100.1", 40001));
  EXPECT_EQ(Client(elsewhere.port()).Open(kIdentity).error_code(), StatusCode::UNAVAILABLE);
  for (int i = 0; i < 25; ++i) {
    const int fd = ConnectSilently(balancer_port_, "127.0.0.2");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(PeerClosesWithin(fd, 5000)) << "closed without waiting for a header";
    close(fd);
  }
  const char kRefused[] = "not from a configured balancer: peer=127.0.0.2";
  ASSERT_TRUE(server_.WaitForLog(kRefused)) << server_.Log();
  EXPECT_LE(Count(server_.Log(), kRefused), 12u) << "refusals are logged a burst at a time";
  EXPECT_TRUE(server_.WaitForLog("similar lines dropped", 1, 15000)) << server_.Log();

  // The other loopback address becomes the balancer.
  const std::string config = ReadFileText(server_.config_path());
  ASSERT_TRUE(WriteFileText(server_.config_path(),
                            std::regex_replace(config, std::regex(R"(from = \["127\.0\.0\.1"\])"),
                                               "from = [\"127.0.0.2\"]")));
  server_.child().Signal(SIGHUP);
  ASSERT_TRUE(server_.WaitForLog("reloaded")) << server_.Log();
  EXPECT_TRUE(Client(elsewhere.port()).Open(kIdentity).ok());
  EXPECT_EQ(Count(server_.Log(), "session opened: peer=198.51.100.1 "), 1u) << server_.Log();
  const int before = ConnectSilently(balancer_port_, "127.0.0.1");
  EXPECT_TRUE(PeerClosesWithin(before, 5000)) << "the former balancer is refused";
  close(before);
}

// A balancer's connection must start with a valid header within the header time-out
// (handshake_timeout_seconds): silence, half a header and a client speaking TLS straight
// away are each closed, and logged.
TEST_F(BalancerTest, ConnectionsWithoutAValidHeaderAreClosed) {
  ServerOptions o;
  o.server_extra = "handshake_timeout_seconds = 1\n";
  StartServer(o);
  const int silent = ConnectSilently(balancer_port_);
  const int partial = ConnectSilently(balancer_port_);
  const std::string header = ProxyV2Header("198.51.100.1", 40001);
  ASSERT_EQ(send(partial, header.data(), 20, MSG_NOSIGNAL), 20);
  const auto start = Clock::now();
  EXPECT_TRUE(PeerClosesWithin(silent, 10000)) << "within the time-out, not left open";
  EXPECT_TRUE(PeerClosesWithin(partial, 10000));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500)) << "not before the time-out";
  close(silent);
  close(partial);

  SourceProxy direct_tls(balancer_port_, "127.0.0.1");  // no header: TLS at once
  EXPECT_EQ(Client(direct_tls.port()).Open(kIdentity).error_code(), StatusCode::UNAVAILABLE);
  const std::string log = server_.Log();
  EXPECT_EQ(Count(log, "no PROXY protocol v2 header within 1000 ms: peer=127.0.0.1"), 2u) << log;
  EXPECT_NE(log.find("no PROXY protocol v2 signature: peer=127.0.0.1"), std::string::npos) << log;
}

// Ends travel both ways: a client that half-closes after its header has the server's end of
// the relayed connection close too (the server sees the end of its TLS handshake and
// hangs up), and a connection past the bound is refused at once.
TEST_F(BalancerTest, EndsAreRelayedAndConnectionsBounded) {
  ServerOptions o;
  o.server_extra = "max_sessions = 2\n";
  StartServer(o);
  const std::string header = ProxyV2Header("198.51.100.1", 40001);
  const int ended = ConnectSilently(balancer_port_);
  ASSERT_EQ(send(ended, header.data(), header.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(header.size()));
  shutdown(ended, SHUT_WR);
  EXPECT_TRUE(PeerClosesWithin(ended, 5000)) << "not only at the handshake time-out (10 s)";
  close(ended);

  int held[2];
  for (int& fd : held) {
    fd = ConnectSilently(balancer_port_);
    ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(header.size()));
  }
  EXPECT_NE(server_.Log().find("at most 2 connections"), std::string::npos) << server_.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both are being relayed
  const int extra = ConnectSilently(balancer_port_);
  EXPECT_TRUE(PeerClosesWithin(extra, 5000));
  close(extra);
  EXPECT_TRUE(server_.WaitForLog("too many connections (2 open): peer=127.0.0.1")) << server_.Log();
  for (int fd : held) close(fd);
}

// GET /healthz on the metrics listener: 200 while the database answers, 503 while it does
// not and once the server is stopping (calls in flight still finishing).
TEST_F(BalancerTest, HealthzFollowsTheDatabaseAndTheStop) {
  TempDir dir("lz-healthz");
  const std::string db = dir.File("qvxf.sqlite");
  const std::string good = ReadFileText(dir_->File("qvxf.sqlite"));
  ASSERT_TRUE(WriteFileText(db, good));
  ServerOptions o;
  o.sqlite_path = db;
  o.shutdown_grace_seconds = 20;
  o.tables = "[metrics]\nlisten = \"127.0.0.1:0\"\n";
  StartServer(o);
  const int port = server_.MetricsPort();
  ASSERT_NE(port, 0) << server_.Log();
  const HttpAnswer serving = HttpGetStatus(port, "/healthz");
  EXPECT_EQ(serving.code, 200);
  EXPECT_EQ(serving.body, "serving\n");

  ASSERT_TRUE(WriteFileText(db, std::string(good.size(), 'x')));
  EXPECT_TRUE(WaitFor([&] { return HttpGetStatus(port, "/healthz").code == 503; }))
      << server_.Log();
  EXPECT_EQ(HttpGetStatus(port, "/healthz").body, "not serving\n");
  ASSERT_TRUE(WriteFileText(db, good));
  EXPECT_TRUE(WaitFor([&] { return HttpGetStatus(port, "/healthz").code == 200; }));

  // A large result read slowly keeps a call in flight while the server stops.
  Client client(server_.port());
  std::string token;
  int id = 0;
  ASSERT_TRUE(client.Begin(&token, &id).ok());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader =
      client.stub().ExecuteStream(&ctx, Client::Query(token, id, std::string(kUsage) + "'m70000'"));
  pb::ExecuteChunk chunk;
  ASSERT_TRUE(reader->Read(&chunk));
  server_.child().Signal(SIGTERM);
  ASSERT_TRUE(server_.WaitForLog("stopping")) << server_.Log();
  // The stop is logged as it begins; the health follows within the grace, while the call
  // is still in flight.
  EXPECT_TRUE(WaitFor([&] { return HttpGetStatus(port, "/healthz").code == 503; }))
      << server_.Log();
  ctx.TryCancel();
  while (reader->Read(&chunk)) {
  }
  reader->Finish();
  EXPECT_EQ(server_.child().Wait(20000), 0);
}

// /ready answers as /healthz does, except while the server drains: 404 (HAProxy's
// `http-check disable-on-404` then sends it no new connection and keeps the open ones),
// where /healthz answers 503 (a balancer marks it down and may cut its connections).
TEST_F(BalancerTest, ReadyAnswers404WhileTheServerDrains) {
  ServerOptions o;
  o.server_extra = "drain_notice_seconds = 10\ndrain_seconds = 10\n";
  o.tables = "[metrics]\nlisten = \"127.0.0.1:0\"\n";
  StartServer(o);
  const int port = server_.MetricsPort();
  ASSERT_NE(port, 0) << server_.Log();
  struct Case {
    const char* path;
    int serving;
    int draining;
    const char* draining_body;
  };
  const Case cases[] = {{"/healthz", 200, 503, "not serving\n"},
                        {"/ready", 200, 404, "draining\n"}};
  for (const Case& c : cases) EXPECT_EQ(HttpGetStatus(port, c.path).code, c.serving) << c.path;

  ChildProcess drain;
  ASSERT_TRUE(drain.Spawn(
      {BinDir() + "/lanzhou-middleware", "--drain", std::to_string(server_.child().pid())},
      own_.File("drain.log")));
  ASSERT_TRUE(server_.WaitForLog("draining: /healthz answers 503")) << server_.Log();
  for (const Case& c : cases) {
    const HttpAnswer a = HttpGetStatus(port, c.path);
    EXPECT_EQ(a.code, c.draining) << c.path;
    EXPECT_EQ(a.body, c.draining_body) << c.path;
  }
  EXPECT_EQ(drain.Wait(30000), 0);
  EXPECT_EQ(server_.child().Wait(20000), 0) << server_.Log();
}

}  // namespace
}  // namespace lanzhou::testing
