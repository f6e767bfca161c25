#include "server/mariadb_database.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>

#include "server/connection_pool.h"
#include "server/statement_effect.h"

namespace lanzhou::server {
namespace {

struct Connection {
  MYSQL* mysql = nullptr;
  std::string server;        // the HOST:PORT (or socket) it went to, for logs
  size_t server_index = 0;   // which of the servers
  std::uint64_t serial = 0;  // the order in which connections were made, from 1
  std::map<std::string, MYSQL_STMT*> statements;

  ~Connection() {
    for (auto& [sql, stmt] : statements) mysql_stmt_close(stmt);
    if (mysql) mysql_close(mysql);
  }
};

// A server to connect to: a host and port, or (host empty) the socket, or the library's
// default when both are empty.
struct Endpoint {
  std::string host;
  unsigned int port = 0;
  std::string label;  // as the configuration names it
};

// The servers of `c` in the order they are tried: its hosts, or its one host (or socket).
// The hosts' form was checked when the configuration was read.
std::vector<Endpoint> EndpointsOf(const DatabaseConfig& c) {
  std::vector<Endpoint> out;
  if (c.hosts.empty()) {
    const auto port = static_cast<unsigned int>(c.port);
    out.push_back({c.host, port,
                   c.host.empty() ? (c.socket.empty() ? "localhost" : c.socket)
                                  : c.host + ":" + std::to_string(port)});
    return out;
  }
  for (const std::string& address : c.hosts) {
    const size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    out.push_back(
        {host, static_cast<unsigned int>(std::stoul(address.substr(colon + 1))), address});
  }
  return out;
}

// With `tls`, a connection is encrypted or not made, and the server's certificate must chain
// to the configured CA (the system's when none is) and name the host connected to.
void RequireTls(const DatabaseConfig& c, MYSQL* m) {
  if (!c.tls) return;
  const my_bool on = 1;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  if (!c.tls_ca.empty()) mysql_options(m, MYSQL_OPT_SSL_CA, c.tls_ca.c_str());
  if (!c.tls_cert.empty()) mysql_options(m, MYSQL_OPT_SSL_CERT, c.tls_cert.c_str());
  if (!c.tls_key.empty()) mysql_options(m, MYSQL_OPT_SSL_KEY, c.tls_key.c_str());
}

MYSQL* ConnectTo(const DatabaseConfig& c, const Endpoint& to, const std::string& password,
                 std::string* error) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) {
    *error = "out of memory";
    return nullptr;
  }
  const unsigned int connect_timeout = static_cast<unsigned int>(c.connect_timeout_seconds);
  const unsigned int io_timeout = static_cast<unsigned int>(c.read_timeout_seconds);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  RequireTls(c, m);
  const char* host = to.host.empty() ? nullptr : to.host.c_str();
  const char* socket = to.host.empty() && !c.socket.empty() ? c.socket.c_str() : nullptr;
  if (!mysql_real_connect(m, host, c.user.empty() ? nullptr : c.user.c_str(),
                          password.empty() ? nullptr : password.c_str(),
                          c.schema.empty() ? nullptr : c.schema.c_str(), to.port, socket, 0)) {
    *error = std::string("cannot connect: ") + mysql_error(m);
    mysql_close(m);
    return nullptr;
  }
  if (c.tls && !mysql_get_ssl_cipher(m)) {
    *error = "cannot connect: the connection is not encrypted";
    mysql_close(m);
    return nullptr;
  }
  return m;
}

// The rows of `sql` (a SHOW with two columns: name and value) as a map, or false with the
// reason in `why`.
bool ShowPairs(MYSQL* m, const char* sql, std::map<std::string, std::string>* pairs,
               std::string* why) {
  pairs->clear();
  MYSQL_RES* r = mysql_query(m, sql) == 0 ? mysql_store_result(m) : nullptr;
  if (!r) {
    *why = std::string("cannot ask whether it is ready: ") + mysql_error(m);
    return false;
  }
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    if (row[0] && row[1]) (*pairs)[row[0]] = row[1];
  }
  mysql_free_result(r);
  return true;
}

