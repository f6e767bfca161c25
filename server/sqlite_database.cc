#include "server/sqlite_database.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include "runtime/mutex.h"
#include "server/connection_pool.h"

namespace lanzhou::server {
namespace {

// A statement prepared once per connection, with its result columns once they are known
// for good: when every column has a declared type (else a column's type follows the first
// row) and SQLite has never re-prepared the statement (a schema change may change them).
// Kept, they spare each run the declared-type parsing and the table metadata lookups.
struct PreparedStatement {
  sqlite3_stmt* stmt = nullptr;
  std::vector<Column> columns;  // before NormaliseColumns; empty: not kept
};

// Which file a path names: a file renamed over it has another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

struct Connection {
  sqlite3* db = nullptr;
  std::map<std::string, PreparedStatement> statements;
  FileIdentity file;  // the file it has open

  ~Connection() {
    for (auto& [sql, prepared] : statements) sqlite3_finalize(prepared.stmt);
    sqlite3_close_v2(db);
  }
};

int Reprepared(sqlite3_stmt* stmt) {
  return sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
}

std::string Upper(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Declared length of "VARCHAR(64)" and the like; 0 when none.
std::int64_t DeclaredLength(const std::string& decl) {
  const size_t open = decl.find('(');
  if (open == std::string::npos) return 0;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(decl.data() + open + 1, decl.data() + decl.size(), n);
  return ec == std::errc() && end < decl.data() + decl.size() && *end == ')' ? n : 0;
}

// The column type for a declared type, after SQLite's affinity rules with the names that
// SQLite leaves to the application (DATETIME, BOOLEAN, DECIMAL) told apart.
Column ColumnFor(const char* name, const char* decltype_text, int first_storage) {
  Column c;
  c.name = name ? name : "";
  const std::string d = Upper(decltype_text);
  if (d.empty()) {
    c.type = first_storage == SQLITE_INTEGER ? ColumnType::kInt64
             : first_storage == SQLITE_FLOAT ? ColumnType::kFloat
             : first_storage == SQLITE_BLOB  ? ColumnType::kBinary
                                             : ColumnType::kString;
  } else if (d.find("BOOL") != std::string::npos) {
    c.type = ColumnType::kBoolean;
  } else if (d.find("DATE") != std::string::npos || d.find("TIME") != std::string::npos) {
    c.type = ColumnType::kDateTime;
  } else if (d.find("BIGINT") != std::string::npos) {
    c.type = ColumnType::kInt64;
  } else if (d.find("INT") != std::string::npos) {
    c.type = ColumnType::kInt;
  } else if (d.find("CHAR") != std::string::npos || d.find("CLOB") != std::string::npos ||
             d.find("TEXT") != std::string::npos) {
    c.type = ColumnType::kString;
    c.max_length = DeclaredLength(d);
  } else if (d.find("BLOB") != std::string::npos || d.find("BINARY") != std::string::npos) {
    c.type = ColumnType::kBinary;
    c.max_length = DeclaredLength(d);
  } else if (d.find("REAL") != std::string::npos || d.find("FLOA") != std::string::npos ||
             d.find("DOUB") != std::string::npos) {
    c.type = ColumnType::kFloat;
  } else if (d.find("DEC") != std::string::npos || d.find("NUMERIC") != std::string::npos) {
    c.type = ColumnType::kDecimal;
  } else {
    c.type = ColumnType::kString;
  }
  return c;
}

// Appends the value of column i of the current row in its text form, straight from
// SQLite's buffers into the result's arena. The column's value object is read directly
// (one call per accessor instead of the statement's per-call checks); that is safe here
// because a connection, and so its statement, is used by one thread at a time.
void AppendCell(sqlite3_stmt* stmt, int i, ColumnType type, ResultRows* rows) {
  sqlite3_value* value = sqlite3_column_value(stmt, i);
  const int storage = sqlite3_value_type(value);
  if (storage == SQLITE_NULL) {
    rows->AppendNull();
    return;
  }
  if (type == ColumnType::kBinary) {
    const void* p = sqlite3_value_blob(value);
    const auto n = static_cast<size_t>(sqlite3_value_bytes(value));
    WriteHexBytes(std::string_view(static_cast<const char*>(p), n), rows->BeginValue(2 * n));
    rows->EndValue(2 * n);
    return;
  }
  if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) {
    constexpr size_t kRoom = 32;  // the longest int64 or shortest double text fits
    char* p = rows->BeginValue(kRoom);
    const auto [end, ec] = storage == SQLITE_INTEGER
                               ? std::to_chars(p, p + kRoom, sqlite3_value_int64(value))
                               : std::to_chars(p, p + kRoom, sqlite3_value_double(value));
    rows->EndValue(ec == std::errc() ? static_cast<size_t>(end - p) : 0);
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
  rows->Append(std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(value))));
}

class SqliteDatabase final : public Database {
 public:
  using Clock = std::chrono::steady_clock;

