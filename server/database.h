// A database backend: runs one listed statement with bound values and hands back the whole
// result set. Implementations are safe to call from many threads at once; each call takes a
// connection from the backend's pool for its duration.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "server/result_set.h"
#include "server/statement_shape.h"

namespace lanzhou::server {

struct DbStatus {
  enum class Code { kOk, kDeadline, kCancelled, kUnavailable, kFailed };
  Code code = Code::kOk;
  std::string message;  // never holds a bound value

  bool ok() const { return code == Code::kOk; }
  static DbStatus Ok() { return {}; }
  static DbStatus Error(Code c, std::string m) { return {c, std::move(m)}; }
};

struct QueryControl {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> cancelled;  // polled while the statement runs; may be empty
  int skip_records = 0;
  int max_records = -1;  // -1: all

  bool Stop() const {
    return std::chrono::steady_clock::now() >= deadline || (cancelled && cancelled());
  }
};

class Database {
 public:
  virtual ~Database() = default;

  // Runs `sql` (placeholders "?") with `values` bound in order, filling `out` with typed
  // columns and wire-form values (NormaliseColumns already applied).
  virtual DbStatus Query(const std::string& sql, const std::vector<BoundValue>& values,
                         const QueryControl& control, ResultSet* out) = 0;

  // "sqlite" or "mariadb", for logs.
  virtual const char* Kind() const = 0;
};

}  // namespace lanzhou::server