// Whether the server takes statements. A Galera node outside its cluster's primary component,
// not yet synced or told to reject queries accepts connections yet refuses every statement
// that reads a table (ER_UNKNOWN_COM_ERROR); a server without Galera, or with it switched
// off, is ready. Costs one round trip, two on a Galera node.
bool Ready(MYSQL* m, std::string* why) {
  std::map<std::string, std::string> vars;
  if (!ShowPairs(m, "SHOW VARIABLES WHERE Variable_name IN ('wsrep_on', 'wsrep_reject_queries')",
                 &vars, why)) {
    return false;
  }
  if (vars["wsrep_on"] != "ON") return true;
  if (vars["wsrep_reject_queries"] != "NONE" && !vars["wsrep_reject_queries"].empty()) {
    *why = "not ready: the Galera node rejects queries (wsrep_reject_queries = " +
           vars["wsrep_reject_queries"] + ")";
    return false;
  }
  std::map<std::string, std::string> status;
  if (!ShowPairs(m,
                 "SHOW STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_cluster_status', "
                 "'wsrep_local_state_comment')",
                 &status, why)) {
    return false;
  }
  if (status["wsrep_ready"] == "ON") return true;
  *why = "not ready: the Galera node is not ready for statements (wsrep_ready = " +
         status["wsrep_ready"] + ", cluster status " + status["wsrep_cluster_status"] + ", state " +
         status["wsrep_local_state_comment"] + ")";
  return false;
}

// Connects to the first of `servers` that answers (and takes `setup`, when given), trying
// them in order from `*first` on and wrapping around; `*first` becomes the one connected
// to, `*label` its name. A server that answers but is not ready for statements is skipped
// like one that does not answer; each server that is skipped is logged with the reason.
MYSQL* ConnectAny(const DatabaseConfig& c, const std::vector<Endpoint>& servers, size_t* first,
                  const std::function<bool(MYSQL*, std::string*)>& setup, std::string* label,
                  std::string* error) {
  std::string password;
  if (!ReadPassword(c, &password, error)) return nullptr;
  std::string reasons;
  for (size_t i = 0; i < servers.size(); ++i) {
    const size_t k = (*first + i) % servers.size();
    std::string why;
    MYSQL* m = ConnectTo(c, servers[k], password, &why);
    if (m && (!Ready(m, &why) || (setup && !setup(m, &why)))) {
      mysql_close(m);
      m = nullptr;
    }
    if (m) {
      *first = k;
      *label = servers[k].label;
      if (servers.size() > 1) spdlog::info("database {}: connected to {}", c.name, *label);
      return m;
    }
    if (servers.size() == 1) {
      *error = why;
      return nullptr;
    }
    spdlog::warn("database {}: skipping {}: {}", c.name, servers[k].label, why);
    reasons += (reasons.empty() ? "" : "; ") + servers[k].label + ": " + why;
  }
  *error = "no server of hosts answered (" + reasons + ")";
  return nullptr;
}

// Read-only and bounded, whatever the account may do.
bool SetUpSession(const DatabaseConfig& c, MYSQL* m, std::string* error) {
  if (mysql_query(m, "SET SESSION TRANSACTION READ ONLY") != 0) {
    *error = std::string("cannot set up the connection: ") + mysql_error(m);
    return false;
  }
  const std::string limit =
      "SET SESSION max_statement_time = " + std::to_string(c.read_timeout_seconds);
  mysql_query(m, limit.c_str());  // MySQL lacks it; the read time-out still bounds a call
  return true;
}

