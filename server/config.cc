/*
 * Reads the server's TOML configuration into a ServerConfig through one declarative schema, in
 * which each table and key is listed once with its field, range and check. Parse runs the TOML
 * parser, lets the schema read every key and collect every problem, and adds the checks that span
 * tables. Only when no problem is found does it resolve relative file paths and write the result.
 * The same schema then reports which settings apply only at start, compares or restores them
 * across a reload, and compares two database tables key by key. ReadPassword fetches a MariaDB
 * password from an environment variable or an owner-only file.
 */
#include "server/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/config_schema.h"
#include "server/listen_address.h"
#include "server/proxy_sources.h"

namespace lanzhou::server {
namespace {

using config_schema::Choice;
using config_schema::Flag;
using config_schema::Integer;
using config_schema::Problems;
using config_schema::Real;
using config_schema::Refused;
using config_schema::Text;
using config_schema::TextList;

// Upper bound for max_result_bytes: 2147483647 minus 1048576, i.e. 2146435071.
constexpr std::int64_t kMaxResultBytes = std::int64_t{INT32_MAX} - (1 << 20);

// Empty paths, an empty base and absolute paths are returned unchanged, which is why ParseConfig's
// empty base leaves relative paths as written. Otherwise the path is joined and normalized without
// touching the filesystem: base "/etc/lz" with "../certs/a.pem" gives "/etc/certs/a.pem".
std::string Resolve(const std::string& base, const std::string& p) {
  if (p.empty() || base.empty() || std::filesystem::path(p).is_absolute()) return p;
  return (std::filesystem::path(base) / p).lexically_normal().string();
}

// A database server's "HOST:PORT": a listening address whose port is not 0.
bool CheckDatabaseAddress(std::string_view address, std::string* error) {
  // Once the listen check passes, the port is the text after the last colon, and only an exact "0"
  // is refused: "db1:3306" passes, "db1:0" does not.
  if (!CheckListenAddress(address, error)) return false;
  if (address.substr(address.rfind(':') + 1) != "0") return true;
  *error = "\"" + std::string(address) + "\": the port must be from 1 to 65535";
  return false;
}

// Returns the first problem found, or empty text when the table is good. The sqlite and mariadb
// rules compare against those exact names, so a table with no backend at all falls through to the
// empty-backend message. The second argument is unused.
std::string CheckDatabase(const DatabaseConfig& d, const ServerConfig&) {
  if (d.backend == "sqlite" && d.path.empty()) return "a sqlite database needs a path";
  if (d.backend == "mariadb" && d.host.empty() && d.socket.empty() && d.hosts.empty()) {
    return "a mariadb database needs a host or a socket, or a list of hosts";
  }
  if (!d.hosts.empty() && !d.host.empty()) {
    return "hosts and host do not go together (hosts lists every server as HOST:PORT)";
  }
  if (!d.hosts.empty() && !d.socket.empty()) return "hosts and socket do not go together";
  if (d.backend == "sqlite" && !d.hosts.empty()) return "hosts is for mariadb databases";
  if (d.backend.empty()) return "backend must be \"sqlite\" or \"mariadb\"";
  const bool tls_files = !d.tls_ca.empty() || !d.tls_cert.empty() || !d.tls_key.empty();
  if (d.backend == "sqlite" && (d.tls || tls_files)) return "tls is for mariadb databases";
  if (tls_files && !d.tls) return "tls_ca, tls_cert and tls_key need tls = true";
  // Exactly one of the two being set is refused; setting both or neither is accepted.
  if (d.tls_cert.empty() != d.tls_key.empty()) return "tls_cert and tls_key go together";
  return "";
}

// A name in metrics: short, and plain enough to type into a query.
bool GoodName(const std::string& name) {
  // An empty name passes, since all_of over no characters is true; such a statement then takes its
  // label from its shape.
  if (name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.';
  });
}

// The statement's label in metrics, as the server's allowlist gives it; empty without a shape.
std::string LabelOf(const ListedStatement& s) {
  // A throwaway one-statement allowlist yields the same label the server would give. A statement
  // that cannot be added yields empty text, which a real label never matches.
  Allowlist one;
  std::string why;
  if (!one.Add(s.database, s.mode, s.text, s.lookup, &why, s.name)) return "";
  return one.statements().front().label;
}

// The checks run in order: text present, known database (empty means every database), a good name,
// a shape, and then a unique label.
std::string CheckStatement(const ListedStatement& s, const ServerConfig& c) {
  if (s.text.empty()) return "text is missing";
  if (!s.database.empty() && !c.databases.count(s.database)) {
    return "statement for unknown database " + s.database;
  }
  if (!GoodName(s.name)) return "name must be up to 64 letters, digits, \"_\", \"-\" or \".\"";
  // Every listed statement must have a shape; the server builds its allowlist the same way.
  Allowlist check;
  std::string why;
  if (!check.Add(s.database, s.mode, s.text, s.lookup, &why, s.name)) return why;
  const std::string label = check.statements().front().label;
  // Every other statement's label is rebuilt on each call, so n statements cost on the order of n
  // squared allowlist builds. Two unnamed statements of the same shape get the same label and are
  // refused with the hint to name one.
  for (const ListedStatement& other : c.statements) {
    if (LabelOf(other) == label) {
      return "name \"" + label + "\" is taken by an earlier statement" +
             (s.name.empty() ? " of the same shape; give one of them a name" : "");
    }
  }
  return "";
}

// The keys of a [databases.NAME] table.
const std::vector<config_schema::Key<DatabaseConfig>>& DatabaseKeys() {
  using D = DatabaseConfig;
  // Built once on first use; a function-local static is initialized safely even when first reached
  // from several threads. "password" is listed as Refused so it gets its own message rather than
  // the unknown-key one.
  static const std::vector<config_schema::Key<D>> keys{
      Choice<D, std::string>("backend", &D::backend,
                             {{"sqlite", "sqlite"}, {"mariadb", "mariadb"}}),
      Integer("pool_size", &D::pool_size, 1, 1000),
      Text("path", &D::path),
      Text("host", &D::host),
      Integer("port", &D::port, 1, 65535),
      TextList("hosts", &D::hosts, &CheckDatabaseAddress),
      Text("socket", &D::socket),
      Text("user", &D::user),
      Text("password_env", &D::password_env),
      Text("password_file", &D::password_file),
      Refused<D>("password",
                 "is refused: passwords are read from password_env or password_file only"),
      Text("schema", &D::schema),
      Integer("connect_timeout_seconds", &D::connect_timeout_seconds, 1, 3600),
      Integer("read_timeout_seconds", &D::read_timeout_seconds, 1, 86400),
      Flag("tls", &D::tls),
      Text("tls_ca", &D::tls_ca),
      Text("tls_cert", &D::tls_cert),
      Text("tls_key", &D::tls_key),
  };
  return keys;
}

// Every table of the file and every key, with its type, its range, where it goes and when a
// change of it takes effect: at the next reload, unless its row says AtStartOnly() (a reload
// then keeps its running value). A new setting is one line here and its field in config.h;
// a limit that a running part keeps is handed to it in limits.cc.
const config_schema::Schema<ServerConfig>& TheSchema() {
  using C = ServerConfig;
  using D = DatabaseConfig;
  using S = ListedStatement;
  // The limits rows use accessor lambdas because their targets are fields inside RateLimit
  // members, not direct members of ServerConfig. A rate of 0 is in range.
  static const config_schema::Schema<C> schema({
      config_schema::Table<C>(
          "server",
          {
              Text("listen", &C::listen, &CheckListenAddress).AtStartOnly(),
              Text("certificate", &C::certificate),
              Text("private_key", &C::private_key),
              Integer("deployment_integer", &C::deployment_integer, INT32_MIN, INT32_MAX),
              Integer("session_idle_seconds", &C::session_idle_seconds, 1, 86400),
              Integer("max_sessions", &C::max_sessions, 1, 1000000),
              Integer("max_sessions_per_address", &C::max_sessions_per_address, 1, 1000000),
              Integer("max_connections_per_session", &C::max_connections_per_session, 1, 10000),
              Integer("shutdown_grace_seconds", &C::shutdown_grace_seconds, 0, 3600),
              Integer("drain_notice_seconds", &C::drain_notice_seconds, 0, 3600),
              Integer("drain_seconds", &C::drain_seconds, 0, 3600),
              Integer("max_result_bytes", &C::max_result_bytes, 1, kMaxResultBytes),
              Integer("result_bytes_in_flight", &C::result_bytes_in_flight, 1, INT64_MAX),
              Integer("result_bytes_per_session", &C::result_bytes_per_session, 0, INT64_MAX),
              Integer("max_statements_per_session", &C::max_statements_per_session, 1, 10000),
              Integer("max_statements_per_address", &C::max_statements_per_address, 1, 1000000),
              Integer("write_timeout_seconds", &C::write_timeout_seconds, 1, 3600),
              Integer("call_timeout_seconds", &C::call_timeout_seconds, 1, 86400),
              Integer("handshake_timeout_seconds", &C::handshake_timeout_seconds, 1, 600)
                  .AtStartOnly(),
              Integer("max_threads", &C::max_threads, 2, 100000).AtStartOnly(),
          }),
      config_schema::Table<C>(
          "limits",
          {
              Real<C>(
                  "failed_lookups_per_address_burst",
                  [](C& c) -> double& { return c.per_address.burst; }, 0, 1e6),
              Real<C>(
                  "failed_lookups_per_address_per_minute",
                  [](C& c) -> double& { return c.per_address.per_minute; }, 0, 1e6),
              Real<C>(
                  "failed_lookups_per_identity_burst",
                  [](C& c) -> double& { return c.per_identity.burst; }, 0, 1e6),
              Real<C>(
                  "failed_lookups_per_identity_per_minute",
                  [](C& c) -> double& { return c.per_identity.per_minute; }, 0, 1e6),
              Real<C>(
                  "refused_calls_per_address_burst",
                  [](C& c) -> double& { return c.refused_calls_per_address.burst; }, 0, 1e6),
              Real<C>(
                  "refused_calls_per_address_per_minute",
                  [](C& c) -> double& { return c.refused_calls_per_address.per_minute; }, 0, 1e6),
          }),
      config_schema::Table<C>(
          "metrics",
          {
              Text("listen", &C::metrics_listen, &CheckListenAddress).AtStartOnly(),
              Integer("max_connections_per_address", &C::metrics_connections_per_address, 1, 1000)
                  .AtStartOnly(),
              Integer("request_timeout_seconds", &C::metrics_request_timeout_seconds, 1, 300)
                  .AtStartOnly(),
          }),
      config_schema::Table<C>(
          "balancer",
          {
              Text("listen", &C::balancer_listen, &CheckListenAddress).AtStartOnly(),
              TextList("from", &C::balancer_from, &CheckSourceAddress, /*may_be_empty=*/true),
              Integer("max_connections_per_address", &C::balancer_connections_per_address, 1,
                      1000000),
              Integer("idle_timeout_seconds", &C::balancer_idle_timeout_seconds, 1, 86400),
          }),
      config_schema::Table<C>("log", {Choice<C, std::string>("level", &C::log_level,
                                                             {{"trace", "trace"},
                                                              {"debug", "debug"},
                                                              {"info", "info"},
                                                              {"warn", "warn"},
                                                              {"error", "error"},
                                                              {"critical", "critical"},
                                                              {"off", "off"}})}),
      config_schema::NamedTables<C, D>(
          "databases", &C::databases,
          DatabaseKeys(),
          [](const std::string& name, D* d) {
            // The table's own name becomes the database's name and its default schema.
            d->name = name;
            d->schema = name;
          },
          &CheckDatabase),
      config_schema::ArrayOfTables<C, S>(
          "statements", &C::statements,
          {
              Text("name", &S::name),
              Text("database", &S::database),
              Choice<S, StatementMode>(
                  "mode", &S::mode,
                  {{"query", StatementMode::kQuery}, {"setting", StatementMode::kSetting}}),
              Text("text", &S::text),
              Flag("lookup", &S::lookup),
          },
          &CheckStatement),
  });
  return schema;
}

bool Parse(const std::string& text, const std::string& source, const std::string& base_dir,
           ServerConfig* config, std::string* error) {
  // The TOML parser stops at its first error, so a syntax error yields exactly one problem, placed
  // at the source the error reports.
  Problems problems(source);
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    problems.At(e.source(), std::string(e.description()));
    *error = problems.Text();
    return false;
  }
  ServerConfig c;
  TheSchema().Read(root, &c, &problems);
  // The cross-table checks run only when every key was read cleanly, so they never add to a list
  // of earlier mistakes. The balancer listen and from settings must be set together or left out
  // together.
  if (problems.empty() && c.databases.empty()) problems.Add("no [databases.NAME] table");
  if (problems.empty() && c.balancer_listen.empty() != c.balancer_from.empty()) {
    problems.Add(c.balancer_listen.empty()
                     ? "[balancer] from needs listen: the balancer listener's address"
                     : "[balancer] listen needs from: the addresses of the balancers that may "
                       "connect there");
  }
  if (!problems.empty()) {
    *error = problems.Text();
    return false;
  }
  // Paths are resolved only after validation succeeds. password_env is a variable name, not a
  // path, and is left as it is.
  c.certificate = Resolve(base_dir, c.certificate);
  c.private_key = Resolve(base_dir, c.private_key);
  for (auto& [name, d] : c.databases) {
    d.path = Resolve(base_dir, d.path);
    d.password_file = Resolve(base_dir, d.password_file);
    d.socket = Resolve(base_dir, d.socket);
    d.tls_ca = Resolve(base_dir, d.tls_ca);
    d.tls_cert = Resolve(base_dir, d.tls_cert);
    d.tls_key = Resolve(base_dir, d.tls_key);
  }
  *config = std::move(c);
  return true;
}

}  // namespace

