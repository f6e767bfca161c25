// The middleware service against hostile and ordinary clients, its health service, its
// metrics and its log: real server processes over TLS on loopback, driven with the
// protocol's own stubs. A relay from 127.0.0.2 makes a second client address.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/health.grpc.pb.h"
#include "proto/middleware.grpc.pb.h"
#include "server/testing/health_probe.h"
#include "server/testing/middleware_client.h"
#include "server/testing/server_process.h"
#include "server/testing/source_proxy.h"
#include "server/testing/test_pki.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {
namespace {

namespace pb = ::lanzhou::middleware::v1;
namespace health = ::grpc::health::v1;
using Clock = std::chrono::steady_clock;
using grpc::StatusCode;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Lines of one repeated kind as the log tells them: those written, and those reported as
// dropped (on later lines of the kind, or on a summary line).
struct Repeated {
  size_t written = 0;
  size_t dropped = 0;
};
Repeated CountRepeated(const std::string& log, const std::string& kind) {
  static const std::regex kDropped(R"(\((\d+) similar lines dropped\))");
  Repeated r;
  for (const std::string& line : Lines(log)) {
    if (line.find(kind) == std::string::npos) continue;
    if (line.find("peer=") != std::string::npos) ++r.written;
    std::smatch m;
    if (std::regex_search(line, m, kDropped)) r.dropped += std::stoul(m[1]);
  }
  return r;
}

// A seeded SQLite file shared by the tests; each test starts the server it needs.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("lz-service");
    std::string error;
    ASSERT_TRUE(SeedSqliteFile(dir_->File("qvxf.sqlite"), &error)) << error;
  }
  static void TearDownTestSuite() { delete dir_; }

  struct Server {
    TempDir dir{"lz-own"};
    ServerProcess process{dir.path()};
    int port() const { return process.port(); }
    std::string Log() const { return process.Log(); }
  };
  static std::unique_ptr<Server> Start(ServerOptions o) {
    auto s = std::make_unique<Server>();
    if (o.sqlite_path.empty()) o.sqlite_path = dir_->File("qvxf.sqlite");
    std::string error;
    EXPECT_TRUE(s->process.Start(o, &error)) << error;
    return s;
  }

  // The customer's query from another address than the hostile client's, through a relay.
  static void ExpectServedFromElsewhere(const Server& server,
                                        const std::string& identity = "198.51.100.7+42") {
    SourceProxy relay(server.port(), "127.0.0.2");
    ASSERT_NE(relay.port(), 0);
    Client client(relay.port());
    int records = 0;
    const grpc::Status st = client.Lookup(identity, "m100x60", &records);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(records, 1);
    EXPECT_NE(server.Log().find("session opened: peer=127.0.0.2"), std::string::npos)
        << "the relay's address is what the server saw";
  }

  static TempDir* dir_;
};
TempDir* ServiceTest::dir_ = nullptr;

// One address opened sessions until every slot was its own and kept them with heartbeats;
// now it gets its share and every other client is still served.
TEST_F(ServiceTest, OneAddressCannotHoldEverySession) {
  ServerOptions o;
  o.server_extra = "max_sessions = 6\nmax_sessions_per_address = 3\n";
  auto server = Start(o);
  Client hostile(server->port());
  std::vector<std::string> held;
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    std::string token;
    const grpc::Status st = hostile.Open("203.0.113.66+" + std::to_string(i), &token);
    if (st.ok()) {
      held.push_back(token);
    } else {
      EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(st.error_message(), "too many sessions from this address");
      ++refused;
    }
  }
  EXPECT_EQ(held.size(), 3u);
  EXPECT_EQ(refused, 17);
  for (const std::string& t : held) EXPECT_TRUE(hostile.Heartbeat(t).ok());
  ExpectServedFromElsewhere(*server);
  EXPECT_TRUE(server->process.child().Running());
}

