// AdoRecordset, AdoFields, AdoField: the "ADODB.Recordset" object and the field objects
// taken from it (members in ado.h).
//
// A recordset, its Fields collection and every Field share one RecordsetState, so a Field
// taken earlier reads the current record, and fails softly (raises) once the recordset is
// closed. None of them holds a reference to the recordset: no cycles.
//
// All of them are apartment-bound (Threading::kApartment): created, used and released on
// the thread that created the recordset. Only the recordset's connection point, which
// event sinks hold, may be referenced from other threads.
#pragma once

#include <memory>
#include <vector>

#include "platform/ado/rowset.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/dispatch_object.h"

namespace lanzhou::ado {

struct RecordsetState {
  bool open = false;
  std::shared_ptr<const Rowset> rowset;  // set while open
  std::size_t position = 0;              // the current record; row_count means EOF

  bool has_current() const { return open && position < rowset->row_count; }
};

class AdoField final : public automation::DispatchObject {
 public:
  AdoField(std::shared_ptr<RecordsetState> state, std::size_t column);

 protected:
  automation::HRESULT InvokeMember(automation::DISPID id, automation::INVOKEKIND kind,
                                   std::span<const automation::Variant* const> args,
                                   automation::Variant* result,
                                   automation::ExcepInfo* excep) override;

 private:
  const std::shared_ptr<RecordsetState> state_;
  const std::size_t column_;
};

class AdoFields final : public automation::DispatchObject {
 public:
  explicit AdoFields(std::shared_ptr<RecordsetState> state);
  // Makes one Field per column of the state's rowset (none when closed).
  void Rebuild();

 protected:
  automation::HRESULT InvokeMember(automation::DISPID id, automation::INVOKEKIND kind,
                                   std::span<const automation::Variant* const> args,
                                   automation::Variant* result,
                                   automation::ExcepInfo* excep) override;

 private:
  const std::shared_ptr<RecordsetState> state_;
  std::vector<automation::ComPtr<AdoField>> fields_;
};

class AdoRecordset final : public automation::DispatchObject,
                           public automation::IConnectionPointContainer {
 public:
  static automation::HRESULT Create(automation::IUnknown** out);

  automation::HRESULT QueryInterface(const automation::Guid& iid, void** out) override {
    return DispatchObject::QueryInterface(iid, out);
  }
  std::uint32_t AddRef() override { return DispatchObject::AddRef(); }
  std::uint32_t Release() override { return DispatchObject::Release(); }
  automation::HRESULT FindConnectionPoint(const automation::Guid& iid,
                                          automation::IConnectionPoint** out) override;

 protected:
  automation::HRESULT InvokeMember(automation::DISPID id, automation::INVOKEKIND kind,
                                   std::span<const automation::Variant* const> args,
                                   automation::Variant* result,
                                   automation::ExcepInfo* excep) override;
  automation::HRESULT QueryOther(const automation::Guid& iid, void** out) override;

 private:
  AdoRecordset();

  automation::HRESULT Open(std::span<const automation::Variant* const> args,
                           automation::ExcepInfo* excep);
  automation::HRESULT MoveNext(automation::ExcepInfo* excep);
  void Fire(automation::DISPID id, std::initializer_list<automation::Variant> args);

  const std::shared_ptr<RecordsetState> state_;
  const automation::ComPtr<AdoFields> fields_;
  const automation::ComPtr<automation::EventSource> events_;
};

}  // namespace lanzhou::ado
