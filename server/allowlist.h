// The statement allowlist: the statements that the configuration lists, by shape. An
// incoming statement runs only when its shape equals a listed one; it then runs as the
// listed statement's SQL, as the configuration writes it, with the incoming literals bound
// as parameters, so the incoming text itself never reaches a database.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/statement_shape.h"

namespace lanzhou::server {

enum class StatementMode { kQuery = 1, kSetting = 5 };

struct AllowedStatement {
  std::string database;  // empty: every database
  StatementMode mode = StatementMode::kQuery;
  bool lookup = false;  // an empty result counts as a failed lookup (rate-limited)
  Shape shape;          // of the configured text
  // The configured text as written, literals as "?" (PlaceholderText): what runs on the
  // database, with the incoming literals bound.
  std::string sql;
  // The configured text's tokens joined by single spaces, literals as "?": the statement's
  // name for the result budget, on one line whatever the text's layout.
  std::string name;
  // The statement's `statement` label in metrics: the name the configuration gives it, or
  // else ShapeLabel(shape.Text()), so that it stays the same across restarts and machines.
  std::string label;
  // AuditText(shape): every word of a listed statement is in the vocabulary, so this is also
  // the audit text of every incoming statement of the same shape.
  std::string audit_text;
};

struct AllowlistMatch {
  const AllowedStatement* statement = nullptr;
  std::vector<BoundValue> values;  // the incoming literals, in order
  // The incoming statement's shape as logs may show it: literals as "?", and words that
  // are neither SQL keywords nor words of a listed statement as "<name>".
  std::string shape_text;
};

// The first 12 hex digits of the SHA-256 of a statement's one-line shape text (Shape::Text):
// a short name for it that only a change of its shape changes.
std::string ShapeLabel(std::string_view shape_text);

class Allowlist {
 public:
  // Adds a configured statement. A query must start with "select", a setting with "set";
  // neither may contain ";". Returns false and says why otherwise. `label`: its name in
  // metrics; empty: ShapeLabel of its one-line shape.
  bool Add(std::string database, StatementMode mode, std::string_view text, bool lookup,
           std::string* error, std::string_view label = {});

  // Finds the listed statement with the shape of `statement` for this database and mode.
  // On refusal returns false, leaves `reason` set and, when the statement had a shape,
  // match->shape_text too (for the audit line).
  bool Find(std::string_view database, StatementMode mode, std::string_view statement,
            AllowlistMatch* match, std::string* reason) const;

  const std::vector<AllowedStatement>& statements() const { return statements_; }
  // The statements' labels in metrics.
  std::vector<std::string> Labels() const;

  // The shape text of `shape` with unknown words hidden (see AllowlistMatch::shape_text).
  std::string AuditText(const Shape& shape) const;

 private:
  std::vector<AllowedStatement> statements_;
  std::set<std::string> vocabulary_;  // folded words of the listed statements
};

}  // namespace lanzhou::server