bool ParseConfig(const std::string& text, const std::string& base_dir, ServerConfig* config,
                 std::string* error) {
  // An empty source name places mistakes by line and column only.
  return Parse(text, "", base_dir, config, error);
}

bool LoadConfig(const std::string& path, ServerConfig* config, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // The base is the absolute parent folder, so a relative config path is taken from the current
  // directory at load time: "conf/lz.toml" run from /srv gives the base "/srv/conf".
  const std::string base = std::filesystem::absolute(path).parent_path().string();
  return Parse(text.str(), path, base, config, error);
}

std::vector<std::string> SettingsAppliedAtStart() { return TheSchema().AppliedAtStart(); }

std::vector<std::string> ChangedSettingsAppliedAtStart(const ServerConfig& running,
                                                       const ServerConfig& next) {
  return TheSchema().ChangedAtStartOnly(running, next);
}

void KeepSettingsAppliedAtStart(const ServerConfig& running, ServerConfig* next) {
  // Copies back every AtStartOnly key, e.g. listen and max_threads, so a reload never changes
  // them.
  TheSchema().KeepAtStartOnly(running, next);
}

bool SameDatabaseSettings(const DatabaseConfig& a, const DatabaseConfig& b) {
  return config_schema::SameKeys(DatabaseKeys(), a, b);
}

bool ReadPassword(const DatabaseConfig& db, std::string* password, std::string* error) {
  password->clear();
  // The environment variable wins even when a file is also set. A variable that is set but empty
  // yields an empty password and success.
  if (!db.password_env.empty()) {
    const char* v = std::getenv(db.password_env.c_str());
    if (!v) {
      *error = "environment variable " + db.password_env + " is not set";
      return false;
    }
    *password = v;
    return true;
  }
  if (!db.password_file.empty()) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is judged by its target.
    if (stat(db.password_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "password file " + db.password_file + " is missing";
      return false;
    }
    // The file must be owned by the effective user, and every group and other permission bit must
    // be clear: 0600 and 0400 pass, 0640 does not.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      *error = "password file " + db.password_file +
               " must belong to the server's user and be readable by it only";
      return false;
    }
    std::ifstream in(db.password_file, std::ios::binary);
    // Only the first line is the password, and a trailing carriage return from a CRLF file is
    // removed; an empty file gives an empty password.
    std::getline(in, *password);
    if (!password->empty() && password->back() == '\r') password->pop_back();
    return true;
  }
  return true;
}

}  // namespace lanzhou::server