// Whether an idle connection can still serve: the server sends nothing unasked, so anything
// to read (an error packet before it hung up, the end of the stream) means it closed it.
bool StillOpen(Connection& c) {
  pollfd p{mysql_get_socket(c.mysql), POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// What a failed call says of its connection.
enum class Broken {
  kNo,        // the statement failed; the connection still serves
  kLost,      // its server went away, hung up or is shutting down, or the link to it broke
  kNotReady,  // a Galera node that stopped being ready: it refuses every statement
              // (ER_UNKNOWN_COM_ERROR) until it rejoins its cluster's primary component
};

Broken BrokenBy(unsigned int err) {
  switch (err) {
    case ER_UNKNOWN_COM_ERROR:
      return Broken::kNotReady;
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_CONN_HOST_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_SERVER_LOST_EXTENDED:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    // The link itself broke. Over TLS a server that dies mid-statement ends the stream
    // without TLS's closing record, which the connector reports as a TLS error ("unexpected
    // eof while reading"), not as a lost server. A read or write that failed, or a packet
    // that makes no sense, leaves nothing more to say over the link either.
    case CR_SSL_CONNECTION_ERROR:
    case CR_MALFORMED_PACKET:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
      return Broken::kLost;
    default:
      return Broken::kNo;
  }
}

// Raises `value` to at least `to`.
void RaiseTo(std::atomic<std::uint64_t>* value, std::uint64_t to) {
  std::uint64_t now = value->load();
  while (now < to && !value->compare_exchange_weak(now, to)) {
  }
}

Column ColumnFor(const MYSQL_FIELD& f) {
  Column c;
  c.name = f.name ? f.name : "";
  c.nullable = (f.flags & NOT_NULL_FLAG) == 0;
  const bool binary = f.charsetnr == 63;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      c.type = ColumnType::kInt;
      break;
    case MYSQL_TYPE_LONGLONG:
      c.type = ColumnType::kInt64;
      break;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      c.type = ColumnType::kFloat;
      break;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      c.type = ColumnType::kDecimal;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
    case MYSQL_TYPE_NEWDATE:
      c.type = ColumnType::kDateTime;
      break;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      if (binary) {
        c.type = ColumnType::kBinary;
        c.max_length = f.length <= 65535 ? f.length : 0;
      } else {
        c.type = ColumnType::kString;
        const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charsetnr);
        const unsigned long per_char = cs && cs->char_maxlen > 0 ? cs->char_maxlen : 1;
        c.max_length = f.length / per_char <= 65535 ? f.length / per_char : 0;
      }
      break;
    default:
      c.type = ColumnType::kString;
      break;
  }
  return c;
}

class MariadbDatabase final : public Database {
 public:
  explicit MariadbDatabase(const DatabaseConfig& config)
      : config_(config),
        servers_(EndpointsOf(config)),
        failed_upto_(std::make_unique<std::atomic<std::uint64_t>[]>(servers_.size())),
        pool_(
            config.pool_size, [this](std::string* error) { return Connect(error); },
            [this](Connection& c) {
              if (c.serial <= failed_upto_[c.server_index].load()) {
                spdlog::info("database {}: dropped an idle connection to {}, made before it failed",
                             config_.name, c.server);
                return false;
              }
              if (StillOpen(c)) return true;
              spdlog::info("database {}: {} closed an idle connection; dropped", config_.name,
                           c.server);
              return false;
            }) {}

  bool Check(std::string* error) { return pool_.Prime(error); }

  // A statement whose connection breaks is run once more on another connection, when it
  // cannot change data and its time allows; one that could write fails. The broken
  // connection is closed, and so is every other connection made to that server until then,
  // idle or when it comes back: a server that refuses statements as not ready refuses them
  // on all of its connections, and one that stopped answering (hung, cut off, or dying
  // before its sockets close) leaves its connections looking open, each of which would fail
  // a statement of its own after the read time-out. Connections made to it from now on are
  // checked ready when made, so the second run goes to a live, ready server.
  DbStatus Query(const std::string& sql, const std::vector<BoundValue>& values,
                 const QueryControl& control, ResultSet* out) override {
    ConnectionPool<Connection>::Lease conn;
    DbStatus st = pool_.Borrow(control, &conn);
    if (!st.ok()) return st;
    Broken broken = Broken::kNo;
    st = Run(conn.get(), sql, values, control, out, &broken);
    if (broken == Broken::kNo) return st;
    st = DropServerOf(*conn.get(), broken, st);
    if (!CannotChangeData(sql) || control.Stop()) {
      conn.Discard();
      return st;
    }
    // In the broken connection's place, not behind the statements waiting for one.
    spdlog::info("database {}: running a statement again on another connection", config_.name);
    st = pool_.Renew(&conn);
    if (st.ok()) st = Run(conn.get(), sql, values, control, out, &broken);
    if (conn && broken != Broken::kNo) {
      st = DropServerOf(*conn.get(), broken, st);
      conn.Discard();
    }
    (st.ok() ? retried_ok_ : retried_failed_).fetch_add(1);
    return st;
  }

