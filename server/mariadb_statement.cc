/*
 * Runs one statement through the MariaDB connector's prepared-statement calls on a pooled
 * connection and builds a ResultSet from its rows. Prepared keeps each statement handle in the
 * connection's statements map, keyed by the SQL text, so later runs of the same text skip the
 * prepare round trip. Run binds the parameters, executes, binds result buffers sized from the
 * column metadata and reads the rows unbuffered through a RowWindow, checking the QueryControl for
 * a stop and for the result budget. After a connector error, *broken is set from the error number,
 * and once the handle is cached it is also closed and removed from the map, so the next run
 * prepares it afresh.
 */
#include "server/mariadb_statement.h"

#include <algorithm>
#include <cstdint>

namespace lanzhou::server::mariadb {
namespace {

// The largest buffer a column's values are fetched into.
constexpr unsigned long kMostBufferedBytes = 64 << 10;

// For text columns the byte length is divided by the charset's widest character: VARCHAR(100) in a
// charset of up to 4 bytes per character reports 400, giving max_length 100. For both binary and
// text, a length over 65535 gives 0.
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

// The message is read before mysql_stmt_close because the error text belongs to the handle, and
// erasing the map entry keeps it from holding a closed handle.
DbStatus Fail(MYSQL_STMT* stmt, Connection* conn, const std::string& sql, const char* what,
              Broken* broken) {
  std::string m = std::string(what) + ": " + mysql_stmt_error(stmt);
  *broken = BrokenBy(mysql_stmt_errno(stmt));
  // A statement in an unknown state is prepared again next time.
  mysql_stmt_close(stmt);
  conn->statements.erase(sql);
  return DbStatus::Error(DbStatus::Code::kFailed, m);
}

}  // namespace

// On a cache hit nothing reaches the server and *broken is left as the caller set it; a failed
// prepare is never cached.
DbStatus Prepared(Connection* conn, const std::string& sql, MYSQL_STMT** out, Broken* broken) {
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
  conn->statements[sql] = stmt;
  *out = stmt;
  return DbStatus::Ok();
}

DbStatus Run(Connection* conn, const std::string& sql, const std::vector<BoundValue>& values,
             const QueryControl& control, ResultSet* out, Broken* broken) {
  *broken = Broken::kNo;
  MYSQL_STMT* stmt = nullptr;
  if (DbStatus st = Prepared(conn, sql, &stmt, broken); !st.ok()) return st;
  // On a count mismatch the cached handle stays usable and *broken stays kNo.
  if (mysql_stmt_param_count(stmt) != values.size()) {
    return DbStatus::Error(DbStatus::Code::kFailed, "parameter count mismatch");
  }
  std::vector<MYSQL_BIND> params(values.size());
  std::vector<unsigned long> param_lengths(values.size());
  // Each bind points into `values` without copying, so `values` and param_lengths must outlive
  // mysql_stmt_execute.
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
  // Checked before execute, so a statement already stopped never reaches the server.
  if (control.Stop()) return DbStatus::Error(DbStatus::Code::kDeadline, "statement stopped");
  if (mysql_stmt_execute(stmt) != 0) return Fail(stmt, conn, sql, "execute failed", broken);

  // No metadata means a statement without a result set, such as SELECT ... INTO; the output is
  // still reset to empty.
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  *out = ResultSet();
  if (!meta) {
    mysql_stmt_free_result(stmt);
    return DbStatus::Ok();
  }
  // The rows are read from the connection as they are fetched, not stored by the connector
  // first: a stored copy of a large result would be held beside the rows built from it,
  // and that copy is outside the result budget's charge.
  const unsigned int ncol = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<MYSQL_BIND> binds(ncol);
  std::vector<std::vector<char>> buffers(ncol);
  std::vector<unsigned long> lengths(ncol);
  std::vector<my_bool> nulls(ncol);
  std::vector<my_bool> errors(ncol);
  for (unsigned int i = 0; i < ncol; ++i) {
    out->columns.push_back(ColumnFor(fields[i]));
    // Room for a value of the declared length; a longer one is fetched again in full.
    buffers[i].resize(std::clamp<unsigned long>(fields[i].length + 1, 64, kMostBufferedBytes));
    MYSQL_BIND& b = binds[i];
    b = MYSQL_BIND();
    // Binary columns come back as raw bytes; all others are fetched as text, so numbers and dates
    // arrive already formatted.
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
  // MYSQL_DATA_TRUNCATED only means some value was longer than its buffer; the row is still
  // handled, and that column is fetched again below.
  while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    if (window.read() % kPollEvery == 0 && control.Stop()) {
      stopped = true;
      break;
    }
    // Rows the window skips are still fetched, because unbuffered rows must be read off the
    // connection in order.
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
      // lengths[i] holds the value's full length even when the buffer took only part of it.
      if (lengths[i] <= buffers[i].size()) {
        const std::string_view value(buffers[i].data(), lengths[i]);
        if (binary) {
          // Binary values are stored as hex text, two characters per byte.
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
    // Exceeding the byte budget stops the fetch as a stop does and discards the rows gathered so
    // far.
    if (!control.Holding(out->rows.bytes_held())) {
      stopped = true;
      break;
    }
  }
  // Freed before every return below, so the connection is not left with unread rows for its next
  // statement.
  mysql_stmt_free_result(stmt);
  if (stopped || control.Stop()) {
    out->rows.clear();
    // Only a passed deadline gives kDeadline; a budget overrun or cancellation before it gives
    // kCancelled.
    return DbStatus::Error(std::chrono::steady_clock::now() >= control.deadline
                               ? DbStatus::Code::kDeadline
                               : DbStatus::Code::kCancelled,
                           "statement stopped");
  }
  // A return of 1 is a fetch error; MYSQL_NO_DATA ends the loop as a normal finish.
  if (rc == 1) return Fail(stmt, conn, sql, "fetch failed", broken);
  NormaliseColumns(out);
  return DbStatus::Ok();
}

}  // namespace lanzhou::server::mariadb
