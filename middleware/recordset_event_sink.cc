/*
 * Implements the dispatch object that ADO calls for each recordset event: Invoke maps the dispatch
 * id to an event index, unpacks up to four arguments into integers or addresses of local wrappers,
 * and hands them through the shared event target to the recordset's RaiseEvent. Create adopts the
 * new object into a ComPtr, and the sink keeps one reference on the target from construction to
 * destruction.
 */
#include "middleware/recordset_event_sink.h"

#include <optional>

#include "middleware/recordset.h"

// The automation model (platform/automation) that this file drives.
using lanzhou::automation::ComPtr;
using lanzhou::automation::DISP_E_MEMBERNOTFOUND;
using lanzhou::automation::DISPID;
using lanzhou::automation::DispParams;
using lanzhou::automation::E_NOTIMPL;
using lanzhou::automation::E_POINTER;
using lanzhou::automation::ExcepInfo;
using lanzhou::automation::Failed;
using lanzhou::automation::Guid;
using lanzhou::automation::HRESULT;
using lanzhou::automation::IID_IDispatch;
using lanzhou::automation::IID_IUnknown;
using lanzhou::automation::ITypeInfo;
using lanzhou::automation::LCID;
using lanzhou::automation::S_OK;
using lanzhou::automation::Succeeded;
using lanzhou::automation::Variant;
using lanzhou::automation::VT_DISPATCH;
using lanzhou::automation::VT_I8;
using lanzhou::automation::VT_UNKNOWN;

namespace lanzhou::middleware {
namespace {

// Position of the error argument in each event (dispatch id 9 + index), -1 for none:
// FieldChangeComplete, RecordChangeComplete, RecordsetChangeComplete, MoveComplete and
// FetchComplete carry one.
constexpr int kErrorArgument[rg_JiLuJiLei_n::kEventCount] = {-1, 2, -1, 2, -1, 1, -1, 1, -1, -1, 0};

}  // namespace

ComPtr<RecordsetEventSink> RecordsetEventSink::Create(rg_ShiJianMuBiao* target) {
  return ComPtr<RecordsetEventSink>::Adopt(new RecordsetEventSink(target));
}

RecordsetEventSink::RecordsetEventSink(rg_ShiJianMuBiao* target) : target_(target) {
  // Balanced by the Release in the destructor, so the target outlives every Invoke of this sink.
  target_->AddRef();
}

RecordsetEventSink::~RecordsetEventSink() { target_->Release(); }

HRESULT RecordsetEventSink::QueryInterface(const Guid& iid, void** out) {
  return QueryFor(iid, out, {IID_IUnknown, IID_IDispatch, kRecordsetEventsIid});
}

HRESULT RecordsetEventSink::GetTypeInfoCount(std::uint32_t* count) {
  // No type information is offered, which is why GetTypeInfo only clears its output and returns
  // E_NOTIMPL.
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT RecordsetEventSink::GetTypeInfo(std::uint32_t, LCID, ITypeInfo** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT RecordsetEventSink::Invoke(DISPID id, const Guid&, LCID, std::uint16_t, DispParams* params,
                                   Variant*, ExcepInfo*, std::uint32_t*) {
  // Dispatch id 14 gives index 5; ids outside 9 to 19 are refused before any argument is read.
  const int index = id - rg_JiLuJiLei_n::kFirstEventId;
  if (index < 0 || index >= rg_JiLuJiLei_n::kEventCount) return DISP_E_MEMBERNOTFOUND;

  // Unpack into local objects that live for this delivery.
  rg_EventValues values{};
  // The wrappers live in this frame, so the addresses stored in values stay valid only until
  // Invoke returns.
  std::array<std::optional<CComObjectWraper>, 4> objects;
  std::optional<rg_ShuJuKuCuoWuXinXiLei_n> error;
  const std::uint32_t count = params ? params->count : 0;
  for (std::uint32_t i = 0; i < count && i < values.size(); ++i) {
    Variant arg;
    // Dispatch arguments arrive last first: with three arguments, argument 0 is args[2]. An
    // argument that fails to copy keeps the value 0.
    if (Failed(VariantCopyInd(&arg, params->args[count - 1 - i]))) continue;
    if (arg.vt() == VT_UNKNOWN || arg.vt() == VT_DISPATCH) {
      CComObjectWraper object(ComPtr<IUnknown>(arg.unknown()));
      // Only the event's error position gets the error information type; every other object
      // argument gets a plain wrapper.
      if (static_cast<int>(i) == kErrorArgument[index]) {
        error.emplace(std::move(object));
        values[i] = reinterpret_cast<std::intptr_t>(&*error);
      } else {
        objects[i].emplace(std::move(object));
        values[i] = reinterpret_cast<std::intptr_t>(&*objects[i]);
      }
    } else if (Succeeded(VariantChangeType(&arg, arg, 0, VT_I8))) {
      values[i] = arg.i8();
    }
  }
  // The lambda captures index and values by reference, so it depends on those locals still being
  // alive when it runs.
  target_->Deliver([&](void* owner) {
    static_cast<rg_JiLuJiLei_n*>(owner)->RaiseEvent(index, values);
    return std::int64_t{0};
  });
  // S_OK is returned whether or not the target still had an owner to deliver to.
  return S_OK;
}

}  // namespace lanzhou::middleware
