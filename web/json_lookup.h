// rg_JSONLei_TX: one parsed JSON document (RapidJSON DOM; standard JSON as the default flags
// accept it) and the lookup of the text at a JSON Pointer path (RFC 6901, also in
// URI-fragment form). Texts cross into and out of the document as UTF-8, so Chinese text and
// "\u" escapes come back unchanged. Parsing uses no recursion: any depth of nesting is safe
// on any thread's stack. Used by one thread at a time.
#pragma once

#include <rapidjson/document.h>

#include "runtime/object_base.h"
#include "runtime/text.h"

class rg_JSONLei_TX : public CObjectBase {
 public:
  rg_JSONLei_TX() = default;
  rg_JSONLei_TX(const rg_JSONLei_TX&) = delete;
  rg_JSONLei_TX& operator=(const rg_JSONLei_TX&) = delete;

  const char* ClassName() const override { return "rg_JSONLei_TX"; }

  // Parses `text` (up to its first zero character) as one JSON value that becomes the
  // root. On a parse error the root keeps its previous value (null in a new object); the
  // error is only recorded (parse_error()).
  void rg_JieXi(const CWString& text);

  // The string at `path` (its bytes up to the first zero byte). A path that does not
  // resolve, or resolves to anything but a string, gives the empty text.
  CWString rg_QuWenBen(const CWString& path) const;

  rapidjson::ParseErrorCode parse_error() const { return document_.GetParseError(); }
  std::size_t parse_error_offset() const { return document_.GetErrorOffset(); }
  const rapidjson::Value& root() const { return document_; }

 private:
  rapidjson::Document document_;
};
