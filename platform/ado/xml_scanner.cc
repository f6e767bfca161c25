/*
 * Scans an XML text forward only: every reader advances pos_ through text_ and reports problems
 * through Fail. ReadRootTag comes first; it skips a byte order mark, declarations, comments and a
 * document type, then reads the root start tag. After that, Next yields start and end tags one at
 * a time, passing over character data, comments, CDATA sections and processing instructions, and
 * SkipElement uses Next to step over a whole subtree. Tag names and attribute values are views
 * into the scanned text, and values are kept raw. MayNeedDecoding and DecodeAttribute give their
 * real value only when needed.
 */
#include "platform/ado/xml_scanner.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace lanzhou::ado {
namespace {

// Only the four XML whitespace characters count as space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Name characters as the document reader takes them: ASCII letters, '_' and ':' to start,
// also digits, '-' and '.' after; every byte of a multi-byte UTF-8 character counts. Looked
// up in a table: every attribute of every row is a name.
enum : std::uint8_t { kNameStart = 1, kNameChar = 2 };
// The table is built at compile time. Because bytes of 0x80 and above are name characters, a UTF-8
// name such as 附加信息 scans byte by byte without being decoded.
constexpr std::array<std::uint8_t, 256> kNameClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool start =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    const bool inner = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
    table[c] = static_cast<std::uint8_t>((start ? kNameStart : 0) | (inner ? kNameChar : 0));
  }
  return table;
}();
bool IsNameStart(char c) { return kNameClass[static_cast<unsigned char>(c)] & kNameStart; }
bool IsNameChar(char c) { return kNameClass[static_cast<unsigned char>(c)] & kNameChar; }

// Standard UTF-8 encoding: 0xE9 becomes the bytes C3 A9. DecodeReference never passes a code above
// 0x10FFFF.
void AppendUtf8(std::uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The reference at the start of `text` ("&amp;", "&#x41;"...): appends what it stands for
// and returns its length, or 0 when it is no reference (the '&' then stays as written).
std::size_t DecodeReference(std::string_view text, std::string* out) {
  // Named references are matched whole, including their ';'.
  static constexpr struct {
    std::string_view name;
    char value;
  } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  for (const auto& n : kNamed) {
    if (text.starts_with(n.name)) {
      out->push_back(n.value);
      return n.name.size();
    }
  }
  // Any other reference must be "&#", at least one digit and a ';', so fewer than 4 characters
  // cannot be one.
  if (text.size() < 4 || text[1] != '#') return 0;
  // Only a lowercase 'x' marks hex. In "&#X41;" the 'X' is not a digit, so 0 is returned and the
  // '&' stays literal.
  const bool hex = text[2] == 'x';
  std::size_t i = hex ? 3 : 2;
  const std::size_t first = i;
  std::uint32_t code = 0;
  for (; i < text.size() && text[i] != ';'; ++i) {
    const char c = text[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return 0;
    }
    code = code * (hex ? 16 : 10) + digit;
    // Stops as soon as the value passes the Unicode maximum, which also keeps further digits from
    // overflowing code.
    if (code > 0x10FFFF) return 0;
  }
  // No digits, or no ';' before the end, means no reference. For "&#x41;" the digits are at 3 and
  // 4 and the ';' is at 5, so the result is 6.
  if (i == first || i == text.size()) return 0;
  AppendUtf8(code, out);
  return i + 1;
}

}  // namespace

// Characters that need no change are copied in runs, one append per run. For example,
// "a&amp;b\r\nc" becomes "a&b c".
void XmlScanner::DecodeAttribute(std::string_view raw, std::string* out) {
  const char* const end = raw.data() + raw.size();
  const char* run = raw.data();  // start of the characters not yet copied
  for (const char* p = run; p != end;) {
    const char c = *p;
    if (c != '&' && c != '\r' && c != '\n' && c != '\t') {
      ++p;
      continue;
    }
    out->append(run, static_cast<std::size_t>(p - run));
    if (c == '&') {
      const std::size_t used =
          DecodeReference(std::string_view(p, static_cast<std::size_t>(end - p)), out);
      if (used == 0) {
        out->push_back('&');
        ++p;
      } else {
        p += used;
      }
    } else {
      // A line end (CR LF, CR or LF) or a tab written as itself is one space.
      out->push_back(' ');
      // A CR LF pair takes two bytes and still yields one space.
      p += c == '\r' && p + 1 != end && p[1] == '\n' ? 2 : 1;
    }
    run = p;
  }
  out->append(run, static_cast<std::size_t>(end - run));
}

// True only means decoding may change the text, since bytes such as 0x0B also trip it. False means
// raw needs no decoding and can be used as it is.
bool XmlScanner::MayNeedDecoding(std::string_view raw) {
  // Eight bytes at a time: a byte below 0x0E (tab, line ends and a few more) or an '&'.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const char* p = raw.data();
  std::size_t n = raw.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t amp = w ^ (kOnes * '&');
    // (x - ones*n) & ~x sets a byte's high bit where that byte is below n. The XOR turns each '&'
    // into 0, which the same test then finds with n = 1. memcpy gives the unaligned 8-byte load.
    if ((((w - kOnes * 0x0E) & ~w) | ((amp - kOnes) & ~amp)) & kHighs) return true;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x0E || c == '&') return true;
  }
  return false;
}

void XmlScanner::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

