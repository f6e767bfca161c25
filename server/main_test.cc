// The lanzhou-middleware program as an operator runs it: --check-config, seed, signals and
// reloads, a database file replaced under a running server. Real processes, real TLS
// handshakes on loopback, real SQLite files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "proto/middleware.grpc.pb.h"
#include "server/testing/health_probe.h"
#include "server/testing/mariadb_instance.h"
#include "server/testing/server_process.h"
#include "server/testing/source_proxy.h"
#include "server/testing/test_pki.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/paths.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace lanzhou::testing {
namespace {

namespace pb = ::lanzhou::middleware::v1;

constexpr int kDeployment = 527;

// --- What a new client sees ----------------------------------------------------------------

std::string Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &n) != 1) return "";
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

std::string FileFingerprint(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (!f) return "";
  X509* certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  const std::string out = Fingerprint(certificate);
  X509_free(certificate);
  return out;
}

// The certificate the server presents to a new connection: one TLS handshake from scratch
// (offering h2, as gRPC clients do). Empty when the handshake fails.
std::string ServedFingerprint(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      X509* certificate = SSL_get1_peer_certificate(ssl);
      out = Fingerprint(certificate);
      X509_free(certificate);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  close(fd);
  return out;
}

// A gRPC client on a channel of its own (so a connection of its own) that trusts the demo CA.
class Client {
 public:
  explicit Client(int port) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadFileText(DemoCaBundle());
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stub_ = pb::Middleware::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                              grpc::SslCredentials(tls), args));
  }

  grpc::Status Open(int deployment = kDeployment) {
    pb::OpenSessionRequest req;
    req.set_deployment_integer(deployment);
    req.set_client_identity("203.0.113.9+12345678901234");
    req.set_protocol_version(1);
    pb::OpenSessionReply reply;
    auto ctx = Context();
    const grpc::Status st = stub_->OpenSession(ctx.get(), req, &reply);
    session_ = reply.session();
    return st;
  }

  // The allowance of `code` ("" when it has no row), through an open session.
  grpc::Status Allowance(const std::string& code, std::string* allowance) {
    pb::OpenDatabaseRequest open;
    open.set_session(session_);
    open.set_database("qvxf");
    open.set_mode(2);
    pb::OpenDatabaseReply opened;
    auto ctx = Context();
    grpc::Status st = stub_->OpenDatabase(ctx.get(), open, &opened);
    if (!st.ok()) return st;
    pb::TakeConnectionRequest take;
    take.set_session(session_);
    take.set_database("qvxf");
    take.set_mode(2);
    pb::TakeConnectionReply taken;
    ctx = Context();
    if (!(st = stub_->TakeConnection(ctx.get(), take, &taken)).ok()) return st;
    pb::ExecuteRequest exec;
    exec.set_session(session_);
    exec.set_database("qvxf");
    exec.set_connection_id(taken.connection_id());
    exec.set_statement("select * from zuidaxiaofei where 附加信息 ='" + code + "'");
    exec.set_mode(pb::STATEMENT_MODE_QUERY);
    exec.set_format(pb::RESULT_FORMAT_XML_RECORDSET);
    exec.set_max_records(-1);
    pb::ExecuteReply result;
    ctx = Context();
    if (!(st = stub_->Execute(ctx.get(), exec, &result)).ok()) return st;
    pugi::xml_document doc;
    doc.load_buffer(result.recordset().data(), result.recordset().size());
    *allowance = doc.child("xml").child("rs:data").child("z:row").attribute("最大消费").value();
    return st;
  }

 private:
  static std::unique_ptr<grpc::ClientContext> Context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  std::unique_ptr<pb::Middleware::Stub> stub_;
  std::string session_;
};