// A client sending its statements one after another never meets its own last one still in
// flight, through either call: a small statement's place under the session's cap is given
// back before its reply goes, not once the server hears that the reply went.
TEST_F(ServiceTest, StatementsOneAfterAnotherNeverMeetTheSessionsCap) {
  ServerOptions o;
  o.server_extra = "max_statements_per_session = 1\n";
  auto server = Start(o);
  Client client(server->port());
  std::string token;
  int id = 0;
  ASSERT_TRUE(client.Begin(&token, &id).ok());
  const std::string statement = std::string(kAllowance) + "'m100x60'";
  for (int i = 0; i < 400; ++i) {
    const grpc::Status st = i % 2 ? client.Execute(token, id, statement)
                                  : client.ExecuteStream(token, id, statement).status;
    ASSERT_TRUE(st.ok()) << "statement " << i << ": " << st.error_message();
  }
}

// Ten failed lookups sent under a victim's identity from the attacker's address used to
// refuse the victim's own correct code; the limit now counts address and identity together.
TEST_F(ServiceTest, FailuresUnderAClaimedIdentityDoNotLockOutItsOwner) {
  ServerOptions o;
  o.limits =
      "failed_lookups_per_address_burst = 0\n"
      "failed_lookups_per_identity_burst = 3\nfailed_lookups_per_identity_per_minute = 1\n";
  auto server = Start(o);
  const std::string victim = "198.51.100.7+VICTIM";
  Client hostile(server->port());
  std::string token;
  int id = 0;
  ASSERT_TRUE(hostile.Open(victim, &token).ok());
  ASSERT_TRUE(hostile.Connect(token, &id).ok());
  int limited = 0;
  for (int i = 0; i < 10; ++i) {
    const grpc::Status st =
        hostile.Execute(token, id, std::string(kAllowance) + "'m404-" + std::to_string(i) + "'");
    if (st.error_code() == StatusCode::RESOURCE_EXHAUSTED) ++limited;
  }
  EXPECT_EQ(limited, 7) << "the attacker itself is limited";
  ExpectServedFromElsewhere(*server, victim);
}

// About 4,900 refused calls a second from one client were answered and logged one by one.
// Refused calls are now throttled per address (past the burst even a correct integer is
// refused, so the integer cannot be guessed), and their repeated lines are limited with a
// count of what was dropped.
TEST_F(ServiceTest, RefusedCallsAreThrottledPerAddressAndTheirLinesLimited) {
  ServerOptions o;
  o.session_idle_seconds = 4;  // the sweep that reports dropped lines runs every second
  o.limits += "refused_calls_per_address_burst = 20\nrefused_calls_per_address_per_minute = 6\n";
  auto server = Start(o);
  Client hostile(server->port());
  int denied = 0, throttled = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 200; ++i) {
    const grpc::Status st = hostile.Open("203.0.113.66+1", nullptr, kDeployment + 1 + i);
    if (st.error_code() == StatusCode::PERMISSION_DENIED) ++denied;
    if (st.error_code() == StatusCode::RESOURCE_EXHAUSTED) ++throttled;
  }
  for (int i = 0; i < 50; ++i) {
    const grpc::Status st = hostile.Heartbeat("no-such-session-" + std::to_string(i));
    if (st.error_code() == StatusCode::RESOURCE_EXHAUSTED) ++throttled;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(denied, 20);
  EXPECT_LE(denied, 20 + 1 + static_cast<int>(seconds / 10)) << "refills at 6 a minute";
  EXPECT_EQ(denied + throttled, 250) << "every call was answered";
  EXPECT_EQ(hostile.Open("203.0.113.66+1").error_code(), StatusCode::RESOURCE_EXHAUSTED)
      << "a throttled address cannot try the right integer either";
  ++throttled;
  ExpectServedFromElsewhere(*server);

  const std::string wrong = "audit: session refused: wrong deployment integer";
  const std::string refused = "audit: call refused: too many refused calls from this address";
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = server->Log();
    const Repeated w = CountRepeated(log, wrong);
    const Repeated t = CountRepeated(log, refused);
    return w.written + w.dropped == static_cast<size_t>(denied) &&
           t.written + t.dropped == static_cast<size_t>(throttled);
  })) << server->Log();
  const std::string log = server->Log();
  const size_t max_lines = 10 + 1 + static_cast<size_t>(seconds);  // burst, then one a second
  EXPECT_LE(CountRepeated(log, wrong).written, max_lines);
  EXPECT_LE(CountRepeated(log, refused).written, max_lines);
  EXPECT_GT(CountRepeated(log, refused).dropped, 0u);
  EXPECT_TRUE(server->process.child().Running());
}

