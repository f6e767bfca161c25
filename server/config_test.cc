/*
 * Tests the configuration reader through ParseConfig and LoadConfig. Each takes a text or a file
 * and a base folder, and either fills a ServerConfig or fails with an error string; the tests
 * match parts of that string. Most refusals go through ExpectRefused. Other tests parse two
 * configurations, one running and one next, and compare them with ChangedSettingsAppliedAtStart,
 * KeepSettingsAppliedAtStart and SameDatabaseSettings, as a reload does. Tests that read the
 * example file or the operations guide need LANZHOU_SOURCE_DIR set, and the password tests write
 * files with chosen permissions into a temporary folder.
 */
#include "server/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "testing/temp_dir.h"

namespace lanzhou::server {
namespace {

// Passes only when the parse fails and `says` appears anywhere in the error. A case can therefore
// give a short fragment or a whole "line L, column C: ..." message. "/base" is the folder that
// relative paths are joined to, as the TLS test shows with "/base/ca.crt".
void ExpectRefused(const std::string& text, const std::string& says) {
  SCOPED_TRACE(text);
  ServerConfig config;
  std::string error;
  // Only the result and the error are checked; whatever the failed parse left in `config` is
  // ignored.
  EXPECT_FALSE(ParseConfig(text, "/base", &config, &error));
  EXPECT_NE(error.find(says), std::string::npos) << error;
}

TEST(ConfigTest, TheExampleConfigurationLoads) {
  // The source tree's root. The ASSERT stops the test when the variable is unset, instead of
  // opening a path built from a null pointer.
  const char* src = std::getenv("LANZHOU_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string path = std::string(src) + "/server/lanzhou-middleware.example.toml";
  ServerConfig c;
  std::string error;
  // Besides parsing, loading resolves paths against the file's folder, so the SQLite path read
  // from the example comes out absolute (checked below).
  ASSERT_TRUE(LoadConfig(path, &c, &error)) << error;
  EXPECT_EQ(c.listen, "127.0.0.1:7000");
  EXPECT_EQ(c.deployment_integer, 527);
  ASSERT_EQ(c.databases.count("qvxf"), 1u);
  EXPECT_EQ(c.databases["qvxf"].backend, "sqlite");
  EXPECT_TRUE(std::filesystem::path(c.databases["qvxf"].path).is_absolute());
  EXPECT_EQ(c.statements.size(), 3u);
  // The [[statements]] entries keep their order in the file, so index 0 is the first statement
  // written and index 2 the third.
  EXPECT_TRUE(c.statements[0].lookup);
  EXPECT_EQ(c.statements[2].mode, StatementMode::kSetting);
}

// The tables the example file shows commented out ([metrics], the MariaDB database with its
// TLS settings) are valid once uncommented, so the keys it documents are the keys the server
// reads.
TEST(ConfigTest, TheExamplesCommentedTablesAreValidUncommented) {
  const char* src = std::getenv("LANZHOU_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/server/lanzhou-middleware.example.toml");
  // Matches a whole line made of "# " and then either a table header of lowercase letters and
  // dots, or a "key = value" line; group 1 is that text without the "# ". For example "#
  // [metrics]" becomes "[metrics]" and "# pool_size = 4" becomes "pool_size = 4", while comment
  // lines written as prose do not match and stay comments.
  static const std::regex kSetting(R"(# (\[[a-z.]+\]|[a-z_]+ = .*))");
  std::string text;
  int uncommented = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kSetting)) {
      // The commented-out MariaDB table reuses the name of the active SQLite table, and TOML
      // refuses to define a table twice. It is renamed to "remote", which the checks below look
      // up.
      line = m[1].str() == "[databases.qvxf]" ? "[databases.remote]" : m[1].str();
      ++uncommented;
    }
    text += line + "\n";
  }
  ServerConfig c;
  std::string error;
  // A different base folder than elsewhere; the TLS file it resolves is only checked to be
  // non-empty, so the base's exact value does not matter here.
  ASSERT_TRUE(ParseConfig(text, "/etc/lanzhou", &c, &error)) << error << "\n" << text;
  // Needs more than ten uncommented lines, so a regex that matched nothing, leaving only the
  // active settings, would still fail the test.
  EXPECT_GT(uncommented, 10);
  EXPECT_EQ(c.metrics_listen, "127.0.0.1:9464");
  EXPECT_EQ(c.balancer_listen, "127.0.0.1:7101");
  EXPECT_EQ(c.balancer_from, std::vector<std::string>{"127.0.0.1"});
  ASSERT_EQ(c.databases.count("remote"), 1u);
  const DatabaseConfig& d = c.databases["remote"];
  EXPECT_EQ(d.backend, "mariadb");
  EXPECT_TRUE(d.tls);
  EXPECT_FALSE(d.tls_ca.empty());
  EXPECT_EQ(d.password_env, "LANZHOU_DB_PASSWORD");
}

