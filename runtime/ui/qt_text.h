// Toolkit text (CWString, UTF-16) and Qt text, both ways, for code beside the toolkit that
// uses Qt directly (the application's own message boxes). Exact: every UTF-16 unit is kept,
// unpaired surrogates and embedded NULs too. Any thread; no allocation beyond the result.
#pragma once

#include <QString>

#include <cstddef>

#include "runtime/text.h"

namespace lanzhou::ui {

inline QString ToQt(const CWString& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

inline CWString FromQt(const QString& text) {
  return CWString(reinterpret_cast<const char16_t*>(text.utf16()),
                  static_cast<std::size_t>(text.size()));
}

}  // namespace lanzhou::ui
