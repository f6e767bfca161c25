// /metrics of the real server as Prometheus reads it: every scrape is parsed by the
// Prometheus client library's own text-format parser (python3-prometheus-client), and each
// series is checked with its type and value.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/testing/middleware_client.h"
#include "server/testing/server_process.h"
#include "server/testing/source_proxy.h"
#include "server/testing/test_pki.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {
namespace {

// Run by the system's python3, the one python3-prometheus-client is installed for.
// Prints every sample of a scrape as: name, its family's type, labels (k=v,k=v), value.
constexpr char kParser[] = R"py(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1], encoding="utf-8").read()):
    for s in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print(s.name, family.type, labels, repr(float(s.value)), sep="\t")
)py";

struct Sample {
  std::string name;
  std::string type;  // of its family: counter, gauge, histogram...
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The time now, in seconds since the Unix epoch.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When the certificate of a PEM file expires, in seconds since the Unix epoch (0: unread).
double NotAfter(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (!f) return 0;
  X509* certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  tm t{};
  const bool ok = certificate && ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &t) == 1;
  X509_free(certificate);
  return ok ? static_cast<double>(timegm(&t)) : 0;
}

// Connects to 127.0.0.1:`port` and closes at once; whether the connection was made.
bool ConnectAndClose(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A server with /metrics, the demo allowlist and one more statement with a name of its own.
class MetricsTest : public ::testing::Test {
 protected:
  static constexpr char kNamed[] =
      "[[statements]]\nname = \"sheet_count\"\ndatabase = \"qvxf\"\n"
      "text = \"select count(*) from InformationSheet where 附加信息 = ?\"\n";
  // A balancer listener that takes connections from another address than loopback only.
  static constexpr char kMetrics[] =
      "[metrics]\nlisten = \"127.0.0.1:0\"\n"
      "[balancer]\nlisten = \"127.0.0.1:0\"\nfrom = [\"192.0.2.1\"]\n";

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(SeedSqliteFile(dir_.File("qvxf.sqlite"), &error)) << error;
    ASSERT_TRUE(WriteFileText(dir_.File("parse.py"), kParser));
    options_.sqlite_path = dir_.File("qvxf.sqlite");
    options_.server_extra = "result_bytes_in_flight = 12345678\n";
    options_.tables = std::string(kNamed) + kMetrics;
    ASSERT_TRUE(server_.Start(options_, &error)) << error;
    ASSERT_NE(server_.MetricsPort(), 0) << server_.Log();
    ASSERT_NE(server_.BalancerPort(), 0) << server_.Log();
  }

  // One scrape, as the Prometheus parser reads it; a scrape it refuses fails the test.
  std::vector<Sample> Scrape() {
    const std::string text = HttpGet(server_.MetricsPort(), "/metrics");
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(WriteFileText(dir_.File("scrape.txt"), text));
    std::string out;
    const int status = RunShellCapture(
        "/usr/bin/python3 " + dir_.File("parse.py") + " " + dir_.File("scrape.txt"), &out);
    EXPECT_EQ(status, 0) << out << "\n" << text;
    std::vector<Sample> samples;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      Sample s;
      std::string labels;
      std::string value;
      std::getline(fields, s.name, '\t');
      std::getline(fields, s.type, '\t');
      std::getline(fields, labels, '\t');
      std::getline(fields, value, '\t');
      std::istringstream pairs(labels);
      for (std::string pair; std::getline(pairs, pair, ',');) {
        const size_t eq = pair.find('=');
        s.labels[pair.substr(0, eq)] = pair.substr(eq + 1);
      }
      s.value = std::stod(value);
      samples.push_back(s);
    }
    return samples;
  }

  // Runs `statement` once on a session of its own.
  void Run(const std::string& statement) {
    Client client(server_.port());
    std::string token;
    int id = 0;
    ASSERT_TRUE(client.Open("203.0.113.9+1", &token).ok());
    ASSERT_TRUE(client.Connect(token, &id).ok());
    ASSERT_TRUE(client.Execute(token, id, statement).ok()) << statement;
  }

  // Rewrites the configuration with `tables` after the allowlist and sends SIGHUP.
  void Reload(const std::string& tables, const ServerOptions& base) {
    ServerOptions next = base;
    next.tables = tables;
    ASSERT_TRUE(WriteFileText(server_.config_path(), ServerConfigToml(next)));
    server_.child().Signal(SIGHUP);
  }

  TempDir dir_{"lz-metrics"};
  ServerOptions options_;
  ServerProcess server_{dir_.path()};
};

