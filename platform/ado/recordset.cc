/*
 * Implements the Recordset, its Fields collection and each Field as dispatch objects that share
 * one RecordsetState. The recordset owns the state and the single Fields object; each Field holds
 * the state plus a column index, so a field taken earlier reads whatever record the recordset is
 * on now. Open accepts only a stream of this library, parses the stream's bytes from its position
 * into a Rowset, and only then marks the state open. Close drops the rowset. Open and Close both
 * end with Rebuild, which makes one Field per column, or none when closed. MoveNext advances the
 * shared position and fires the recordset events when any sink is connected.
 */
#include "platform/ado/recordset.h"

#include "platform/ado/ado.h"
#include "platform/ado/ado_errors.h"
#include "platform/ado/recordset_xml.h"
#include "platform/ado/stream.h"

namespace lanzhou::ado {
namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::CONNECT_E_NOCONNECTION;
using automation::DISP_E_MEMBERNOTFOUND;
using automation::DISPID;
using automation::DISPID_VALUE;
using automation::E_NOINTERFACE;
using automation::E_POINTER;
using automation::EventSource;
using automation::ExcepInfo;
using automation::Failed;
using automation::Guid;
using automation::HRESULT;
using automation::IConnectionPoint;
using automation::IID_IConnectionPointContainer;
using automation::In;
using automation::INVOKEKIND;
using automation::NamesEqual;
using automation::Optional;
using automation::S_OK;
using automation::Succeeded;
using automation::Threading;
using automation::TypeInfo;
using automation::Variant;
using automation::VT_BOOL;
using automation::VT_BSTR;
using automation::VT_DISPATCH;
using automation::VT_EMPTY;
using automation::VT_I4;
using automation::VT_NULL;
using automation::VT_UNKNOWN;
using automation::VT_VARIANT;

constexpr std::u16string_view kSource = u"ADODB.Recordset";

// Fields takes DISPID_VALUE, so a call on the recordset with no member name reaches Fields; the
// three enums number their ids apart, because each object only looks ids up in its own type info.
enum : DISPID {
  kFields = DISPID_VALUE,  // the recordset's default member
  kOpen = 1,
  kClose,
  kMoveNext,
  kRecordCount,
  kEof,
  kBof,
  kState,
};
enum : DISPID { kItem = DISPID_VALUE, kCount = 1 };
enum : DISPID { kValue = DISPID_VALUE, kName = 1, kType };

// Built once on first use and shared by every recordset; all of Open's parameters are optional, so
// Open(stream) alone binds.
const ComPtr<TypeInfo>& RecordsetType() {
  static const ComPtr<TypeInfo> type =
      TypeInfo::Builder()
          .Get(u"Fields", kFields, VT_DISPATCH)
          .Method(u"Open", kOpen,
                  {Optional(VT_VARIANT), Optional(VT_VARIANT), Optional(VT_I4), Optional(VT_I4),
                   Optional(VT_I4)})
          .Method(u"Close", kClose, {})
          .Method(u"MoveNext", kMoveNext, {})
          .Get(u"RecordCount", kRecordCount, VT_I4)
          .Get(u"EOF", kEof, VT_BOOL)
          .Get(u"BOF", kBof, VT_BOOL)
          .Get(u"State", kState, VT_I4)
          .BuildStatic();
  return type;
}

const ComPtr<TypeInfo>& FieldsType() {
  static const ComPtr<TypeInfo> type = TypeInfo::Builder()
                                           .Get(u"Item", kItem, VT_DISPATCH, {In(VT_VARIANT)})
                                           .Get(u"Count", kCount, VT_I4)
                                           .BuildStatic();
  return type;
}

const ComPtr<TypeInfo>& FieldType() {
  static const ComPtr<TypeInfo> type = TypeInfo::Builder()
                                           .Get(u"Value", kValue, VT_VARIANT)
                                           .Get(u"Name", kName, VT_BSTR)
                                           .Get(u"Type", kType, VT_I4)
                                           .BuildStatic();
  return type;
}

HRESULT RaiseError(ExcepInfo* excep, const AdoError& e) { return RaiseAdo(excep, e, kSource); }

// A missing argument, VT_EMPTY and VT_NULL all count as not given, so an empty Variant passed as
// the connection is accepted.
bool Absent(const Variant& v) { return v.is_missing() || v.vt() == VT_EMPTY || v.vt() == VT_NULL; }

}  // namespace

