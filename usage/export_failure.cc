/*
 * Builds the log message for a workbook save that failed: the workbook's expected path in the
 * current directory, and a short Chinese reason picked from the save's errno value.
 */
#include "usage/export_failure.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "usage/usage_workbook.h"

namespace lanzhou::usage {

CWString UsageWorkbookPath() {
  const CWString file = CWString(kUsageWorkbookName) + u".xls";
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::current_path(error);
  if (error) return file;
  CWString path = Utf8ToWide(dir.string());
  // Adds the separator only when the directory text does not already end in one, so the root
  // directory "/" does not give "//".
  if (path.empty() || path.back() != u'/') path += u'/';
  return path + file;
}

CWString SaveFailureReason(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return u"磁盘已满";
    case EACCES:
    case EPERM:
    case EROFS:
      return u"文件夹只读或无写入权限";
    case EISDIR:
      return u"同名文件夹已存在";
    case ENOENT:
    case ENOTDIR:
      return u"文件夹不存在";
    case EFBIG:
      return u"文件超过允许的大小";
    case EBUSY:
    case ETXTBSY:
      return u"文件被占用";
    case ENOMEM:
      return u"内存不足";
    default:
      // Any other number, 0 included, is shown as its decimal value after "错误码".
      return u"错误码" + DecimalText(error);
  }
}

CWString ExportFailureMessage(const CWString& path, int error) {
  return u"岚舟使用消费明细文档导出失败：" + path + u"（" + SaveFailureReason(error) + u"）";
}

}  // namespace lanzhou::usage
