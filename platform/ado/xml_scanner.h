// XmlScanner: a pull reader of XML markup over bytes it does not own, for the rows of a
// persisted recordset, which are too many to build a document tree of.
//
// It reports start tags (name, attributes with their raw values, empty-element form) and
// end tags; text, comments, CDATA sections and processing instructions between them are
// skipped. It checks what makes the markup well formed as far as it reads: names, quoted
// attribute values, terminated comments and sections, end tags that match their start tags
// (the caller keeps the open elements; see ReadContent). It decodes nothing until asked:
// DecodeAttribute turns a raw value into its text as an XML reader gives it (entity and
// character references replaced, tabs and line ends as spaces). Names and raw values are
// views into the scanned bytes, valid while they are. One thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lanzhou::ado {

class XmlScanner {
 public:
  struct Attribute {
    std::string_view name;
    std::string_view raw;  // between the quotes, as written
  };
  struct Tag {
    std::string_view name;
    std::vector<Attribute> attributes;
    bool empty = false;     // <name/>
    std::size_t begin = 0;  // where the tag's '<' is
  };
  enum class Token { kStartTag, kEndTag, kEnd, kError };

  explicit XmlScanner(std::string_view text) : text_(text) {}

  // From the start: skips a byte order mark, the XML declaration, comments, processing
  // instructions, a document type declaration and text, then reads the root's start tag.
  // False when there is none.
  bool ReadRootTag(Tag* tag);
  // The next start or end tag; kEnd at the end of the bytes. An end tag gives its name in
  // tag->name. Text before it is skipped.
  Token Next(Tag* tag);
  // Skips the content of the element whose start tag was just read, through its end tag;
  // false when the markup is not well formed or ends first.
  bool SkipElement(const Tag& start);

  std::size_t position() const { return pos_; }
  const char* error() const { return error_; }

  // Appends the text of a raw attribute value to `out`.
  static void DecodeAttribute(std::string_view raw, std::string* out);
  // False when the raw value is its own text (no reference, tab or line end in it), so it
  // needs no decoding; true may also be said of a value that only holds other control
  // characters, which DecodeAttribute then copies as they are.
  static bool MayNeedDecoding(std::string_view raw);

 private:
  bool Fail(const char* why) {
    error_ = why;
    return false;
  }
  bool ReadTagBody(Tag* tag);  // after '<', at the name
  bool SkipPast(std::string_view terminator);
  bool ReadName(std::string_view* name);
  void SkipSpace();

  std::string_view text_;
  std::size_t pos_ = 0;
  const char* error_ = "";
};

}  // namespace lanzhou::ado