AdoField::AdoField(std::shared_ptr<RecordsetState> state, std::size_t column)
    : DispatchObject(FieldType(), Threading::kApartment),
      state_(std::move(state)),
      column_(column) {}

HRESULT AdoField::InvokeMember(DISPID id, INVOKEKIND, std::span<const Variant* const>,
                               Variant* result, ExcepInfo* excep) {
  // Checked first because Close resets the rowset, so the column lookup below would have nothing
  // to read; this also makes Name and Type raise 3704 once closed.
  if (!state_->open) return RaiseError(excep, kErrClosed);
  const Column& column = state_->rowset->columns[column_];
  switch (id) {
    case kValue:
      // Only Value needs a current record; past the last row it raises 3021, while Name and Type
      // still answer.
      if (!state_->has_current()) return RaiseError(excep, kErrNoCurrentRecord);
      state_->rowset->ValueAt(state_->position, column_, result);
      return S_OK;
    case kName:
      result->SetBstr(Bstr(column.name));
      return S_OK;
    case kType:
      result->SetI4(column.ado_type);
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

AdoFields::AdoFields(std::shared_ptr<RecordsetState> state)
    : DispatchObject(FieldsType(), Threading::kApartment), state_(std::move(state)) {}

// Replaces the field list after each Open and Close; Field objects that callers still hold keep
// the shared state and raise 3704 while it is closed.
void AdoFields::Rebuild() {
  fields_.clear();
  if (!state_->open) return;
  for (std::size_t i = 0; i < state_->rowset->columns.size(); ++i) {
    fields_.push_back(ComPtr<AdoField>::Adopt(new AdoField(state_, i)));
  }
}

HRESULT AdoFields::InvokeMember(DISPID id, INVOKEKIND, std::span<const Variant* const> args,
                                Variant* result, ExcepInfo* excep) {
  // Count comes straight from fields_ before the open check, so a closed recordset reports 0.
  if (id == kCount) {
    result->SetI4(static_cast<std::int32_t>(fields_.size()));
    return S_OK;
  }
  if (!state_->open) return RaiseError(excep, kErrClosed);
  const Variant& index = *args[0];
  std::size_t position = fields_.size();
  // Text is always a name, compared with NamesEqual; a text that matches no name, such as "7",
  // leaves position at fields_.size() and so raises 3265.
  if (index.vt() == VT_BSTR) {
    const std::vector<Column>& columns = state_->rowset->columns;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (NamesEqual(columns[i].name, index.bstr().view())) {
        position = i;
        break;
      }
    }
  } else if (index.vt() == VT_I4) {
    // A negative number leaves the position past the end, which also raises not found.
    if (index.i4() >= 0) position = static_cast<std::size_t>(index.i4());
  } else {
    // Any other type is converted to a 32-bit integer; if the conversion fails or gives a negative
    // number, the result is not found.
    Variant number;
    if (Succeeded(VariantChangeType(&number, index, 0, VT_I4)) && number.i4() >= 0) {
      position = static_cast<std::size_t>(number.i4());
    }
  }
  if (position >= fields_.size()) return RaiseError(excep, kErrItemNotFound);
  result->SetDispatch(fields_[position].get());
  return S_OK;
}

AdoRecordset::AdoRecordset()
    : DispatchObject(RecordsetType(), Threading::kApartment),
      state_(std::make_shared<RecordsetState>()),
      fields_(ComPtr<AdoFields>::Adopt(new AdoFields(state_))),
      events_(EventSource::Create(IID_RecordsetEvents)) {}

HRESULT AdoRecordset::Create(IUnknown** out) {
  *out = static_cast<IDispatch*>(new AdoRecordset());
  return S_OK;
}

// Only the connection point container is answered here; it is AddRef'd before being handed out, as
// QueryInterface requires.
HRESULT AdoRecordset::QueryOther(const Guid& iid, void** out) {
  if (iid != IID_IConnectionPointContainer) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IConnectionPointContainer*>(this);
  return S_OK;
}

// Gives out the one event source, with an added reference, and only for IID_RecordsetEvents; any
// other iid leaves *out null.
HRESULT AdoRecordset::FindConnectionPoint(const Guid& iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_RecordsetEvents) return CONNECT_E_NOCONNECTION;
  events_->AddRef();
  *out = events_.get();
  return S_OK;
}