TEST(ConfigTest, MistakesAreReported) {
  // A minimal valid database table. It is put in front of the cases that need one, so that the
  // mistake under test is the only one in the text.
  const std::string db = "[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x.sqlite\"\n";
  struct Case {
    std::string text;
    const char* says;
  };
  // "[server\n" is a TOML syntax error, reported with its line. The empty text fails because no
  // [databases] table is given, so at least one database is required.
  const Case cases[] = {
      {"[server\n", "line"},
      {"", "no [databases"},
      {"[databases.qvxf]\nbackend = \"oracle\"\n", "backend"},
      {"[databases.qvxf]\nbackend = \"sqlite\"\n", "path"},
      {"[databases.qvxf]\nbackend = \"mariadb\"\nuser = \"u\"\n", "host or a socket"},
      {"[databases.qvxf]\nbackend = \"mariadb\"\nhost = \"h\"\npassword = \"secret\"\n",
       "password_env or password_file"},
      {db + "[server]\ndeployment_integer = \"527\"\n", "wrong type"},
      {db + "[[statements]]\ntext = \"delete from t\"\n", "select"},
      {db + "[[statements]]\ntext = \"select 1\"\nmode = \"write\"\n", "mode"},
      {db + "[[statements]]\ndatabase = \"other\"\ntext = \"select 1\"\n", "unknown database"},
      {db + "[server]\nsession_idle_seconds = 0\n", "from 1 to"},
  };
  for (const Case& c : cases) ExpectRefused(c.text, c.says);
}

