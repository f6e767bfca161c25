#include "server/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lanzhou::server {
namespace {

std::string Resolve(const std::string& base, const std::string& p) {
  if (p.empty() || base.empty() || std::filesystem::path(p).is_absolute()) return p;
  return (std::filesystem::path(base) / p).lexically_normal().string();
}

template <typename T>
bool Get(const toml::table& t, const char* key, T* out, std::string* error,
         const std::string& where) {
  const toml::node* n = t.get(key);
  if (!n) return true;
  if (auto v = n->value<T>()) {
    *out = *v;
    return true;
  }
  *error = where + "." + key + " has the wrong type";
  return false;
}

bool GetInt(const toml::table& t, const char* key, int* out, std::string* error,
            const std::string& where) {
  std::int64_t v = *out;
  if (!Get(t, key, &v, error, where)) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ValidLogLevel(const std::string& level) {
  for (const char* l : {"trace", "debug", "info", "warn", "error", "critical", "off"}) {
    if (level == l) return true;
  }
  return false;
}

bool Positive(int v, const char* what, std::string* error) {
  if (v > 0) return true;
  *error = std::string(what) + " must be above 0";
  return false;
}

}  // namespace

bool ParseConfig(const std::string& text, const std::string& base_dir, ServerConfig* config,
                 std::string* error) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream m;
    m << "line " << e.source().begin.line << ": " << e.description();
    *error = m.str();
    return false;
  }
  ServerConfig c;
  if (const toml::table* s = root["server"].as_table()) {
    std::int64_t deployment = 0;
    if (!Get(*s, "listen", &c.listen, error, "server") ||
        !Get(*s, "certificate", &c.certificate, error, "server") ||
        !Get(*s, "private_key", &c.private_key, error, "server") ||
        !Get(*s, "deployment_integer", &deployment, error, "server") ||
        !GetInt(*s, "session_idle_seconds", &c.session_idle_seconds, error, "server") ||
        !GetInt(*s, "max_sessions", &c.max_sessions, error, "server") ||
        !GetInt(*s, "max_sessions_per_address", &c.max_sessions_per_address, error, "server") ||
        !GetInt(*s, "handshake_timeout_seconds", &c.handshake_timeout_seconds, error, "server") ||
        !GetInt(*s, "max_threads", &c.max_threads, error, "server") ||
        !GetInt(*s, "max_connections_per_session", &c.max_connections_per_session, error,
                "server") ||
        !GetInt(*s, "shutdown_grace_seconds", &c.shutdown_grace_seconds, error, "server") ||
        !Get(*s, "max_result_bytes", &c.max_result_bytes, error, "server")) {
      return false;
    }
    c.deployment_integer = static_cast<std::int32_t>(deployment);
    c.certificate = Resolve(base_dir, c.certificate);
    c.private_key = Resolve(base_dir, c.private_key);
  }
  if (const toml::table* l = root["limits"].as_table()) {
    if (!Get(*l, "failed_lookups_per_address_burst", &c.per_address.burst, error, "limits") ||
        !Get(*l, "failed_lookups_per_address_per_minute", &c.per_address.per_minute, error,
             "limits") ||
        !Get(*l, "failed_lookups_per_identity_burst", &c.per_identity.burst, error, "limits") ||
        !Get(*l, "failed_lookups_per_identity_per_minute", &c.per_identity.per_minute, error,
             "limits") ||
        !Get(*l, "refused_calls_per_address_burst", &c.refused_calls_per_address.burst, error,
             "limits") ||
        !Get(*l, "refused_calls_per_address_per_minute",
             &c.refused_calls_per_address.per_minute, error, "limits")) {
      return false;
    }
  }
  if (const toml::table* m = root["metrics"].as_table()) {
    if (!Get(*m, "listen", &c.metrics_listen, error, "metrics")) return false;
    if (c.metrics_listen.empty()) {
      *error = "metrics.listen must name an address and port";
      return false;
    }
  }
  if (const toml::table* l = root["log"].as_table()) {
    if (!Get(*l, "level", &c.log_level, error, "log")) return false;
  }
  if (!ValidLogLevel(c.log_level)) {
    *error = "log.level must be trace, debug, info, warn, error, critical or off";
    return false;
  }
  if (const toml::table* dbs = root["databases"].as_table()) {
    for (const auto& [key, node] : *dbs) {
      const toml::table* t = node.as_table();
      const std::string name(key.str());
      const std::string where = "databases." + name;
      if (!t) {
        *error = where + " must be a table";
        return false;
      }
      DatabaseConfig d;
      d.name = name;
      d.schema = name;
      if (!Get(*t, "backend", &d.backend, error, where) ||
          !GetInt(*t, "pool_size", &d.pool_size, error, where) ||
          !Get(*t, "path", &d.path, error, where) || !Get(*t, "host", &d.host, error, where) ||
          !GetInt(*t, "port", &d.port, error, where) ||
          !Get(*t, "socket", &d.socket, error, where) || !Get(*t, "user", &d.user, error, where) ||
          !Get(*t, "password_env", &d.password_env, error, where) ||
          !Get(*t, "password_file", &d.password_file, error, where) ||
          !Get(*t, "schema", &d.schema, error, where) ||
          !GetInt(*t, "connect_timeout_seconds", &d.connect_timeout_seconds, error, where) ||
          !GetInt(*t, "read_timeout_seconds", &d.read_timeout_seconds, error, where)) {
        return false;
      }
      if (t->contains("password")) {
        *error = where + ": passwords are read from password_env or password_file only";
        return false;
      }
      d.path = Resolve(base_dir, d.path);
      d.password_file = Resolve(base_dir, d.password_file);
      d.socket = Resolve(base_dir, d.socket);
      if (d.backend == "sqlite") {
        if (d.path.empty()) {
          *error = where + ": a sqlite database needs a path";
          return false;
        }
      } else if (d.backend == "mariadb") {
        if (d.host.empty() && d.socket.empty()) {
          *error = where + ": a mariadb database needs a host or a socket";
          return false;
        }
      } else {
        *error = where + ".backend must be \"sqlite\" or \"mariadb\"";
        return false;
      }
      if (!Positive(d.pool_size, "pool_size", error)) return false;
      c.databases[name] = d;
    }
  }
  if (const toml::array* list = root["statements"].as_array()) {
    for (const toml::node& n : *list) {
      const toml::table* t = n.as_table();
      if (!t) {
        *error = "every [[statements]] entry must be a table";
        return false;
      }
      ListedStatement s;
      std::string mode = "query";
      if (!Get(*t, "database", &s.database, error, "statements") ||
          !Get(*t, "mode", &mode, error, "statements") ||
          !Get(*t, "text", &s.text, error, "statements") ||
          !Get(*t, "lookup", &s.lookup, error, "statements")) {
        return false;
      }
      if (mode == "query") {
        s.mode = StatementMode::kQuery;
      } else if (mode == "setting") {
        s.mode = StatementMode::kSetting;
      } else {
        *error = "statements.mode must be \"query\" or \"setting\"";
        return false;
      }
      if (!s.database.empty() && !c.databases.count(s.database)) {
        *error = "statement for unknown database " + s.database;
        return false;
      }
      c.statements.push_back(s);
    }
  }
  if (!Positive(c.session_idle_seconds, "session_idle_seconds", error) ||
      !Positive(c.max_sessions, "max_sessions", error) ||
      !Positive(c.max_sessions_per_address, "max_sessions_per_address", error) ||
      !Positive(c.handshake_timeout_seconds, "handshake_timeout_seconds", error) ||
      !Positive(c.max_threads, "max_threads", error) ||
      !Positive(c.max_connections_per_session, "max_connections_per_session", error)) {
    return false;
  }
  if (c.databases.empty()) {
    *error = "no [databases.NAME] section";
    return false;
  }
  // Every listed statement must have a shape; the server builds its allowlist the same way.
  Allowlist check;
  for (const ListedStatement& s : c.statements) {
    std::string why;
    if (!check.Add(s.database, s.mode, s.text, s.lookup, &why)) {
      *error = why;
      return false;
    }
  }
  *config = std::move(c);
  return true;
}

bool LoadConfig(const std::string& path, ServerConfig* config, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string base = std::filesystem::absolute(path).parent_path().string();
  if (!ParseConfig(text.str(), base, config, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool ReadPassword(const DatabaseConfig& db, std::string* password, std::string* error) {
  password->clear();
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
    if (stat(db.password_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "password file " + db.password_file + " is missing";
      return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      *error = "password file " + db.password_file +
               " must belong to the server's user and be readable by it only";
      return false;
    }
    std::ifstream in(db.password_file, std::ios::binary);
    std::getline(in, *password);
    if (!password->empty() && password->back() == '\r') password->pop_back();
    return true;
  }
  return true;
}

}  // namespace lanzhou::server
