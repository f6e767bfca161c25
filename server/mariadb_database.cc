#include "server/mariadb_database.h"

#include <mysql.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>

#include "server/connection_pool.h"
#include "server/mariadb_connect.h"
#include "server/mariadb_statement.h"
#include "server/statement_effect.h"

namespace lanzhou::server {
namespace {

using mariadb::Broken;
using mariadb::ConnectAny;
using mariadb::Connection;
using mariadb::Endpoint;
using mariadb::EndpointsOf;

// Raises `value` to at least `to`.
void RaiseTo(std::atomic<std::uint64_t>* value, std::uint64_t to) {
  std::uint64_t now = value->load();
  while (now < to && !value->compare_exchange_weak(now, to)) {
  }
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
              if (mariadb::StillOpen(c)) return true;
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
    st = mariadb::Run(conn.get(), sql, values, control, out, &broken);
    if (broken == Broken::kNo) return st;
    st = DropServerOf(*conn.get(), broken, st);
    if (!CannotChangeData(sql) || control.Stop()) {
      conn.Discard();
      return st;
    }
    // In the broken connection's place, not behind the statements waiting for one.
    spdlog::info("database {}: running a statement again on another connection", config_.name);
    st = pool_.Renew(&conn);
    if (st.ok()) st = mariadb::Run(conn.get(), sql, values, control, out, &broken);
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
    st = mariadb::Prepared(conn.get(), sql, &stmt, &broken);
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
        [this](MYSQL* m, std::string* why) { return mariadb::SetUpSession(config_, m, why); },
        &c->server, error);
    if (!c->mysql) return nullptr;
    preferred_.store(first);
    c->server_index = first;
    c->serial = ++made_;
    return c;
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