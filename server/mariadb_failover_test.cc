// The MariaDB backend with a list of servers, against real MariaDB servers on loopback: a
// server that does not answer is skipped, a statement in flight on a server that dies fails,
// and the next one runs on a live server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "server/mariadb_database.h"
#include "server/testing/mariadb_instance.h"

namespace lanzhou::server {
namespace {

using namespace std::chrono_literals;
using testing::MariadbInstance;

constexpr char kPassword[] = "failover-reader-secret";

// Starts a server on 127.0.0.1 with the reading account the backend uses.
void StartNode(MariadbInstance* node) {
  std::string error;
  ASSERT_TRUE(node->Start(&error, {true, {}})) << error;
  ASSERT_TRUE(
      node->Sql(std::string("CREATE DATABASE IF NOT EXISTS qvxf;\n"
                            "CREATE USER IF NOT EXISTS 'lanzhou'@'127.0.0.1' IDENTIFIED BY '") +
                    kPassword + "';\nGRANT SELECT ON qvxf.* TO 'lanzhou'@'127.0.0.1';\n",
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
    const DbStatus st = db->Query("SELECT @@port", {}, control, &r);
    if (!st.ok()) return "failed: " + st.message;
    if (r.rows.size() != 1 || !r.rows[0][0]) return "no row";
    return std::string(*r.rows[0][0]);
  }

  static DbStatus Sleep(Database* db, int seconds) {
    ResultSet r;
    BoundValue v;
    v.kind = BoundValue::Kind::kInteger;
    v.integer = seconds;
    QueryControl control;
    control.deadline = QueryControl::Clock::now() + 60s;
    return db->Query("SELECT SLEEP(?)", {v}, control, &r);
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

// Both servers answer; the pool's connections are on the first. It dies with a statement in
// flight and another connection idle: the statement fails (it neither hangs nor is run
// twice), the idle connection is never lent again, and the next statement runs on the second
// server. New connections keep going to the server that last answered, back to the first
// only when the second is gone.
TEST_F(MariadbFailoverTest, AStatementOnADyingServerFailsAndTheNextRunsOnALiveOne) {
  MariadbInstance first, second;
  ASSERT_NO_FATAL_FAILURE(StartNode(&first));
  ASSERT_NO_FATAL_FAILURE(StartNode(&second));
  const std::string first_port = std::to_string(first.port());
  const std::string second_port = std::to_string(second.port());
  std::string error;
  std::unique_ptr<Database> db = OpenMariadbDatabase(Config({first.port(), second.port()}), &error);
  ASSERT_NE(db, nullptr) << error;

  auto in_flight = std::async(std::launch::async, [&] { return Sleep(db.get(), 30); });
  EXPECT_EQ(ServerPort(db.get()), first_port);  // the pool's second connection, then idle
  std::this_thread::sleep_for(1s);              // the sleep has reached the server
  first.Kill();
  ASSERT_EQ(in_flight.wait_for(15s), std::future_status::ready)
      << "the statement on the dead server hung";
  const DbStatus st = in_flight.get();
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

}  // namespace
}  // namespace lanzhou::server