// Each mistake an operator makes in the file is refused with its line, its column and the key,
// where a lax reader ignored the key, wrapped the number or listened elsewhere.
TEST(ConfigTest, StrictCheckingNamesLineAndKeyOfEachMistake) {
  const std::string db = "[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x.sqlite\"\n";
  struct Case {
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      // Misspelt keys, in a table and in a named table.
      {db + "[server]\nmax_session = 10\n",
       "line 5, column 1: unknown key \"max_session\" in [server] (did you mean "
       "\"max_sessions\"?)"},
      {"[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x\"\npoolsize = 4\n",
       "line 4, column 1: unknown key \"poolsize\" in [databases.qvxf] (did you mean "
       "\"pool_size\"?)"},
      {db + "[[statements]]\ntext = \"select 1\"\nlookups = true\n",
       "line 6, column 1: unknown key \"lookups\" in [[statements]]"},
      // Statements' names in metrics: unique, and plain.
      {db + "[[statements]]\nname = \"n\"\ntext = \"select 1\"\n[[statements]]\nname = \"n\"\n" +
           "text = \"select 2\"\n",
       "line 7, column 1: [[statements]]: name \"n\" is taken by an earlier statement"},
      {db + "[[statements]]\ntext = \"select 1\"\n[[statements]]\ntext = \"SELECT 1\"\n",
       "is taken by an earlier statement of the same shape; give one of them a name"},
      {db + "[[statements]]\nname = \"a b\"\ntext = \"select 1\"\n",
       "line 4, column 1: [[statements]]: name must be up to 64 letters"},
      // Keys in the wrong table, and outside any.
      {db + "[server]\npool_size = 4\n",
       "line 5, column 1: unknown key \"pool_size\" in [server]; it belongs in [databases.NAME]"},
      {db + "[limits]\nmax_sessions = 4\n",
       "line 5, column 1: unknown key \"max_sessions\" in [limits]; it belongs in [server]"},
      {"listen = \"127.0.0.1:7000\"\n" + db,
       "line 1, column 1: key \"listen\" outside any table; it belongs in [server]"},
      {db + "[sever]\nlisten = \"127.0.0.1:1\"\n", "line 4, column 2: unknown table [sever]"},
      // Integers out of range: none is wrapped or cut.
      {db + "[server]\nmax_sessions = 4294967297\n",
       "line 5, column 16: \"max_sessions\" in [server] is 4294967297; it must be from 1 to"},
      {db + "[server]\nmax_sessions = -1\n", "\"max_sessions\" in [server] is -1"},
      {db + "[server]\ndeployment_integer = 2147483648\n",
       "\"deployment_integer\" in [server] is 2147483648; it must be from -2147483648 to "
       "2147483647"},
      {db + "[server]\nmax_result_bytes = 4294967296\n", "\"max_result_bytes\" in [server] is"},
      {"[databases.qvxf]\nbackend = \"mariadb\"\nhost = \"h\"\nport = 70000\n",
       "line 4, column 8: \"port\" in [databases.qvxf] is 70000; it must be from 1 to 65535"},
      {"[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x\"\npool_size = 0\n",
       "\"pool_size\" in [databases.qvxf] is 0"},
      {db + "[limits]\nfailed_lookups_per_identity_burst = -3\n",
       "\"failed_lookups_per_identity_burst\" in [limits] is -3"},
      {db + "[server]\nmax_sessions = 10.5\n", "\"max_sessions\" in [server] has the wrong type"},
      // Listening addresses that would have listened somewhere else.
      {db + "[server]\nlisten = \"127.0.0.1:99999\"\n",
       "line 5, column 10: \"listen\" in [server] is not valid: \"127.0.0.1:99999\": port 99999 is "
       "out of range (0 to 65535)"},
      {db + "[server]\nlisten = \"127.0.0.1\"\n", "has no port"},
      {db + "[server]\nlisten = \"127.0.0.1:\"\n", "the port must be a number"},
      {db + "[server]\nlisten = \"127.0.0.1:+80\"\n", "the port must be a number"},
      {db + "[server]\nlisten = \":7000\"\n", "has no address before the port"},
      {db + "[server]\nlisten = \"300.1.1.1:7000\"\n", "300.1.1.1 is not an IPv4 address"},
      {db + "[server]\nlisten = \"::1:7000\"\n", "goes in brackets"},
      {db + "[server]\nlisten = \"[::g]:7000\"\n", "::g is not an IPv6 address"},
      {db + "[server]\nlisten = \"bad_host:7000\"\n", "bad_host is not a host name"},
  };
  // Each case is checked on its own, so one failing case does not hide the others.
  for (const Case& c : cases) ExpectRefused(c.text, c.says);
}

// TLS to a MariaDB server: its files are taken from the configuration's folder, and
// settings that would connect otherwise than they say are refused.
TEST(ConfigTest, DatabaseTlsSettings) {
  // A MariaDB table of three lines with a host. The cases add TLS keys after it, which puts them
  // in the same table.
  const std::string mariadb = "[databases.qvxf]\nbackend = \"mariadb\"\nhost = \"localhost\"\n";
  ServerConfig c;
  std::string error;
  // Paths are resolved against "/base": "ca.crt" becomes "/base/ca.crt" and "keys/c.key" becomes
  // "/base/keys/c.key", while the absolute "/etc/c.crt" stays as written.
  ASSERT_TRUE(ParseConfig(mariadb + "tls = true\ntls_ca = \"ca.crt\"\ntls_cert = \"/etc/c.crt\"\n"
                                    "tls_key = \"keys/c.key\"\n",
                          "/base", &c, &error))
      << error;
  const DatabaseConfig& d = c.databases["qvxf"];
  EXPECT_TRUE(d.tls);
  EXPECT_EQ(d.tls_ca, "/base/ca.crt");
  EXPECT_EQ(d.tls_cert, "/etc/c.crt");
  EXPECT_EQ(d.tls_key, "/base/keys/c.key");
  // Parses again into the same `c`. The check below passes only if tls from the earlier parse is
  // not carried over.
  ASSERT_TRUE(ParseConfig(mariadb, "/base", &c, &error)) << error;
  EXPECT_FALSE(c.databases["qvxf"].tls) << "off unless asked for";

  // A CA file without tls = true is refused rather than ignored, and a client certificate needs
  // its key beside it.
  ExpectRefused(mariadb + "tls_ca = \"ca.crt\"\n", "tls_ca, tls_cert and tls_key need tls = true");
  ExpectRefused(mariadb + "tls = true\ntls_cert = \"c.crt\"\n", "tls_cert and tls_key go together");
  ExpectRefused(mariadb + "tls = \"yes\"\n", "\"tls\" in [databases.qvxf] has the wrong type");
  ExpectRefused("[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x\"\ntls = true\n",
                "tls is for mariadb databases");
  // A key with a name the schema does not list is reported as unknown; it is not read as another
  // name for tls_ca.
  ExpectRefused(mariadb + "ssl_ca = \"ca.crt\"\n", "unknown key \"ssl_ca\" in [databases.qvxf]");
}

