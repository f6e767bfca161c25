#include "middleware/recordset.h"

#include <cstring>

#include "middleware/late_bound_call.h"
#include "middleware/recordset_event_sink.h"

// The automation model (platform/automation) that this file drives.
using lanzhou::automation::ComPtr;
using lanzhou::automation::Failed;
using lanzhou::automation::IConnectionPointContainer;
using lanzhou::automation::IDispatch;
using lanzhou::automation::IID_IConnectionPointContainer;
using lanzhou::automation::SafeArray;
using lanzhou::automation::Variant;
using lanzhou::automation::VariantChangeType;
using lanzhou::automation::VT_BSTR;

using lanzhou::middleware::kCall;
using lanzhou::middleware::kGet;
using lanzhou::middleware::kPut;
using lanzhou::middleware::kRecordsetEventsIid;

// Member names and signatures as string_view literals: their lengths are known when the
// program is compiled instead of being counted on every read.
using namespace std::string_view_literals;

namespace {

constexpr std::int32_t kBinaryStream = 1;
constexpr std::int32_t kForwardOnly = 0;
constexpr std::int32_t kReadOnly = 1;
constexpr std::int32_t kOpenFromFile = 256;

}  // namespace

rg_ShuJuKuZiDuanLei_n rg_ShuJuKuZiDuanJiGeLei_n::rg_QuZiDuan(std::int32_t position) {
  return rg_ShuJuKuZiDuanLei_n(
      rg_DiaoYongChengYuan<CComObjectWraper>(*this, kGet, u"Item"sv, 3, u"CSCn"sv, position));
}

rg_JiLuJiLei_n::rg_JiLuJiLei_n()
    : target_(rg_ShiJianMuBiao::Create(this)),
      sink_(lanzhou::middleware::RecordsetEventSink::Create(target_)) {
  if (!rg_ChuangJianDuiXiang(*this, u"ADODB.recordset", u"")) return;
  ComPtr<IConnectionPointContainer> container;
  if (Failed(object()->QueryInterface(IID_IConnectionPointContainer, container.put_void())) ||
      Failed(container->FindConnectionPoint(kRecordsetEventsIid, connection_.put())) ||
      Failed(connection_->Advise(static_cast<IDispatch*>(sink_.get()), &cookie_))) {
    connection_.reset();
    cookie_ = 0;
  }
}

rg_JiLuJiLei_n::~rg_JiLuJiLei_n() {
  target_->Detach();
  if (connection_) connection_->Unadvise(cookie_);
  connection_.reset();
  Attach(nullptr);
  sink_.reset();
  target_->Release();
}

void rg_JiLuJiLei_n::RaiseEvent(int index, const rg_EventValues& values) {
  slots_[index].Raise(this, values);
}

bool rg_JiLuJiLei_n::rg_CongZiJieJiZaiRu(const CByteBuffer& bytes) {
  // 1. The bytes as a byte array in a variant.
  return LoadFromByteArray(SafeArray::AdoptBytes(0, CByteBuffer(bytes)));
}

bool rg_JiLuJiLei_n::rg_CongZiJieJiZaiRu(CByteBuffer&& bytes) {
  // 1. The bytes as a byte array in a variant, without a second copy of them.
  return LoadFromByteArray(SafeArray::AdoptBytes(0, std::move(bytes)));
}

bool rg_JiLuJiLei_n::LoadFromByteArray(std::unique_ptr<SafeArray> array) {
  CComVariantWraper data;
  data.value().SetByteArray(std::move(array));

  // 2, 3. A binary stream holding them, positioned at its start.
  CComObjectWraper stream;
  rg_ChuangJianDuiXiang(stream, u"ADODB.Stream", u"");
  rg_DiaoYongChengYuan(stream, kCall, u"Open"sv, 0, u""sv);
  rg_DiaoYongChengYuan(stream, kPut, u"Type"sv, 2, u"CSn"sv, kBinaryStream);
  rg_DiaoYongChengYuan(stream, kCall, u"Write"sv, 2, u"CSC"sv, &data);
  rg_DiaoYongChengYuan(stream, kPut, u"Position"sv, 2, u"CSn"sv, 0);

  // 4. The variant now carries the stream.
  data.value().SetUnknown(stream.object());

  // 5, 6. A new Recordset in place of the current one, opened from the stream.
  rg_ChuangJianDuiXiang(*this, u"ADODB.RecordSet", u"");
  CComVariantWraper no_connection;
  rg_DiaoYongChengYuan(*this, kCall, u"Open"sv, 2, u"CSCCnnn"sv, &data, &no_connection,
                       kForwardOnly, kReadOnly, kOpenFromFile);
  const bool opened = last_error() == 0;

  // 7. The stream is closed; it and the variant go with this scope.
  rg_DiaoYongChengYuan(stream, kCall, u"Close"sv, 0, u""sv);
  return opened;
}

std::int32_t rg_JiLuJiLei_n::rg_QuJiLuShu() {
  return rg_DiaoYongChengYuan<std::int32_t>(*this, kGet, u"RecordCount"sv, 0, u""sv);
}

rg_ShuJuKuZiDuanJiGeLei_n rg_JiLuJiLei_n::rg_QuZiDuanJi() {
  return rg_ShuJuKuZiDuanJiGeLei_n(
      rg_DiaoYongChengYuan<CComObjectWraper>(*this, kGet, u"Fields"sv, 0, u""sv));
}

CComVariantWraper rg_JiLuJiLei_n::rg_QuZiDuanZhi(std::int32_t position) {
  rg_ShuJuKuZiDuanJiGeLei_n fields = rg_QuZiDuanJi();
  rg_ShuJuKuZiDuanLei_n field = fields.rg_QuZiDuan(position);
  return rg_DiaoYongChengYuan<CComVariantWraper>(field, kGet, u"Value"sv, 0, u""sv);
}

CWString rg_JiLuJiLei_n::rg_QuZiDuanWenBen(std::int32_t position) {
  Variant text;
  {
    CComVariantWraper value = rg_QuZiDuanZhi(position);
    // A text is read where it lies: what the conversion below would give it unchanged.
    if (value.value().vt() == VT_BSTR) return value.value().bstr().str();
    if (value.value().is_array()) return CWString();
    // A value that is no reference is taken over: what VariantCopyInd would copy from it,
    // without the copy (the wrapper is dropped right after).
    if (value.value().is_byref()) {
      if (Failed(VariantCopyInd(&text, value.value()))) return CWString();
    } else {
      text = std::move(value.value());
    }
  }
  if (text.vt() != VT_BSTR && Failed(VariantChangeType(&text, text, 0, VT_BSTR))) {
    return CWString();
  }
  return text.bstr().str();
}

bool rg_JiLuJiLei_n::rg_XiaYiTiao() {
  return rg_DiaoYongChengYuan(*this, kCall, u"MoveNext"sv, 0, u""sv);
}

bool rg_JiLuJiLei_n::rg_GuanBi() {
  return rg_DiaoYongChengYuan(*this, kCall, u"Close"sv, 0, u""sv);
}