// Runs the program with `args` to its end (at most 60 s); its exit status and its output.
int RunProgram(const TempDir& dir, const std::vector<std::string>& args, std::string* output) {
  static int runs = 0;
  const std::string log = dir.File("run-" + std::to_string(++runs) + ".log");
  std::vector<std::string> argv = {BinDir() + "/lanzhou-middleware"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child;
  if (!child.Spawn(argv, log)) return -1;
  const int status = child.Wait(60000);
  *output = ReadFileText(log);
  return status;
}

// Copies a file in place by rename, as a restore or a renewal does it.
bool ReplaceByRename(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to + ".new", std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (!ec) std::filesystem::rename(to + ".new", to, ec);
  return !ec;
}

// A server certificate followed by its intermediate CA's, cut off inside the intermediate's
// block (as a copy that stopped early leaves it), and the server's key.
KeyPair ChainCutInsideTheIntermediate(const TempDir& dir) {
  IntermediateIssued pki;
  EXPECT_TRUE(MakeIntermediateIssuedCertificate(dir.path(), "cut", &pki));
  const std::string intermediate = ReadFileText(pki.intermediate);
  const KeyPair cut{dir.File("cut-chain.crt"), pki.server.key};
  EXPECT_TRUE(WriteFileText(cut.certificate, ReadFileText(pki.server.certificate) +
                                                 intermediate.substr(0, intermediate.size() / 2)));
  return cut;
}

// A seeded database, the demo certificate, and a server started on them by each test.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(SeedSqliteFile(dir_.File("qvxf.sqlite"), &error)) << error;
    options_.sqlite_path = dir_.File("qvxf.sqlite");
  }
  void StartServer() {
    std::string error;
    ASSERT_TRUE(server_.Start(options_, &error)) << error;
  }
  // Rewrites the running server's configuration for `options` and sends SIGHUP.
  void Reload(const ServerOptions& options, const std::string& edit_from = "",
              const std::string& edit_to = "") {
    std::string text = ServerConfigToml(options);
    if (!edit_from.empty()) text.replace(text.find(edit_from), edit_from.size(), edit_to);
    ASSERT_TRUE(WriteFileText(server_.config_path(), text));
    server_.child().Signal(SIGHUP);
  }

  TempDir dir_{"lz-program"};
  ServerOptions options_;
  ServerProcess server_{dir_.path()};
};