// A peer that opens a connection and never finishes its TLS handshake held it for gRPC's
// default of 120 s; it is now dropped after the configured time-out.
TEST_F(ServiceTest, UnfinishedHandshakesAreDroppedSoon) {
  ServerOptions o;
  o.server_extra = "handshake_timeout_seconds = 1\n";
  auto server = Start(o);
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) {
    const int fd = ConnectSilently(server->port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  for (int fd : silent) {
    EXPECT_TRUE(PeerClosesWithin(fd, 10000)) << "closed within 10 s, not 120 s";
    close(fd);
  }
  ExpectServedFromElsewhere(*server);
}

// Request texts that are not UTF-8 failed while the request was parsed (INTERNAL); they are
// now refused as the malformed requests they are. A message without a session took an
// identity of any length; it is held to the bound of an opened session.
TEST_F(ServiceTest, MalformedTextsAreInvalidArguments) {
  auto server = Start(ServerOptions());
  Client client(server->port());
  std::string token;
  int id = 0;
  ASSERT_TRUE(client.Open("203.0.113.9+1", &token).ok());
  ASSERT_TRUE(client.Connect(token, &id).ok());
  const std::string bad = "\xff\xfe";
  const auto message = [&](const std::string& identity, const std::string& topic) {
    pb::SendMessageRequest req;
    req.set_deployment_integer(kDeployment);
    req.set_client_identity(identity);
    req.set_topic(topic);
    req.set_message("hi");
    return client.Send(req);
  };
  struct Case {
    const char* what;
    grpc::Status status;
  };
  const Case cases[] = {
      {"identity of a session", client.Open("203.0.113.9+" + bad)},
      {"statement", client.Execute(token, id, std::string(kAllowance) + "'m" + bad + "'")},
      {"database",
       [&] {
         grpc::ClientContext ctx;
         Bound(&ctx);
         pb::OpenDatabaseRequest req;
         req.set_session(token);
         req.set_database("qvxf" + bad);
         req.set_mode(2);
         pb::OpenDatabaseReply reply;
         return client.stub().OpenDatabase(&ctx, req, &reply);
       }()},
      {"identity of a message", message("203.0.113.9+" + bad, "")},
      {"topic of a message", message("203.0.113.9+1", bad)},
      {"identity of a message, 257 bytes", message(std::string(257, 'x'), "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status.error_code(), StatusCode::INVALID_ARGUMENT) << c.status.error_message();
  }
  EXPECT_TRUE(message(std::string(256, 'x'), "").ok()) << "256 bytes are fine, as for sessions";
  int records = 0;
  EXPECT_TRUE(client.Execute(token, id, std::string(kAllowance) + "'m100x60'", &records).ok());
  EXPECT_EQ(records, 1);
}

// The standard health service answers over TLS on the server's port: SERVING while the
// database answers, NOT_SERVING while it does not, SERVING again once it is back.
TEST_F(ServiceTest, HealthFollowsTheDatabase) {
  TempDir dir("lz-health");
  const std::string db = dir.File("qvxf.sqlite");
  const std::string good = ReadFileText(dir_->File("qvxf.sqlite"));
  ASSERT_TRUE(WriteFileText(db, good));
  ServerOptions o;
  o.sqlite_path = db;
  auto server = Start(o);
  using S = health::HealthCheckResponse;
  EXPECT_EQ(Health(server->port(), ""), S::SERVING);
  EXPECT_EQ(Health(server->port(), "lanzhou.middleware.v1.Middleware"), S::SERVING);

  // The same file, overwritten in place: SQLite sees a file that is no database.
  ASSERT_TRUE(WriteFileText(db, std::string(good.size(), 'x')));
  EXPECT_TRUE(WaitFor([&] { return Health(server->port(), "") == S::NOT_SERVING; }))
      << server->Log();
  EXPECT_NE(server->Log().find("database qvxf does not answer"), std::string::npos);
  ASSERT_TRUE(WriteFileText(db, good));
  EXPECT_TRUE(WaitFor([&] { return Health(server->port(), "") == S::SERVING; })) << server->Log();

  // Watch: the current status at once, SERVICE_UNKNOWN for a service the server lacks.
  const auto Watched = [&](const std::string& service) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = ReadFileText(DemoCaBundle());
    auto stub = health::Health::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server->port()), grpc::SslCredentials(ssl)));
    grpc::ClientContext ctx;
    Bound(&ctx);
    health::HealthCheckRequest req;
    req.set_service(service);
    auto reader = stub->Watch(&ctx, req);
    health::HealthCheckResponse first;
    const bool got = reader->Read(&first);
    ctx.TryCancel();
    reader->Finish();
    return got ? first.status() : S::UNKNOWN;
  };
  EXPECT_EQ(Watched(""), S::SERVING);
  EXPECT_EQ(Watched("no.such.Service"), S::SERVICE_UNKNOWN);
}

