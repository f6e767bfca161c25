// Hostile clients against the result budget and the serving threads: the real server,
// inside a network namespace of the test's own, reached over real TLS through a stand-in
// balancer that writes the PROXY protocol v2 header (each client at an address of its own).
// A stalled reader is cut off within the write bound and its budget returns; a session's or
// an address's pile of waiting statements is refused at once while another client's small
// statements run, as they do while stalled readers hold every statement thread; the bytes
// held stay bounded whatever was learned of the statement before.
// Every wait is bounded.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/testing/middleware_client.h"
#include "server/testing/server_process.h"
#include "server/testing/source_proxy.h"
#include "testing/files.h"
#include "testing/network_namespace.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {
namespace {

using Clock = std::chrono::steady_clock;
using grpc::StatusCode;

constexpr char kInside[] = "LZ_RESULT_ATTACK_INSIDE";
// The usage of the 70,000-record code.
std::string Large() { return std::string(kUsage) + "'m70000'"; }
constexpr char kStalledLine[] = "statement stopped: the client did not take its result in time";
// A little more than what one 70,000-record result holds on its way out (13 MiB): with this
// budget a second one fits only once the first is gone.
constexpr std::int64_t kOneLargeResult = 16 << 20;

// The first `times` statements of ExecuteStream of `statement`, none of them ever read, on
// one session's channel; each started call keeps its context.
struct UnreadCalls {
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<pb::ExecuteChunk>>> readers;

