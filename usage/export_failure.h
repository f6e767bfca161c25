// The log message of a usage workbook that could not be saved: where it should have gone
// and, in a few words, why not.
#pragma once

#include "runtime/text.h"

namespace lanzhou::usage {

// The usage workbook's full path: the current directory, then the book's name with ".xls".
// Only the name when the current directory cannot be read.
CWString UsageWorkbookPath();

// The reason for a save's system error number (errno): "磁盘已满" for a full disk or quota,
// "文件夹只读或无写入权限" for a folder that cannot be written, "同名文件夹已存在" for a
// folder that has the workbook's name, and so on; an unknown number as "错误码" + number.
CWString SaveFailureReason(int error);

// "岚舟使用消费明细文档导出失败：" + path + "（" + reason + "）".
CWString ExportFailureMessage(const CWString& path, int error);

}  // namespace lanzhou::usage