// Metrics come from a real HTTP scrape of /metrics; every series is lanzhou_... or a
// standard process_... one, labels carry listed statements' labels and fixed reasons, never
// a client's text.
TEST_F(ServiceTest, MetricsAreScrapedOverHttp) {
  ServerOptions o;
  o.server_extra = "max_sessions = 7\nmax_sessions_per_address = 5\n";
  o.tables = "[metrics]\nlisten = \"127.0.0.1:0\"\n";
  auto server = Start(o);
  const int metrics_port = server->process.MetricsPort();
  ASSERT_NE(metrics_port, 0) << server->Log();

  Client client(server->port());
  std::string token;
  int id = 0;
  ASSERT_TRUE(client.Open("203.0.113.9+1", &token).ok());
  ASSERT_TRUE(client.Connect(token, &id).ok());
  ASSERT_TRUE(client.Execute(token, id, std::string(kAllowance) + "'m100x60'").ok());
  ASSERT_TRUE(client.Execute(token, id, std::string(kAllowance) + "'m404'").ok());
  const std::string hostile = std::string(kAllowance) + "'x' or 'SECRET'='SECRET'";
  EXPECT_EQ(client.Execute(token, id, hostile).error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(client.Open("203.0.113.9+1", nullptr, 1).error_code(), StatusCode::PERMISSION_DENIED);

  const std::string text = HttpGet(metrics_port, "/metrics");
  ASSERT_FALSE(text.empty());
  // A listed statement without a name is labelled with a short hash of its shape.
  const std::string listed = "statement=\"9a2a1602dcfd\"";
  for (const std::string& want :
       {std::string("lanzhou_sessions_open 1"),
        std::string("lanzhou_sessions_limit{scope=\"server\"} 7"),
        std::string("lanzhou_sessions_limit{scope=\"address\"} 5"),
        std::string("lanzhou_sessions_refused_total{reason=\"deployment_integer\"} 1"),
        std::string("lanzhou_sessions_refused_total{reason=\"address_full\"} 0"),
        std::string("lanzhou_refusals_total{reason=\"not_listed\"} 1"),
        std::string("lanzhou_failed_lookup_limits_total 0"),
        "lanzhou_statements_total{outcome=\"ok\"," + listed + "} 2",
        "lanzhou_statement_duration_seconds_count{" + listed + "} 2",
        std::string("lanzhou_database_up{database=\"qvxf\"} 1")}) {
    EXPECT_NE(text.find(want + "\n"), std::string::npos) << want << "\n" << text;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(lanzhou_result_bytes_total (\d+))")));
  EXPECT_GT(std::stod(m[1]), 1000) << "two recordsets were sent";
  for (const std::string& line : Lines(text)) {
    if (line[0] != '#') {
      EXPECT_TRUE(line.rfind("lanzhou_", 0) == 0 || line.rfind("process_", 0) == 0) << line;
    }
  }
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << "no client text becomes a label";
}

TEST_F(ServiceTest, NoMetricsListenerWithoutItsTable) {
  auto server = Start(ServerOptions());
  ASSERT_TRUE(Client(server->port()).Open("203.0.113.9+1").ok());
  EXPECT_EQ(server->Log().find("metrics on port"), std::string::npos);
}

// Under systemd every line, gRPC's own included, starts with its syslog priority and
// carries no time of its own; elsewhere every line starts with the time and its zone.
TEST_F(ServiceTest, LogLinesSuitJournaldOrCarryTheirZone) {
  struct Case {
    std::map<std::string, std::string> env;
    std::regex line;
  };
  const Case cases[] = {
      {{{"INVOCATION_ID", "0123456789abcdef"}, {"JOURNAL_STREAM", ""}},
       std::regex(R"(<[0-7]>[^<0-9].*)")},
      {{{"INVOCATION_ID", ""}, {"JOURNAL_STREAM", ""}},
       std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d \w+ .*)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.at("INVOCATION_ID").empty() ? "plain" : "journald");
    ServerOptions o;
    o.env = c.env;
    auto server = Start(o);
    Client client(server->port());
    ASSERT_TRUE(client.Open("203.0.113.9+1").ok());
    EXPECT_EQ(client.Open("203.0.113.9+1", nullptr, 1).error_code(), StatusCode::PERMISSION_DENIED);
    // Not TLS at all: gRPC itself logs the failed handshake.
    const int fd = ConnectSilently(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "GET / HTTP/1.0\r\n\r\n", 18), 18);
    EXPECT_TRUE(PeerClosesWithin(fd, 10000));
    close(fd);
    ASSERT_TRUE(WaitFor([&] { return server->Log().find("grpc: ") != std::string::npos; }))
        << server->Log();
    const std::string log = server->Log();
    for (const std::string& line : Lines(log)) {
      EXPECT_TRUE(std::regex_match(line, c.line)) << line;
    }
    if (!c.env.at("INVOCATION_ID").empty()) {
      EXPECT_NE(log.find("<6>session opened"), std::string::npos) << log;
      EXPECT_NE(log.find("<4>audit: session refused: wrong deployment integer"), std::string::npos);
      EXPECT_NE(log.find("<3>grpc: "), std::string::npos);
    }
  }
}

