/*
 * Keeps the configured statements by their parsed shape and matches incoming statements against
 * them. Add parses and checks a configured text, refuses a second entry with the same mode,
 * database and shape, and only then adds its folded words to the shared vocabulary and stores its
 * audit text, so AuditText output depends on every earlier Add. Find parses the incoming text,
 * refuses any that carries its own "?", and returns the first listed statement of the same mode,
 * database and shape, together with the incoming literals. Metrics labels come from a truncated
 * SHA-256 of the shape text unless a label is given.
 */
#include "server/allowlist.h"

#include <openssl/evp.h>

#include <set>

namespace lanzhou::server {
namespace {

// Words that an audit line may show even when no listed statement has them.
const std::set<std::string>& SqlKeywords() {
  // Built once on first call. AuditText checks it for any word not in the vocabulary, so keywords
  // such as "or" stay readable in a refused statement's audit line.
  static const std::set<std::string> k = {
      "select",    "from",     "where",    "and",      "or",       "not",    "union",     "all",
      "insert",    "into",     "values",   "update",   "set",      "delete", "drop",      "table",
      "create",    "alter",    "truncate", "grant",    "revoke",   "load",   "data",      "infile",
      "outfile",   "like",     "in",       "is",       "null",     "order",  "by",        "group",
      "limit",     "having",   "join",     "on",       "as",       "sleep",  "benchmark", "names",
      "call",      "replace",  "database", "show",     "use",      "lock",   "unlock",    "handler",
      "distinct",  "case",     "when",     "then",     "else",     "end",    "exists",    "into",
      "procedure", "function", "user",     "password", "shutdown", "kill",   "do",        "if"};
  return k;
}

}  // namespace

// Joins one piece per token with single spaces: literals as "?", symbols and known words in folded
// form, anything else as "<name>". For example "secretcode or 'x'='x'" gives "<name> or ? = ?"
// when secretcode is no listed word.
std::string Allowlist::AuditText(const Shape& shape) const {
  std::string out;
  for (const ShapeToken& t : shape.tokens) {
    if (!out.empty()) out.push_back(' ');
    if (t.kind == ShapeToken::Kind::kPlaceholder) {
      out += "?";
    } else if (t.kind == ShapeToken::Kind::kSymbol || vocabulary_.count(t.folded) ||
               SqlKeywords().count(t.folded)) {
      out += t.folded;
    } else {
      out += "<name>";
    }
  }
  return out;
}

std::string ShapeLabel(std::string_view shape_text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(shape_text.data(), shape_text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Takes six digest bytes, high nibble first, giving 12 hex digits; the i < size bound keeps the
  // loop within what EVP_Digest wrote.
  for (unsigned int i = 0; i < 6 && i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool Allowlist::Add(std::string database, StatementMode mode, std::string_view text, bool lookup,
                    std::string* error, std::string_view label) {
  AllowedStatement s;
  s.database = std::move(database);
  s.mode = mode;
  s.lookup = lookup;
  const ShapeError e = ParseShape(text, &s.shape);
  if (e != ShapeError::kNone) {
    *error = std::string("listed statement: ") + ShapeErrorText(e);
    return false;
  }
  // Compared in folded form, so a query may start with "SELECT" as well as "select".
  const std::string& first = s.shape.tokens.front().folded;
  if (mode == StatementMode::kQuery && first != "select") {
    *error = "a listed query must start with select";
    return false;
  }
  if (mode == StatementMode::kSetting && first != "set") {
    *error = "a listed setting must start with set";
    return false;
  }
  // One pass both refuses a ";" symbol and builds the one-line name from each token's original
  // text; "select count(*)\n  from t where a = 'x'" is named "select count ( * ) from t where a =
  // ?".
  for (const ShapeToken& t : s.shape.tokens) {
    if (t.kind == ShapeToken::Kind::kSymbol && t.folded == ";") {
      *error = "a listed statement must be one statement without \";\"";
      return false;
    }
    if (!s.name.empty()) s.name.push_back(' ');
    s.name += t.original;
  }
  s.sql = PlaceholderText(text, s.shape);
  s.label = label.empty() ? ShapeLabel(s.shape.Text()) : std::string(label);
  // Database names are compared exactly, so an entry for every database ("") does not clash with
  // one for "qvxf"; Find then takes whichever was listed first.
  for (const AllowedStatement& other : statements_) {
    if (other.mode == s.mode && other.database == s.database && other.shape.SameShape(s.shape)) {
      *error = "statement listed twice: " + s.shape.Text();
      return false;
    }
  }
  // Every refusal returns above, so a refused text adds nothing. The vocabulary must hold this
  // statement's words before AuditText runs, or its own table and column names would come out as
  // "<name>".
  for (const ShapeToken& t : s.shape.tokens) vocabulary_.insert(t.folded);
  s.audit_text = AuditText(s.shape);
  statements_.push_back(std::move(s));
  return true;
}

std::vector<std::string> Allowlist::Labels() const {
  std::vector<std::string> out;
  for (const AllowedStatement& s : statements_) out.push_back(s.label);
  return out;
}

bool Allowlist::Find(std::string_view database, StatementMode mode, std::string_view statement,
                     AllowlistMatch* match, std::string* reason) const {
  *match = AllowlistMatch();
  // match was reset above, so every refusal leaves statement null; a parse failure also leaves
  // shape_text empty.
  Shape shape;
  const ShapeError e = ParseShape(statement, &shape);
  if (e != ShapeError::kNone) {
    *reason = ShapeErrorText(e);
    return false;
  }
  // An incoming "?" is refused even where the shape would match, so only literals written in the
  // text get bound; shape_text is still filled for the audit line.
  if (shape.question_marks > 0) {
    match->shape_text = AuditText(shape);
    *reason = "statement contains a parameter marker";
    return false;
  }
  for (const AllowedStatement& s : statements_) {
    if (s.mode != mode || !(s.database.empty() || s.database == database)) continue;
    if (!s.shape.SameShape(shape)) continue;
    // Points into statements_, so it stays valid only until a later Add may grow the vector. shape
    // is not read again, so its values are moved out.
    match->statement = &s;
    match->values = std::move(shape.values);
    // Same shape: the listed statement's audit text is this one's, without the lookups.
    match->shape_text = s.audit_text;
    return true;
  }
  match->shape_text = AuditText(shape);
  *reason = mode == StatementMode::kSetting ? "setting not on the allowlist"
                                            : "statement not on the allowlist";
  return false;
}

}  // namespace lanzhou::server
