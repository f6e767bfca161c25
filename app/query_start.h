// The start of a query, from the press of the query button to the submission of the usage
// query: the button is locked, the log cleared and the cooldown started; the middleware
// server's address and port are found from a configuration text (primary server, fallback
// server, shared note, in that order); the client identity is built; the middleware library
// is initialised and connected; every outcome is a log line; on success the usage query is
// handed to the window's task pool.
//
// Threads: the UI thread only. Every step blocks it (each download within its time-out);
// only the machine code's wait serves window events meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/text.h"
#include "runtime/text_array.h"

class rg_my_main_window;

namespace lanzhou::app {

// The configuration text's paths on the primary and the fallback server.
inline constexpr char16_t kPrimaryConfigurationPath[] = u"/qvcjshuju/qvzjjwz.txt";
inline constexpr char16_t kFallbackConfigurationPath[] = u"/qvzjj/qvzjjwz.txt";

// The database the query connects to and its connection mode.
inline constexpr char16_t kDatabaseName[] = u"qvxf";
inline constexpr std::int32_t kConnectionMode = 2;

// From this successful connection of a run on, the cooldown that runs lasts kLongCooldown.
inline constexpr std::int32_t kLongCooldownFromConnection = 12;
inline constexpr char16_t kLongCooldown[] = u"3600";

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
void FindServer(rg_my_main_window& window, const QueryStartSources& sources);

// The client identity: the public address, "+", the machine code (computed first).
CWString ClientIdentity(const QueryStartSources& sources);

// The whole query start, from locking the button to the submission of task 5.
void StartQuery(rg_my_main_window& window, const QueryStartSources& sources);

}  // namespace lanzhou::app