TEST_F(ServiceTest, LogLevelLeavesOutLowerLines) {
  ServerOptions o;
  o.tables = "[log]\nlevel = \"warn\"\n";
  auto server = Start(o);
  Client client(server->port());
  ASSERT_TRUE(client.Open("203.0.113.9+1").ok());
  EXPECT_EQ(client.Open("203.0.113.9+1", nullptr, 1).error_code(), StatusCode::PERMISSION_DENIED);
  const std::string log = server->Log();
  EXPECT_EQ(log.find("session opened"), std::string::npos) << log;
  EXPECT_NE(log.find("wrong deployment integer"), std::string::npos) << log;
}

// A statement run as a stream gives the bytes of the one reply, in pieces that go out as
// they fill; the first piece carries the record count, the shape and the recordset's size.
TEST_F(ServiceTest, AStreamedResultIsTheBytesOfTheOneReply) {
  auto server = Start(ServerOptions());
  Client client(server->port());
  std::string token;
  int id = 0;
  ASSERT_TRUE(client.Begin(&token, &id).ok());
  // Codes as statement literals: quotes and backslashes doubled.
  for (const std::string literal : {"'m70000'", "'m3rows'", "'m0rec'", "'m''岚舟\\\\测试&<>'"}) {
    SCOPED_TRACE(literal);
    const std::string statement = std::string(kUsage) + literal;
    std::string whole;
    int records = 0;
    ASSERT_TRUE(client.Execute(token, id, statement, &records, &whole).ok());
    const Client::Streamed streamed = client.ExecuteStream(token, id, statement);
    ASSERT_TRUE(streamed.status.ok()) << streamed.status.error_message();
    EXPECT_EQ(streamed.recordset, whole);
    EXPECT_EQ(streamed.header.record_count(), records);
    EXPECT_EQ(streamed.header.shape(), "select * from informationsheet where 附加信息 = ?");
    EXPECT_GT(streamed.header.size_hint(), 0);
    EXPECT_LE(streamed.header.size_hint(), static_cast<std::int64_t>(whole.size()));
    // The last piece is marked, so that the client takes the status without another read;
    // a result of one piece is one message, sent with the status like a unary reply.
    EXPECT_EQ(streamed.marked_last, 1);
    EXPECT_TRUE(streamed.ends_marked);
    if (records == 70000) {
      EXPECT_GT(streamed.pieces, 10) << whole.size() << " bytes";
    } else {
      EXPECT_EQ(streamed.pieces, 1) << whole.size() << " bytes";
    }
  }
}

