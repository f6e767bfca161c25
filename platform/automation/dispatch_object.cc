/*
 * Invoke finds the member in the shared TypeInfo and checks named arguments and the argument
 * count. It then takes one of three routes: with no arguments it calls InvokeMember directly; with
 * one plain value for a single VT_VARIANT parameter it passes that value through; otherwise
 * InvokeWithArguments builds a declared-order array of pointers, inline up to eight, converting
 * values into slots that live until the member returns. AddRef and Release use the apartment count
 * or the atomic count, as fixed at construction.
 */
#include "platform/automation/dispatch_object.h"

#include <array>
#include <vector>

namespace lanzhou::automation {
namespace {

// Most members take a handful of arguments; more than this spill to the heap.
constexpr std::size_t kInlineArgs = 8;

// A reference is accepted when it points to a known type or to a VARIANT, which is followed later.
bool IsPassable(const Variant& v) {
  if (!v.is_byref()) return IsKnownVarType(v.vt());
  const VARTYPE base = v.vt() & ~VT_BYREF;
  return base == VT_VARIANT || IsKnownVarType(base);
}

}  // namespace

HRESULT DispatchObject::QueryInterface(const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IDispatch) {
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return QueryOther(iid, out);
}

std::uint32_t DispatchObject::Release() {
  const std::uint32_t left = apartment_ ? apartment_refs_.Decrement() : refs_.Decrement();
  // Deletes through the virtual destructor, so the derived object goes as a whole.
  if (left == 0) delete this;
  return left;
}

HRESULT DispatchObject::GetTypeInfoCount(std::uint32_t* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT DispatchObject::GetTypeInfo(std::uint32_t index, LCID, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only index 0 exists, matching the count of 1.
  if (index != 0) return DISP_E_BADINDEX;
  type_info_->AddRef();
  *out = type_info_.get();
  return S_OK;
}

HRESULT DispatchObject::Invoke(DISPID id, const Guid&, LCID, std::uint16_t flags,
                               DispParams* params, Variant* result, ExcepInfo* excep,
                               std::uint32_t* arg_err) {
  // A null params pointer is read as a call with no arguments.
  static const DispParams kNoParams;
  const DispParams& p = params ? *params : kNoParams;
  const FuncDesc* member = type_info_->FindInvokable(id, flags);
  if (!member) return DISP_E_MEMBERNOTFOUND;

  // A put must carry exactly one named id, DISPID_PROPERTYPUT, for its value.
  const bool put = member->invkind & (INVOKE_PROPERTYPUT | INVOKE_PROPERTYPUTREF);
  if (put) {
    if (p.named_count != 1 || !p.named_ids || p.named_ids[0] != DISPID_PROPERTYPUT) {
      return DISP_E_PARAMNOTFOUND;
    }
  } else if (p.named_count != 0) {
    return DISP_E_NONAMEDARGS;
  }
  if (p.count > 0 && !p.args) return E_INVALIDARG;

  const std::size_t declared = member->params.size();
  // Extra arguments are allowed only for a variable-argument member that declares a parameter.
  // Those extras all map to its last parameter. This also ensures declared is at least 1 whenever
  // anything is passed.
  if (p.count > declared && !(member->varargs && declared > 0)) return DISP_E_BADPARAMCOUNT;
  // When fewer arguments than declared are passed, the rest are filled as missing, provided they
  // are optional.
  const std::size_t passed = std::max<std::size_t>(p.count, declared);
  if (passed == 0) {  // nothing to check or convert: most gets and calls
    Variant scratch;
    Variant* out = result ? result : &scratch;
    // Cleared, so the member writes into an empty variant; scratch takes a result nobody asked
    // for.
    out->Clear();
    return InvokeMember(id, member->invkind, {}, out, excep);
  }
  if (const Variant* arg = PassedAsItIs(*member, p)) {  // an index or a key: one plain value
    Variant scratch;
    Variant* out = result ? result : &scratch;
    out->Clear();
    return InvokeMember(id, member->invkind, std::span<const Variant* const>(&arg, 1), out, excep);
  }
  return InvokeWithArguments(*member, id, p, result, excep, arg_err);
}

// The argument of a member that declares one by-value VT_VARIANT parameter and gets one value
// that needs no check beyond its type (no reference, not missing): the member takes it as it
// was passed, as the general path would, without the arrays that path builds.
const Variant* DispatchObject::PassedAsItIs(const FuncDesc& member, const DispParams& p) {
  if (p.count != 1 || member.params.size() != 1) return nullptr;
  const ParamDesc& param = member.params[0];
  const Variant& arg = p.args[0];
  if (param.vt != VT_VARIANT || param.by_ref || arg.is_byref() || arg.is_missing() ||
      !IsKnownVarType(arg.vt())) {
    return nullptr;
  }
  return &arg;
}

// Apart from Invoke, and never inlined into it, so that calls without arguments (most gets
// and calls) keep a small frame.
[[gnu::noinline]] HRESULT DispatchObject::InvokeWithArguments(const FuncDesc& member_desc,
                                                              DISPID id, const DispParams& p,
                                                              Variant* result, ExcepInfo* excep,
                                                              std::uint32_t* arg_err) {
  const FuncDesc* member = &member_desc;
  const std::size_t declared = member->params.size();
  const std::size_t passed = std::max<std::size_t>(p.count, declared);
  // Converted values live here for the whole call, since args may point into it.
  SmallVariantArray<kInlineArgs> converted(passed);
  std::array<const Variant*, kInlineArgs> inline_args{};
  std::vector<const Variant*> heap_args;
  // Points at the inline array and is moved to the heap vector when more than eight arguments are
  // passed.
  std::span<const Variant*> args(inline_args.data(), passed);
  if (passed > kInlineArgs) {
    heap_args.resize(passed);
    args = heap_args;
  }
  static const Variant kMissing = Variant::Missing();

  for (std::size_t i = 0; i < passed; ++i) {
    // Indices past the declared list (variable arguments) reuse the last parameter: with 2
    // declared, i = 4 reads params[1].
    const ParamDesc& param = member->params[std::min(i, declared - 1)];
    if (i >= p.count) {
      // Only reached when fewer arguments were passed than declared.
      if (!param.optional) return DISP_E_BADPARAMCOUNT;
      args[i] = &kMissing;
      continue;
    }
    // With 3 arguments, i = 0 reads p.args[2].
    const Variant& arg = p.args[p.count - 1 - i];  // arguments come last first
    auto fail = [&](HRESULT hr) {
      // Reports the position in the caller's last-first array, not the declared one.
      if (arg_err) *arg_err = static_cast<std::uint32_t>(p.count - 1 - i);
      return hr;
    };
    if (!IsPassable(arg)) return fail(DISP_E_BADVARTYPE);
    if (arg.is_missing()) {
      if (!param.optional) return fail(DISP_E_PARAMNOTOPTIONAL);
      args[i] = &kMissing;
    } else if (param.by_ref) {
      // The type must match exactly and the pointer must not be null.
      if (arg.vt() != (VT_BYREF | param.vt) || !arg.byref<void>()) {
        return fail(DISP_E_TYPEMISMATCH);
      }
      args[i] = &arg;
    } else if (param.vt == VT_VARIANT) {
      if (arg.is_byref()) {
        // The member gets the value the reference points to, copied.
        if (HRESULT hr = VariantCopyInd(&converted[i], arg); Failed(hr)) return fail(hr);
        args[i] = &converted[i];
      } else {
        args[i] = &arg;  // passed as it is: no copy of a large array
      }
    } else {
      HRESULT hr = VariantChangeType(&converted[i], arg, 0, param.vt);
      // Overflow is kept as it is; every other conversion failure becomes a type mismatch.
      if (Failed(hr)) return fail(hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH);
      args[i] = &converted[i];
    }
  }

  Variant scratch;
  Variant* out = result ? result : &scratch;
  out->Clear();
  return InvokeMember(id, member->invkind, std::span<const Variant* const>(args.data(), passed),
                      out, excep);
}

HRESULT DispatchObject::Raise(ExcepInfo* excep, std::int32_t code, std::u16string_view source,
                              std::u16string_view description) {
  if (excep) {
    excep->code = code;
    excep->source = std::u16string(source);
    excep->description = std::u16string(description);
    // Keeps the low 16 bits of code under fixed high bits: code 5 gives 0x800A0005.
    excep->scode = MakeCode(0x800A0000u | (static_cast<std::uint32_t>(code) & 0xFFFF));
  }
  return DISP_E_EXCEPTION;
}

}  // namespace lanzhou::automation