// A list of database servers replaces host and port; mixing the two, or a list that names
// no server or a server without a usable port, is refused.
TEST(ConfigTest, DatabaseHostsList) {
  const std::string mariadb = "[databases.qvxf]\nbackend = \"mariadb\"\n";
  ServerConfig c;
  std::string error;
  // A list entry may be an IPv4 address, a bracketed IPv6 address or a host name, each with its
  // port. Using the list leaves `host` empty.
  ASSERT_TRUE(ParseConfig(mariadb + "hosts = [\"127.0.0.1:3311\", \"[::1]:3312\", "
                                    "\"db3.localhost:3313\"]\n",
                          "/base", &c, &error))
      << error;
  EXPECT_EQ(c.databases["qvxf"].hosts,
            (std::vector<std::string>{"127.0.0.1:3311", "[::1]:3312", "db3.localhost:3313"}));
  EXPECT_TRUE(c.databases["qvxf"].host.empty());

  // Each refusal pairs a text with its message. The list may not be mixed with host or socket, may
  // not be empty, and must hold texts that each carry a port from 1 to 65535.
  const struct {
    std::string text;
    const char* says;
  } refused[] = {
      {mariadb + "host = \"127.0.0.1\"\nhosts = [\"127.0.0.1:3311\"]\n",
       "hosts and host do not go together"},
      {mariadb + "socket = \"/run/s.sock\"\nhosts = [\"127.0.0.1:3311\"]\n",
       "hosts and socket do not go together"},
      {mariadb + "hosts = []\n", "\"hosts\" in [databases.qvxf] is empty"},
      {mariadb + "hosts = \"127.0.0.1:3311\"\n",
       "\"hosts\" in [databases.qvxf] has the wrong type"},
      {mariadb + "hosts = [3311]\n", "every entry must be a text"},
      {mariadb + "hosts = [\"127.0.0.1\"]\n", "has no port"},
      {mariadb + "hosts = [\"127.0.0.1:0\"]\n", "the port must be from 1 to 65535"},
      {mariadb + "hosts = [\"127.0.0.1:3311\", \"::1:3312\"]\n", "IPv6 address goes in brackets"},
      {"[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x\"\nhosts = [\"127.0.0.1:1\"]\n",
       "hosts is for mariadb databases"},
  };
  // Each case is run through ExpectRefused with its expected message.
  for (const auto& r : refused) ExpectRefused(r.text, r.says);
}

TEST(ConfigTest, GoodListeningAddressesPass) {
  for (const char* listen : {"127.0.0.1:0", "0.0.0.0:7000", "[::]:7000", "[::1]:65535",
                             "localhost:7000", "lanzhou.localhost:443"}) {
    SCOPED_TRACE(listen);
    ServerConfig config;
    std::string error;
    EXPECT_TRUE(ParseConfig(std::string("[server]\nlisten = \"") + listen +
                                "\"\n[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x\"\n",
                            "/base", &config, &error))
        << error;
    // The address is kept exactly as written; brackets and host names are not rewritten.
    EXPECT_EQ(config.listen, listen);
  }
}