// Moves pos_ past the next terminator; when there is none, pos_ stays where it was.
bool XmlScanner::SkipPast(std::string_view terminator) {
  const std::size_t at = text_.find(terminator, pos_);
  if (at == std::string_view::npos) return Fail("unterminated markup");
  pos_ = at + terminator.size();
  return true;
}

// The name is a view into the text, not a copy.
bool XmlScanner::ReadName(std::string_view* name) {
  const char* const begin = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  if (begin == end || !IsNameStart(*begin)) return Fail("a name expected");
  const char* p = begin + 1;
  while (p != end && IsNameChar(*p)) ++p;
  *name = std::string_view(begin, static_cast<std::size_t>(p - begin));
  pos_ += name->size();
  return true;
}

// Reads from just after '<' through '>' or '/>'. The `before` check requires space before each
// attribute, so "<a b='1'c='2'>" fails. A value ends at the next matching quote, so it may contain
// the other kind of quote.
bool XmlScanner::ReadTagBody(Tag* tag) {
  tag->attributes.clear();
  tag->empty = false;
  if (!ReadName(&tag->name)) return false;
  for (;;) {
    const std::size_t before = pos_;
    SkipSpace();
    if (pos_ >= text_.size()) return Fail("unterminated tag");
    const char c = text_[pos_];
    if (c == '>') {
      ++pos_;
      return true;
    }
    if (c == '/') {
      if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '>') return Fail("bad empty tag");
      pos_ += 2;
      tag->empty = true;
      return true;
    }
    if (pos_ == before) return Fail("no space before an attribute");
    Attribute a;
    if (!ReadName(&a.name)) return false;
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '=') return Fail("an attribute without '='");
    ++pos_;
    SkipSpace();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) {
      return Fail("an attribute value without quotes");
    }
    const char quote = text_[pos_++];
    const std::size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) return Fail("unterminated attribute value");
    // The value is kept raw; references and line ends are left for DecodeAttribute.
    a.raw = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    tag->attributes.push_back(a);
  }
}

bool XmlScanner::ReadRootTag(Tag* tag) {
  // Skips a UTF-8 byte order mark.
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  for (;;) {
    // Stray text before the root is skipped, as the document reader for the rest does.
    const std::size_t lt = text_.find('<', pos_);
    if (lt == std::string_view::npos) return Fail("no root element");
    pos_ = lt;
    const std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("<?")) {
      if (!SkipPast("?>")) return false;
    } else if (rest.starts_with("<!--")) {
      if (!SkipPast("-->")) return false;
    } else if (rest.starts_with("<!DOCTYPE")) {
      // Up to the '>' that closes it, past an internal subset in brackets.
      int depth = 0;
      for (++pos_; pos_ < text_.size(); ++pos_) {
        const char c = text_[pos_];
        // Brackets are counted so that a '>' inside an internal subset, as in "<!DOCTYPE x
        // [<!ENTITY a 'b'>]>", does not end the document type.
        if (c == '[') ++depth;
        if (c == ']') --depth;
        if (c == '>' && depth <= 0) break;
      }
      if (pos_ >= text_.size()) return Fail("unterminated document type");
      ++pos_;
    } else {
      // begin is the offset of the root's '<'.
      tag->begin = pos_++;
      return ReadTagBody(tag);
    }
  }
}

XmlScanner::Token XmlScanner::Next(Tag* tag) {
  for (;;) {
    // Character data between tags is never read: memchr jumps straight to the next '<', and kEnd
    // is returned when none is left.
    const void* lt =
        pos_ < text_.size() ? std::memchr(text_.data() + pos_, '<', text_.size() - pos_) : nullptr;
    if (!lt) {
      pos_ = text_.size();
      return Token::kEnd;
    }
    pos_ = static_cast<std::size_t>(static_cast<const char*>(lt) - text_.data());
    const std::string_view rest = text_.substr(pos_);
    tag->begin = pos_;
    // An end tag takes a name, optional space and '>', and no attributes.
    if (rest.starts_with("</")) {
      pos_ += 2;
      if (!ReadName(&tag->name)) return Token::kError;
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '>') {
        Fail("bad end tag");
        return Token::kError;
      }
      ++pos_;
      return Token::kEndTag;
    }
    if (rest.starts_with("<!--")) {
      if (!SkipPast("-->")) return Token::kError;
    } else if (rest.starts_with("<![CDATA[")) {
      if (!SkipPast("]]>")) return Token::kError;
    } else if (rest.starts_with("<?")) {
      if (!SkipPast("?>")) return Token::kError;
    } else {
      ++pos_;
      return ReadTagBody(tag) ? Token::kStartTag : Token::kError;
    }
  }
}

// The start tag has already been read; this reads on through its matching end tag. Empty-element
// tags need no end, so they are never pushed: for <a><b/><c></c></a> the stack holds a, then a and
// c.
bool XmlScanner::SkipElement(const Tag& start) {
  if (start.empty) return true;
  std::vector<std::string_view> open{start.name};
  Tag tag;
  while (!open.empty()) {
    switch (Next(&tag)) {
      case Token::kStartTag:
        if (!tag.empty) open.push_back(tag.name);
        break;
      case Token::kEndTag:
        // Each end tag must close the most recent open name.
        if (tag.name != open.back()) return Fail("an end tag that matches no start tag");
        open.pop_back();
        break;
      case Token::kEnd:
        return Fail("the document ends inside an element");
      case Token::kError:
        return false;
    }
  }
  return true;
}

}  // namespace lanzhou::ado
