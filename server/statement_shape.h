// Statement shapes: a statement in MySQL's dialect taken apart into tokens, with its string
// and number literals replaced by placeholders. Two statements have the same shape when they
// differ only in literal values, keyword and identifier case, and white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanzhou::server {

// A literal's value, decoded from the statement text, to be bound as a parameter.
struct BoundValue {
  enum class Kind { kText, kInteger, kReal };
  Kind kind = Kind::kText;
  std::string text;  // kText: the decoded value (UTF-8); otherwise the literal as written
  std::int64_t integer = 0;
  double real = 0;

  friend bool operator==(const BoundValue&, const BoundValue&) = default;
};

struct ShapeToken {
  enum class Kind {
    kWord,         // keyword or bare identifier; `folded` has ASCII letters in lower case
    kQuotedName,   // `back-quoted identifier`; `folded` is the name, ASCII lower case
    kPlaceholder,  // a string or number literal, or "?" in a configured statement
    kSymbol,       // operator or punctuation, one or more characters
  };
  Kind kind;
  std::string folded;    // what shapes compare
  std::string original;  // the token as written (the placeholder's is "?")
  size_t begin = 0;      // where it is in the text taken apart: bytes [begin, end)
  size_t end = 0;
};

struct Shape {
  std::vector<ShapeToken> tokens;
  std::vector<BoundValue> values;  // one per placeholder that was a literal, in order
  int question_marks = 0;          // placeholders written as "?"

  // The tokens' folded forms joined by single spaces, placeholders as "?".
  std::string Text() const;
  // True when both have the same tokens, compared by kind and folded form.
  bool SameShape(const Shape& other) const;
};

// Why a text has no shape.
enum class ShapeError {
  kNone,
  kEmpty,  // nothing but white space
  kInvalidUtf8,
  kComment,            // "--", "#" or "/* */": never part of an accepted statement
  kUnterminatedQuote,  // a literal or quoted name that does not end
  kControlCharacter,   // a control character outside a literal (other than white space)
};

const char* ShapeErrorText(ShapeError error);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. An empty text is.
bool ValidUtf8(std::string_view s);

// Takes `text` apart. Literals follow MySQL's rules: '…' and "…" are strings in which a
// doubled quote stands for one quote and a backslash escapes the next character (\0 \b \n
// \r \t \Z are NUL, backspace, LF, CR, tab and 0x1A; \% and \_ keep their backslash; any
// other \x is x). Bare numbers (digits, an optional fraction and exponent) are number
// literals. A "?" counts in question_marks and becomes a placeholder without a value.
ShapeError ParseShape(std::string_view text, Shape* shape);

// `text`, which `shape` was taken from, as written with each literal replaced by "?": the
// statement for a database, its names, operators and layout as they stand (a name is never
// parted from its "(", which MariaDB's parser needs). White space at either end is dropped;
// form feeds and vertical tabs, white space here but not to every database, become spaces.
std::string PlaceholderText(std::string_view text, const Shape& shape);

// The value of one quoted literal body (without its quotes) under the rules above.
std::string DecodeMysqlString(std::string_view body, char quote);

}  // namespace lanzhou::server
