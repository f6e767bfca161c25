// The start of a query, from the press of the query button to the submission of the usage
// query: the button is locked, the log cleared and the cooldown started; the middleware
// server's address and port are found from a configuration text (primary server, fallback
// server, shared note, in that order); the client identity is built; the middleware library
// is initialised and connected; every outcome is a log line; on success the usage query is
// handed to the window's task pool.
//
// Threads: the UI thread. The downloads, the shared note and the address probe run on
// short-lived threads of their own (app/blocking_step.h) while the UI thread serves the
// window's events, as it does during the machine code's wait: the window repaints, moves,
// closes, and the cooldown keeps counting. The query button is locked by then, so the press
// is not entered again. A press whose window goes away during one of these waits stops
// right there: it touches no library and submits nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/text.h"
#include "runtime/text_array.h"
#include "web/downloads.h"

class rg_form;
class rg_my_main_window;

namespace lanzhou::app {

// The configuration text's paths on the primary and the fallback server.
inline constexpr char16_t kPrimaryConfigurationPath[] = u"/qvcjshuju/qvzjjwz.txt";
inline constexpr char16_t kFallbackConfigurationPath[] = u"/qvzjj/qvzjjwz.txt";

// From this successful connection of a run on, the cooldown that runs lasts kLongCooldown.
inline constexpr std::int32_t kLongCooldownFromConnection = 12;
inline constexpr char16_t kLongCooldown[] = u"3600";

// The configuration sources of one press together get one download's time-out and five
// seconds more: a hung primary server still leaves the fallback some time, and no press
// waits for three time-outs in a row.
inline constexpr std::chrono::milliseconds kConfigurationSearchBudget =
    std::chrono::milliseconds(kDownloadTimeoutMs) + std::chrono::seconds(5);

// A configuration text is usable when it holds "中间件" anywhere.
bool IsUsableConfiguration(const CWString& text);

// The server fields of a configuration text: the address between "中间件服务器IP=" and the
// next "哈哈", the port text between "服务器端口号=" and the next "嘿嘿"; a field whose
// markers are missing is the empty text.
struct ServerFields {
  CWString address;
  CWString port;
};
ServerFields ReadServerFields(const CWString& text);

// The fallback download's request headers: one line, the seller site's host name alone.
rg_WenBenShuZuLei FallbackHeaders();

// Where a query start gets what lies outside the window. The defaults are the program's
// own: bounded HTTPS downloads, the shared-note reader, the machine code, the public address
// probe. Tests replace single sources.
struct QueryStartSources {
  std::function<CWString(const CWString& url, const std::optional<rg_WenBenShuZuLei>& headers)>
      download;
  std::function<CWString()> shared_note;
  std::function<CWString()> machine_code;
  std::function<CWString()> public_address;

  static QueryStartSources Program();
};

// The configuration search: the primary text, the fallback text when the primary lacks
// "中间件", the shared note when both lack it. Leaves the text last obtained in
// rg_PeiZhiWenBen and its fields in rg_FuWuQiIP and rg_FuWuQiDuanKou.
//
// The sources share kConfigurationSearchBudget, each within what remains of it: a source
// that has not answered when the budget is spent gives the empty text, as a failed
// download does, and a source whose turn comes after that is not asked. Returns false when
// the window went away during the search; the search then ends where it was.
bool FindServer(rg_my_main_window& window, const QueryStartSources& sources);

// The client identity: the public address, "+", the machine code (computed first). Nothing
// when `window`'s window went away during the machine code's wait or the probe.
std::optional<CWString> ClientIdentity(const rg_form& window, const QueryStartSources& sources);

// The whole query start, from locking the button to the submission of task 5.
void StartQuery(rg_my_main_window& window, const QueryStartSources& sources);

}  // namespace lanzhou::app