  SqliteDatabase(std::string path, int pool_size, Clock::duration check_file_every)
      : path_(std::move(path)),
        check_file_every_(check_file_every),
        pool_(pool_size, [this](std::string* error) { return Connect(error); }) {}

  // Opens one connection now so that a wrong path shows at start.
  bool Check(std::string* error) {
    SetFile(IdentityOf(path_).value_or(FileIdentity{}));
    return pool_.Prime(error);
  }

  DbStatus Query(const std::string& sql, const std::vector<BoundValue>& values,
                 const QueryControl& control, ResultSet* out) override {
    NoticeReplacedFile();
    ConnectionPool<Connection>::Lease conn;
    DbStatus st = pool_.Borrow(control, &conn);
    if (!st.ok()) return st;
    st = Run(conn.get(), sql, values, control, out);
    // Opened while the file was being replaced: it may hold either file.
    if (conn->file != File()) conn.Discard();
    return st;
  }

  DbStatus Prepare(const std::string& sql) override {
    ConnectionPool<Connection>::Lease conn;
    DbStatus st = pool_.Borrow(QueryControl(), &conn);
    if (!st.ok()) return st;
    PreparedStatement* prepared = nullptr;
    return Prepared(conn.get(), sql, &prepared);
  }

  const char* Kind() const override { return "sqlite"; }

  // The next statement also looks at the file: the connections opened from now on are
  // marked with what the path names then.
  void Reopen() override {
    next_file_check_.store(0, std::memory_order_relaxed);
    pool_.Retire();
  }

  PoolFigures Pool() const override { return pool_.Figures(); }

 private:
  std::unique_ptr<Connection> Connect(std::string* error) {
    auto c = std::make_unique<Connection>();
    // The identity is taken around the open so that a rename in between is not missed.
    std::optional<FileIdentity> before = IdentityOf(path_);
    const int rc =
        sqlite3_open_v2(path_.c_str(), &c->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      *error = "cannot open " + path_ + ": " + (c->db ? sqlite3_errmsg(c->db) : "out of memory");
      return nullptr;
    }
    sqlite3_busy_timeout(c->db, 2000);
    sqlite3_exec(c->db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    // The file must hold a database: reading the schema fails otherwise.
    if (sqlite3_exec(c->db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      *error = "cannot read " + path_ + ": " + sqlite3_errmsg(c->db);
      return nullptr;
    }
    const std::optional<FileIdentity> after = IdentityOf(path_);
    // Renamed during the open: the connection may hold either file; one marked with no
    // identity is closed when it comes back.
    if (before && after && *before == *after) c->file = *after;
    return c;
  }

  FileIdentity File() LOCKS_EXCLUDED(file_mu_) {
    MutexLock lock(&file_mu_);
    return file_;
  }

  void SetFile(const FileIdentity& file) LOCKS_EXCLUDED(file_mu_) {
    MutexLock lock(&file_mu_);
    file_ = file;
  }

  // Retires the connections to a file that was replaced since they were opened. Looks once
  // per interval: the first statement to start after it is due looks, the others go on
  // with the file as last seen.
  void NoticeReplacedFile() LOCKS_EXCLUDED(file_mu_) {
    const Clock::rep at = Clock::now().time_since_epoch().count();
    Clock::rep due = next_file_check_.load(std::memory_order_relaxed);
    if (at < due || !next_file_check_.compare_exchange_strong(due, at + check_file_every_.count(),
                                                              std::memory_order_relaxed)) {
      return;
    }
    const std::optional<FileIdentity> now = IdentityOf(path_);
    if (!now) return;  // gone: connections already open keep serving
    {
      MutexLock lock(&file_mu_);
      if (*now == file_) return;
      file_ = *now;
    }
    spdlog::info("database file {} was replaced; opening the new one", path_);
    pool_.Retire();
  }

  static int Progress(void* arg) { return static_cast<const QueryControl*>(arg)->Stop() ? 1 : 0; }

  // `sql` prepared on `conn`, once: kept in conn->statements.
  static DbStatus Prepared(Connection* conn, const std::string& sql, PreparedStatement** out) {
    PreparedStatement& prepared = conn->statements[sql];
    if (!prepared.stmt &&
        sqlite3_prepare_v3(conn->db, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &prepared.stmt, nullptr) != SQLITE_OK) {
      std::string m = sqlite3_errmsg(conn->db);
      conn->statements.erase(sql);
      return DbStatus::Error(DbStatus::Code::kFailed, "prepare failed: " + m);
    }
    *out = &prepared;
    return DbStatus::Ok();
  }

  // `again`: the second run after SQLite re-prepared the statement during the first.
  DbStatus Run(Connection* conn, const std::string& sql, const std::vector<BoundValue>& values,
               const QueryControl& control, ResultSet* out, bool again = false) {
    PreparedStatement* kept = nullptr;
    if (DbStatus st = Prepared(conn, sql, &kept); !st.ok()) return st;
    PreparedStatement& prepared = *kept;
    sqlite3_stmt* const stmt = prepared.stmt;
    if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(values.size())) {
      return DbStatus::Error(DbStatus::Code::kFailed, "parameter count mismatch");
    }
    for (size_t i = 0; i < values.size(); ++i) {
      const BoundValue& v = values[i];
      const int idx = static_cast<int>(i) + 1;
      if (v.kind == BoundValue::Kind::kInteger) {
        sqlite3_bind_int64(stmt, idx, v.integer);
      } else if (v.kind == BoundValue::Kind::kReal) {
        sqlite3_bind_double(stmt, idx, v.real);
      } else {
        sqlite3_bind_text(stmt, idx, v.text.data(), static_cast<int>(v.text.size()),
                          SQLITE_TRANSIENT);
      }
    }
    sqlite3_progress_handler(conn->db, 1000, &SqliteDatabase::Progress,
                             const_cast<QueryControl*>(&control));
    const int ncol = sqlite3_column_count(stmt);
    *out = ResultSet();
    const int reprepared = Reprepared(stmt);
    const bool kept_columns = !prepared.columns.empty() && reprepared == 0;
    if (kept_columns) out->columns = prepared.columns;
    int rc;
    RowWindow window(control);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (out->columns.empty()) {
        for (int i = 0; i < ncol; ++i) {
          out->columns.push_back(ColumnFor(sqlite3_column_name(stmt, i),
                                           sqlite3_column_decltype(stmt, i),
                                           sqlite3_column_type(stmt, i)));
        }
      }
      const RowWindow::Step step = window.Next(out->rows.size());
      if (step == RowWindow::Step::kSkip) continue;
      if (step == RowWindow::Step::kEnd) break;
      out->rows.StartRow();
      for (int i = 0; i < ncol; ++i) AppendCell(stmt, i, out->columns[i].type, &out->rows);
      if (!control.Holding(out->rows.bytes_held())) break;
    }
    sqlite3_progress_handler(conn->db, 0, nullptr, nullptr);
    if (!kept_columns) DescribeColumns(conn, stmt, ncol, &prepared, out);
    const bool interrupted = rc == SQLITE_INTERRUPT;
    const std::string message =
        rc == SQLITE_ROW || rc == SQLITE_DONE ? "" : sqlite3_errmsg(conn->db);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (Reprepared(stmt) != reprepared && !again) {
      // A schema change re-prepared the statement while its rows were read with the columns
      // it had before: read them again with its new ones (kept no more).
      prepared.columns.clear();
      return Run(conn, sql, values, control, out, true);
    }
    if (interrupted || control.Stop()) {
      out->rows.clear();
      const bool deadline = std::chrono::steady_clock::now() >= control.deadline;
      return DbStatus::Error(deadline ? DbStatus::Code::kDeadline : DbStatus::Code::kCancelled,
                             "statement stopped");
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      return DbStatus::Error(DbStatus::Code::kFailed, "statement failed: " + message);
    }
    NormaliseColumns(out);
    return DbStatus::Ok();
  }