// The samples named `name` whose labels include `labels` ("*": any value but empty).
std::vector<Sample> Find(const std::vector<Sample>& samples, const std::string& name,
                         const std::map<std::string, std::string>& labels = {}) {
  std::vector<Sample> out;
  for (const Sample& s : samples) {
    bool match = s.name == name;
    for (const auto& [k, v] : labels) {
      const auto it = s.labels.find(k);
      match = match && it != s.labels.end() && (v == "*" ? !it->second.empty() : it->second == v);
    }
    if (match) out.push_back(s);
  }
  return out;
}

// The label a listed statement gets without a name: the first 12 hex digits of the SHA-256
// of its one-line shape text.
const std::string kAllowanceLabel = [] {
  const std::string shape = "select * from zuidaxiaofei where 附加信息 = ?";
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(shape.data(), shape.size(), digest, &n, EVP_sha256(), nullptr);
  char hex[13];
  for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex);
}();

TEST_F(MetricsTest, EverySeriesHasItsTypeAndAValueThatFits) {
  const double started = Now();
  Run(std::string(kAllowance) + " 'm100x60'");
  Run("select count(*) from InformationSheet where 附加信息 = 'x'");
  // A connection to the balancer listener from loopback, which is no configured balancer.
  ASSERT_TRUE(ConnectAndClose(server_.BalancerPort()));
  ASSERT_TRUE(WaitFor([&] {
    return HttpGet(server_.MetricsPort(), "/metrics")
               .find("lanzhou_balancer_refused_total{reason=\"not_balancer\"} 1\n") !=
           std::string::npos;
  }));
  const std::vector<Sample> samples = Scrape();
  const double now = Now();
  const double expiry = NotAfter(options_.certificate.certificate);
  ASSERT_GT(expiry, now);
  struct Row {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string type;
    double least;
    double most;
  };
  const double kAny = 1e300;
  // The server was started in SetUp, moments before `started`.
  const Row rows[] = {
      {"process_cpu_seconds_total", {}, "counter", 1e-9, kAny},
      {"process_resident_memory_bytes", {}, "gauge", 1 << 20, 1L << 40},
      {"process_open_fds", {}, "gauge", 5, 10000},
      {"process_max_fds", {}, "gauge", 64, kAny},
      {"process_start_time_seconds", {}, "gauge", started - 120, now + 2},
      {"lanzhou_build_info",
       {{"version", "*"}, {"grpc", "*"}, {"sqlite", sqlite3_libversion()}, {"mariadb_client", "*"}},
       "gauge",
       1,
       1},
      {"lanzhou_config_last_reload_successful", {}, "gauge", 1, 1},
      {"lanzhou_config_last_reload_success_timestamp_seconds", {}, "gauge", started - 120, now},
      {"lanzhou_tls_certificate_expiry_timestamp_seconds", {}, "gauge", expiry, expiry},
      {"lanzhou_result_budget_bytes_in_flight", {}, "gauge", 0, 0},
      {"lanzhou_result_budget_limit_bytes", {}, "gauge", 12345678, 12345678},
      {"lanzhou_result_budget_waiting", {}, "gauge", 0, 0},
      {"lanzhou_pool_connections_open", {{"database", "qvxf"}}, "gauge", 1, 4},
      {"lanzhou_pool_connections_in_use", {{"database", "qvxf"}}, "gauge", 0, 0},
      {"lanzhou_pool_waiting", {{"database", "qvxf"}}, "gauge", 0, 0},
      {"lanzhou_pool_statements_retried_total",
       {{"database", "qvxf"}, {"outcome", "ok"}},
       "counter",
       0,
       0},
      {"lanzhou_balancer_connections_open", {}, "gauge", 0, 0},
      {"lanzhou_balancer_refused_total", {{"reason", "not_balancer"}}, "counter", 1, 1},
      {"lanzhou_balancer_refused_total", {{"reason", "no_header"}}, "counter", 0, 0},
      {"lanzhou_refusals_total", {{"reason", "session_statements"}}, "counter", 0, 0},
      {"lanzhou_refusals_total", {{"reason", "address_statements"}}, "counter", 0, 0},
      {"lanzhou_refusals_total", {{"reason", "not_listed"}}, "counter", 0, 0},
      {"lanzhou_sessions_open", {}, "gauge", 0, 2},
      {"lanzhou_sessions_limit", {{"scope", "server"}}, "gauge", 1000, 1000},
      {"lanzhou_sessions_refused_total", {{"reason", "server_full"}}, "counter", 0, 0},
      {"lanzhou_failed_lookup_limits_total", {}, "counter", 0, 0},
      {"lanzhou_result_bytes_total", {}, "counter", 100, kAny},
      {"lanzhou_database_up", {{"database", "qvxf"}}, "gauge", 1, 1},
      {"lanzhou_statements_total",
       {{"statement", kAllowanceLabel}, {"outcome", "ok"}},
       "counter",
       1,
       1},
      {"lanzhou_statements_total",
       {{"statement", "sheet_count"}, {"outcome", "ok"}},
       "counter",
       1,
       1},
      {"lanzhou_statements_total",
       {{"statement", "sheet_count"}, {"outcome", "failed"}},
       "counter",
       0,
       0},
      {"lanzhou_statement_duration_seconds_count",
       {{"statement", "sheet_count"}},
       "histogram",
       1,
       1},
      {"lanzhou_statement_duration_seconds_bucket",
       {{"statement", kAllowanceLabel}, {"le", "+Inf"}},
       "histogram",
       1,
       1},
  };
  for (const Row& row : rows) {
    const std::vector<Sample> found = Find(samples, row.name, row.labels);
    ASSERT_EQ(found.size(), 1u) << row.name << " " << ::testing::PrintToString(row.labels);
    EXPECT_EQ(found[0].type, row.type) << row.name;
    EXPECT_GE(found[0].value, row.least) << row.name;
    EXPECT_LE(found[0].value, row.most) << row.name;
  }
  // Statements are labelled by name or hash, never by their SQL text.
  for (const Sample& s : Find(samples, "lanzhou_statements_total", {{"statement", "*"}})) {
    EXPECT_EQ(s.labels.at("statement").find(' '), std::string::npos) << s.labels.at("statement");
  }
}

