#include "server/statement_effect.h"

#include <set>
#include <string>

namespace lanzhou::server {
namespace {

// Words before "(" that open a subquery, a list or a clause rather than call a function.
const std::set<std::string, std::less<>>& GroupingWords() {
  static const std::set<std::string, std::less<>> k = {
      "select",    "from",    "join",   "straight_join",
      "in",        "exists",  "not",    "and",
      "or",        "xor",     "on",     "using",
      "any",       "some",    "all",    "as",
      "over",      "where",   "having", "when",
      "then",      "else",    "case",   "union",
      "intersect", "except",  "with",   "lateral",
      "distinct",  "like",    "rlike",  "regexp",
      "between",   "is",      "row",    "by",
      "window",    "against", "div",    "escape",
      "set",       "values"};
  return k;
}

// Built-in functions that read only: aggregates, window functions, and the string, number,
// date, JSON and information functions. A name not here may be a stored function, which may
// write; so are NEXTVAL, SETVAL, GET_LOCK and their kind, which are left out.
const std::set<std::string, std::less<>>& ReadingFunctions() {
  static const std::set<std::string, std::less<>> k = {
      // aggregates and window functions
      "count", "sum", "avg", "min", "max", "group_concat", "std", "stddev", "stddev_pop",
      "stddev_samp", "var_pop", "var_samp", "variance", "bit_and", "bit_or", "bit_xor",
      "json_arrayagg", "json_objectagg", "row_number", "rank", "dense_rank", "ntile", "lag", "lead",
      "first_value", "last_value", "nth_value", "percent_rank", "cume_dist", "median",
      "percentile_cont", "percentile_disc",
      // numbers
      "abs", "ceil", "ceiling", "floor", "round", "truncate", "mod", "pow", "power", "sqrt", "exp",
      "ln", "log", "log2", "log10", "sign", "pi", "rand", "sin", "cos", "tan", "asin", "acos",
      "atan", "atan2", "cot", "degrees", "radians", "conv", "crc32", "bin", "hex", "unhex", "oct",
      "format",
      // strings
      "concat", "concat_ws", "length", "char_length", "character_length", "octet_length",
      "bit_length", "lower", "upper", "lcase", "ucase", "substr", "substring", "substring_index",
      "mid", "left", "right", "trim", "ltrim", "rtrim", "lpad", "rpad", "replace", "repeat",
      "reverse", "instr", "locate", "position", "strcmp", "space", "ascii", "ord", "char", "insert",
      "field", "find_in_set", "elt", "make_set", "quote", "soundex", "to_base64", "from_base64",
      "md5", "sha", "sha1", "sha2", "regexp_replace", "regexp_substr", "regexp_instr",
      "weight_string", "cast", "convert", "binary", "charset", "collation", "match",
      // control flow
      "coalesce", "ifnull", "nullif", "if", "isnull", "greatest", "least", "interval",
      // dates and times
      "now", "curdate", "current_date", "curtime", "current_time", "current_timestamp", "localtime",
      "localtimestamp", "sysdate", "utc_date", "utc_time", "utc_timestamp", "date", "time",
      "timestamp", "year", "month", "day", "dayofmonth", "dayofweek", "dayofyear", "hour", "minute",
      "second", "microsecond", "week", "weekday", "weekofyear", "yearweek", "quarter", "date_add",
      "date_sub", "adddate", "subdate", "addtime", "subtime", "datediff", "timediff",
      "timestampdiff", "timestampadd", "date_format", "time_format", "str_to_date", "from_unixtime",
      "unix_timestamp", "makedate", "maketime", "last_day", "monthname", "dayname", "to_days",
      "from_days", "to_seconds", "sec_to_time", "time_to_sec", "extract", "period_add",
      "period_diff", "convert_tz", "get_format",
      // JSON
      "json_extract", "json_value", "json_unquote", "json_contains", "json_contains_path",
      "json_length", "json_object", "json_array", "json_query", "json_keys", "json_search",
      "json_valid", "json_type", "json_depth",
      // the connection and the server
      "database", "schema", "user", "current_user", "session_user", "system_user", "version",
      "connection_id", "found_rows", "row_count", "uuid", "sleep"};
  return k;
}

// Words that make a SELECT write (INTO OUTFILE, DUMPFILE or variables) or run something
// other than itself (PROCEDURE), and words of a SET that reach beyond the session.
const std::set<std::string, std::less<>>& WritingWords() {
  static const std::set<std::string, std::less<>> k = {
      "into",    "outfile",      "dumpfile", "procedure", "global",
      "persist", "persist_only", "password", "role",      "statement"};
  return k;
}

bool IsName(const ShapeToken& t) {
  return t.kind == ShapeToken::Kind::kWord || t.kind == ShapeToken::Kind::kQuotedName;
}

bool IsSymbol(const ShapeToken& t, std::string_view s) {
  return t.kind == ShapeToken::Kind::kSymbol && t.folded == s;
}

}  // namespace

bool CannotChangeData(const Shape& shape) {
  const std::vector<ShapeToken>& t = shape.tokens;
  if (t.empty() || t[0].kind != ShapeToken::Kind::kWord) return false;
  if (t[0].folded != "select" && t[0].folded != "set") return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (IsSymbol(t[i], ";")) return false;
    if (t[i].kind == ShapeToken::Kind::kWord && WritingWords().count(t[i].folded)) return false;
    if (!IsName(t[i]) || i + 1 == t.size() || !IsSymbol(t[i + 1], "(")) continue;
    // A call: a quoted or qualified name is a stored function's.
    if (t[i].kind == ShapeToken::Kind::kQuotedName || (i > 0 && IsSymbol(t[i - 1], "."))) {
      return false;
    }
    if (!GroupingWords().count(t[i].folded) && !ReadingFunctions().count(t[i].folded)) {
      return false;
    }
  }
  return true;
}

bool CannotChangeData(std::string_view sql) {
  Shape shape;
  return ParseShape(sql, &shape) == ShapeError::kNone && CannotChangeData(shape);
}

}  // namespace lanzhou::server
