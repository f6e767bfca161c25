/*
 * Turns one statement into a Shape and rebuilds its text with literals replaced by "?". ParseShape
 * checks UTF-8 over the whole text first, then skips white space and hands each token start to
 * TakeToken. TakeToken appends one ShapeToken, plus a BoundValue for each string or number
 * literal, and ParseShape records the token's byte span. Text and SameShape read only the kinds
 * and folded forms. PlaceholderText needs the same text and the Shape that ParseShape made from
 * it, because it copies the bytes between the recorded spans.
 */
#include "server/statement_shape.h"

#include <array>
#include <charconv>
#include <cstdlib>

namespace lanzhou::server {
namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes of an unquoted identifier: MySQL allows [0-9A-Za-z$_] and every non-ASCII character.
bool IsWordByte(unsigned char c) {
  // The c >= 0x80 test makes every byte of a multi-byte UTF-8 character a word byte, so a name
  // such as 附加信息 stays one kWord token.
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         c >= 0x80;
}

// Only ASCII letters change, so bytes of multi-byte characters pass through untouched and the
// result stays valid UTF-8.
std::string FoldAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Operators of more than one character, longest first.
constexpr std::array<std::string_view, 12> kLongSymbols = {
    "<=>", "->>", "<=", ">=", "<>", "!=", "||", "&&", "<<", ">>", ":=", "->"};

// Length of a number literal at `pos` (digits, optional fraction, optional exponent), or 0.
size_t NumberLength(std::string_view s, size_t pos) {
  // Examples: "1.5e3" gives 5, ".5" gives 2, "1." gives 2 (the dot is taken after integer digits),
  // "1e" and "1e+" give 1 (an exponent without digits is left out), and "." alone gives 0.
  size_t i = pos;
  while (i < s.size() && IsDigit(s[i])) ++i;
  const bool int_digits = i > pos;
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && IsDigit(s[j])) ++j;
    frac_digits = j > i + 1;
    if (int_digits || frac_digits) i = j;
  }
  if (!int_digits && !frac_digits) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t digits_from = j;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j > digits_from) i = j;
  }
  return i - pos;
}

// The literal is an integer only if from_chars consumes all of it. "42" is kInteger 42. "1.5e3"
// stops at the '.', so it falls to strtod and becomes kReal 1500. A digit run too large for int64
// also fails from_chars and becomes kReal.
BoundValue NumberValue(std::string_view literal) {
  BoundValue v;
  v.text = std::string(literal);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (ec == std::errc() && end == literal.data() + literal.size()) {
    v.kind = BoundValue::Kind::kInteger;
    v.integer = n;
    return v;
  }
  v.kind = BoundValue::Kind::kReal;
  v.real = std::strtod(v.text.c_str(), nullptr);
  return v;
}

// Takes the token that starts at `*at` (not white space) into `shape` and moves `*at` past
// it, or says why the text has no shape.
ShapeError TakeToken(std::string_view s, size_t* at, Shape* shape) {
  // `i` aliases the caller's position, so each branch that succeeds moves it past the token.
  size_t& i = *at;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '#' || (c == '-' && i + 1 < s.size() && s[i + 1] == '-') ||
      (c == '/' && i + 1 < s.size() && s[i + 1] == '*')) {
    return ShapeError::kComment;
  }
  // White space was skipped by ParseShape before this call, so what is left here is controls such
  // as 0x01 or NUL. Inside a quote they are consumed by the loops below and are allowed.
  if (c < 0x20 || c == 0x7F) return ShapeError::kControlCharacter;

  if (c == '\'' || c == '"') {
    // A quoted string: ends at a quote that is neither doubled nor escaped.
    size_t j = i + 1;
    bool closed = false;
    while (j < s.size()) {
      // A backslash always skips the next byte, so in 'a\' the final quote is escaped and the loop
      // runs off the end as unterminated. j may step past s.size(), which only ends the loop.
      if (s[j] == '\\') {
        j += 2;
        continue;
      }
      if (s[j] == static_cast<char>(c)) {
        if (j + 1 < s.size() && s[j + 1] == static_cast<char>(c)) {
          j += 2;
          continue;
        }
        closed = true;
        break;
      }
      ++j;
    }
    if (!closed) return ShapeError::kUnterminatedQuote;
    BoundValue v;
    v.kind = BoundValue::Kind::kText;
    // The value is pushed before its token, keeping values in the same order as the literal
    // placeholders. The token's text is "?", so the literal never reaches the shape.
    v.text = DecodeMysqlString(s.substr(i + 1, j - i - 1), static_cast<char>(c));
    shape->values.push_back(std::move(v));
    shape->tokens.push_back({ShapeToken::Kind::kPlaceholder, "?", "?"});
    i = j + 1;
    return ShapeError::kNone;
  }
  // Back-quoted names have no backslash escapes; only `` collapses to one back quote in `name`,
  // while `original` keeps the quotes as written.
  if (c == '`') {
    // A quoted name: `` stands for one back quote.
    std::string name;
    size_t j = i + 1;
    bool closed = false;
    while (j < s.size()) {
      if (s[j] == '`') {
        if (j + 1 < s.size() && s[j + 1] == '`') {
          name.push_back('`');
          j += 2;
          continue;
        }
        closed = true;
        break;
      }
      name.push_back(s[j]);
      ++j;
    }
    if (!closed) return ShapeError::kUnterminatedQuote;
    shape->tokens.push_back(
        {ShapeToken::Kind::kQuotedName, FoldAscii(name), std::string(s.substr(i, j + 1 - i))});
    i = j + 1;
    return ShapeError::kNone;
  }
  // A '.' counts as a number start only before a digit; otherwise it becomes a one-byte symbol
  // below.
  if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
    const size_t n = NumberLength(s, i);
    // "1abc" is an identifier in MySQL, not a number followed by a word.
    if (n > 0 && !(i + n < s.size() && IsWordByte(s[i + n]))) {
      shape->values.push_back(NumberValue(s.substr(i, n)));
      shape->tokens.push_back({ShapeToken::Kind::kPlaceholder, "?", "?"});
      i += n;
      return ShapeError::kNone;
    }
  }
  if (IsWordByte(c)) {
    size_t j = i;
    while (j < s.size() && IsWordByte(s[j])) ++j;
    const std::string_view word = s.substr(i, j - i);
    shape->tokens.push_back({ShapeToken::Kind::kWord, FoldAscii(word), std::string(word)});
    i = j;
    return ShapeError::kNone;
  }
  // A "?" gets no BoundValue, so values.size() counts only literals, not all placeholders.
  if (c == '?') {
    ++shape->question_marks;
    shape->tokens.push_back({ShapeToken::Kind::kPlaceholder, "?", "?"});
    ++i;
    return ShapeError::kNone;
  }
  size_t len = 1;
  // kLongSymbols is tried in order, so "<=>" wins over "<="; substr near the end is shorter than
  // sym and cannot match. Any byte not matched becomes a one-byte symbol.
  for (std::string_view sym : kLongSymbols) {
    if (s.substr(i, sym.size()) == sym) {
      len = sym.size();
      break;
    }
  }
  const std::string sym(s.substr(i, len));
  shape->tokens.push_back({ShapeToken::Kind::kSymbol, sym, sym});
  i += len;
  return ShapeError::kNone;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    std::uint32_t cp;
    // C0 and C1 are excluded as lead bytes because they only begin overlong two-byte forms; 80..BF
    // and F5..FF are rejected by the else.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The continuation bytes must lie in the text; e.g. "\xe5\xb2" at the end has i + 2 == size,
    // so it fails.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Three-byte values below 0x800 and four-byte values below 0x10000 are overlong. F4 can still
    // encode beyond 0x10FFFF, and ED can encode the surrogate range, so both are rejected after
    // decoding.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

