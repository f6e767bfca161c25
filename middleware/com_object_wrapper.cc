/*
 * Formats the held object's address as upper-case hex for debug output, or gives the empty marker
 * when nothing is held.
 */
#include "middleware/com_object_wrapper.h"

#include <cinttypes>
#include <cstdio>

CWString CComObjectWraper::DebugText() const {
  if (!object_) return lanzhou::W("{ 空 }");
  // 48 characters fit the fixed text plus the at most 16 hex digits of a 64-bit address.
  char text[48];
  std::snprintf(text, sizeof text, " { IUnknown*: 0x%" PRIX64 " }",
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object_.get())));
  return lanzhou::Utf8ToWide(text);
}
