/*
 * Writes a fixed demonstration data set (a table of codes with allowances and a table of dated
 * records per code) into either a new SQLite file or a MariaDB schema. DemoCodes lists the codes,
 * and DemoRecordOf derives each record from its code and index alone, so both backends receive the
 * same rows. SeedSqlite builds the file under a temporary name inside one transaction and renames
 * it into place at the end. SeedMariadb drops and recreates the two tables, then inserts in
 * batched statements inside a transaction. With Existing::kRefuse, both stop with a message when
 * data is already present.
 */
#include "server/seed.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "server/mariadb_database.h"

namespace lanzhou::server {
namespace {

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
void CivilFromDays(long long z, int* y, int* m, int* d) {
  z += 719468;
  // The subtraction for negative z turns C++'s truncating division into floor division, so days
  // before the epoch land in the right era.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}

constexpr long long kFirstDay = 19723;  // 2024-01-01

const char* const kSqliteSchema = R"sql(
CREATE TABLE zuidaxiaofei (
  附加信息 VARCHAR(64) NOT NULL PRIMARY KEY,
  最大消费 INTEGER NOT NULL
);
CREATE TABLE InformationSheet (
  附加信息 VARCHAR(64) NOT NULL,
  机器码 VARCHAR(32),
  IP VARCHAR(45),
  消费金额 INTEGER NOT NULL,
  消费日期 DATETIME NOT NULL
);
CREATE INDEX InformationSheet_code ON InformationSheet (附加信息);
)sql";

// utf8mb4_nopad_bin compares codes exactly as SQLite does: case and trailing spaces count.
const char* const kMariadbSchema[] = {
    "DROP TABLE IF EXISTS zuidaxiaofei, InformationSheet",
    "CREATE TABLE zuidaxiaofei ("
    " 附加信息 VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL PRIMARY KEY,"
    " 最大消费 INT NOT NULL"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE InformationSheet ("
    " 附加信息 VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,"
    " 机器码 VARCHAR(32),"
    " IP VARCHAR(45),"
    " 消费金额 INT NOT NULL,"
    " 消费日期 DATETIME NOT NULL,"
    " INDEX InformationSheet_code (附加信息)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
};

// Holds one SQLite connection and its two insert statements. Open must succeed before Code is
// called: it creates the schema, begins the transaction and prepares both statements. Every Code
// insert stays inside that transaction until Commit.
class SqliteFile {
 public:
  ~SqliteFile() {
    // The statements are finalized before the close, because sqlite3_close refuses to close a
    // connection that still has unfinalized statements.
    for (sqlite3_stmt* s : {code_, record_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  bool Open(const std::string& path, std::string* error) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return Error(error);
    return Exec("PRAGMA journal_mode = DELETE", error) && Exec(kSqliteSchema, error) &&
           Exec("BEGIN", error) &&
           sqlite3_prepare_v2(db_, "INSERT INTO zuidaxiaofei VALUES (?, ?)", -1, &code_, nullptr) ==
               SQLITE_OK &&
           sqlite3_prepare_v2(db_, "INSERT INTO InformationSheet VALUES (?, ?, ?, ?, ?)", -1,
                              &record_, nullptr) == SQLITE_OK;
  }
  bool Code(const DemoCode& c, std::string* error) {
    // SQLITE_STATIC is enough here because c.code outlives the step and reset that use it.
    sqlite3_bind_text(code_, 1, c.code.data(), static_cast<int>(c.code.size()), SQLITE_STATIC);
    sqlite3_bind_int(code_, 2, c.allowance);
    if (sqlite3_step(code_) != SQLITE_DONE) return Error(error);
    // sqlite3_reset keeps the bindings, so every parameter is bound again for each row. Otherwise
    // a NULL row would leave its NULLs in place for the next record.
    sqlite3_reset(code_);
    for (int k = 0; k < c.records; ++k) {
      const DemoRecord r = DemoRecordOf(c, k);
      sqlite3_bind_text(record_, 1, c.code.data(), static_cast<int>(c.code.size()), SQLITE_STATIC);
      if (r.null_machine_and_ip) {
        sqlite3_bind_null(record_, 2);
        sqlite3_bind_null(record_, 3);
      } else {
        // SQLITE_TRANSIENT has SQLite copy the text, so it does not depend on how long r lives.
        sqlite3_bind_text(record_, 2, r.machine_code.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(record_, 3, r.ip.c_str(), -1, SQLITE_TRANSIENT);
      }
      sqlite3_bind_int(record_, 4, r.amount);
      sqlite3_bind_text(record_, 5, r.date.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(record_) != SQLITE_DONE) return Error(error);
      sqlite3_reset(record_);
    }
    return true;
  }
  bool Commit(std::string* error) { return Exec("COMMIT", error); }

 private:
  bool Exec(const char* sql, std::string* error) {
    // Error always returns false, so a failed statement makes Exec return false with the message
    // stored.
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || Error(error);
  }
  bool Error(std::string* error) {
    *error = db_ ? sqlite3_errmsg(db_) : "out of memory";
    return false;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* code_ = nullptr;
  sqlite3_stmt* record_ = nullptr;
};

constexpr char kReplaceHint[] = "; --force replaces it";

// Why an existing file at `path` must not be replaced, or empty when it may.
std::string ExistingFile(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing or empty file may be replaced.
  if (ec || size == 0) return "";
  std::string tables;
  sqlite3* db = nullptr;
  // The file is opened read-only so the check creates and changes nothing. If the file is not a
  // database, the table list stays empty, but the file is still refused.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        tables += (tables.empty() ? "" : ", ") +
                  std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return path + " already exists" + (tables.empty() ? "" : " with the tables " + tables) +
         kReplaceHint;
}

}  // namespace

const std::vector<DemoCode>& DemoCodes() {
  static const std::vector<DemoCode> codes = {
      {"m100x60", 100, 60, false},
      {"m50left", 100, 50, false},
      {"m49left", 100, 51, false},
      {"m0rec", 100, 0, false},
      {"m3rows", 5, 3, true},
      {"m70000", 100000, 70000, false},
      {"m'岚舟\\测试&<>", 10, 3, false},
  };
  // The list is built once on first use, and both seeders go through it in the same order.
  return codes;
}

DemoRecord DemoRecordOf(const DemoCode& code, int k) {
  // Five machines use a code each day; record 0 is the first machine at midnight.
  DemoRecord r;
  // The machine cycles through 0 to 4 and the day advances every five records. The machine code
  // depends on the machine and on the code's length; for example, record 7 of "m100x60" is machine
  // 2, giving 2 × 1111 + 7 = 2229, which prints as 73012405002229.
  const int machine = k % 5;
  const int day = k / 5;
  char buf[64];
  std::snprintf(buf, sizeof buf, "73012405%06d",
                machine * 1111 + static_cast<int>(code.code.size()));
  r.machine_code = buf;
  // The address ends in 1 to 250 and repeats every 250 records.
  std::snprintf(buf, sizeof buf, "203.0.113.%d", (k % 250) + 1);
  r.ip = buf;
  // Only record 1 of a code marked with_nulls leaves the machine code and address out.
  r.null_machine_and_ip = code.with_nulls && k == 1;
  int y, m, d;
  CivilFromDays(kFirstDay + day, &y, &m, &d);
  // Trace for k = 7: machine 2 and day 1 give hour 11, minute 49 and second 31, on the day after
  // kFirstDay.
  const int hour = k == 0 ? 0 : (machine * 5 + day) % 24;
  const int minute = k == 0 ? 0 : (k * 7) % 60;
  const int second = k == 0 ? 0 : (k * 13) % 60;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, hour, minute, second);
  r.date = buf;
  return r;
}

bool SeedSqlite(const std::string& path, Existing existing, std::string* error) {
  if (existing == Existing::kRefuse) {
    *error = ExistingFile(path);
    if (!error->empty()) return false;
  }
  const std::string tmp = path + ".seeding";
  std::error_code ec;
  // A leftover temporary file from an earlier failed run is removed, so the schema is created in a
  // fresh file.
  std::filesystem::remove(tmp, ec);
  // The work is done in a lambda so that SqliteFile is destroyed, closing the database, before the
  // file is removed or renamed.
  const bool written = [&] {
    SqliteFile f;
    if (!f.Open(tmp, error)) return false;
    for (const DemoCode& c : DemoCodes()) {
      if (!f.Code(c, error)) return false;
    }
    return f.Commit(error);
  }();
  if (!written) {
    // SQLite's own message names no file ("unable to open database file").
    *error = "cannot write " + tmp + ": " + *error;
    const std::filesystem::path folder = std::filesystem::absolute(path, ec).parent_path();
    // The usual reason SQLite cannot open the file is a missing folder, so that case is named in
    // the message.
    if (!std::filesystem::is_directory(folder, ec)) {
      *error += "; the folder " + folder.string() + " does not exist";
    }
    std::filesystem::remove(tmp, ec);
    return false;
  }
  // The rename replaces any existing file at `path`, so only a fully written and committed file
  // ever appears there.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    *error = "cannot rename " + tmp + ": " + ec.message();
    return false;
  }
  return true;
}

bool SeedMariadb(const DatabaseConfig& db, Existing existing, std::string* error) {
  DatabaseConfig server_only = db;
  // The connection is made without a schema, because the schema may not exist until the CREATE
  // DATABASE below.
  server_only.schema.clear();
  std::unique_ptr<MariadbAdmin> admin = MariadbAdmin::Connect(server_only, error);
  if (!admin) return false;
  // The schema name is written between back quotes in the statements below, so a back quote inside
  // it is rejected.
  if (db.schema.find('`') != std::string::npos) {
    *error = "schema name with a back quote";
    return false;
  }
  if (existing == Existing::kRefuse) {
    // Only these two tables count as existing data; other tables in the schema do not stop the
    // seed.
    std::vector<std::string> tables;
    if (!admin->Strings("SELECT table_name FROM information_schema.tables WHERE table_schema = " +
                            admin->Quote(db.schema) +
                            " AND table_name IN ('zuidaxiaofei', 'InformationSheet')"
                            " ORDER BY table_name",
                        &tables, error)) {
      return false;
    }
    if (!tables.empty()) {
      std::string names;
      for (const std::string& t : tables) names += (names.empty() ? "" : ", ") + t;
      *error = "the database " + db.schema + " already has the tables " + names + kReplaceHint;
      return false;
    }
  }
  if (!admin->Run("CREATE DATABASE IF NOT EXISTS `" + db.schema + "` CHARACTER SET utf8mb4",
                  error) ||
      !admin->Run("USE `" + db.schema + "`", error)) {
    return false;
  }
  for (const char* sql : kMariadbSchema) {
    if (!admin->Run(sql, error)) return false;
  }
  // The tables are created before the transaction starts, so the transaction covers only the
  // inserts.
  if (!admin->Run("START TRANSACTION", error)) return false;
  for (const DemoCode& c : DemoCodes()) {
    const std::string code = admin->Quote(c.code);
    if (!admin->Run(
            "INSERT INTO zuidaxiaofei VALUES (" + code + ", " + std::to_string(c.allowance) + ")",
            error)) {
      return false;
    }
    // Rows go in batches of 1000 to keep 70,000 records quick.
    std::string batch;
    for (int k = 0; k < c.records; ++k) {
      const DemoRecord r = DemoRecordOf(c, k);
      batch += batch.empty() ? "INSERT INTO InformationSheet VALUES " : ",";
      batch += "(" + code + "," +
               (r.null_machine_and_ip ? "NULL,NULL"
                                      : admin->Quote(r.machine_code) + "," + admin->Quote(r.ip)) +
               "," + std::to_string(r.amount) + ",'" + r.date + "')";
      // A statement is sent after every 1000th record and after the last one. So 70000 records
      // take 70 statements, 60 records take one, and a code with no records sends none.
      if ((k + 1) % 1000 == 0 || k + 1 == c.records) {
        if (!admin->Run(batch, error)) return false;
        batch.clear();
      }
    }
  }
  return admin->Run("COMMIT", error);
}

}  // namespace lanzhou::server