  UnreadCalls(Client& client, const std::string& token, int id, const std::string& statement,
              int times, int timeout_ms = 0) {
    for (int i = 0; i < times; ++i) {
      contexts.push_back(std::make_unique<grpc::ClientContext>());
      if (timeout_ms > 0) {
        contexts.back()->set_deadline(std::chrono::system_clock::now() +
                                      std::chrono::milliseconds(timeout_ms));
      }
      readers.push_back(
          client.stub().ExecuteStream(contexts.back().get(), Client::Query(token, id, statement)));
    }
  }
  ~UnreadCalls() {
    for (auto& ctx : contexts) ctx->TryCancel();
  }
};

// Waits up to `timeout_ms` until `count` of the calls from `calls[first]` on have ended;
// true then.
bool CallsEnd(const std::vector<std::future<grpc::Status>>& calls, size_t first, int count,
              int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto ended =
        std::count_if(calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end(),
                      [](const std::future<grpc::Status>& c) {
                        return c.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                      });
    if (ended >= count) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ResultAttackTest : public ::testing::Test {
 protected:
  // Runs this very test again inside a private network namespace and judges by its result;
  // false then. True in the run inside, with its loopback up.
  bool InsideOwnNetwork() {
    if (InNetworkNamespaceRun(kInside)) {
      EXPECT_EQ(RunShell("ip link set lo up"), 0);
      return true;
    }
    if (RunShell("unshare -rn true 2>/dev/null") != 0) {
      ADD_FAILURE() << "no private network namespace can be made here";
      return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const NamespaceRun run = RunTestInNetworkNamespace(
        std::string(info->test_suite_name()) + "." + info->name(), kInside, "-rn");
    EXPECT_TRUE(run.passed()) << run.output;
    return false;
  }

  // The server with a balancer listener and `extra` lines of [server]; the result budget's
  // report comes every 5 s.
  void StartServer(const std::string& extra) {
    std::string error;
    ASSERT_TRUE(SeedSqliteFile(dir_.File("qvxf.sqlite"), &error)) << error;
    options_.sqlite_path = dir_.File("qvxf.sqlite");
    options_.session_idle_seconds = 30;
    options_.server_extra = extra;
    options_.tables =
        "[balancer]\nlisten = \"127.0.0.1:0\"\nfrom = [\"127.0.0.1\"]\n"
        "[metrics]\nlisten = \"127.0.0.1:0\"\n";
    ASSERT_TRUE(server_.Start(options_, &error)) << error;
    ASSERT_NE(server_.BalancerPort(), 0) << server_.Log();
    ASSERT_NE(server_.MetricsPort(), 0) << server_.Log();
  }

  // The same server with `extra` lines of [server] instead, by SIGHUP.
  void Reload(const std::string& extra) {
    options_.server_extra = extra;
    ASSERT_TRUE(WriteFileText(server_.config_path(), ServerConfigToml(options_)));
    server_.child().Signal(SIGHUP);
    ASSERT_TRUE(server_.WaitForLog("reloaded " + server_.config_path(), ++reloads_))
        << server_.Log();
  }

  // A client that the server sees at `address`, through the balancer.
  SourceProxy& From(const std::string& address) {
    proxies_.push_back(std::make_unique<SourceProxy>(server_.BalancerPort(), "127.0.0.1",
                                                     ProxyV2Header(address, 40000)));
    return *proxies_.back();
  }

  // A new session of `client` that starts `calls` large streams and never reads them; waits
  // until `refused` of them were refused for the session's cap.
  std::unique_ptr<UnreadCalls> StartUnread(Client& client, int calls, int refused) {
    std::string token;
    int id = 0;
    EXPECT_TRUE(client.Begin(&token, &id).ok());
    auto unread = std::make_unique<UnreadCalls>(client, token, id, Large(), calls);
    EXPECT_TRUE(server_.WaitForLog("too many statements in flight in this session", refused, 10000))
        << server_.Log();
    return unread;
  }

  // The most bytes held at once in the result budget's reports so far, and their limit.
  std::pair<std::int64_t, std::int64_t> MostHeld() const {
    const std::string log = server_.Log();
    static const std::regex line(R"(result budget: at most (\d+) of (\d+) bytes)");
    std::pair<std::int64_t, std::int64_t> most{0, 0};
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
      most.first = std::max<std::int64_t>(most.first, std::stoll((*it)[1]));
      most.second = std::stoll((*it)[2]);
    }
    return most;
  }

  TempDir dir_{"lz-result-attack"};
  ServerOptions options_;
  int reloads_ = 0;
  ServerProcess server_{dir_.path()};
  std::vector<std::unique_ptr<SourceProxy>> proxies_;
};

// A session starts many large streams without a deadline and never reads: it has at most
// its cap of them in flight, each is cancelled once a write waits for the write bound, and
// what they held returns, so another session's large statement, waiting for that room,
// succeeds well within its deadline.
TEST_F(ResultAttackTest, AStalledReaderIsCutOffAndItsBudgetReturns) {
  if (!InsideOwnNetwork()) return;
  ASSERT_NO_FATAL_FAILURE(
      StartServer("result_bytes_in_flight = " + std::to_string(kOneLargeResult) +
                  "\nwrite_timeout_seconds = 2\n"));
  Client stalled(From("198.51.100.66").port());
  const auto start = Clock::now();
  const auto unread = StartUnread(stalled, 8, 4);

  Client customer(From("198.51.100.7").port());
  std::string customer_token;
  int customer_id = 0;
  ASSERT_TRUE(customer.Begin(&customer_token, &customer_id).ok());
  const Client::Streamed large =
      customer.ExecuteStream(customer_token, customer_id, Large(), 0, 40000);
  EXPECT_TRUE(large.status.ok()) << large.status.error_message() << "\n" << server_.Log();
  EXPECT_EQ(large.header.record_count(), 70000);
  EXPECT_TRUE(server_.WaitForLog(kStalledLine, 4, 20000)) << server_.Log();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(40));
  const Client::Streamed again = customer.ExecuteStream(customer_token, customer_id, Large());
  EXPECT_TRUE(again.status.ok()) << "the budget is free again: " << again.status.error_message()
                                 << "\n"
                                 << server_.Log();
}

// Readers that stall in the middle of large results hold every statement thread (each
// waits for its write bound, a minute here): another client's small statements on SQLite
// still run, on the threads that poll the calls, well within their deadline. The budget
// has room for both large results, so that each holds its thread writing, not waiting.
TEST_F(ResultAttackTest, SmallStatementsRunWhileStalledReadersHoldEveryStatementThread) {
  if (!InsideOwnNetwork()) return;
  ASSERT_NO_FATAL_FAILURE(StartServer(
      "max_threads = 2\nwrite_timeout_seconds = 60\nresult_bytes_in_flight = 268435456\n"));
  Client stalled(From("198.51.100.66").port());
  std::string token;
  int id = 0;
  ASSERT_TRUE(stalled.Begin(&token, &id).ok());
  UnreadCalls unread(stalled, token, id, Large(), 2);
  // Each result is being written once its first piece has come; then it is read no more.
  for (auto& reader : unread.readers) {
    pb::ExecuteChunk first;
    ASSERT_TRUE(reader->Read(&first)) << server_.Log();
  }

  Client customer(From("198.51.100.7").port());
  std::string customer_token;
  int customer_id = 0;
  ASSERT_TRUE(customer.Begin(&customer_token, &customer_id).ok());
  for (const char* code : {"'m100x60'", "'m50left'", "'nosuch'"}) {
    int records = -1;
    const grpc::Status st =
        customer.Execute(customer_token, customer_id, std::string(kAllowance) + code, &records);
    EXPECT_TRUE(st.ok()) << code << ": " << st.error_message() << "\n" << server_.Log();
  }
}

// One session, then one address, pile up statements that wait for the budget: beyond their
// caps they are refused at once with RESOURCE_EXHAUSTED, so the serving threads stay free
// and another client's small statements all succeed meanwhile. The sessions pile up one
// after another, each once the one before has every call admitted or refused: all sixty at
// once would leave the split between the session's and the address's cap to the order the
// threads run in, and could take every one of the 40 serving threads for a moment, when gRPC
// refuses calls itself ("Server Threadpool Exhausted").
TEST_F(ResultAttackTest, WaitingStatementsOfOneClientAreCappedAndSmallOnesRun) {
  if (!InsideOwnNetwork()) return;
  ASSERT_NO_FATAL_FAILURE(
      StartServer("result_bytes_in_flight = 4194304\nmax_threads = 40\n"
                  "max_statements_per_address = 12\n"));
  Client attacker(From("198.51.100.66").port());
  std::vector<std::string> tokens(6);
  std::vector<int> ids(6);
  for (size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_TRUE(attacker.Begin(&tokens[i], &ids[i]).ok());
  }
  constexpr int kPerSession = 10;
  constexpr int kSessionCap = 4;  // max_statements_per_session's default
  constexpr int kSessionsAdmitted = 12 / kSessionCap;
  std::vector<std::future<grpc::Status>> calls;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const size_t first = calls.size();
    for (int n = 0; n < kPerSession; ++n) {
      calls.push_back(std::async(std::launch::async, [&, i] {
        UnreadCalls one(attacker, tokens[i], ids[i], Large(), 1, 15000);
        return one.readers[0]->Finish();
      }));
    }
    // Refused calls end at once; a session's refusal for its cap means its first ones are in.
    const int admitted = static_cast<int>(i) < kSessionsAdmitted ? kSessionCap : 0;
    ASSERT_TRUE(CallsEnd(calls, first, kPerSession - admitted, 10000)) << "session " << i << "\n"
                                                                       << server_.Log();
  }

