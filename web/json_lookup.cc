#include "web/json_lookup.h"

#include <rapidjson/pointer.h>

#include <cstring>

void rg_JSONLei_TX::rg_JieXi(const CWString& text) {
  const std::string utf8 = lanzhou::WideToUtf8(text);
  // Parsed as a zero-terminated string: a zero character ends the input. The iterative
  // parser accepts exactly the documents of the default one but keeps its nesting on the
  // heap, so a hostile page nested millions deep costs memory in proportion to its (bounded)
  // size instead of overflowing the stack.
  document_.Parse<rapidjson::kParseIterativeFlag>(utf8.c_str());
}

CWString rg_JSONLei_TX::rg_QuWenBen(const CWString& path) const {
  const std::string utf8 = lanzhou::WideToUtf8(path);
  const rapidjson::Pointer pointer(utf8.c_str());
  if (!pointer.IsValid()) return {};
  const rapidjson::Value* value = pointer.Get(document_);
  if (!value || !value->IsString()) return {};
  const char* s = value->GetString();
  return lanzhou::Utf8ToWide(std::string_view(s, strnlen(s, value->GetStringLength())));
}
