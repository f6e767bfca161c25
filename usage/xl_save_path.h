// The file name under which the workbook wrapper saves a binary book.
#pragma once

#include "runtime/text.h"

// Directory part + base name + ".xls", where
//  - the directory part is `path` up to and including its last "/", or empty when it has
//    none (a backslash is an ordinary character of a file name on this platform);
//  - the file name is the rest, and the base name is the file name up to its last "."
//    unless that dot is its first character, so a caller's extension is replaced.
// "岚舟插件消费记录" gives "岚舟插件消费记录.xls", "/a/b.txt" gives "/a/b.xls",
// "report.xlsx" gives "report.xls". Empty when `path` names no file (it is empty or ends
// with "/").
CWString XLBinarySavePath(const CWString& path);