// Whether a setting reloads is its row's in the schema; a reload compares the file with what
// the server started on and names each changed restart-only setting, and nothing else.
TEST(ConfigTest, ChangedSettingsThatTakeARestartAreNamed) {
  // The starting file. It sets every listening address, the thread count and the handshake time,
  // plus keys that can change at a reload.
  const std::string base =
      "[server]\nlisten = \"127.0.0.1:7000\"\nmax_threads = 200\nhandshake_timeout_seconds = 10\n"
      "max_sessions = 10\n[metrics]\nlisten = \"127.0.0.1:9464\"\n"
      "[balancer]\nlisten = \"127.0.0.1:7101\"\nfrom = [\"10.0.0.5\"]\n"
      "[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x\"\npool_size = 4\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;
    std::vector<std::string> named;
  };
  // The expected names follow the schema's order, not the order of the edits. The third case lists
  // handshake_timeout_seconds before max_threads, even though max_threads comes first in the file.
  const Case cases[] = {
      {"nothing changed", {}, {}},
      {"reloadable settings only",
       {{"max_sessions = 10", "max_sessions = 20"},
        {"pool_size = 4", "pool_size = 8"},
        {"\"10.0.0.5\"", "\"10.0.0.6\""},
        {"path = \"x\"", "path = \"y\""}},
       {}},
      {"threads and the handshake's time",
       {{"max_threads = 200", "max_threads = 400"},
        {"handshake_timeout_seconds = 10", "handshake_timeout_seconds = 5"}},
       {"[server] handshake_timeout_seconds", "[server] max_threads"}},
      {"every listening address",
       {{"127.0.0.1:7000", "127.0.0.1:7001"},
        {"127.0.0.1:9464", "127.0.0.1:9465"},
        {"127.0.0.1:7101", "127.0.0.1:7102"}},
       {"[server] listen", "[metrics] listen", "[balancer] listen"}},
      {"a default written out: the same value", {{"max_threads = 200", "max_threads = 200"}}, {}},
  };
  ServerConfig running;
  std::string error;
  ASSERT_TRUE(ParseConfig(base, "/base", &running, &error)) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = base;
    // Replaces only the first occurrence of each `from`. Every `from` must be present in `base`,
    // otherwise find returns npos and replace throws std::out_of_range.
    for (const auto& [from, to] : c.edits) text.replace(text.find(from), from.size(), to);
    ServerConfig next;
    ASSERT_TRUE(ParseConfig(text, "/base", &next, &error)) << error;
    // Values are compared after parsing, so the last case, which rewrites a line with the same
    // value, names nothing.
    EXPECT_EQ(ChangedSettingsAppliedAtStart(running, next), c.named);
  }
  // A key left out takes its default: max_threads back to 200 from 400.
  ServerConfig started, defaults;
  // The substring from "[databases" drops the [server], [metrics] and [balancer] tables. `started`
  // sets max_threads to 400, and `defaults` omits it, so it takes its default.
  ASSERT_TRUE(ParseConfig("[server]\nmax_threads = 400\n" + base.substr(base.find("[databases")),
                          "/base", &started, &error))
      << error;
  ASSERT_TRUE(ParseConfig(base.substr(base.find("[databases")), "/base", &defaults, &error));
  EXPECT_EQ(ChangedSettingsAppliedAtStart(started, defaults),
            std::vector<std::string>{"[server] max_threads"});
}