// A reload that drops a statement drops its series and keeps the others; a reload that
// replaces the certificate moves its expiry; a reload that fails shows as failed, and the
// time of the last good one stays.
TEST_F(MetricsTest, ReloadsShowInTheStatementsTheCertificateAndTheReloadSeries) {
  Run("select count(*) from InformationSheet where 附加信息 = 'x'");
  ASSERT_EQ(Find(Scrape(), "lanzhou_statements_total", {{"statement", "sheet_count"}}).size(), 6u);

  ServerOptions renewed = options_;
  ASSERT_TRUE(MakeRenewedCertificate(dir_.path(), "renewed", &renewed.certificate));
  const double expiry = NotAfter(renewed.certificate.certificate);
  ASSERT_NE(expiry, NotAfter(options_.certificate.certificate));
  const double before = Now();
  Reload(kMetrics, renewed);
  ASSERT_TRUE(server_.WaitForLog("reloaded")) << server_.Log();
  std::vector<Sample> samples = Scrape();
  for (const char* series : {"lanzhou_statements_total", "lanzhou_statement_duration_seconds_count",
                             "lanzhou_statement_duration_seconds_bucket"}) {
    EXPECT_TRUE(Find(samples, series, {{"statement", "sheet_count"}}).empty()) << series;
    EXPECT_FALSE(Find(samples, series, {{"statement", kAllowanceLabel}}).empty()) << series;
  }
  const auto value = [&](const std::string& name) {
    const std::vector<Sample> found = Find(samples, name);
    return found.size() == 1 ? found[0].value : -1;
  };
  EXPECT_EQ(value("lanzhou_tls_certificate_expiry_timestamp_seconds"), expiry);
  // The guide's check of a renewal: the expiry of the certificate served now.
  std::string served;
  ASSERT_EQ(
      RunShellCapture("openssl s_client -connect 127.0.0.1:" + std::to_string(server_.port()) +
                          " -servername localhost </dev/null 2>/dev/null | openssl x509 "
                          "-noout -enddate",
                      &served),
      0)
      << served;
  std::string renewed_end;
  ASSERT_EQ(
      RunShellCapture("openssl x509 -noout -enddate -in '" + renewed.certificate.certificate + "'",
                      &renewed_end),
      0);
  EXPECT_EQ(served, renewed_end);
  EXPECT_EQ(value("lanzhou_config_last_reload_successful"), 1);
  const double reloaded_at = value("lanzhou_config_last_reload_success_timestamp_seconds");
  EXPECT_GE(reloaded_at, before);

  // Two statements of one name: refused, and the running configuration stays.
  Reload(std::string(kNamed) + kNamed + kMetrics, renewed);
  ASSERT_TRUE(server_.WaitForLog("reload failed")) << server_.Log();
  EXPECT_NE(server_.Log().find("name \"sheet_count\" is taken"), std::string::npos)
      << server_.Log();
  samples = Scrape();
  EXPECT_EQ(value("lanzhou_config_last_reload_successful"), 0);
  EXPECT_EQ(value("lanzhou_config_last_reload_success_timestamp_seconds"), reloaded_at);
  EXPECT_EQ(value("lanzhou_tls_certificate_expiry_timestamp_seconds"), expiry);
}