// max_result_bytes holds for the bytes as written: a result whose escaped values take it
// past the limit is refused as soon as they do, though its unescaped size fits; a result
// already too large unescaped is refused before a byte is sent.
TEST_F(ServiceTest, AResultPastTheLimitIsRefusedWhileWritten) {
  const std::string escaped = std::string(kUsage) + "'m''岚舟\\\\测试&<>'";
  const std::string large = std::string(kUsage) + "'m70000'";
  std::int64_t hint = 0;
  std::size_t size = 0;
  {
    auto server = Start(ServerOptions());
    Client client(server->port());
    std::string token;
    int id = 0;
    ASSERT_TRUE(client.Begin(&token, &id).ok());
    const Client::Streamed s = client.ExecuteStream(token, id, escaped);
    ASSERT_TRUE(s.status.ok());
    hint = s.header.size_hint();
    size = s.recordset.size();
    ASSERT_LT(hint, static_cast<std::int64_t>(size)) << "values that need escaping";
  }
  struct Case {
    std::int64_t limit;
    std::string statement;
    StatusCode code;
  };
  for (const Case& c : {Case{hint, escaped, StatusCode::RESOURCE_EXHAUSTED},
                        Case{static_cast<std::int64_t>(size), escaped, StatusCode::OK},
                        Case{1 << 20, large, StatusCode::RESOURCE_EXHAUSTED}}) {
    SCOPED_TRACE(c.limit);
    ServerOptions o;
    o.server_extra = "max_result_bytes = " + std::to_string(c.limit) + "\n";
    auto server = Start(o);
    Client client(server->port());
    std::string token;
    int id = 0;
    ASSERT_TRUE(client.Begin(&token, &id).ok());
    const Client::Streamed s = client.ExecuteStream(token, id, c.statement);
    EXPECT_EQ(s.status.error_code(), c.code) << s.status.error_message();
    if (c.code != StatusCode::OK) {
      EXPECT_TRUE(s.recordset.empty());
    }
    EXPECT_EQ(client.Execute(token, id, c.statement).error_code(), c.code) << "the one reply too";
  }
}