  // Fills in the columns of a run that did not have them kept (those of a row-less result
  // and every column's nullability), and keeps them when they are known for good.
  static void DescribeColumns(Connection* conn, sqlite3_stmt* stmt, int ncol,
                              PreparedStatement* prepared, ResultSet* out) {
    if (out->columns.empty()) {
      for (int i = 0; i < ncol; ++i) {
        out->columns.push_back(
            ColumnFor(sqlite3_column_name(stmt, i), sqlite3_column_decltype(stmt, i), SQLITE_NULL));
      }
    }
    // Nullability from the table's definition where the column comes straight from one.
    for (int i = 0; i < ncol; ++i) {
      const char* table = sqlite3_column_table_name(stmt, i);
      const char* origin = sqlite3_column_origin_name(stmt, i);
      int not_null = 0;
      if (table && origin &&
          sqlite3_table_column_metadata(conn->db, sqlite3_column_database_name(stmt, i), table,
                                        origin, nullptr, nullptr, &not_null, nullptr,
                                        nullptr) == SQLITE_OK) {
        out->columns[i].nullable = not_null == 0;
      }
    }
    bool declared = Reprepared(stmt) == 0;
    for (int i = 0; i < ncol && declared; ++i) {
      const char* d = sqlite3_column_decltype(stmt, i);
      declared = d && *d;
    }
    if (declared) prepared->columns = out->columns;
  }

  const std::string path_;
  const Clock::duration check_file_every_;
  std::atomic<Clock::rep> next_file_check_{0};  // when a statement next looks at the file
  Mutex file_mu_;
  FileIdentity file_ GUARDED_BY(file_mu_);  // the file the path named when last looked at
  ConnectionPool<Connection> pool_;
};

}  // namespace

std::unique_ptr<Database> OpenSqliteDatabase(const std::string& path, int pool_size,
                                             std::string* error,
                                             std::chrono::steady_clock::duration check_file_every) {
  auto db = std::make_unique<SqliteDatabase>(path, pool_size, check_file_every);
  if (!db->Check(error)) return nullptr;
  return db;
}

}  // namespace lanzhou::server