TEST_F(ProgramTest, CheckConfigExitsZeroForAGoodFileAndOneSayingWhatIsWrong) {
  KeyPair other;
  ASSERT_TRUE(MakeRenewedCertificate(dir_.path(), "other", &other));
  const KeyPair demo = DemoServerCertificate();
  struct Case {
    const char* what;
    ServerOptions options;
    std::string edit_from, edit_to;
    int status;
    std::string says;
  };
  ServerOptions mismatched = options_;
  mismatched.certificate = {other.certificate, demo.key};
  ServerOptions missing_database = options_;
  missing_database.sqlite_path = dir_.File("missing.sqlite");
  ServerOptions cut_chain = options_;
  ASSERT_NO_FATAL_FAILURE(cut_chain.certificate = ChainCutInsideTheIntermediate(dir_));
  const std::string file = dir_.File("checked.toml");
  const Case cases[] = {
      {"good", options_, "", "", 0, file + ": the configuration is good"},
      {"misspelt key", options_, "[server]\n", "[server]\nmax_session = 5\n", 1,
       file + ":2:1: unknown key \"max_session\" in [server] (did you mean \"max_sessions\"?)"},
      {"number out of range", options_, "[server]\n", "[server]\nmax_sessions = 4294967297\n", 1,
       file + ":2:16: \"max_sessions\" in [server] is 4294967297"},
      {"port out of range", options_, "127.0.0.1:0", "127.0.0.1:99999", 1,
       "port 99999 is out of range"},
      {"certificate of another key", mismatched, "", "", 1,
       "the certificate " + other.certificate + " does not match the private key " + demo.key},
      {"missing database", missing_database, "", "", 1, "database qvxf: cannot open"},
      {"chain cut inside the intermediate", cut_chain, "", "", 1,
       cut_chain.certificate.certificate + ": block 2 is cut short or garbled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = ServerConfigToml(c.options);
    if (!c.edit_from.empty()) text.replace(text.find(c.edit_from), c.edit_from.size(), c.edit_to);
    ASSERT_TRUE(WriteFileText(file, text));
    std::string output;
    EXPECT_EQ(RunProgram(dir_, {"--check-config", file}, &output), c.status) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(output.find("listening"), std::string::npos) << "it never starts";
  }
  // Started with such a pair, the server says so too (it said "cannot listen").
  const struct {
    const ServerOptions& options;
    std::string says;
  } started[] = {
      {mismatched, "does not match the private key"},
      {cut_chain, "cannot start: the certificate file " + cut_chain.certificate.certificate +
                      ": block 2 is cut short or garbled"}};
  for (const auto& c : started) {
    SCOPED_TRACE(c.says);
    ASSERT_TRUE(WriteFileText(file, ServerConfigToml(c.options)));
    std::string output;
    EXPECT_EQ(RunProgram(dir_, {"--config", file}, &output), 1) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
}

// A certificate renewed on disk is presented to new connections after SIGHUP, on the
// balancer listener's connections too, and the rest of the changed configuration (here the
// deployment integer) applies with it.
TEST_F(ProgramTest, SighupServesARenewedCertificateAndConfigurationToNewConnections) {
  KeyPair first, renewed;
  ASSERT_TRUE(MakeRenewedCertificate(dir_.path(), "first", &first));
  ASSERT_TRUE(MakeRenewedCertificate(dir_.path(), "renewed", &renewed));
  const KeyPair live{dir_.File("live.crt"), dir_.File("live.key")};
  ASSERT_TRUE(ReplaceByRename(first.certificate, live.certificate));
  ASSERT_TRUE(ReplaceByRename(first.key, live.key));
  options_.certificate = live;
  options_.tables = "[balancer]\nlisten = \"127.0.0.1:0\"\nfrom = [\"127.0.0.1\"]\n";
  StartServer();
  SourceProxy balancer(server_.BalancerPort(), "127.0.0.1", ProxyV2Header("198.51.100.1", 1));
  EXPECT_EQ(ServedFingerprint(server_.port()), FileFingerprint(first.certificate));
  EXPECT_EQ(ServedFingerprint(balancer.port()), FileFingerprint(first.certificate));
  Client before(server_.port());
  ASSERT_TRUE(before.Open().ok());

  ASSERT_TRUE(ReplaceByRename(renewed.key, live.key));
  ASSERT_TRUE(ReplaceByRename(renewed.certificate, live.certificate));
  ServerOptions next = options_;
  next.deployment_integer = kDeployment + 1;
  Reload(next);
  ASSERT_TRUE(server_.WaitForLog("reloaded")) << server_.Log();

  EXPECT_EQ(ServedFingerprint(server_.port()), FileFingerprint(renewed.certificate));
  EXPECT_EQ(ServedFingerprint(balancer.port()), FileFingerprint(renewed.certificate));
  Client after(server_.port());
  EXPECT_TRUE(after.Open(kDeployment + 1).ok());
  EXPECT_EQ(after.Open(kDeployment).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  std::string allowance;
  EXPECT_TRUE(before.Allowance("m100x60", &allowance).ok()) << "open sessions stay";
  EXPECT_EQ(allowance, "100");
  EXPECT_TRUE(server_.child().Running());
}

TEST_F(ProgramTest, AFailedReloadKeepsTheRunningConfigurationAndSaysWhy) {
  KeyPair other;
  ASSERT_TRUE(MakeRenewedCertificate(dir_.path(), "other", &other));
  StartServer();
  const std::string served = ServedFingerprint(server_.port());
  ASSERT_FALSE(served.empty());
  // Every broken file also changes the deployment integer: none of it may apply.
  ServerOptions changed = options_;
  changed.deployment_integer = kDeployment + 1;
  ServerOptions mismatched = changed;
  mismatched.certificate = {other.certificate, DemoServerCertificate().key};
  ServerOptions missing_database = changed;
  missing_database.sqlite_path = dir_.File("missing.sqlite");
  // Chains of a certificate issued by an intermediate CA, each broken another way.
  IntermediateIssued pki;
  ASSERT_TRUE(MakeIntermediateIssuedCertificate(dir_.path(), "chain", &pki));
  const std::string server = ReadFileText(pki.server.certificate);
  const std::string intermediate = ReadFileText(pki.intermediate);
  const auto chain = [&](const std::string& name, const std::string& text) {
    ServerOptions o = changed;
    o.certificate = {dir_.File(name), pki.server.key};
    EXPECT_TRUE(WriteFileText(o.certificate.certificate, text));
    return o;
  };
  std::string garbled = intermediate;
  garbled[garbled.size() / 2] = '*';
  struct Case {
    const char* what;
    ServerOptions options;
    std::string edit_from, edit_to;
    std::string says;
  };
  const Case cases[] = {
      {"misspelt key", changed, "[server]\n", "[server]\npoolsize = 4\n",
       "unknown key \"poolsize\" in [server]"},
      {"not TOML", changed, "[server]\n", "[server\n", ".toml:1:8: "},
      {"certificate of another key", mismatched, "", "", "does not match the private key"},
      {"missing database", missing_database, "", "", "database qvxf: cannot open"},
      {"chain cut inside the intermediate",
       chain("cut.crt", server + intermediate.substr(0, intermediate.size() / 2)), "", "",
       "cut.crt: block 2 is cut short or garbled"},
      {"chain with a garbled intermediate", chain("garbled.crt", server + garbled), "", "",
       "garbled.crt: block 2 is cut short or garbled"},
      {"chain with an unrelated certificate",
       chain("unrelated.crt", server + ReadFileText(DemoServerCertificate().certificate)), "", "",
       "unrelated.crt: certificate 2 (/CN=localhost) did not issue certificate 1"},
      {"chain in the wrong order", chain("order.crt", intermediate + server), "", "",
       "order.crt: the server's certificate (/CN=localhost, the one of the key"},
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reload(c.options, c.edit_from, c.edit_to);
    ASSERT_TRUE(server_.WaitForLog("reload failed; the running configuration stays", ++failures))
        << server_.Log();
    // The reasons are lines of their own after the headline: they may land a moment later.
    EXPECT_TRUE(server_.WaitForLog(c.says)) << server_.Log();
    ASSERT_TRUE(server_.child().Running());
    EXPECT_EQ(ServedFingerprint(server_.port()), served);
    Client client(server_.port());
    ASSERT_TRUE(client.Open(kDeployment).ok());
    std::string allowance;
    EXPECT_TRUE(client.Allowance("m100x60", &allowance).ok());
    EXPECT_EQ(allowance, "100");
  }
  EXPECT_EQ(server_.Log().find("reloaded"), std::string::npos);

  // The whole chain, in order, is served: a client that knows only the root links to it.
  ServerOptions whole = chain("whole.crt", server + intermediate);
  Reload(whole);
  ASSERT_TRUE(server_.WaitForLog("reloaded")) << server_.Log();
  EXPECT_EQ(ServedFingerprint(server_.port()), FileFingerprint(pki.server.certificate));
  Client client(server_.port());
  EXPECT_TRUE(client.Open(kDeployment + 1).ok());
}

// A reload changes the per-address session cap: new sessions meet the new cap, /metrics shows
// it and still answers, and health still follows the database (its watch is started anew
// for the reloaded databases).
TEST_F(ProgramTest, SighupAppliesTheNewSessionCapToSessionsMetricsAndHealth) {
  using S = ::grpc::health::v1::HealthCheckResponse;
  options_.server_extra = "max_sessions = 10\nmax_sessions_per_address = 2\n";
  options_.tables = "[metrics]\nlisten = \"127.0.0.1:0\"\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int metrics_port = server_.MetricsPort();
  ASSERT_NE(metrics_port, 0) << server_.Log();
  const std::string address_limit = "lanzhou_sessions_limit{scope=\"address\"} ";
  // Opens sessions from this address until one is refused; how many were opened.
  Client client(server_.port());
  const auto open_until_refused = [&] {
    int opened = 0;
    for (grpc::Status st; opened < 10 && (st = client.Open()).ok();) ++opened;
    return opened;
  };
  EXPECT_EQ(open_until_refused(), 2);
  EXPECT_NE(HttpGet(metrics_port, "/metrics").find(address_limit + "2\n"), std::string::npos);

  // The reload moves the database too, so the server opens another one.
  ServerOptions next = options_;
  next.server_extra = "max_sessions = 10\nmax_sessions_per_address = 4\n";
  next.sqlite_path = dir_.File("moved.sqlite");
  ASSERT_TRUE(std::filesystem::copy_file(options_.sqlite_path, next.sqlite_path));
  Reload(next);
  ASSERT_TRUE(server_.WaitForLog("reloaded")) << server_.Log();
  EXPECT_EQ(open_until_refused(), 2) << "two more up to the new cap of four";
  const std::string text = HttpGet(metrics_port, "/metrics");
  EXPECT_NE(text.find(address_limit + "4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lanzhou_sessions_open 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lanzhou_sessions_refused_total{reason=\"address_full\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Health(server_.port(), ""), S::SERVING);

  // The watch follows the database now served: its file broken turns health and metrics,
  // mended turns them back.
  const std::string good = ReadFileText(next.sqlite_path);
  ASSERT_TRUE(WriteFileText(next.sqlite_path, std::string(good.size(), 'x')));
  const auto health_becomes = [&](S::ServingStatus want) {
    for (int i = 0; i < 300; ++i) {
      if (Health(server_.port(), "") == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(health_becomes(S::NOT_SERVING)) << server_.Log();
  EXPECT_NE(HttpGet(metrics_port, "/metrics").find("lanzhou_database_up{database=\"qvxf\"} 0\n"),
            std::string::npos);
  ASSERT_TRUE(WriteFileText(next.sqlite_path, good));
  EXPECT_TRUE(health_becomes(S::SERVING)) << server_.Log();
  EXPECT_NE(HttpGet(metrics_port, "/metrics").find("lanzhou_database_up{database=\"qvxf\"} 1\n"),
            std::string::npos);
}

// A reload that changed max_threads or handshake_timeout_seconds logged "reloaded" and
// nothing else, yet only a start applies them: its line names them, every reload until the
// next start, and a reload that leaves them be says only "reloaded".
TEST_F(ProgramTest, AReloadNamesTheChangedSettingsThatOnlyTheNextStartApplies) {
  options_.server_extra = "max_threads = 200\nhandshake_timeout_seconds = 10\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string reloaded = "reloaded " + server_.config_path();
  const std::string pending =
      reloaded +
      "; [server] handshake_timeout_seconds, [server] max_threads take effect at the "
      "next start\n";
  ServerOptions changed = options_;
  changed.server_extra = "max_threads = 400\nhandshake_timeout_seconds = 5\n";
  changed.deployment_integer = kDeployment + 1;
  ServerOptions threads_back = changed;
  threads_back.server_extra = "max_threads = 200\nhandshake_timeout_seconds = 5\n";
  const struct {
    const char* what;
    const ServerOptions& options;
    std::string line;
  } reloads[] = {
      {"both changed, with a setting that reloads", changed, pending},
      {"still not applied", changed, pending},
      {"one back to its running value", threads_back,
       reloaded + "; [server] handshake_timeout_seconds takes effect at the next start\n"},
      {"both back", options_, reloaded + "\n"},
  };
  int count = 0;
  for (const auto& r : reloads) {
    SCOPED_TRACE(r.what);
    Reload(r.options);
    ASSERT_TRUE(server_.WaitForLog(reloaded, ++count)) << server_.Log();
    const std::string log = server_.Log();
    const size_t last = log.rfind(reloaded);
    EXPECT_EQ(log.substr(last, log.find('\n', last) + 1 - last), r.line);
    // The rest of the file did apply.
    EXPECT_TRUE(Client(server_.port()).Open(r.options.deployment_integer).ok());
  }
}

// SIGHUP used to end the server with status 129 and no log line; USR1 and the like too.
TEST_F(ProgramTest, HabitualSignalsAreLoggedAndNeverEndTheServerSilently) {
  StartServer();
  const struct {
    int number;
    const char* logged;
  } kept[] = {{SIGHUP, "reloaded"},
              {SIGUSR1, "SIGUSR1 ignored"},
              {SIGUSR2, "SIGUSR2 ignored"},
              {SIGALRM, "SIGALRM ignored"}};
  for (const auto& s : kept) {
    SCOPED_TRACE(s.logged);
    server_.child().Signal(s.number);
    EXPECT_TRUE(server_.WaitForLog(s.logged)) << server_.Log();
    EXPECT_TRUE(server_.child().Running());
  }
  Client client(server_.port());
  EXPECT_TRUE(client.Open().ok());
  server_.child().Signal(SIGQUIT);
  EXPECT_EQ(server_.child().Wait(20000), 0);
  EXPECT_NE(server_.Log().find("SIGQUIT: stopping"), std::string::npos) << server_.Log();
  EXPECT_NE(server_.Log().find("stopped"), std::string::npos);
}

bool SetAllowance(const std::string& path, const std::string& code, int allowance) {
  sqlite3* db = nullptr;
  const std::string sql = "UPDATE zuidaxiaofei SET 最大消费 = " + std::to_string(allowance) +
                          " WHERE 附加信息 = '" + code + "'";
  const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
                  sqlite3_changes(db) == 1;
  sqlite3_close(db);
  return ok;
}

// A restore renames another file over the served one: the statements that start once the
// server has looked at the file again (it looks at most every 100 ms) read the new file,
// where the old file stayed open and its rows were served until a restart.
TEST_F(ProgramTest, ADatabaseFileReplacedByRenameIsQueriedFresh) {
  StartServer();
  Client client(server_.port());
  ASSERT_TRUE(client.Open().ok());
  std::string allowance;
  ASSERT_TRUE(client.Allowance("m100x60", &allowance).ok());
  ASSERT_EQ(allowance, "100");

  const std::string restored = dir_.File("restored.sqlite");
  ASSERT_TRUE(std::filesystem::copy_file(options_.sqlite_path, restored));
  ASSERT_TRUE(SetAllowance(restored, "m100x60", 999));
  std::filesystem::rename(restored, options_.sqlite_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ASSERT_TRUE(client.Allowance("m100x60", &allowance).ok());
  EXPECT_EQ(allowance, "999");
  EXPECT_TRUE(server_.WaitForLog("was replaced; opening the new one"));
}

struct FileState {
  ino_t inode = 0;
  std::string bytes;
};
FileState StateOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_ino, ReadFileText(path)};
}

// seed replaced a database that already had data without asking.
TEST_F(ProgramTest, SeedRefusesToReplaceADatabaseWithoutForce) {
  const std::string path = options_.sqlite_path;
  ASSERT_TRUE(SetAllowance(path, "m100x60", 999));  // data worth keeping
  const FileState before = StateOf(path);
  const std::string config = dir_.File("seed.toml");
  ASSERT_TRUE(WriteFileText(config, ServerConfigToml(options_)));
  const std::vector<std::string> refused[] = {{"seed", "--sqlite", path},
                                              {"seed", "--config", config}};
  for (const auto& args : refused) {
    SCOPED_TRACE(args[1]);
    std::string output;
    EXPECT_EQ(RunProgram(dir_, args, &output), 1) << output;
    EXPECT_NE(output.find(path + " already exists with the tables InformationSheet, zuidaxiaofei; "
                                 "--force replaces it"),
              std::string::npos)
        << output;
    const FileState after = StateOf(path);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_TRUE(after.bytes == before.bytes) << "the file changed";
  }
  std::string output;
  EXPECT_EQ(RunProgram(dir_, {"seed", "--sqlite", path, "--force"}, &output), 0) << output;
  EXPECT_NE(StateOf(path).inode, before.inode);
  // A fresh file, and an empty one, need no --force.
  EXPECT_EQ(RunProgram(dir_, {"seed", "--sqlite", dir_.File("fresh.sqlite")}, &output), 0)
      << output;
  ASSERT_TRUE(WriteFileText(dir_.File("empty.sqlite"), ""));
  EXPECT_EQ(RunProgram(dir_, {"seed", "--sqlite", dir_.File("empty.sqlite")}, &output), 0)
      << output;
  // A file it cannot write is named, and its folder when that is missing; SQLite's own
  // message named neither.
  const std::string unwritable = dir_.File("missing/qvxf.sqlite");
  EXPECT_EQ(RunProgram(dir_, {"seed", "--sqlite", unwritable}, &output), 1) << output;
  EXPECT_NE(output.find("seed: cannot write " + unwritable +
                        ".seeding: unable to open database "
                        "file; the folder " +
                        dir_.File("missing") + " does not exist"),
            std::string::npos)
      << output;
}

// The link to a remote MariaDB was never encrypted: no TLS option was set. With `tls` the
// server connects only over TLS to a server whose certificate chains to `tls_ca` and names
// the host; otherwise its start fails naming the database.
TEST_F(ProgramTest, MariadbOverTlsVerifiesTheServerOrRefusesToStart) {
  if (!MariadbInstance::Available()) GTEST_SKIP() << "mariadb-server is not installed";
  MariadbInstance mariadb;
  std::string error;
  ASSERT_TRUE(mariadb.Start(&error, {true, DemoServerCertificate()})) << error;
  // The account itself insists on TLS, so a served lookup proves the link is encrypted.
  ASSERT_TRUE(
      mariadb.Sql("CREATE DATABASE qvxf CHARACTER SET utf8mb4;\n"
                  "CREATE TABLE qvxf.zuidaxiaofei (附加信息 VARCHAR(64), 最大消费 INT);\n"
                  "INSERT INTO qvxf.zuidaxiaofei VALUES ('m100x60', 100);\n"
                  "CREATE TABLE qvxf.InformationSheet (附加信息 VARCHAR(64), 使用量 INT);\n"
                  "CREATE USER 'lanzhou'@'127.0.0.1' IDENTIFIED BY 'reader-secret' REQUIRE SSL;\n"
                  "GRANT SELECT ON qvxf.* TO 'lanzhou'@'127.0.0.1';\n",
                  &error))
      << error;
  setenv("LZ_TEST_DB_PASSWORD", "reader-secret", 1);
  KeyPair other_ca, wrong_host;
  ASSERT_TRUE(MakeUntrustedCertificate(dir_.path(), &other_ca));
  ASSERT_TRUE(MakeWrongHostCertificate(dir_.path(), &wrong_host));
  const auto database = [&](const std::string& tls) {
    return "host = \"127.0.0.1\"\nport = " + std::to_string(mariadb.port()) +
           "\nuser = \"lanzhou\"\npassword_env = \"LZ_TEST_DB_PASSWORD\"\n" + tls;
  };
  const std::string ca = dir_.File("mariadb-ca.crt");  // the CA as an operator installs it
  ASSERT_TRUE(ReplaceByRename(DemoCaBundle(), ca));
  const std::string verified = "tls = true\ntls_ca = \"" + ca + "\"\n";

  options_.mariadb_database = database(verified);
  // --check-config reaches the server as the start does and prepares every listed query
  // there: a statement the account may not read, or on a table that is not there, is named
  // with the server's reason, one line each.
  const std::string file = dir_.File("mariadb.toml");
  std::string output;
  ASSERT_TRUE(WriteFileText(file, ServerConfigToml(options_)));
  EXPECT_EQ(RunProgram(dir_, {"--check-config", file}, &output), 0) << output;
  EXPECT_NE(output.find(file + ": the configuration is good\n"), std::string::npos) << output;
  ServerOptions unreadable = options_;
  unreadable.tables =
      "[[statements]]\ndatabase = \"qvxf\"\nmode = \"query\"\n"
      "text = \"select user from mysql.user where user = ?\"\n\n"
      "[[statements]]\nmode = \"query\"\ntext = \"select * from nosuch where a = 1\"\n";
  ASSERT_TRUE(WriteFileText(file, ServerConfigToml(unreadable)));
  EXPECT_EQ(RunProgram(dir_, {"--check-config", file}, &output), 1) << output;
  EXPECT_NE(output.find("database qvxf: listed statement \"select user from mysql . user where "
                        "user = ?\": prepare failed: SELECT command denied to user"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("database qvxf: listed statement \"select * from nosuch where a = ?\": "
                        "prepare failed: Table 'qvxf.nosuch' doesn't exist"),
            std::string::npos)
      << output;

  ASSERT_NO_FATAL_FAILURE(StartServer());
  Client client(server_.port());
  ASSERT_TRUE(client.Open().ok());
  std::string allowance;
  const grpc::Status st = client.Allowance("m100x60", &allowance);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(allowance, "100");
  // The CA file replaced (here by a wrong one) is read again by the connections made after a
  // reload; the right one back, the lookups are served again.
  ASSERT_TRUE(ReplaceByRename(other_ca.certificate, ca));
  Reload(options_);
  ASSERT_TRUE(server_.WaitForLog("reloaded")) << server_.Log();
  EXPECT_EQ(client.Allowance("m100x60", &allowance).error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(ReplaceByRename(DemoCaBundle(), ca));
  Reload(options_);
  ASSERT_TRUE(server_.WaitForLog("reloaded", 2)) << server_.Log();
  EXPECT_TRUE(client.Allowance("m100x60", &allowance).ok()) << server_.Log();
  // A reload that names another CA connects afresh, is refused, and keeps the running link.
  ServerOptions other = options_;
  other.mariadb_database = database("tls = true\ntls_ca = \"" + other_ca.certificate + "\"\n");
  Reload(other);
  ASSERT_TRUE(server_.WaitForLog("reload failed; the running configuration stays"))
      << server_.Log();
  EXPECT_TRUE(server_.WaitForLog("database qvxf: cannot connect: TLS/SSL error")) << server_.Log();
  EXPECT_TRUE(client.Allowance("m100x60", &allowance).ok());
  EXPECT_EQ(server_.Stop(), 0);

  // Each refusal: how the MariaDB server runs, and the [databases.qvxf] TLS lines.
  struct Case {
    const char* what;
    KeyPair served;  // empty: no TLS
    std::string tls;
  };
  const Case refused[] = {
      {"a CA that did not sign the server's certificate", DemoServerCertificate(),
       "tls = true\ntls_ca = \"" + other_ca.certificate + "\"\n"},
      {"no tls_ca: the system's CAs, which do not know the demo CA", DemoServerCertificate(),
       "tls = true\n"},
      {"a certificate for another host", wrong_host, verified},
      {"a server without TLS", {}, verified},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    mariadb.Stop();
    ASSERT_TRUE(mariadb.Start(&error, {true, c.served})) << error;
    if (c.served.certificate.empty()) {
      ASSERT_TRUE(mariadb.Sql("ALTER USER 'lanzhou'@'127.0.0.1' REQUIRE NONE;\n", &error)) << error;
    }
    ServerOptions o = options_;
    o.mariadb_database = database(c.tls);
    ASSERT_TRUE(WriteFileText(file, ServerConfigToml(o)));
    EXPECT_EQ(RunProgram(dir_, {"--config", file}, &output), 1) << output;
    EXPECT_NE(output.find("database qvxf: cannot connect: TLS/SSL error"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("listening"), std::string::npos) << output;
    // The check finds it too (it said "the configuration is good"), unless told to reach no
    // database server.
    EXPECT_EQ(RunProgram(dir_, {"--check-config", file}, &output), 1) << output;
    EXPECT_NE(output.find("database qvxf: cannot connect: TLS/SSL error"), std::string::npos)
        << output;
    EXPECT_EQ(RunProgram(dir_, {"--check-config", file, "--offline"}, &output), 0) << output;
    EXPECT_NE(output.find(file + ": the configuration is good (offline"), std::string::npos)
        << output;
  }
  // Without `tls` the same server is reached: the refusal above was for want of TLS.
  ServerOptions plain = options_;
  plain.mariadb_database = database("");
  ASSERT_TRUE(WriteFileText(file, ServerConfigToml(plain)));
  EXPECT_EQ(RunProgram(dir_, {"--check-config", file}, &output), 0) << output;
}

}  // namespace
}  // namespace lanzhou::testing