HRESULT AdoRecordset::InvokeMember(DISPID id, INVOKEKIND, std::span<const Variant* const> args,
                                   Variant* result, ExcepInfo* excep) {
  // Open, Fields and State work in either state; every member below the open check needs an open
  // recordset.
  switch (id) {
    case kOpen:
      return Open(args, excep);
    case kFields:
      result->SetDispatch(fields_.get());
      return S_OK;
    case kState:
      result->SetI4(state_->open ? adStateOpen : adStateClosed);
      return S_OK;
    default:
      break;
  }
  if (!state_->open) return RaiseError(excep, kErrClosed);
  switch (id) {
    case kClose:
      // open is cleared before Rebuild so that Rebuild sees a closed state and makes no fields.
      state_->open = false;
      state_->rowset.reset();
      state_->position = 0;
      fields_->Rebuild();
      return S_OK;
    case kMoveNext:
      return MoveNext(excep);
    case kRecordCount:
      result->SetI4(static_cast<std::int32_t>(state_->rowset->row_count));
      return S_OK;
    case kEof:
      // With 3 rows, the position becomes 3 after three moves, and 3 >= 3 gives EOF.
      result->SetBool(state_->position >= state_->rowset->row_count);
      return S_OK;
    case kBof:
      // True only when there are no rows, since moves only go forward.
      result->SetBool(state_->rowset->row_count == 0);
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

HRESULT AdoRecordset::Open(std::span<const Variant* const> args, ExcepInfo* excep) {
  if (state_->open) return RaiseError(excep, kErrOpen);
  const Variant& source = *args[0];
  const Variant& connection = *args[1];
  const Variant& options = *args[4];
  // Only a stream of this library as source, without a connection, read as a file.
  ComPtr<AdoStream> stream;
  // Refused with 3001: a text source fails the type check, an object that is not this library's
  // stream fails the QueryInterface, a connection such as "Provider=x" is not absent, and options
  // other than missing, -1 or adCmdFile (for example 1) are rejected.
  if ((source.vt() != VT_UNKNOWN && source.vt() != VT_DISPATCH) || !source.unknown() ||
      Failed(source.unknown()->QueryInterface(IID_AdoStreamBytes, stream.put_void())) ||
      !Absent(connection) ||
      !(options.is_missing() || options.i4() == -1 || options.i4() == adCmdFile)) {
    return RaiseError(excep, kErrArguments);
  }
  auto rowset = std::make_shared<Rowset>();
  // Parses into a fresh rowset, so a parse failure leaves the state closed and untouched and
  // raises 3709.
  if (!ParseRecordsetXml(stream->Remaining(), rowset.get(), nullptr)) {
    return RaiseError(excep, kErrBadSource);
  }
  state_->rowset = std::move(rowset);
  state_->position = 0;
  state_->open = true;
  fields_->Rebuild();
  return S_OK;
}

HRESULT AdoRecordset::MoveNext(ExcepInfo* excep) {
  // Moving from EOF, or moving on an empty result, raises 3021 before any event fires.
  if (!state_->has_current()) return RaiseError(excep, kErrNoCurrentRecord);
  // With no sink connected, the move skips building the event arguments.
  if (!events_->has_sinks()) {
    ++state_->position;
    return S_OK;
  }
  Variant self;
  self.SetDispatch(static_cast<IDispatch*>(this));
  Variant no_error;
  // MoveComplete's error argument is a null dispatch when the move succeeded.
  no_error.SetDispatch(nullptr);
  Fire(kWillMove, {Variant::I4(adRsnMoveNext), Variant::I4(adStatusOK), self});
  ++state_->position;
  // Fires only on the move that steps off the last row: with 3 rows, the third MoveNext takes the
  // position from 2 to 3, and the event is sent with more data set to false.
  if (state_->position == state_->rowset->row_count) {
    Variant more;
    more.SetBool(false);
    Fire(kEndOfRecordset, {more, Variant::I4(adStatusOK), self});
  }
  Fire(kMoveComplete, {Variant::I4(adRsnMoveNext), no_error, Variant::I4(adStatusOK), self});
  return S_OK;
}

void AdoRecordset::Fire(DISPID id, std::initializer_list<Variant> args) {
  // The span views the caller's initializer list, so it is valid only during this call.
  events_->Fire(id, std::span<const Variant>(args.begin(), args.size()));
}

}  // namespace lanzhou::ado