// A database that a reload adds gets its series; one that a reload removes takes them with it,
// so no dashboard shows a database that is gone as down or idle.
TEST_F(MetricsTest, ADatabaseRemovedByAReloadTakesItsSeriesWithIt) {
  const std::string spare =
      "[databases.spare]\nbackend = \"sqlite\"\npath = \"" + dir_.File("qvxf.sqlite") + "\"\n";
  const char* const kPerDatabase[] = {"lanzhou_database_up", "lanzhou_pool_connections_open",
                                      "lanzhou_pool_connections_in_use", "lanzhou_pool_waiting"};
  Reload(std::string(kNamed) + spare + kMetrics, options_);
  ASSERT_TRUE(server_.WaitForLog("reloaded")) << server_.Log();
  std::vector<Sample> samples = Scrape();
  for (const char* series : kPerDatabase) {
    EXPECT_EQ(Find(samples, series, {{"database", "spare"}}).size(), 1u) << series;
  }
  EXPECT_EQ(Find(samples, "lanzhou_database_up", {{"database", "spare"}}).at(0).value, 1);

  Reload(std::string(kNamed) + kMetrics, options_);
  ASSERT_TRUE(server_.WaitForLog("reloaded", 2)) << server_.Log();
  samples = Scrape();
  for (const char* series : kPerDatabase) {
    EXPECT_TRUE(Find(samples, series, {{"database", "spare"}}).empty()) << series;
    EXPECT_EQ(Find(samples, series, {{"database", "qvxf"}}).size(), 1u) << series;
  }
}

// The guide's commands for the metrics listener answer as it says: the balancer's check, the
// series listed without comments, and the label of a statement without a name.
TEST_F(MetricsTest, TheGuidesCommandsAnswerAsItSays) {
  const std::string at = "127.0.0.1:" + std::to_string(server_.MetricsPort());
  const struct {
    std::string command;
    std::string expected;  // what its output holds
  } commands[] = {
      {"curl -si " + at + "/healthz | head -1", "HTTP/1.1 200 OK\r\n"},
      {"curl -s " + at + "/metrics | grep -v '^#'", "\nlanzhou_sessions_open 0\n"},
      {"printf '%s' 'select * from zuidaxiaofei where 附加信息 = ?' | sha256sum | cut -c1-12",
       kAllowanceLabel + "\n"},
  };
  for (const auto& c : commands) {
    std::string out;
    EXPECT_EQ(RunShellCapture(c.command, &out), 0) << c.command;
    EXPECT_NE(("\n" + out).find(c.expected), std::string::npos) << c.command << "\n" << out;
  }
}

// The alerting rules and the dashboard that the server package ships name only series of a
// real scrape (packaging/monitoring/check_series.py, which also has promtool read each of
// the dashboard's expressions).
TEST_F(MetricsTest, TheShippedAlertsAndDashboardNameOnlyExportedSeries) {
  ASSERT_TRUE(WriteFileText(dir_.File("scrape.txt"), HttpGet(server_.MetricsPort(), "/metrics")));
  const std::string monitoring = SourceDir() + "/packaging/monitoring/";
  std::string out;
  const int status = RunShellCapture("/usr/bin/python3 '" + monitoring + "check_series.py' '" +
                                         dir_.File("scrape.txt") + "' '" + monitoring +
                                         "lanzhou-middleware.rules.yml' '" + monitoring +
                                         "lanzhou-middleware.dashboard.json'",
                                     &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" 0 problems"), std::string::npos) << out;
}

}  // namespace
}  // namespace lanzhou::testing
