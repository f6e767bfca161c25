// The MariaDB backend with a list of servers, against real MariaDB servers on loopback: a
// server that does not answer is skipped; a statement in flight on a server that dies runs
// again on a live server when it only reads, and fails when it could write; the next one runs
// on a live server. A Galera node that answers but is not ready for statements counts as a
// server that does not answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "server/database_watch.h"
#include "server/mariadb_database.h"
#include "server/testing/mariadb_instance.h"
#include "server/testing/test_pki.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace lanzhou::server {
namespace {

using namespace std::chrono_literals;
using testing::MariadbInstance;

constexpr char kPassword[] = "failover-reader-secret";
// A sleep of ? seconds on the server, then its port: a read.
constexpr char kReadingSleep[] = "SELECT SLEEP(?), port FROM node";
// The same into variables: a statement that could write (INTO), never run twice.
constexpr char kWritingSleep[] = "SELECT SLEEP(?), port INTO @slept, @port FROM node";

// Starts a server on 127.0.0.1 with the reading account the backend uses and a table that
// names the server's port (a read of a table, which a Galera node not ready refuses). With
// `tls`, it offers TLS with that certificate.
void StartNode(MariadbInstance* node, bool galera = false, const testing::KeyPair& tls = {}) {
  std::string error;
  ASSERT_TRUE(node->Start(&error, {true, tls, galera})) << error;
  ASSERT_TRUE(
      node->Sql(std::string("CREATE DATABASE IF NOT EXISTS qvxf;\n"
                            "CREATE USER IF NOT EXISTS 'lanzhou'@'127.0.0.1' IDENTIFIED BY '") +
                    kPassword +
                    "';\nGRANT SELECT ON qvxf.* TO 'lanzhou'@'127.0.0.1';\n"
                    "CREATE TABLE IF NOT EXISTS qvxf.node (port INT PRIMARY KEY) ENGINE=InnoDB;\n"
                    "INSERT IGNORE INTO qvxf.node VALUES (@@port);\n",
                &error))
      << error;
}

// A port on 127.0.0.1 that refuses connections for as long as this lives (bound, never
// listening): a server that is down.
class DeadPort {
 public:
  DeadPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~DeadPort() { close(fd_); }
  int port() const { return port_; }

 private:
  const int fd_;
  int port_ = 0;
};

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture()
      : previous_(spdlog::default_logger()),
        logger_(std::make_shared<spdlog::logger>(
            "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_))) {
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string Text() {
    logger_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
};

class MariadbFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MariadbInstance::Available()) GTEST_SKIP() << "mariadb-server is not installed";
    setenv("LZ_TEST_FAILOVER_PASSWORD", kPassword, 1);
  }

  static DatabaseConfig Config(const std::vector<int>& ports) {
    DatabaseConfig c;
    c.name = "qvxf";
    c.backend = "mariadb";
    c.schema = "qvxf";
    c.user = "lanzhou";
    c.password_env = "LZ_TEST_FAILOVER_PASSWORD";
    c.pool_size = 2;
    c.connect_timeout_seconds = 5;
    c.read_timeout_seconds = 20;
    for (int p : ports) c.hosts.push_back("127.0.0.1:" + std::to_string(p));
    return c;
  }

  // The port of the server that ran the statement, or the failure.
  static std::string ServerPort(Database* db) {
    ResultSet r;
    QueryControl control;
    control.deadline = QueryControl::Clock::now() + 30s;
    const DbStatus st = db->Query("SELECT port FROM node", {}, control, &r);
    if (!st.ok()) return "failed: " + st.message;
    if (r.rows.size() != 1 || !r.rows[0][0]) return "no row";
    return std::string(*r.rows[0][0]);
  }

  // Kills `server` under a sleep of `seconds` on `db` (`sql`: kWritingSleep or
  // kReadingSleep), once `meanwhile` (when given) has run beside the sleep, and returns how
  // the sleep ended.
  static DbStatus KilledUnderASleep(Database* db, MariadbInstance* server,
                                    const std::function<void()>& meanwhile = nullptr,
                                    const char* sql = kWritingSleep, int seconds = 30,
                                    ResultSet* out = nullptr) {
    ResultSet ignored;
    auto in_flight = std::async(std::launch::async,
                                [&] { return Sleep(db, seconds, sql, out ? out : &ignored); });
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(1s);  // the sleep has reached the server
    server->Kill();
    EXPECT_EQ(in_flight.wait_for(15s), std::future_status::ready)
        << "the statement on the dead server hung";
    return in_flight.get();
  }

