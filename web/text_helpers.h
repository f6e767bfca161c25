// The text operations with which downloaded texts are taken apart: text between markers,
// find, replace-all, and the byte conversions towards and from the network.
//
// Positions and lengths count UTF-16 code units. Where an operation ignores case only the
// ASCII letters are folded; every other character, Chinese included, must match exactly.
// The system's 8-bit code page is UTF-8 on this platform, so the "ANSI bytes" of a text
// are its UTF-8 bytes. Every function here is pure and may be called on any thread.
#pragma once

#include <cstdint>

#include "runtime/object_base.h"
#include "runtime/text.h"

// The text processing class: no state of its own; callers make a local instance.
class rg_WenBenChuLiLei_n : public CObjectBase {
 public:
  const char* ClassName() const override { return "rg_WenBenChuLiLei_n"; }

  // The text between the first occurrence of `start_marker` (ASCII case ignored; an empty
  // marker is found at 0) and the first occurrence of `end_marker` after it. A missing
  // start marker, an empty end marker or a missing end marker gives the empty text.
  CWString rg_QuZhongJianWenBen(const CWString& source, const CWString& start_marker,
                                const CWString& end_marker) const;
};

// Position of the first occurrence of `sought` in `text` at or after `start`, or -1. A
// negative start counts as 0; a start beyond the end gives -1; an empty `sought` gives the
// corrected start. With `ignore_case` only ASCII letters are folded.
std::int32_t rg_XunZhaoWenBen(const CWString& text, const CWString& sought, std::int64_t start,
                              bool ignore_case);

// Replaces, in one left-to-right pass, every exact occurrence of `sought` in `text` by
// `replacement`. Occurrences never overlap and an inserted replacement is not scanned again.
// An empty `sought` or `text` leaves the text unchanged.
void rg_ZiWenBenTiHuan(CWString& text, const CWString& sought, const CWString& replacement);

// The bytes before the first zero byte decoded as UTF-8 (invalid sequences become U+FFFD).
// An empty buffer or a zero first byte gives the empty text; a byte-order mark is kept.
CWString rg_UTF8DaoWenBen(const CByteBuffer& bytes);

// The text in the system's 8-bit code page (UTF-8 here), without a terminating zero.
CByteBuffer rg_WenBenDaoZiJieJi(const CWString& text);

// The UTF-8 form of the text, without a terminating zero.
CByteBuffer rg_WenBenDaoUTF8(const CWString& text);

namespace lanzhou {

// Position of the first occurrence of `sought` in `text` at or after `from` with ASCII case
// folded, or npos. An empty `sought` is found at `from` (when `from` <= size).
std::size_t FindIgnoringAsciiCase(std::u16string_view text, std::u16string_view sought,
                                  std::size_t from = 0);

// The text as the 8-bit string handed to C libraries (UTF-8 on this platform).
std::string ToNarrow(const CWString& text);

}  // namespace lanzhou