// A client that cancels a large result after its first piece ends the statement on the
// server: it is counted as cancelled and the session goes on.
TEST_F(ServiceTest, CancellingMidStreamEndsTheStatement) {
  ServerOptions o;
  o.tables = "[metrics]\nlisten = \"127.0.0.1:0\"\n";
  auto server = Start(o);
  const int metrics_port = server->process.MetricsPort();
  ASSERT_NE(metrics_port, 0) << server->Log();
  Client client(server->port());
  std::string token;
  int id = 0;
  ASSERT_TRUE(client.Begin(&token, &id).ok());
  const std::string statement = std::string(kUsage) + "'m70000'";
  const Client::Streamed s = client.ExecuteStream(token, id, statement, 1);
  EXPECT_EQ(s.status.error_code(), StatusCode::CANCELLED);
  const std::string cancelled =
      "lanzhou_statements_total{outcome=\"cancelled\",statement=\"b70d97d52ace\"} 1\n";
  EXPECT_TRUE(WaitFor(
      [&] { return HttpGet(metrics_port, "/metrics").find(cancelled) != std::string::npos; }, 5000))
      << HttpGet(metrics_port, "/metrics");
  EXPECT_EQ(client.ExecuteStream(token, id, statement).header.record_count(), 70000);
}

// With a budget smaller than one large result, a second large statement waits while the
// first one's result is held (its client reads slowly) and fails as a time-out when its
// deadline comes first; once the first is done, the next one runs.
TEST_F(ServiceTest, ALargeResultWaitsWhileAnotherHoldsTheBudget) {
  ServerOptions o;
  o.server_extra = "result_bytes_in_flight = 1048576\n";
  auto server = Start(o);
  Client slow(server->port());
  Client other(server->port());
  std::string slow_token, other_token;
  int slow_id = 0, other_id = 0;
  ASSERT_TRUE(slow.Begin(&slow_token, &slow_id).ok());
  ASSERT_TRUE(other.Begin(&other_token, &other_id).ok());
  const std::string large = std::string(kUsage) + "'m70000'";
  ASSERT_EQ(other.ExecuteStream(other_token, other_id, large).header.record_count(), 70000)
      << "the server learns the statement's size";

  grpc::ClientContext ctx;
  Bound(&ctx);
  auto reader = slow.stub().ExecuteStream(&ctx, Client::Query(slow_token, slow_id, large));
  pb::ExecuteChunk chunk;
  ASSERT_TRUE(reader->Read(&chunk)) << "the first result is being sent";

  const auto start = Clock::now();
  const Client::Streamed waited = other.ExecuteStream(other_token, other_id, large, 0, 500);
  EXPECT_EQ(waited.status.error_code(), StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(waited.pieces, 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  int records = 0;
  EXPECT_TRUE(
      other.Execute(other_token, other_id, std::string(kAllowance) + "'m100x60'", &records).ok())
      << "a small statement of another listing still runs";
  EXPECT_EQ(records, 1);

  // The client's deadline timer runs ahead of the server's copy of the deadline, which starts
  // when the call arrives; here by 300 ms, the client cancelling as its own deadline comes.
  // The server sees a cancellation before its deadline, and it is a time-out too.
  {
    grpc::ClientContext ahead;
    const auto sent = std::chrono::system_clock::now();
    ahead.set_deadline(sent + std::chrono::milliseconds(800));
    std::thread client_timer([&] {
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(500));
      ahead.TryCancel();
    });
    auto cancelled =
        other.stub().ExecuteStream(&ahead, Client::Query(other_token, other_id, large));
    EXPECT_FALSE(cancelled->Read(&chunk));
    EXPECT_EQ(cancelled->Finish().error_code(), StatusCode::CANCELLED);
    client_timer.join();
  }

  while (reader->Read(&chunk)) {
  }
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(other.ExecuteStream(other_token, other_id, large).header.record_count(), 70000);
  // Both waits are time-outs, whichever timer ended them: none is a quiet cancellation.
  const auto time_outs = [&] {
    const std::string log = server->Log();
    int n = 0;
    for (size_t at = log.find("time-out waiting for its turn"); at != std::string::npos;
         at = log.find("time-out waiting for its turn", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return time_outs() == 2; })) << server->Log();
}

}  // namespace
}  // namespace lanzhou::testing