  static DbStatus Sleep(Database* db, int seconds, const char* sql = "SELECT SLEEP(?)",
                        ResultSet* out = nullptr) {
    ResultSet r;
    BoundValue v;
    v.kind = BoundValue::Kind::kInteger;
    v.integer = seconds;
    QueryControl control;
    control.deadline = QueryControl::Clock::now() + 60s;
    return db->Query(sql, {v}, control, out ? out : &r);
  }

  // Prepared statements the server has run so far.
  static long Executed(MariadbInstance* server) {
    std::string error, output;
    EXPECT_TRUE(server->Sql("SHOW GLOBAL STATUS LIKE 'Com_stmt_execute';\n", &error, &output))
        << error;
    const std::string name = "Com_stmt_execute\t";
    const size_t at = output.find(name);
    return at == std::string::npos ? -1 : std::atol(output.c_str() + at + name.size());
  }
};

TEST_F(MariadbFailoverTest, AServerThatIsDownIsSkippedAndLogged) {
  MariadbInstance live;
  ASSERT_NO_FATAL_FAILURE(StartNode(&live));
  DeadPort dead;
  ASSERT_NE(dead.port(), 0);
  LogCapture log;
  std::string error;
  std::unique_ptr<Database> db = OpenMariadbDatabase(Config({dead.port(), live.port()}), &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(ServerPort(db.get()), std::to_string(live.port()));
  const std::string lines = log.Text();
  EXPECT_NE(lines.find("database qvxf: skipping 127.0.0.1:" + std::to_string(dead.port()) +
                       ": cannot connect: "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("database qvxf: connected to 127.0.0.1:" + std::to_string(live.port())),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find(kPassword), std::string::npos) << "the password was logged";

  // None answering: the failure names each server and why.
  DeadPort other;
  db = OpenMariadbDatabase(Config({dead.port(), other.port()}), &error);
  EXPECT_EQ(db, nullptr);
  EXPECT_NE(error.find("no server of hosts answered (127.0.0.1:" + std::to_string(dead.port()) +
                       ": cannot connect: "),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find(kPassword), std::string::npos);
}

// Both servers answer; the pool's connections are on the first. It dies with a statement
// that could write in flight and another connection idle: the statement fails (it neither
// hangs nor is run twice), the idle connection is never lent again, and the next statement
// runs on the second server. New connections keep going to the server that last answered, back to
// the first only when the second is gone.
TEST_F(MariadbFailoverTest, AStatementOnADyingServerFailsAndTheNextRunsOnALiveOne) {
  MariadbInstance first, second;
  ASSERT_NO_FATAL_FAILURE(StartNode(&first));
  ASSERT_NO_FATAL_FAILURE(StartNode(&second));
  const std::string first_port = std::to_string(first.port());
  const std::string second_port = std::to_string(second.port());
  std::string error;
  std::unique_ptr<Database> db = OpenMariadbDatabase(Config({first.port(), second.port()}), &error);
  ASSERT_NE(db, nullptr) << error;

  const DbStatus st = KilledUnderASleep(db.get(), &first, [&] {
    EXPECT_EQ(ServerPort(db.get()), first_port);  // the pool's second connection, then idle
  });
  EXPECT_EQ(st.code, DbStatus::Code::kUnavailable) << st.message;
  EXPECT_EQ(ServerPort(db.get()), second_port);
  EXPECT_EQ(ServerPort(db.get()), second_port);

  // The first server back: connections made afresh still go to the second.
  ASSERT_NO_FATAL_FAILURE(StartNode(&first));
  ASSERT_EQ(std::to_string(first.port()), first_port);
  db->Reopen();
  EXPECT_EQ(ServerPort(db.get()), second_port);
  second.Kill();
  const std::string after = ServerPort(db.get());
  // The idle connection to the second is noticed closed before use; the new one goes to
  // the first.
  EXPECT_EQ(after, first_port);
}

// A server dies under a statement. One that reads runs once more, on the other server, and
// succeeds there; one that could write fails and is not run on the other server at all.
TEST_F(MariadbFailoverTest, AStatementOnADyingServerRunsAgainOnALiveOneOnlyWhenItReads) {
  struct Case {
    const char* sql;
    bool reads;
  };
  for (const Case& c : {Case{kReadingSleep, true}, Case{kWritingSleep, false}}) {
    SCOPED_TRACE(c.sql);
    MariadbInstance first, second;
    ASSERT_NO_FATAL_FAILURE(StartNode(&first));
    ASSERT_NO_FATAL_FAILURE(StartNode(&second));
    std::string error;
    std::unique_ptr<Database> db =
        OpenMariadbDatabase(Config({first.port(), second.port()}), &error);
    ASSERT_NE(db, nullptr) << error;
    const long executed = Executed(&second);
    LogCapture log;
    ResultSet r;
    const DbStatus st = KilledUnderASleep(db.get(), &first, nullptr, c.sql, 3, &r);
    const std::string lines = log.Text();
    EXPECT_EQ(Executed(&second) - executed, c.reads ? 1 : 0) << "runs on the live server";
    EXPECT_NE(lines.find("database qvxf: lost the connection to 127.0.0.1:" +
                         std::to_string(first.port()) + "; dropped its connections: "),
              std::string::npos)
        << lines;
    const PoolFigures f = db->Pool();
    EXPECT_EQ(f.retried_ok, c.reads ? 1u : 0u);
    EXPECT_EQ(f.retried_failed, 0u);
    if (!c.reads) {
      EXPECT_EQ(st.code, DbStatus::Code::kUnavailable) << st.message;
      EXPECT_EQ(lines.find("running a statement again"), std::string::npos) << lines;
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message;
    ASSERT_EQ(r.rows.size(), 1u);
    ASSERT_TRUE(r.rows[0][1]);
    EXPECT_EQ(std::string(*r.rows[0][1]), std::to_string(second.port()));
    EXPECT_NE(lines.find("database qvxf: running a statement again on another connection"),
              std::string::npos)
        << lines;
  }
}

// Over TLS a server that dies under a statement ends the stream without TLS's closing
// record: the connector says a TLS error (client error 2026), not a lost server. The
// statement was taken as failed on a live connection, which was kept and failed the next
// statement as well. It fails as its server lost: UNAVAILABLE, the server's connections
// dropped, and the next statement runs on the live one. Each round kills the server anew.
TEST_F(MariadbFailoverTest, OverTlsAStatementOnADyingServerFailsAsItsServerLost) {
  const testing::KeyPair served = testing::DemoServerCertificate();
  MariadbInstance first, second;
  ASSERT_NO_FATAL_FAILURE(StartNode(&first, false, served));
  ASSERT_NO_FATAL_FAILURE(StartNode(&second, false, served));
  const std::string first_port = std::to_string(first.port());
  DatabaseConfig config = Config({first.port(), second.port()});
  config.tls = true;
  config.tls_ca = testing::DemoCaBundle();
  config.pool_size = 1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string error;
    std::unique_ptr<Database> db = OpenMariadbDatabase(config, &error);
    ASSERT_NE(db, nullptr) << error;
    LogCapture log;
    const DbStatus st = KilledUnderASleep(db.get(), &first);
    EXPECT_EQ(st.code, DbStatus::Code::kUnavailable) << st.message;
    const std::string lines = log.Text();
    EXPECT_NE(lines.find("database qvxf: lost the connection to 127.0.0.1:" + first_port +
                         "; dropped its connections: "),
              std::string::npos)
        << lines;
    EXPECT_EQ(ServerPort(db.get()), std::to_string(second.port()));
    db.reset();
    ASSERT_NO_FATAL_FAILURE(StartNode(&first, false, served));
  }
}

// A server that stops answering but keeps its connections open (a hung host; equally a dying
// one before its sockets close): nothing tells its idle connections from live ones. The first
// statement that finds it out breaks after the read time-out; the pool's other connection to
// it is not lent again, and the statement (a read) runs again on a connection made to the
// other server at once, not after a connect time-out spent on the hung one.
TEST_F(MariadbFailoverTest, AServerThatStopsAnsweringBreaksOneStatementNotOneAConnection) {
  MariadbInstance first, second;
  ASSERT_NO_FATAL_FAILURE(StartNode(&first));
  ASSERT_NO_FATAL_FAILURE(StartNode(&second));
  const std::string first_port = std::to_string(first.port());
  DatabaseConfig config = Config({first.port(), second.port()});
  config.read_timeout_seconds = 2;
  std::string error;
  std::unique_ptr<Database> db = OpenMariadbDatabase(config, &error);
  ASSERT_NE(db, nullptr) << error;
  // Both of the pool's connections on the first server, idle.
  auto other = std::async(std::launch::async, [&] { return Sleep(db.get(), 1); });
  EXPECT_EQ(ServerPort(db.get()), first_port);
  ASSERT_TRUE(other.get().ok());

  first.Freeze();
  LogCapture log;
  ResultSet r;
  QueryControl control;
  control.deadline = QueryControl::Clock::now() + 30s;
  const DbStatus st = db->Query("SELECT port FROM node", {}, control, &r);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(std::string(*r.rows[0][0]), std::to_string(second.port()));
  EXPECT_EQ(ServerPort(db.get()), std::to_string(second.port()));
  const std::string lines = log.Text();
  first.Thaw();
  EXPECT_NE(lines.find("database qvxf: lost the connection to 127.0.0.1:" + first_port +
                       "; dropped its connections: "),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("skipping 127.0.0.1:" + first_port), std::string::npos) << lines;
}

// A way in which a Galera node stops being ready for statements while it still accepts
// connections, and how it is made ready again.
struct NotReady {
  const char* what;
  const char* make;     // run as root on the node; null: it loses its quorum
  const char* restore;  // run as root on the node
  const char* reason;   // in the log line that says why it was skipped
  bool closes;          // the node closes its client connections as it goes
};

const NotReady kNotReady[] = {
    // Cut off from the rest of its cluster: not in the primary component, wsrep_ready OFF,
    // its connections kept. Told, it forms a primary component of its own again.
    {"lost its quorum", nullptr, "SET GLOBAL wsrep_provider_options = 'pc.bootstrap=YES'",
     "not ready: the Galera node is not ready for statements (wsrep_ready = OFF, cluster "
     "status non-Primary",
     false},
    // Out of its cluster (no primary component): wsrep_ready is OFF.
    {"left its cluster", "SET GLOBAL wsrep_cluster_address = ''",
     "SET GLOBAL wsrep_cluster_address = 'gcomm://'",
     "not ready: the Galera node is not ready for statements (wsrep_ready = OFF", true},
    // Ready as far as the cluster goes, but refusing every statement all the same, on the
    // connections it keeps open.
    {"rejects queries", "SET GLOBAL wsrep_reject_queries = ALL",
     "SET GLOBAL wsrep_reject_queries = NONE",
     "not ready: the Galera node rejects queries (wsrep_reject_queries = ALL)", false},
};

class GaleraNotReadyTest : public MariadbFailoverTest {
 protected:
  void SetUp() override {
    MariadbFailoverTest::SetUp();
    if (IsSkipped()) return;
    if (!MariadbInstance::GaleraAvailable()) GTEST_SKIP() << "galera-4 is not installed";
    ASSERT_NO_FATAL_FAILURE(StartNode(&galera_, true));
    ASSERT_NO_FATAL_FAILURE(StartNode(&plain_));
  }

  void Make(const char* sql) {
    std::string error;
    ASSERT_TRUE(galera_.Sql(std::string(sql) + ";\n", &error)) << error;
  }

  // Makes the node not ready in `way`; false when this machine cannot (no arbitrator).
  bool MakeNotReady(const NotReady& way) {
    if (way.make) {
      Make(way.make);
      return true;
    }
    if (access("/usr/bin/garbd", X_OK) != 0) {
      std::cerr << "not tried (galera-arbitrator-4 is not installed): " << way.what << "\n";
      return false;
    }
    LoseQuorum();
    return true;
  }

  // The node and a Galera arbitrator form a cluster of two; the arbitrator dies (as a node
  // cut off would seem to), and the node, one of two, is left without a quorum.
  void LoseQuorum() {
    testing::ChildProcess arbitrator;
    const int port = DeadPort().port();
    ASSERT_TRUE(arbitrator.Spawn(
        {"/usr/bin/garbd", "--address", "gcomm://127.0.0.1:" + std::to_string(galera_.group_port()),
         "--group", MariadbInstance::kGaleraCluster, "--options",
         // base_dir: where it keeps its view of the cluster (else the working folder)
         "gmcast.listen_addr=tcp://127.0.0.1:" + std::to_string(port) +
             ";base_dir=" + logs_.path().string()},
        logs_.File("garbd.log")));
    ASSERT_NO_FATAL_FAILURE(AwaitStatus("wsrep_cluster_size", "2"));
    arbitrator.Kill();
    EXPECT_TRUE(std::filesystem::exists(logs_.File("gvwstate.dat")))
        << "the arbitrator's view of the cluster is left in some other folder";
    ASSERT_NO_FATAL_FAILURE(AwaitStatus("wsrep_ready", "OFF"));
  }

  void AwaitStatus(const std::string& name, const std::string& value) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::string error, output;
    for (;;) {
      ASSERT_TRUE(galera_.Sql("SHOW STATUS LIKE '" + name + "';\n", &error, &output)) << error;
      if (output.find(name + "\t" + value + "\n") != std::string::npos) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << name << " never became " << value << ": " << output;
      std::this_thread::sleep_for(200ms);
    }
  }

  // Waits until the node serves a read of a table again.
  void AwaitReady() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::string error;
    while (!galera_.Sql("SELECT port FROM qvxf.node;\n", &error)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the node never came back: " << error;
      std::this_thread::sleep_for(200ms);
    }
  }

  // A read of a table into a variable: a statement that could write.
  static DbStatus Write(Database* db) {
    ResultSet r;
    QueryControl control;
    control.deadline = QueryControl::Clock::now() + 30s;
    return db->Query("SELECT port INTO @port FROM node", {}, control, &r);
  }

  static bool Healthy(std::unique_ptr<Database> db) {
    DatabaseWatch watch({{"qvxf", std::shared_ptr<Database>(std::move(db))}}, 1h, 20s,
                        [](const std::vector<bool>&) {});
    const std::vector<bool> up = watch.Check();
    return up.size() == 1 && up[0];
  }

  MariadbInstance galera_, plain_;
  testing::TempDir logs_{"lz-garbd"};
};