const char* ShapeErrorText(ShapeError error) {
  switch (error) {
    case ShapeError::kNone:
      return "none";
    case ShapeError::kEmpty:
      return "empty statement";
    case ShapeError::kInvalidUtf8:
      return "statement is not valid UTF-8";
    case ShapeError::kComment:
      return "statement contains a comment";
    case ShapeError::kUnterminatedQuote:
      return "unterminated quote";
    case ShapeError::kControlCharacter:
      return "control character outside a literal";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::string DecodeMysqlString(std::string_view body, char quote) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // The doubled-quote test comes before the backslash test. Only the enclosing quote collapses,
    // so the double-quoted body it''s keeps both single quotes.
    if (c == quote && i + 1 < body.size() && body[i + 1] == quote) {
      out.push_back(quote);
      ++i;
    } else if (c == '\\' && i + 1 < body.size()) {
      const char e = body[++i];
      switch (e) {
        case '0':
          out.push_back('\0');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'Z':
          out.push_back('\x1A');
          break;
        case '%':
        case '_':
          out.push_back('\\');
          out.push_back(e);
          break;
        default:
          out.push_back(e);
          break;
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Shape::Text() const {
  std::string out;
  for (const ShapeToken& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out += t.kind == ShapeToken::Kind::kPlaceholder ? "?" : t.folded;
  }
  return out;
}

// Placeholders match whatever their values and whether they came from a literal or a written "?",
// so "a = 1" and "a = ?" have the same shape.
bool Shape::SameShape(const Shape& other) const {
  if (tokens.size() != other.tokens.size()) return false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != other.tokens[i].kind) return false;
    if (tokens[i].kind != ShapeToken::Kind::kPlaceholder &&
        tokens[i].folded != other.tokens[i].folded) {
      return false;
    }
  }
  return true;
}

ShapeError ParseShape(std::string_view s, Shape* shape) {
  *shape = Shape();
  if (!ValidUtf8(s)) return ShapeError::kInvalidUtf8;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) break;
    const size_t begin = i;
    if (const ShapeError e = TakeToken(s, &i, shape); e != ShapeError::kNone) return e;
    // Every successful TakeToken pushes exactly one token, so back() is the one just taken.
    shape->tokens.back().begin = begin;
    shape->tokens.back().end = i;
  }
  // Reached for an empty text or one of only white space, since the loop never called TakeToken.
  if (shape->tokens.empty()) return ShapeError::kEmpty;
  return ShapeError::kNone;
}

// Copying starts at the first token and stops at the last token's end, so white space at both ends
// is dropped and an empty shape gives "". Operators stay separate tokens, so "-1.5e3" becomes
// "-?".
std::string PlaceholderText(std::string_view text, const Shape& shape) {
  std::string out;
  size_t from = shape.tokens.empty() ? 0 : shape.tokens.front().begin;
  for (const ShapeToken& t : shape.tokens) {
    for (size_t k = from; k < t.begin; ++k) {
      out.push_back(text[k] == '\f' || text[k] == '\v' ? ' ' : text[k]);
    }
    if (t.kind == ShapeToken::Kind::kPlaceholder) {
      out.push_back('?');
    } else {
      out.append(text.substr(t.begin, t.end - t.begin));
    }
    from = t.end;
  }
  return out;
}

}  // namespace lanzhou::server