// A reload keeps a database open unless one of its settings changed: each key of the table
// counts, and the name it is known by does not.
TEST(ConfigTest, ADatabaseIsTheSameUnlessOneOfItsSettingsChanged) {
  // A MariaDB table that sets every key the comparison should count, TLS included.
  const std::string base =
      "[databases.qvxf]\nbackend = \"mariadb\"\npool_size = 4\nhost = \"db1\"\nport = 3306\n"
      "user = \"u\"\npassword_env = \"PW\"\nschema = \"s\"\nconnect_timeout_seconds = 5\n"
      "read_timeout_seconds = 30\ntls = true\ntls_ca = \"ca.pem\"\ntls_cert = \"c.pem\"\n"
      "tls_key = \"k.pem\"\n";
  // Each edit changes one thing. The last one removes the whole TLS block, which must also count
  // as a change.
  const std::pair<const char*, const char*> edits[] = {
      {"pool_size = 4", "pool_size = 5"},
      {"host = \"db1\"", "host = \"db2\""},
      {"host = \"db1\"", "hosts = [\"127.0.0.1:3306\"]"},
      {"host = \"db1\"", "socket = \"/run/db.sock\""},
      {"port = 3306", "port = 3307"},
      {"user = \"u\"", "user = \"v\""},
      {"password_env = \"PW\"", "password_file = \"pw\""},
      {"password_env = \"PW\"", "password_env = \"PW2\""},
      {"schema = \"s\"", "schema = \"t\""},
      {"connect_timeout_seconds = 5", "connect_timeout_seconds = 6"},
      {"read_timeout_seconds = 30", "read_timeout_seconds = 31"},
      {"tls_ca = \"ca.pem\"", "tls_ca = \"other.pem\""},
      {"tls_cert = \"c.pem\"", "tls_cert = \"c2.pem\""},
      {"tls_key = \"k.pem\"", "tls_key = \"k2.pem\""},
      {"tls = true\ntls_ca = \"ca.pem\"\ntls_cert = \"c.pem\"\ntls_key = \"k.pem\"\n", ""},
  };
  std::string error;
  ServerConfig running;
  ASSERT_TRUE(ParseConfig(base, "/base", &running, &error)) << error;
  const DatabaseConfig& a = running.databases.at("qvxf");
  ServerConfig same;
  ASSERT_TRUE(ParseConfig(base, "/base", &same, &error)) << error;
  // A second parse of the same text compares equal, so nothing in a parse differs from one run to
  // the next.
  EXPECT_TRUE(SameDatabaseSettings(a, same.databases.at("qvxf")));
  DatabaseConfig renamed = a;
  renamed.name = "other";
  // Only the name differs here, and the name is not part of the comparison.
  EXPECT_TRUE(SameDatabaseSettings(a, renamed));
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(to);
    std::string text = base;
    // As in the earlier test, each `from` must occur in `base` for replace not to throw.
    text.replace(text.find(from), std::string(from).size(), to);
    ServerConfig next;
    ASSERT_TRUE(ParseConfig(text, "/base", &next, &error)) << error;
    EXPECT_FALSE(SameDatabaseSettings(a, next.databases.at("qvxf")));
  }
  // A SQLite database: its file and its backend.
  const std::string sqlite = "[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x\"\n";
  ServerConfig file_x, file_y;
  ASSERT_TRUE(ParseConfig(sqlite, "/base", &file_x, &error)) << error;
  // One file leaves pool_size out and the other sets it to 4, yet the two still compare equal.
  ASSERT_TRUE(ParseConfig(sqlite + "pool_size = 4\n", "/base", &file_y, &error)) << error;
  EXPECT_TRUE(SameDatabaseSettings(file_x.databases.at("qvxf"), file_y.databases.at("qvxf")));
  // Set directly in the absolute form the parser would store for "y" with base "/base".
  file_y.databases.at("qvxf").path = "/base/y";
  EXPECT_FALSE(SameDatabaseSettings(file_x.databases.at("qvxf"), file_y.databases.at("qvxf")));
  // A SQLite database never equals the MariaDB one above; the backend alone differs.
  EXPECT_FALSE(SameDatabaseSettings(file_x.databases.at("qvxf"), a));
}

// A reload runs on with the running values of what only a start applies, and takes the rest.
TEST(ConfigTest, AReloadKeepsTheSettingsAppliedAtStartAndTakesTheOthers) {
  const std::string base =
      "[server]\nlisten = \"127.0.0.1:7000\"\nmax_threads = 200\nmax_sessions = 10\n"
      "handshake_timeout_seconds = 10\n[metrics]\nlisten = \"127.0.0.1:9464\"\n"
      "max_connections_per_address = 8\nrequest_timeout_seconds = 5\n"
      "[balancer]\nlisten = \"127.0.0.1:7101\"\nfrom = [\"10.0.0.5\"]\n"
      "[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x\"\npool_size = 4\n";
  // These edits change every restart-only key and also three reloadable ones (max_sessions, from,
  // pool_size). The ASSERT below therefore needs the changed list to be exactly the schema's
  // restart-only list, in the schema's order.
  const std::pair<const char*, const char*> edits[] = {
      {"127.0.0.1:7000", "127.0.0.1:7001"},
      {"max_threads = 200", "max_threads = 400"},
      {"max_sessions = 10", "max_sessions = 20"},
      {"handshake_timeout_seconds = 10", "handshake_timeout_seconds = 5"},
      {"127.0.0.1:9464", "127.0.0.1:9465"},
      {"max_connections_per_address = 8", "max_connections_per_address = 9"},
      {"request_timeout_seconds = 5", "request_timeout_seconds = 6"},
      {"127.0.0.1:7101", "127.0.0.1:7102"},
      {"\"10.0.0.5\"", "\"10.0.0.6\""},
      {"pool_size = 4", "pool_size = 8"},
  };
  std::string text = base;
  for (const auto& [from, to] : edits) text.replace(text.find(from), std::string(from).size(), to);
  ServerConfig running, next;
  std::string error;
  ASSERT_TRUE(ParseConfig(base, "/base", &running, &error)) << error;
  ASSERT_TRUE(ParseConfig(text, "/base", &next, &error)) << error;
  ASSERT_EQ(ChangedSettingsAppliedAtStart(running, next), SettingsAppliedAtStart());
  // Sets each restart-only value in `next` back to its running value and leaves the reloadable
  // ones as the new file has them.
  KeepSettingsAppliedAtStart(running, &next);
  // Once they are kept, nothing restart-only differs any more.
  EXPECT_TRUE(ChangedSettingsAppliedAtStart(running, next).empty());
  EXPECT_EQ(next.listen, "127.0.0.1:7000");
  EXPECT_EQ(next.max_threads, 200);
  EXPECT_EQ(next.metrics_request_timeout_seconds, 5);
  EXPECT_EQ(next.balancer_listen, "127.0.0.1:7101");
  // The others as the new file has them.
  EXPECT_EQ(next.max_sessions, 20);
  EXPECT_EQ(next.balancer_from, std::vector<std::string>{"10.0.0.6"});
  EXPECT_EQ(next.databases.at("qvxf").pool_size, 8);
}

