/*
 * Implements the in-memory "ADODB.Stream" object that scripts drive through IDispatch. A type
 * description built once maps member names to DISPIDs, and InvokeMember dispatches on those
 * DISPIDs. The stream's bytes live either in a buffer shared with the first array written or in
 * the stream's own vector, and Own() copies the shared buffer on the first change. Open must come
 * before every member except Type and State, and Close drops the content. Write and Read work only
 * when Type is binary. Failures are raised as ADO errors whose source is "ADODB.Stream".
 */
#include "platform/ado/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/ado/ado.h"
#include "platform/ado/ado_errors.h"

namespace lanzhou::ado {
namespace {

using automation::ComPtr;
using automation::DISP_E_MEMBERNOTFOUND;
using automation::DISPID;
using automation::E_NOINTERFACE;
using automation::ExcepInfo;
using automation::Guid;
using automation::HRESULT;
using automation::In;
using automation::INVOKE_PROPERTYGET;
using automation::INVOKEKIND;
using automation::Optional;
using automation::S_OK;
using automation::SafeArray;
using automation::Threading;
using automation::TypeInfo;
using automation::Variant;
using automation::VT_ARRAY;
using automation::VT_BSTR;
using automation::VT_EMPTY;
using automation::VT_I4;
using automation::VT_UI1;
using automation::VT_VARIANT;

constexpr std::u16string_view kSource = u"ADODB.Stream";

// The DISPIDs are numbered from 1 in this order, and both StreamType() and InvokeMember key on
// them.
enum : DISPID { kOpen = 1, kClose, kWrite, kRead, kType, kPosition, kSize, kState };

const ComPtr<TypeInfo>& StreamType() {
  // A function-local static, so the type description is built once and every stream shares it.
  static const ComPtr<TypeInfo> type =
      TypeInfo::Builder()
          .Method(u"Open", kOpen,
                  {Optional(VT_VARIANT), Optional(VT_I4), Optional(VT_I4), Optional(VT_BSTR),
                   Optional(VT_BSTR)})
          .Method(u"Close", kClose, {})
          .Method(u"Write", kWrite, {In(VT_VARIANT)})
          .Method(u"Read", kRead, {Optional(VT_I4)}, VT_VARIANT)
          .Get(u"Type", kType, VT_I4)
          .Put(u"Type", kType, VT_I4)
          .Get(u"Position", kPosition, VT_I4)
          .Put(u"Position", kPosition, VT_I4)
          .Get(u"Size", kSize, VT_I4)
          .Get(u"State", kState, VT_I4)
          .BuildStatic();
  return type;
}

HRESULT RaiseError(ExcepInfo* excep, const AdoError& e) { return RaiseAdo(excep, e, kSource); }

// An argument counts as absent when it was omitted or is VT_EMPTY.
bool Empty(const Variant& v) { return v.is_missing() || v.vt() == VT_EMPTY; }

}  // namespace

AdoStream::AdoStream() : DispatchObject(StreamType(), Threading::kApartment) {}

HRESULT AdoStream::Create(IUnknown** out) {
  *out = static_cast<IDispatch*>(new AdoStream());
  return S_OK;
}

std::span<const std::uint8_t> AdoStream::Remaining() const {
  // position_ never exceeds the size, because only writes and the Position check below move it, so
  // the subspan stays in range.
  if (!open_) return {};
  return bytes().subspan(position_);
}

std::vector<std::uint8_t>& AdoStream::Own() {
  // Copy on first change: Write 10 bytes into an empty stream (the buffer is shared), then set
  // Position to 4 and Write 2 bytes; Own() copies the 10 bytes, bytes 4 and 5 are overwritten,
  // Position becomes 6 and Size stays 10.
  if (shared_) {
    own_.assign(shared_->begin(), shared_->end());
    shared_.reset();
  }
  return own_;
}

HRESULT AdoStream::QueryOther(const Guid& iid, void** out) {
  // QueryOther only answers the stream's own interface, and the AddRef gives the caller the
  // counted reference it will release.
  if (iid != IID_AdoStreamBytes) return E_NOINTERFACE;
  AddRef();
  *out = this;
  return S_OK;
}

HRESULT AdoStream::InvokeMember(DISPID id, INVOKEKIND kind, std::span<const Variant* const> args,
                                Variant* result, ExcepInfo* excep) {
  if (id == kOpen) {
    // Opening an open stream is an error, and a fresh Open always starts empty at position 0.
    if (open_) return RaiseError(excep, kErrOpen);
    // Only streams in memory: no source to read from.
    if (!Empty(*args[0])) return RaiseError(excep, kErrArguments);
    open_ = true;
    shared_.reset();
    own_.clear();
    position_ = 0;
    return S_OK;
  }
  // State and Type are answered before the open check below, so they work on a closed stream too.
  if (id == kState) {
    result->SetI4(open_ ? adStateOpen : adStateClosed);
    return S_OK;
  }
  if (id == kType) {
    if (kind == INVOKE_PROPERTYGET) {
      result->SetI4(type_);
      return S_OK;
    }
    // Type accepts only binary or text, and can change only while the position is 0 or the stream
    // is closed. type_ starts as text, so a script must set Type to binary before Write or Read.
    const std::int32_t type = args[0]->i4();
    if (type != adTypeBinary && type != adTypeText) return RaiseError(excep, kErrArguments);
    if (open_ && position_ != 0) return RaiseError(excep, kErrNotInContext);
    type_ = type;
    return S_OK;
  }
  // Every member from here on needs an open stream.
  if (!open_) return RaiseError(excep, kErrClosed);
  switch (id) {
    case kClose:
      open_ = false;
      shared_.reset();
      own_.clear();
      // shrink_to_fit also releases the memory, not just the content.
      own_.shrink_to_fit();
      position_ = 0;
      return S_OK;
    case kWrite: {
      if (type_ != adTypeBinary) return RaiseError(excep, kErrNotInContext);
      const Variant& buffer = *args[0];
      if (buffer.vt() != (VT_ARRAY | VT_UI1) || !buffer.array()) {
        return RaiseError(excep, kErrArguments);
      }
      const SafeArray& array = *buffer.array();
      // The buffer is shared only when the stream holds nothing yet. An empty array takes the copy
      // path below and changes nothing.
      if (bytes().empty() && array.size() > 0) {
        shared_ = array.shared();  // the whole content: kept, not copied
        // The position is left at the end, so the next write appends.
        position_ = array.size();
        return S_OK;
      }
      std::vector<std::uint8_t>& bytes = Own();
      // A write overwrites from the position and grows the content only past its end: with size 10
      // and position 8, writing 5 bytes gives size 13.
      if (position_ + array.size() > bytes.size()) bytes.resize(position_ + array.size());
      if (array.size() > 0) std::memcpy(bytes.data() + position_, array.data(), array.size());
      position_ += array.size();
      return S_OK;
    }
    case kRead: {
      if (type_ != adTypeBinary) return RaiseError(excep, kErrNotInContext);
      // A missing count or -1 reads all the rest, and counts below -1 are rejected.
      const std::int32_t wanted = args[0]->is_missing() ? -1 : args[0]->i4();
      if (wanted < -1) return RaiseError(excep, kErrArguments);
      const std::size_t left = bytes().size() - position_;
      // At the end a read returns Null rather than an empty array. A count of 0 with bytes left
      // returns an empty array.
      if (left == 0) {
        result->SetNull();
        return S_OK;
      }
      const std::size_t count = wanted == -1 ? left : std::min<std::size_t>(left, wanted);
      // Each read copies into a new array, so the caller cannot change the stream's bytes through
      // it.
      auto array = SafeArray::CreateBytes(0, count);
      if (count > 0) std::memcpy(array->data(), bytes().data() + position_, count);
      position_ += count;
      result->SetByteArray(std::move(array));
      return S_OK;
    }
    case kPosition:
      if (kind == INVOKE_PROPERTYGET) {
        result->SetI4(static_cast<std::int32_t>(position_));
        return S_OK;
      }
      // The position may equal the size (the end) but may not go past it.
      if (args[0]->i4() < 0 || static_cast<std::size_t>(args[0]->i4()) > bytes().size()) {
        return RaiseError(excep, kErrArguments);
      }
      position_ = static_cast<std::size_t>(args[0]->i4());
      return S_OK;
    case kSize:
      result->SetI4(static_cast<std::int32_t>(bytes().size()));
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace lanzhou::ado
