// RecordsetEventSink: the dispatch object that a recordset advises on its ADO Recordset
// for the recordset events ({00000266-0000-0010-8000-00AA006D2EA4}, dispatch ids 9 to
// 19). Each event goes through the shared event target to the recordset, which raises its
// slot for the event.
//
// Event values handed to the slot: the event's first four arguments in order, integers
// and booleans as their value, objects as the address of a local wrapper valid during the
// delivery only (an rg_ShuJuKuCuoWuXinXiLei_n for the error argument, a CComObjectWraper
// otherwise).
//
// The sink holds a reference to the target; once the recordset has detached the target,
// events are dropped. May be called on any thread the Recordset fires on.
#pragma once

#include "platform/automation/dispatch_object.h"
#include "runtime/event.h"

namespace lanzhou::middleware {

// The recordset events interface of ADO.
inline constexpr lanzhou::automation::Guid kRecordsetEventsIid =
    lanzhou::automation::GuidOf("00000266-0000-0010-8000-00AA006D2EA4");

class RecordsetEventSink final
    : public lanzhou::automation::RefCounted<lanzhou::automation::IDispatch> {
 public:
  static lanzhou::automation::ComPtr<RecordsetEventSink> Create(rg_ShiJianMuBiao* target);

  lanzhou::automation::HRESULT QueryInterface(const lanzhou::automation::Guid& iid,
                                              void** out) override;
  lanzhou::automation::HRESULT GetTypeInfoCount(std::uint32_t* count) override;
  lanzhou::automation::HRESULT GetTypeInfo(std::uint32_t index, lanzhou::automation::LCID lcid,
                                           lanzhou::automation::ITypeInfo** out) override;
  lanzhou::automation::HRESULT Invoke(lanzhou::automation::DISPID id,
                                      const lanzhou::automation::Guid& iid,
                                      lanzhou::automation::LCID lcid, std::uint16_t flags,
                                      lanzhou::automation::DispParams* params,
                                      lanzhou::automation::Variant* result,
                                      lanzhou::automation::ExcepInfo* excep,
                                      std::uint32_t* arg_err) override;

 private:
  explicit RecordsetEventSink(rg_ShiJianMuBiao* target);
  ~RecordsetEventSink() override;

  rg_ShiJianMuBiao* const target_;  // one reference held
};

}  // namespace lanzhou::middleware
