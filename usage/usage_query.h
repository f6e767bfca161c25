// The usage query: from the code the customer typed to the record count, the allowance, the
// balance with its warnings and the usage workbook.
//
// RunUsageQuery runs on the task pool's worker after the query start has initialised the
// middleware library and connected it to the database "qvxf". It takes a connection id,
// asks for the code's allowance and usage records, reports through the window's log and
// writes the records into the usage workbook (usage_workbook.h) in the current directory.
// Every path that took a connection id releases it with sflj and closes the link
// (rg_GuanBiZhongJianJian), except the path of an unknown code, which closes the link only
// (closing it releases the session's connection ids on the server). A failed allowance or
// usage statement shows the failure box as soon as the statement has failed, then releases
// and closes, and logs nothing: no count or balance is shown that was not read from the
// server. A workbook that cannot be saved adds one last line that says so, with the
// workbook's path and the reason (export_failure.h).
//
// Threads: the worker. The query opens the worker's automation apartment for the time its
// recordset lives and uses the recordset only there. It touches the window only through
// UsageQueryWindow, whose calls wait for the UI thread. It takes no lock of its own; runs
// never overlap because the pool has one worker.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/text.h"

namespace lanzhou::usage {

// What the query needs of its window. Every call may come from the worker thread.
class UsageQueryWindow {
 public:
  // The current text of the code box, unchanged (no trimming); empty when the box is gone.
  virtual CWString ReadCode() = 0;
  // Keeps the connection id that the query took (the window's field).
  virtual void StoreConnectionId(std::int32_t id) = 0;
  // Appends one time-stamped line to the log box.
  virtual void Log(const CWString& message) = 0;
  // Shows the box "查询失败,请检查网络" with the caption "信息:", owned by the window, and
  // returns when it is closed, with the keyboard focus back where it was.
  virtual void ShowQueryFailure() = 0;

 protected:
  ~UsageQueryWindow() = default;
};

// The typed code as a quoted literal of the statement: "'" + code + "'" with every "'" and
// every "\" inside doubled, so the literal's value is exactly the typed code.
CWString QuotedCode(std::u16string_view code);

// Runs the whole query once. `support_contact` is the messenger ID named in the messages.
// Always returns 0.
std::int32_t RunUsageQuery(UsageQueryWindow& window, const CWString& support_contact);

}  // namespace lanzhou::usage