  DbStatus Prepare(const std::string& sql) override {
    ConnectionPool<Connection>::Lease conn;
    DbStatus st = pool_.Borrow(QueryControl(), &conn);
    if (!st.ok()) return st;
    MYSQL_STMT* stmt = nullptr;
    Broken broken = Broken::kNo;
    st = Prepared(conn.get(), sql, &stmt, &broken);
    if (broken != Broken::kNo) conn.Discard();
    return st;
  }

  const char* Kind() const override { return "mariadb"; }

  // Connections made from now on read the password and TLS files again.
  void Reopen() override { pool_.Retire(); }

  PoolFigures Pool() const override {
    PoolFigures f = pool_.Figures();
    f.retried_ok = retried_ok_.load();
    f.retried_failed = retried_failed_.load();
    return f;
  }

 private:
  // `conn` broke under a statement (which failed with `st`): no connection made to its
  // server until now is lent again, and new ones try the other servers first. Returns the
  // statement's status: kUnavailable.
  DbStatus DropServerOf(const Connection& conn, Broken broken, const DbStatus& st) {
    const size_t server = conn.server_index;
    RaiseTo(&failed_upto_[server], made_.load());
    if (broken == Broken::kNotReady) {
      spdlog::warn("database {}: {} is not ready; dropped its connections: {}", config_.name,
                   conn.server, st.message);
    } else {
      spdlog::warn("database {}: lost the connection to {}; dropped its connections: {}",
                   config_.name, conn.server, st.message);
    }
    // A server that answers no more may accept connections and never greet them, and one
    // that is not ready costs a connection and two round trips to find out: the next
    // connection tries the others first.
    size_t expected = server;
    preferred_.compare_exchange_strong(expected, (server + 1) % servers_.size());
    return DbStatus::Error(DbStatus::Code::kUnavailable, st.message);
  }

  std::unique_ptr<Connection> Connect(std::string* error) {
    size_t first = preferred_.load();
    auto c = std::make_unique<Connection>();
    c->mysql = ConnectAny(
        config_, servers_, &first,
        [this](MYSQL* m, std::string* why) { return SetUpSession(config_, m, why); }, &c->server,
        error);
    if (!c->mysql) return nullptr;
    preferred_.store(first);
    c->server_index = first;
    c->serial = ++made_;
    return c;
  }

  DbStatus Fail(MYSQL_STMT* stmt, Connection* conn, const std::string& sql, const char* what,
                Broken* broken) {
    std::string m = std::string(what) + ": " + mysql_stmt_error(stmt);
    *broken = BrokenBy(mysql_stmt_errno(stmt));
    // A statement in an unknown state is prepared again next time.
    mysql_stmt_close(stmt);
    conn->statements.erase(sql);
    return DbStatus::Error(DbStatus::Code::kFailed, m);
  }

  // `sql` prepared on `conn`, once: kept in conn->statements.
  static DbStatus Prepared(Connection* conn, const std::string& sql, MYSQL_STMT** out,
                           Broken* broken) {
    auto it = conn->statements.find(sql);
    if (it != conn->statements.end()) {
      *out = it->second;
      return DbStatus::Ok();
    }
    MYSQL_STMT* stmt = mysql_stmt_init(conn->mysql);
    if (!stmt) return DbStatus::Error(DbStatus::Code::kFailed, "out of memory");
    if (mysql_stmt_prepare(stmt, sql.c_str(), sql.size()) != 0) {
      const unsigned int err = mysql_stmt_errno(stmt);
      std::string m = std::string("prepare failed: ") + mysql_stmt_error(stmt);
      mysql_stmt_close(stmt);
      *broken = BrokenBy(err);
      return DbStatus::Error(DbStatus::Code::kFailed, m);
    }
    const my_bool update_max = 1;
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    conn->statements[sql] = stmt;
    *out = stmt;
    return DbStatus::Ok();
  }