  Client customer(From("198.51.100.7").port());
  std::vector<std::future<int>> small;
  for (int t = 0; t < 8; ++t) {
    small.push_back(std::async(std::launch::async, [&customer, t] {
      std::string token;
      int id = 0;
      if (!customer.Begin(&token, &id).ok()) return 0;
      int ok = 0;
      for (int n = 0; n < 5; ++n) {
        int records = 0;
        const std::string code = t % 2 ? "'m100x60'" : "'m50left'";
        ok += customer.Execute(token, id, std::string(kAllowance) + code, &records).ok() ? 1 : 0;
      }
      return ok;
    }));
  }
  int succeeded = 0;
  for (auto& s : small) succeeded += s.get();
  EXPECT_EQ(succeeded, 40) << server_.Log();

  int session_full = 0, address_full = 0;
  for (auto& c : calls) {
    const grpc::Status st = c.get();
    if (st.error_code() != StatusCode::RESOURCE_EXHAUSTED) continue;
    session_full += st.error_message() == "too many statements in flight in this session";
    address_full += st.error_message() == "too many statements in flight from this address";
  }
  // The first sessions fill the address's 12 (4 each); every other call is refused.
  EXPECT_EQ(session_full + address_full, 6 * kPerSession - 12);
  EXPECT_EQ(session_full, kSessionsAdmitted * (kPerSession - kSessionCap));
  EXPECT_EQ(address_full, (6 - kSessionsAdmitted) * kPerSession);
  // Metrics count each refusal with its reason.
  const std::string text = HttpGet(server_.MetricsPort(), "/metrics");
  for (const auto& [reason, n] : {std::pair{"session_statements", session_full},
                                  std::pair{"address_statements", address_full}}) {
    const std::string want = "lanzhou_refusals_total{reason=\"" + std::string(reason) + "\"} " +
                             std::to_string(n) + "\n";
    EXPECT_NE(text.find(want), std::string::npos) << want << text;
  }
}

