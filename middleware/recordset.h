// rg_JiLuJiLei_n: a recordset. Loads the persisted recordset bytes that a statement
// returns into an ADO Recordset ("ADODB.RecordSet") and reads it record by record: record
// count, field value by position (from 0) as a variant or text, move next, close. Every
// read goes through late-bound calls (late_bound_call.h); nothing is cached, and every
// failure is a soft result (false, 0, empty text, VT_EMPTY) plus the last error of the
// wrapper involved.
//
// Construction creates a Recordset object (when the thread's apartment is open) and
// connects an event sink to it; the sink forwards the eleven recordset events (dispatch
// ids 9 to 19) to event_slot(0) … event_slot(10). Each load replaces the object by a
// freshly opened one; the sink stays with the object made at construction. Destruction
// detaches the sink's event target first, so no event reaches a dying recordset.
//
// A recordset and everything taken from it are used on the thread that created it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "middleware/com_object_wrapper.h"
#include "middleware/com_variant_wrapper.h"
#include "middleware/recordset_fields.h"
#include "platform/automation/interfaces.h"
#include "runtime/event.h"
#include "runtime/text.h"

namespace lanzhou::middleware {
class RecordsetEventSink;
}  // namespace lanzhou::middleware

class rg_JiLuJiLei_n : public CComObjectWraper {
 public:
  static constexpr int kEventCount = 11;
  static constexpr int kFirstEventId = 9;

  rg_JiLuJiLei_n();
  ~rg_JiLuJiLei_n() override;
  rg_JiLuJiLei_n(const rg_JiLuJiLei_n&) = delete;
  rg_JiLuJiLei_n& operator=(const rg_JiLuJiLei_n&) = delete;

  const char* ClassName() const override { return "rg_JiLuJiLei_n"; }

  // Loads `bytes` (a persisted recordset) through an ADODB.Stream into a new Recordset
  // object; true when the Recordset's Open succeeded. Every step runs even after a failed
  // one. The thread's apartment must be open.
  bool rg_CongZiJieJiZaiRu(const CByteBuffer& bytes);
  // The same load for bytes the caller no longer needs: the byte array takes their buffer
  // over instead of a copy (a large result is then held once, not twice, while it loads).
  bool rg_CongZiJieJiZaiRu(CByteBuffer&& bytes);
  // RecordCount; 0 on failure.
  std::int32_t rg_QuJiLuShu();
  // The Fields collection; empty on failure.
  rg_ShuJuKuZiDuanJiGeLei_n rg_QuZiDuanJi();
  // The current record's value at `position`; VT_EMPTY when any step failed.
  CComVariantWraper rg_QuZiDuanZhi(std::int32_t position);
  // That value as text ("2024/3/5 14:07:09" for a date); empty for an array, NULL or
  // any failure.
  CWString rg_QuZiDuanWenBen(std::int32_t position);
  // MoveNext: succeeds on the last record (then past the end), fails once past it.
  bool rg_XiaYiTiao();
  // Close: fails (and changes nothing) when already closed.
  bool rg_GuanBi();

  // The slot of event `index` (dispatch id 9 + index).
  rg_ShiJianCao& event_slot(int index) { return slots_[index]; }
  // True while the sink is connected to an object.
  bool sink_connected() const { return cookie_ != 0; }

 private:
  friend class lanzhou::middleware::RecordsetEventSink;
  // Called by the sink through the event target.
  void RaiseEvent(int index, const rg_EventValues& values);
  // Steps 2 to 7 of a load, for the byte array of step 1.
  bool LoadFromByteArray(std::unique_ptr<lanzhou::automation::SafeArray> array);

  std::array<rg_ShiJianCao, kEventCount> slots_;
  rg_ShiJianMuBiao* const target_;
  lanzhou::automation::ComPtr<lanzhou::middleware::RecordsetEventSink> sink_;
  lanzhou::automation::ComPtr<lanzhou::automation::IConnectionPoint> connection_;
  std::uint32_t cookie_ = 0;
};