// The operations guide lists the settings that take a restart; the schema decides which they
// are, so the guide's list must be the schema's.
TEST(ConfigTest, TheGuidesRestartOnlySettingsAreTheSchemas) {
  const char* src = std::getenv("LANZHOU_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/docs/operations.md");
  const std::string guide((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "Settings that take a restart";
  const size_t at = guide.find(marker);
  ASSERT_NE(at, std::string::npos) << "docs/operations.md has no paragraph \"" << marker << "\"";
  // The paragraph up to its first sentence's end: the names in back quotes, "[table] key".
  const std::string sentence = guide.substr(at, guide.find(". ", at) - at);
  std::vector<std::string> listed;
  // Captures back-quoted names such as `[server] listen`. The table part allows letters, dots and
  // underscores, and the key part letters and underscores.
  const std::regex name(R"(`(\[[a-z_.]+\] [a-z_]+)`)");
  for (auto it = std::sregex_iterator(sentence.begin(), sentence.end(), name);
       it != std::sregex_iterator(); ++it) {
    listed.push_back((*it)[1]);
  }
  // Both lists are sorted, because the guide may name the settings in any order.
  std::vector<std::string> schema = SettingsAppliedAtStart();
  std::sort(listed.begin(), listed.end());
  std::sort(schema.begin(), schema.end());
  EXPECT_EQ(listed, schema) << sentence;
  // Guards against an empty list in both places, which would compare equal.
  EXPECT_FALSE(schema.empty());
}

// The balancer listener and the balancers allowed there: addresses and networks of either
// family pass; host names, bad prefixes and one key without the other are refused.
TEST(ConfigTest, BalancerSettings) {
  const std::string db = "[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x\"\n";
  ServerConfig c;
  std::string error;
  // `from` accepts single addresses and networks with a prefix length, of either family.
  ASSERT_TRUE(ParseConfig(db + "[balancer]\nlisten = \"[::]:7101\"\n"
                               "from = [\"10.0.0.5\", \"2001:db8::/32\", \"192.0.2.0/28\"]\n",
                          "/base", &c, &error))
      << error;
  EXPECT_EQ(c.balancer_listen, "[::]:7101");
  EXPECT_EQ(c.balancer_from,
            (std::vector<std::string>{"10.0.0.5", "2001:db8::/32", "192.0.2.0/28"}));
  // Parsing again without [balancer] leaves balancer_listen empty, so the listener stays off.
  ASSERT_TRUE(ParseConfig(db, "/base", &c, &error)) << error;
  EXPECT_TRUE(c.balancer_listen.empty()) << "no balancer listener unless asked for";

  // Shared by the cases below. An empty `from` list counts the same as a missing one.
  const std::string listen = "[balancer]\nlisten = \"127.0.0.1:7101\"\n";
  ExpectRefused(db + listen, "[balancer] listen needs from");
  ExpectRefused(db + listen + "from = []\n", "[balancer] listen needs from");
  ExpectRefused(db + "[balancer]\nfrom = [\"127.0.0.1\"]\n", "[balancer] from needs listen");
  ExpectRefused(db + listen + "from = \"127.0.0.1\"\n",
                "line 6, column 8: \"from\" in [balancer] has the wrong type (it must be a list");
  ExpectRefused(db + listen + "from = [\"haproxy.localhost\"]\n",
                "\"from\" in [balancer] is not valid: \"haproxy.localhost\": haproxy.localhost is "
                "not an IPv4 or IPv6 address (no host names)");
  // The prefix's upper bound depends on the family: 32 for IPv4 and 128 for IPv6.
  ExpectRefused(db + listen + "from = [\"10.0.0.0/33\"]\n", "from 0 to 32");
  ExpectRefused(db + listen + "from = [\"::1/129\"]\n", "from 0 to 128");
  ExpectRefused(db + listen + "from = [\"10.0.0.0/\"]\n", "the prefix length");
  ExpectRefused(db + listen + "from = [1]\n", "\"from\" in [balancer] has the wrong type");
  ExpectRefused(db + "[balancer]\nlisten = \"127.0.0.1\"\nfrom = [\"127.0.0.1\"]\n", "has no port");
  ExpectRefused(db + listen + "form = [\"127.0.0.1\"]\n", "(did you mean \"from\"?)");
}

TEST(ConfigTest, EveryMistakeOfAFileIsListedWithTheFileName) {
  // The file gets a real path, so messages carry that path instead of "line L, column C".
  const lanzhou::testing::TempDir dir("lz-config");
  const std::string path = dir.File("bad.toml");
  std::ofstream(path) << "[server]\nmax_session = 1\nlisten = \"127.0.0.1:99999\"\n"
                         "[databases.qvxf]\nbackend = \"sqlite\"\npath = \"x\"\n";
  ServerConfig config;
  std::string error;
  EXPECT_FALSE(LoadConfig(path, &config, &error));
  // With a path, each message starts with "PATH:LINE:COLUMN: ". "max_session" is at 2:1, and the
  // value of listen at 3:10.
  EXPECT_NE(error.find(path + ":2:1: unknown key \"max_session\""), std::string::npos) << error;
  EXPECT_NE(error.find(path + ":3:10: \"listen\""), std::string::npos) << error;
}

class PasswordTest : public ::testing::Test {
 protected:
  // Sets the mode with chmod after writing, so the file ends with exactly `mode` whatever the
  // process's umask.
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string p = dir_.File(name);
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }
  const lanzhou::testing::TempDir dir_{"lz-config"};
};

TEST_F(PasswordTest, ComesFromTheEnvironmentOrAPrivateFile) {
  DatabaseConfig d;
  std::string pw, error;
  // With no password source configured, reading succeeds with an empty password.
  EXPECT_TRUE(ReadPassword(d, &pw, &error));
  EXPECT_EQ(pw, "");

  d.password_env = "LZ_CONFIG_TEST_PASSWORD";
  unsetenv("LZ_CONFIG_TEST_PASSWORD");
  // An environment variable that is named but not set is a failure, not an empty password.
  EXPECT_FALSE(ReadPassword(d, &pw, &error));
  setenv("LZ_CONFIG_TEST_PASSWORD", "from-env", 1);
  EXPECT_TRUE(ReadPassword(d, &pw, &error));
  EXPECT_EQ(pw, "from-env");

  d.password_env.clear();
  // The file's trailing newline is not part of the password, as the expected "from-file" shows.
  d.password_file = Write("private", "from-file\n", 0600);
  EXPECT_TRUE(ReadPassword(d, &pw, &error)) << error;
  EXPECT_EQ(pw, "from-file");

  // A file that others can read (0644) is refused.
  d.password_file = Write("shared", "readable\n", 0644);
  EXPECT_FALSE(ReadPassword(d, &pw, &error));
  // The error must not quote the file's content, so a password never reaches a log through it.
  EXPECT_EQ(error.find("readable\n"), std::string::npos);
  // A named file that does not exist also fails.
  d.password_file = dir_.File("missing");
  EXPECT_FALSE(ReadPassword(d, &pw, &error));
}

}  // namespace
}  // namespace lanzhou::server