// A statement first learned tiny (a code without records), then many large calls of it at
// once: each is charged what it really holds as it grows, so the bytes held at once, by the
// server's own count, stay within the budget plus the oldest statement's result (which may
// always grow) and the small allowance of the others.
TEST_F(ResultAttackTest, ATinyFirstResultLetsNoPileOfLargeOnesPastTheBudget) {
  if (!InsideOwnNetwork()) return;
  constexpr std::int64_t kBudget = kOneLargeResult;
  constexpr int kCalls = 16;
  ASSERT_NO_FATAL_FAILURE(StartServer("result_bytes_in_flight = " + std::to_string(kBudget) +
                                      "\nmax_statements_per_address = 100\n"));
  Client client(From("198.51.100.66").port());
  std::string token;
  int id = 0;
  ASSERT_TRUE(client.Begin(&token, &id).ok());
  int records = -1;
  ASSERT_TRUE(client.Execute(token, id, std::string(kUsage) + "'m0rec'", &records).ok());
  ASSERT_EQ(records, 0);

  const int port = From("198.51.100.67").port();
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [port] {
      Client own(port);
      std::string t;
      int n = 0;
      grpc::Status st = own.Begin(&t, &n);
      return st.ok() ? own.ExecuteStream(t, n, Large(), 0, 60000).status : st;
    }));
  }
  for (auto& c : calls) {
    const grpc::Status st = c.get();
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  ASSERT_TRUE(server_.WaitForLog("result budget: at most", 1, 10000)) << server_.Log();
  const auto [most, limit] = MostHeld();
  EXPECT_EQ(limit, kBudget);
  EXPECT_LE(most, kBudget + kOneLargeResult + kCalls * (512 << 10)) << server_.Log();
}

// The limits follow a reload: from then on a session has at most one statement in flight,
// a stalled reader is cut off after the new, shorter write bound, and a reader that takes a
// piece now and then, each well within that bound, once the whole call's time is up.
TEST_F(ResultAttackTest, ReloadedLimitsApplyToTheNextStatements) {
  if (!InsideOwnNetwork()) return;
  ASSERT_NO_FATAL_FAILURE(StartServer("write_timeout_seconds = 600\n"));
  ASSERT_NO_FATAL_FAILURE(Reload("write_timeout_seconds = 1\nmax_statements_per_session = 1\n"));
  Client stalled(From("198.51.100.66").port());
  const auto start = Clock::now();
  const auto unread = StartUnread(stalled, 2, 1);
  EXPECT_TRUE(server_.WaitForLog(kStalledLine, 1, 20000)) << server_.Log();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));

  ASSERT_NO_FATAL_FAILURE(Reload("write_timeout_seconds = 30\ncall_timeout_seconds = 3\n"));
  // A channel that takes little ahead of its reader: with gRPC's own window the server could
  // hand the whole result to the channel and the kernel's buffers well within the 3 s, and
  // the call would end in time, only its reader still behind.
  Client slow_reader(From("198.51.100.66").port(), 64 << 10);
  std::string slow;
  int id = 0;
  ASSERT_TRUE(slow_reader.Begin(&slow, &id).ok());
  grpc::ClientContext ctx;
  auto reader = slow_reader.stub().ExecuteStream(&ctx, Client::Query(slow, id, Large()));
  const auto began = Clock::now();
  std::thread reading([&] {
    for (pb::ExecuteChunk chunk; reader->Read(&chunk);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_TRUE(server_.WaitForLog(kStalledLine, 2, 10000)) << server_.Log();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(8)) << "cut off once its 3 s were up";
  ctx.TryCancel();
  reading.join();
  EXPECT_FALSE(reader->Finish().ok());
}

}  // namespace
}  // namespace lanzhou::testing
