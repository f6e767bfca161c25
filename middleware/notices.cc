/*
 * Copies the library's notification records into notice values that own their text and bytes. A
 * notice therefore does not depend on the record's memory. A null record gives a default notice,
 * null text gives an empty string and null data gives an empty buffer.
 */
#include "middleware/notices.h"

#include <algorithm>
#include <string_view>

namespace {

CWString TextFrom(const char16_t* text) { return text ? CWString(text) : CWString(); }

CByteBuffer BytesFrom(const std::uint8_t* data, std::size_t size) {
  // size is read only when data is non-null, and it is taken as the byte count.
  return data ? CByteBuffer(data, data + size) : CByteBuffer();
}

}  // namespace

rg_ZhiHangYuGouLei rg_ZhiHangYuGouLei::From(const CLIENT_EXEC_RECORD* record) {
  rg_ZhiHangYuGouLei notice;
  if (record == nullptr) return notice;
  notice.result = record->result;
  notice.recordset_bytes = BytesFrom(record->recordset, record->recordset_size);
  notice.connection_id = record->connection_id;
  notice.database = TextFrom(record->database);
  notice.mode = record->mode;
  notice.message = TextFrom(record->message);
  return notice;
}

rg_ZhiHangJiLuJiShiWu rg_ZhiHangJiLuJiShiWu::From(const CLIENT_EXEC_NOTICE* notice) {
  return notice ? rg_ZhiHangJiLuJiShiWu{notice->first, notice->second} : rg_ZhiHangJiLuJiShiWu{};
}

rg_DaoDaShiJianChuLiLei1 rg_DaoDaShiJianChuLiLei1::From(const CLIENT_ARRIVAL* arrival) {
  rg_DaoDaShiJianChuLiLei1 notice;
  if (arrival == nullptr) return notice;
  notice.id = arrival->id;
  notice.data = BytesFrom(arrival->data, arrival->size);
  notice.kind = arrival->kind;
  return notice;
}

CWString lanzhou::middleware::MessageTextFrom(const CLIENT_BYTES_VIEW* bytes) {
  if (bytes == nullptr || bytes->data == nullptr) return {};
  const auto* begin = reinterpret_cast<const char*>(bytes->data);
  // Stops at the first zero byte, or at size when there is none. For example, six bytes, a zero
  // and three more bytes give a six-byte string.
  const auto* end = std::find(begin, begin + bytes->size, '\0');
  return lanzhou::Utf8ToWide(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}
