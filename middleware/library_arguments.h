// The arguments the program passes to the middleware client library's exports: which
// database it opens, how, and the time-outs it asks for. The protocol's own values are
// named in platform/client/client.h; this header holds the program's choice among them.
#pragma once

#include <cstdint>

#include "platform/client/client.h"

namespace lanzhou::middleware {

// ljsjk, qlj, zxsql and sflj: the database and the connection mode.
inline constexpr char16_t kDatabase[] = CLIENT_DATABASE;
inline constexpr std::int32_t kConnectionMode = CLIENT_CONNECTION_POOLED;

// cshzjj after the identity: gRPC over TLS checked against the server address, the
// server's own idle limit, a heartbeat every six seconds, notifications on.
inline constexpr std::int32_t kLinkKind = CLIENT_LINK_GRPC_TLS;
inline constexpr char16_t kTlsServerName[] = u"";
inline constexpr std::int32_t kProtocolVersion = CLIENT_PROTOCOL_VERSION;
inline constexpr std::int32_t kIdleSeconds = -1;
inline constexpr std::int32_t kConnectTimeoutMs = 3000;
inline constexpr std::int32_t kHeartbeat = 1;
inline constexpr std::int32_t kHeartbeatSeconds = 6;
inline constexpr std::int32_t kNotifications = 1;

// zxsql: "set names gbk" as a setting, the SELECTs as queries, every record of a result as
// an ADO XML recordset, within ten seconds.
inline constexpr std::int32_t kSettingMode = CLIENT_STATEMENT_SETTING;
inline constexpr std::int32_t kQueryMode = CLIENT_STATEMENT_QUERY;
inline constexpr std::int32_t kResultFormat = CLIENT_RESULT_ADO_XML;
inline constexpr std::int32_t kSkipRecords = 0;
inline constexpr std::int32_t kAllRecords = CLIENT_ALL_RECORDS;
inline constexpr std::int32_t kStatementTimeoutMs = 10000;

// sflj: the reserved argument, and -1 for cshzjj's connect time-out.
inline constexpr std::int32_t kReleaseReserved = 0;
inline constexpr std::int32_t kReleaseTimeoutMs = -1;

// fsxx: the exit message, a notice to the server itself, within five seconds.
inline constexpr std::int32_t kExitMessageKind = CLIENT_MESSAGE_NOTICE;
inline constexpr char16_t kExitMessageTopic[] = u"";
inline constexpr std::int32_t kExitMessageTimeoutMs = 5000;

}  // namespace lanzhou::middleware