  DbStatus Run(Connection* conn, const std::string& sql, const std::vector<BoundValue>& values,
               const QueryControl& control, ResultSet* out, Broken* broken) {
    *broken = Broken::kNo;
    MYSQL_STMT* stmt = nullptr;
    if (DbStatus st = Prepared(conn, sql, &stmt, broken); !st.ok()) return st;
    if (mysql_stmt_param_count(stmt) != values.size()) {
      return DbStatus::Error(DbStatus::Code::kFailed, "parameter count mismatch");
    }
    std::vector<MYSQL_BIND> params(values.size());
    std::vector<unsigned long> param_lengths(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      MYSQL_BIND& b = params[i];
      b = MYSQL_BIND();
      const BoundValue& v = values[i];
      if (v.kind == BoundValue::Kind::kInteger) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(&v.integer);
      } else if (v.kind == BoundValue::Kind::kReal) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&v.real);
      } else {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(v.text.data());
        param_lengths[i] = v.text.size();
        b.buffer_length = v.text.size();
        b.length = &param_lengths[i];
      }
    }
    if (!params.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0) {
      return Fail(stmt, conn, sql, "bind failed", broken);
    }
    if (control.Stop()) return DbStatus::Error(DbStatus::Code::kDeadline, "statement stopped");
    if (mysql_stmt_execute(stmt) != 0) return Fail(stmt, conn, sql, "execute failed", broken);

    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    *out = ResultSet();
    if (!meta) {
      mysql_stmt_free_result(stmt);
      return DbStatus::Ok();
    }
    if (mysql_stmt_store_result(stmt) != 0) {
      mysql_free_result(meta);
      return Fail(stmt, conn, sql, "store failed", broken);
    }
    const unsigned int ncol = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> binds(ncol);
    std::vector<std::vector<char>> buffers(ncol);
    std::vector<unsigned long> lengths(ncol);
    std::vector<my_bool> nulls(ncol);
    std::vector<my_bool> errors(ncol);
    for (unsigned int i = 0; i < ncol; ++i) {
      out->columns.push_back(ColumnFor(fields[i]));
      buffers[i].resize(std::clamp<unsigned long>(fields[i].max_length + 1, 64, 1 << 20));
      MYSQL_BIND& b = binds[i];
      b = MYSQL_BIND();
      b.buffer_type =
          out->columns[i].type == ColumnType::kBinary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      b.buffer = buffers[i].data();
      b.buffer_length = buffers[i].size();
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errors[i];
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) {
      mysql_stmt_free_result(stmt);
      return Fail(stmt, conn, sql, "bind result failed", broken);
    }
    RowWindow window(control);
    int rc;
    // Polling the deadline and the cancellation costs a clock read and a call; every
    // kPollEvery rows bounds the delay without paying it per row.
    constexpr int kPollEvery = 256;
    bool stopped = false;
    while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      if (window.read() % kPollEvery == 0 && control.Stop()) {
        stopped = true;
        break;
      }
      const RowWindow::Step step = window.Next(out->rows.size());
      if (step == RowWindow::Step::kSkip) continue;
      if (step == RowWindow::Step::kEnd) break;
      out->rows.StartRow();
      for (unsigned int i = 0; i < ncol; ++i) {
        if (nulls[i]) {
          out->rows.AppendNull();
          continue;
        }
        const bool binary = out->columns[i].type == ColumnType::kBinary;
        if (lengths[i] <= buffers[i].size()) {
          const std::string_view value(buffers[i].data(), lengths[i]);
          if (binary) {
            WriteHexBytes(value, out->rows.BeginValue(2 * value.size()));
            out->rows.EndValue(2 * value.size());
          } else {
            out->rows.Append(value);
          }
          continue;
        }
        // Longer than the buffer: fetch this column again in full.
        std::string whole_value(lengths[i], '\0');
        MYSQL_BIND whole = binds[i];
        unsigned long len = 0;
        whole.buffer = whole_value.data();
        whole.buffer_length = whole_value.size();
        whole.length = &len;
        mysql_stmt_fetch_column(stmt, &whole, i, 0);
        if (binary) {
          WriteHexBytes(whole_value, out->rows.BeginValue(2 * whole_value.size()));
          out->rows.EndValue(2 * whole_value.size());
        } else {
          out->rows.Append(whole_value);
        }
      }
      if (!control.Holding(out->rows.bytes_held())) {
        stopped = true;
        break;
      }
    }
    mysql_stmt_free_result(stmt);
    if (stopped || control.Stop()) {
      out->rows.clear();
      return DbStatus::Error(std::chrono::steady_clock::now() >= control.deadline
                                 ? DbStatus::Code::kDeadline
                                 : DbStatus::Code::kCancelled,
                             "statement stopped");
    }
    if (rc == 1) return Fail(stmt, conn, sql, "fetch failed", broken);
    NormaliseColumns(out);
    return DbStatus::Ok();
  }

  const DatabaseConfig config_;
  const std::vector<Endpoint> servers_;
  std::atomic<size_t> preferred_{0};    // the server a connection was last made to
  std::atomic<std::uint64_t> made_{0};  // connections made so far
  // Per server: its connections numbered up to this were made before a statement on one of
  // them found the server lost or not ready, and are not lent again.
  const std::unique_ptr<std::atomic<std::uint64_t>[]> failed_upto_;
  // Statements run again after their connection broke, by how the second run ended.
  std::atomic<std::uint64_t> retried_ok_{0};
  std::atomic<std::uint64_t> retried_failed_{0};
  ConnectionPool<Connection> pool_;
};

