/*
 * Puts ".xls" in place of the file name's extension, but a name's leading dot is kept: "/a/.cfg"
 * gives "/a/.cfg.xls".
 */
#include "usage/xl_save_path.h"

CWString XLBinarySavePath(const CWString& path) {
  const std::size_t slash = path.rfind(u'/');
  const std::size_t name_start = slash == CWString::npos ? 0 : slash + 1;
  if (name_start == path.size()) return {};
  const std::size_t dot = path.rfind(u'.');
  const std::size_t name_end = dot != CWString::npos && dot > name_start ? dot : path.size();
  return path.substr(0, name_end) + u".xls";
}