// A node that accepts connections but refuses every statement used to be taken like a live
// one: statements went to it and failed while a live server was in the list.
TEST_F(GaleraNotReadyTest, ANodeNotReadyIsSkippedAtConnectAndLogged) {
  const std::string galera_port = std::to_string(galera_.port());
  const std::string plain_port = std::to_string(plain_.port());
  std::string error;
  // Ready, it is used like any server: the check does not skip a Galera node that serves.
  std::unique_ptr<Database> db =
      OpenMariadbDatabase(Config({galera_.port(), plain_.port()}), &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(ServerPort(db.get()), galera_port);
  db.reset();

  for (const NotReady& way : kNotReady) {
    SCOPED_TRACE(way.what);
    bool made = false;
    ASSERT_NO_FATAL_FAILURE(made = MakeNotReady(way));
    if (!made) continue;
    {
      LogCapture log;
      db = OpenMariadbDatabase(Config({galera_.port(), plain_.port()}), &error);
      ASSERT_NE(db, nullptr) << error;
      EXPECT_EQ(ServerPort(db.get()), plain_port);
      EXPECT_EQ(ServerPort(db.get()), plain_port);
      const std::string lines = log.Text();
      EXPECT_NE(lines.find("database qvxf: skipping 127.0.0.1:" + galera_port + ": " + way.reason),
                std::string::npos)
          << lines;
      EXPECT_NE(lines.find("database qvxf: connected to 127.0.0.1:" + plain_port),
                std::string::npos)
          << lines;
      EXPECT_EQ(lines.find(kPassword), std::string::npos) << "the password was logged";
      EXPECT_TRUE(Healthy(std::move(db)));
    }
    // The node alone: the database is down, and says why.
    EXPECT_EQ(OpenMariadbDatabase(Config({galera_.port()}), &error), nullptr);
    EXPECT_NE(error.find(way.reason), std::string::npos) << error;
    ASSERT_NO_FATAL_FAILURE(Make(way.restore));
    ASSERT_NO_FATAL_FAILURE(AwaitReady());
  }
}

// Pooled connections to a node that then stops being ready (its quorum lost, say): the read
// that meets the refusal runs again on the other server, the node skipped as not ready; a
// statement that could write fails as for a dying server (it is not run again elsewhere).
// Every connection to the node is dropped, and the next statements run on the other server.
// The health check sees the database up through the other server, and down with the node
// alone.
TEST_F(GaleraNotReadyTest, PooledConnectionsToANodeTurnedNotReadyAreDropped) {
  const std::string galera_port = std::to_string(galera_.port());
  const std::string plain_port = std::to_string(plain_.port());
  for (const NotReady& way : kNotReady) {
    SCOPED_TRACE(way.what);
    std::string error;
    // The node listed twice: the second run, sent past the node that refused the first, meets
    // it again and must skip it as not ready.
    std::unique_ptr<Database> db =
        OpenMariadbDatabase(Config({galera_.port(), galera_.port(), plain_.port()}), &error);
    ASSERT_NE(db, nullptr) << error;
    std::unique_ptr<Database> writer =
        OpenMariadbDatabase(Config({galera_.port(), plain_.port()}), &error);
    ASSERT_NE(writer, nullptr) << error;
    std::unique_ptr<Database> watched =
        OpenMariadbDatabase(Config({galera_.port(), plain_.port()}), &error);
    ASSERT_NE(watched, nullptr) << error;
    std::unique_ptr<Database> alone = OpenMariadbDatabase(Config({galera_.port()}), &error);
    ASSERT_NE(alone, nullptr) << error;
    // Both of the pool's connections on the node, idle.
    auto other = std::async(std::launch::async, [&] { return Sleep(db.get(), 1); });
    EXPECT_EQ(ServerPort(db.get()), galera_port);
    ASSERT_TRUE(other.get().ok());
    EXPECT_EQ(ServerPort(writer.get()), galera_port);
    EXPECT_TRUE(Write(writer.get()).ok());  // prepared on the node's connection
    EXPECT_EQ(ServerPort(watched.get()), galera_port);

    bool made = false;
    ASSERT_NO_FATAL_FAILURE(made = MakeNotReady(way));
    if (!made) continue;
    {
      LogCapture log;
      // Connections the node closed are noticed idle, before a statement goes to them; those
      // it keeps refuse their statement, which runs again elsewhere only when it reads.
      if (!way.closes) {
        const DbStatus st = Write(writer.get());
        EXPECT_EQ(st.code, DbStatus::Code::kUnavailable) << st.message;
        EXPECT_EQ(st.message,
                  "execute failed: WSREP has not yet prepared node for application use");
        EXPECT_EQ(writer->Pool().retried_ok + writer->Pool().retried_failed, 0u);
        ResultSet r;
        QueryControl control;
        control.deadline = QueryControl::Clock::now() + 30s;
        const DbStatus read = db->Query("SELECT port FROM node", {}, control, &r);
        ASSERT_TRUE(read.ok()) << read.message;
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(std::string(*r.rows[0][0]), plain_port);
        EXPECT_EQ(db->Pool().retried_ok, 1u);
      }
      EXPECT_EQ(ServerPort(db.get()), plain_port);
      EXPECT_EQ(ServerPort(db.get()), plain_port);
      EXPECT_EQ(ServerPort(writer.get()), plain_port);
      const std::string lines = log.Text();
      if (!way.closes) {
        EXPECT_NE(lines.find("database qvxf: 127.0.0.1:" + galera_port +
                             " is not ready; dropped its connections: "),
                  std::string::npos)
            << lines;
      }
      EXPECT_NE(lines.find("database qvxf: skipping 127.0.0.1:" + galera_port + ": " + way.reason),
                std::string::npos)
          << lines;
    }
    // The health check, each database's connection still the one made to the node.
    EXPECT_FALSE(Healthy(std::move(alone)));
    EXPECT_TRUE(Healthy(std::move(watched)));

    ASSERT_NO_FATAL_FAILURE(Make(way.restore));
    ASSERT_NO_FATAL_FAILURE(AwaitReady());
  }
}

}  // namespace
}  // namespace lanzhou::server