class AdminImpl final : public MariadbAdmin {
 public:
  explicit AdminImpl(MYSQL* m) : mysql_(m) {}
  ~AdminImpl() override { mysql_close(mysql_); }
  bool Run(const std::string& sql, std::string* error) override {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      *error = mysql_error(mysql_);
      return false;
    }
    if (MYSQL_RES* r = mysql_store_result(mysql_)) mysql_free_result(r);
    return true;
  }
  bool Strings(const std::string& sql, std::vector<std::string>* column,
               std::string* error) override {
    column->clear();
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      *error = mysql_error(mysql_);
      return false;
    }
    MYSQL_RES* r = mysql_store_result(mysql_);
    if (!r) {
      *error = mysql_field_count(mysql_) == 0 ? "the statement gave no rows" : mysql_error(mysql_);
      return false;
    }
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      const unsigned long* lengths = mysql_fetch_lengths(r);
      column->push_back(row[0] ? std::string(row[0], lengths[0]) : std::string());
    }
    mysql_free_result(r);
    return true;
  }
  std::string Quote(const std::string& text) override {
    std::string out(text.size() * 2 + 3, '\0');
    out[0] = '\'';
    const unsigned long n =
        mysql_real_escape_string(mysql_, out.data() + 1, text.data(), text.size());
    out.resize(n + 1);
    out.push_back('\'');
    return out;
  }

 private:
  MYSQL* const mysql_;
};

}  // namespace

std::unique_ptr<Database> OpenMariadbDatabase(const DatabaseConfig& config, std::string* error) {
  auto db = std::make_unique<MariadbDatabase>(config);
  if (!db->Check(error)) return nullptr;
  return db;
}

std::unique_ptr<MariadbAdmin> MariadbAdmin::Connect(const DatabaseConfig& config,
                                                    std::string* error) {
  size_t first = 0;
  std::string server;
  MYSQL* m = ConnectAny(config, EndpointsOf(config), &first, nullptr, &server, error);
  if (!m) return nullptr;
  return std::make_unique<AdminImpl>(m);
}

}  // namespace lanzhou::server
