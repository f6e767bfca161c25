// The notice classes into which the middleware client unpacks the library's notification
// payloads before passing them on. Each is a plain value built fresh for one notification.
#pragma once

#include <cstdint>

#include "platform/client/client.h"
#include "runtime/text.h"

// Receiver 1: a statement ran. The result set travels as persisted recordset bytes; a
// subscriber loads them into a recordset on its own thread.
struct rg_ZhiHangYuGouLei {
  std::int32_t result = 0;
  CByteBuffer recordset_bytes;
  std::int32_t connection_id = 0;
  CWString database;
  std::int32_t mode = 0;
  CWString message;

  static rg_ZhiHangYuGouLei From(const CLIENT_EXEC_RECORD* record);
};

// Receivers 2, 3 and 5: two integers.
struct rg_ZhiHangJiLuJiShiWu {
  std::int32_t first = 0;
  std::int32_t second = 0;

  static rg_ZhiHangJiLuJiShiWu From(const CLIENT_EXEC_NOTICE* notice);
};

// Receiver 6: a message arrived.
struct rg_DaoDaShiJianChuLiLei1 {
  std::int64_t id = 0;
  CByteBuffer data;
  std::int32_t kind = 0;

  static rg_DaoDaShiJianChuLiLei1 From(const CLIENT_ARRIVAL* arrival);
};

// Receivers 8 to 10 are never handed to the library; their notices carry nothing.
struct rg_ShangChuanWenJianChuLiLei {};
struct rg_XiaZaiWenJianChuLiLei {};
struct rg_TongBuWenJianChuLiLei {};

namespace lanzhou::middleware {
// Receiver 4: message bytes, up to the first zero byte, decoded as UTF-8.
CWString MessageTextFrom(const CLIENT_BYTES_VIEW* bytes);
}  // namespace lanzhou::middleware
