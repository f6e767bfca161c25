/*
 * Creates automation objects and makes late-bound calls on them. rg_ChuangJianDuiXiang builds an
 * object from a type library name, a braced class id or a program id, runs it, and attaches it to
 * a CComObjectWraper. Call drives CallImpl through numbered steps: obtain IDispatch and type
 * information, bind the name with the kinds from BindOrder, read the bound member's parameters,
 * take argument letters from the signature, build Variants with BuildValue, and invoke. Call
 * stores each outcome (0 or a negative code below) as the wrapper's last error, which
 * IntegerResult and ObjectResult may overwrite with kResultNotConvertible.
 */
#include "middleware/late_bound_call.h"

#include "platform/automation/interfaces.h"
#include "platform/automation/registry.h"

// The automation model (platform/automation) that this file drives.
using lanzhou::automation::BindPtr;
using lanzhou::automation::Bstr;
using lanzhou::automation::CLSCTX_INPROC_HANDLER;
using lanzhou::automation::CLSCTX_INPROC_SERVER;
using lanzhou::automation::CLSCTX_LOCAL_SERVER;
using lanzhou::automation::CLSCTX_REMOTE_SERVER;
using lanzhou::automation::CoCreateInstance;
using lanzhou::automation::ComPtr;
using lanzhou::automation::DescKind;
using lanzhou::automation::DISP_E_BADPARAMCOUNT;
using lanzhou::automation::DISP_E_BADVARTYPE;
using lanzhou::automation::DISP_E_EXCEPTION;
using lanzhou::automation::DISP_E_MEMBERNOTFOUND;
using lanzhou::automation::DISP_E_NONAMEDARGS;
using lanzhou::automation::DISP_E_OVERFLOW;
using lanzhou::automation::DISP_E_PARAMNOTFOUND;
using lanzhou::automation::DISP_E_PARAMNOTOPTIONAL;
using lanzhou::automation::DISP_E_TYPEMISMATCH;
using lanzhou::automation::DISPATCH_PROPERTYGET;
using lanzhou::automation::DISPATCH_PROPERTYPUT;
using lanzhou::automation::DISPATCH_PROPERTYPUTREF;
using lanzhou::automation::DISPID;
using lanzhou::automation::DISPID_PROPERTYPUT;
using lanzhou::automation::DISPID_UNKNOWN;
using lanzhou::automation::DispParams;
using lanzhou::automation::E_INVALIDARG;
using lanzhou::automation::Failed;
using lanzhou::automation::GetUserDefaultLCID;
using lanzhou::automation::Guid;
using lanzhou::automation::HRESULT;
using lanzhou::automation::IDispatch;
using lanzhou::automation::IID_IDispatch;
using lanzhou::automation::IID_IUnknown;
using lanzhou::automation::IID_NULL;
using lanzhou::automation::INVOKE_FUNC;
using lanzhou::automation::INVOKE_PROPERTYGET;
using lanzhou::automation::INVOKE_PROPERTYPUT;
using lanzhou::automation::INVOKE_PROPERTYPUTREF;
using lanzhou::automation::INVOKEKIND;
using lanzhou::automation::ITypeComp;
using lanzhou::automation::ITypeInfo;
using lanzhou::automation::ITypeLib;
using lanzhou::automation::IUnknown;
using lanzhou::automation::LCID;
using lanzhou::automation::LHashValOfName;
using lanzhou::automation::LoadTypeLib;
using lanzhou::automation::OleRun;
using lanzhou::automation::ParamDesc;
using lanzhou::automation::RegisterTypeLib;
using lanzhou::automation::SmallVariantArray;
using lanzhou::automation::Succeeded;
using lanzhou::automation::Variant;
using lanzhou::automation::VariantChangeType;
using lanzhou::automation::VariantCopyInd;
using lanzhou::automation::VARTYPE;
using lanzhou::automation::VT_ARRAY;
using lanzhou::automation::VT_DISPATCH;
using lanzhou::automation::VT_I4;
using lanzhou::automation::VT_UNKNOWN;
using lanzhou::automation::VT_VARIANT;

namespace lanzhou::middleware {
namespace {

// Codes kept as the wrapper's last error. 0 is success, and each negative value names the stage or
// dispatch failure.
constexpr std::int32_t kOk = 0;
constexpr std::int32_t kNoObject = -1;
constexpr std::int32_t kNoDispatch = -2;
constexpr std::int32_t kNoTypeInfo = -3;
constexpr std::int32_t kBadParamCount = -4;
constexpr std::int32_t kBadArgument = -5;
constexpr std::int32_t kException = -6;
constexpr std::int32_t kMemberNotFound = -7;
constexpr std::int32_t kNoNamedArgs = -8;
constexpr std::int32_t kOverflow = -9;
constexpr std::int32_t kParamNotFound = -10;
constexpr std::int32_t kTypeMismatch = -11;
constexpr std::int32_t kParamNotOptional = -12;
constexpr std::int32_t kResultNotConvertible = -13;
constexpr std::int32_t kInvokeFailed = -14;

// Any success HRESULT gives 0. DISP_E_BADVARTYPE shares kBadArgument with argument-building
// failures, and unlisted failures become -14.
std::int32_t InvokeCode(HRESULT hr) {
  if (Succeeded(hr)) return kOk;
  switch (hr) {
    case DISP_E_BADPARAMCOUNT:
      return kBadParamCount;
    case DISP_E_BADVARTYPE:
      return kBadArgument;
    case DISP_E_EXCEPTION:
      return kException;
    case DISP_E_MEMBERNOTFOUND:
      return kMemberNotFound;
    case DISP_E_NONAMEDARGS:
      return kNoNamedArgs;
    case DISP_E_OVERFLOW:
      return kOverflow;
    case DISP_E_PARAMNOTFOUND:
      return kParamNotFound;
    case DISP_E_TYPEMISMATCH:
      return kTypeMismatch;
    case DISP_E_PARAMNOTOPTIONAL:
      return kParamNotOptional;
    default:
      return kInvokeFailed;
  }
}

// The invocation kinds tried, in order, for each kind of call.
std::span<const INVOKEKIND> BindOrder(int kind) {
  // A get tries a property get before a method, a put tries a value put before a reference put,
  // and a plain call tries the method first.
  static constexpr INVOKEKIND kGetOrder[] = {INVOKE_PROPERTYGET, INVOKE_FUNC};
  static constexpr INVOKEKIND kPutOrder[] = {INVOKE_PROPERTYPUT, INVOKE_PROPERTYPUTREF,
                                             INVOKE_FUNC};
  static constexpr INVOKEKIND kCallOrder[] = {INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT,
                                              INVOKE_PROPERTYPUTREF};
  switch (kind) {
    case kGet:
      return kGetOrder;
    case kPut:
      return kPutOrder;
    case kCall:
      return kCallOrder;
    default:
      // An unknown kind tries no binding at all, so CallImpl returns kMemberNotFound.
      return {};
  }
}

// What a bound member asks of the call.
struct Bound {
  // Stays DISPID_UNKNOWN unless step 3 fills it from the bound description.
  DISPID id = DISPID_UNKNOWN;
  std::uint16_t flags = 0;
  // Points either into the bound function's description, which CallImpl keeps alive through
  // bound_info, or at var_param of this same Bound.
  std::span<const ParamDesc> params;
  bool varargs = false;
  ParamDesc var_param;  // the one parameter of a put on a data member
};

// Reads one argument as its letter says; false when it cannot be passed.
bool BuildValue(char16_t letter, const CallArg& arg, const ParamDesc& param, Variant* out) {
  using Kind = CallArg::Kind;
  // Integers and booleans count as integral. Reals are accepted only by 'F' and 'f', where they
  // are read through `real`.
  const bool integral = arg.kind() == Kind::kInteger || arg.kind() == Kind::kBool;
  const bool numeric = integral || arg.kind() == Kind::kReal;
  const double real = arg.kind() == Kind::kReal ? arg.real() : static_cast<double>(arg.integer());
  switch (letter) {
    case u'b':
      if (!integral) return false;
      // Narrowing casts wrap modulo the target width: for example, 300 passed as 'b' becomes 44.
      out->SetI1(static_cast<std::int8_t>(arg.integer()));
      return true;
    case u's':
      if (!integral) return false;
      out->SetI2(static_cast<std::int16_t>(arg.integer()));
      return true;
    case u'c':
      if (!integral) return false;
      out->SetUI2(static_cast<std::uint16_t>(arg.integer()));
      return true;
    case u'n':
      if (!integral) return false;
      out->SetI4(static_cast<std::int32_t>(arg.integer()));
      return true;
    case u'l':
    // These four letters all pass a 64-bit integer.
    case u'M':
    case u'p':
    case u'r':
      if (!integral) return false;
      out->SetI8(arg.integer());
      return true;
    case u'F':
      if (!numeric) return false;
      out->SetR4(static_cast<float>(real));
      return true;
    case u'f':
      if (!numeric) return false;
      out->SetR8(real);
      return true;
    case u'B':
      if (!integral) return false;
      // Any nonzero integer becomes true.
      out->SetBool(arg.integer() != 0);
      return true;
    case u'S':
      if (arg.kind() != Kind::kText) return false;
      out->SetBstr(Bstr(arg.text()));
      return true;
    case u'C':
      switch (arg.kind()) {
        case Kind::kNull:
          *out = Variant::Missing();
          return true;
        case Kind::kVariant:
          // The wrapped value is passed with any reference followed; a failed copy rejects the
          // argument.
          return Succeeded(VariantCopyInd(out, arg.variant()->value()));
        case Kind::kBoxed:
          *out = arg.boxed()->value();
          return true;
        case Kind::kObject: {
          IUnknown* object = arg.object()->object();
          // The object is passed according to the parameter's declared type. VT_UNKNOWN gets the
          // object as is, and VT_DISPATCH gets it through QueryInterface, where an empty wrapper
          // passes null. Any other type gets a null unknown.
          if (param.vt == VT_UNKNOWN) {
            out->SetUnknown(object);
          } else if (param.vt == VT_DISPATCH) {
            ComPtr<IDispatch> dispatch;
            if (object && Failed(object->QueryInterface(IID_IDispatch, dispatch.put_void()))) {
              return false;
            }
            out->SetDispatch(dispatch.get());
          } else {
            out->SetUnknown(nullptr);
          }
          return true;
        }
        default:
          return false;
      }
    default:
      return false;
  }
}

// Step 6: invokes the bound member with `count` built arguments (last first); a put names
// its value.
inline std::int32_t InvokeBound(IDispatch* dispatch, const Bound& bound, LCID lcid, Variant* args,
                                std::size_t count, Variant* result) {
  // A put names its one argument DISPID_PROPERTYPUT. Because arguments are stored last first,
  // args[0] holds the last letter's value, which becomes the value assigned.
  DISPID put_id = DISPID_PROPERTYPUT;
  const bool put = bound.flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  DispParams params{args, put ? &put_id : nullptr, static_cast<std::uint32_t>(count),
                    put ? 1u : 0u};
  return InvokeCode(
      dispatch->Invoke(bound.id, IID_NULL, lcid, bound.flags, &params, result, nullptr, nullptr));
}

// Steps 5 and 6 of a call with arguments, apart from the call itself so that calls without
// arguments (most of them) keep a small frame.
[[gnu::noinline]] std::int32_t InvokeWithArguments(IDispatch* dispatch, const Bound& bound,
                                                   LCID lcid, std::u16string_view letters,
                                                   std::span<const CallArg> args, Variant* result) {
  const std::size_t count = letters.size();
  // Letters beyond the declared parameters reuse the last one. For example, with 3 parameters and
  // 5 letters, letters 3 and 4 use params[2]. CallImpl only allows extra letters on a varargs
  // member that has at least one parameter.
  auto param_of = [&](std::size_t i) -> const ParamDesc& {
    return i < bound.params.size() ? bound.params[i] : bound.params[bound.params.size() - 1];
  };

  // Step 5: build them, last first; by-reference parameters get a reference to a holder.
  // By-value arguments are built in their place; holders exist only for a call that has
  // by-reference parameters.
  bool by_ref = false;
  // Holders are allocated only when at least one parameter is by reference.
  for (std::size_t i = 0; i < count; ++i) by_ref = by_ref || param_of(i).by_ref;
  SmallVariantArray<6> built(count);
  SmallVariantArray<6> holders(by_ref ? count : 0);
  for (std::size_t i = 0; i < count; ++i) {
    const ParamDesc& param = param_of(i);
    // Letters fill the slots in reverse. With count 3, letters 0, 1 and 2 go to slots 2, 1 and 0.
    Variant& slot = built[count - 1 - i];
    if (!param.by_ref) {
      if (!BuildValue(letters[i], args[i], param, &slot)) return kBadArgument;
      continue;
    }
    Variant value;
    if (!BuildValue(letters[i], args[i], param, &value)) return kBadArgument;
    // A VARIANT parameter points at the holder itself. Any other type first converts the holder to
    // the declared type and points at its storage; a failed conversion gives kTypeMismatch.
    if (param.vt == VT_VARIANT) {
      holders[i] = std::move(value);
      slot.SetByRef(VT_VARIANT, &holders[i]);
    } else {
      if (Failed(VariantChangeType(&holders[i], value, 0, param.vt))) return kTypeMismatch;
      slot.SetByRef(param.vt, holders[i].storage());
    }
  }

  // Step 6.
  const std::int32_t code = InvokeBound(dispatch, bound, lcid, built.data(), count, result);
  // Values are written back only after success, and only into boxed arguments. Assign converts the
  // holder's value to the box's own type.
  if (code == kOk) {
    for (std::size_t i = 0; i < count; ++i) {
      if (param_of(i).by_ref && args[i].kind() == CallArg::Kind::kBoxed) {
        args[i].boxed()->Assign(holders[i]);
      }
    }
  }
  return code;
}

// The call is passed as one Request by reference, read where each part is needed: a long
// list of by-value parameters would travel through the stack, and reading back in one
// piece what was stored in pieces stalls every call.
std::int32_t CallImpl(CComObjectWraper& wrapper, const late_bound::Request& request,
                      Variant* result) {
  const int kind = request.kind;
  const std::u16string_view name = request.name;
  // Step 1: the object, its dispatch interface and type information.
  if (name.empty()) return kMemberNotFound;
  if (wrapper.empty()) return kNoObject;
  const LCID lcid = GetUserDefaultLCID();
  ComPtr<IDispatch> dispatch;
  // A successful query that returns a null pointer also counts as having no dispatch interface.
  if (Failed(wrapper.object()->QueryInterface(IID_IDispatch, dispatch.put_void())) || !dispatch) {
    return kNoDispatch;
  }
  ComPtr<ITypeInfo> type_info;
  ComPtr<ITypeComp> type_comp;
  if (Failed(dispatch->GetTypeInfo(0, lcid, type_info.put())) || !type_info ||
      Failed(type_info->GetTypeComp(type_comp.put())) || !type_comp) {
    return kNoTypeInfo;
  }

  // Step 2: bind the name with the kinds in order.
  const std::uint32_t hash = request.name_hash;
  ComPtr<ITypeInfo> bound_info;  // keeps the description alive
  DescKind desc_kind = DescKind::kNone;
  BindPtr bind;
  for (INVOKEKIND invkind : BindOrder(kind)) {
    // A failed Bind counts as not found. The loop stops at the first kind that yields a
    // description: for example, a get on a member that is only a method fails as a property get,
    // then binds as a function.
    if (Failed(type_comp->Bind(name, hash, invkind, bound_info.put(), &desc_kind, &bind))) {
      desc_kind = DescKind::kNone;
    }
    if (desc_kind != DescKind::kNone) break;
  }

  // Step 3: what the bound member takes.
  Bound bound;
  // A method supplies its id, dispatch flags, parameters and varargs flag from its description.
  if (desc_kind == DescKind::kFuncDesc) {
    bound.id = bind.func->memid;
    bound.flags = bind.func->invkind;
    bound.params = bind.func->params;
    bound.varargs = bind.func->varargs;
  } else if (desc_kind == DescKind::kVarDesc) {
    bound.id = bind.var->memid;
    // A put on a data member uses PUTREF for object and array types and PUT otherwise, with one
    // by-value parameter of the member's type. A get has no parameters, so any letters give
    // kBadParamCount.
    if (kind == kPut) {
      const VARTYPE vt = bind.var->vt;
      const bool object = vt == VT_DISPATCH || vt == VT_UNKNOWN || (vt & VT_ARRAY);
      bound.flags = object ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT;
      bound.var_param = ParamDesc{vt, false, false};
      bound.params = std::span<const ParamDesc>(&bound.var_param, 1);
    } else {
      bound.flags = DISPATCH_PROPERTYGET;
    }
  } else {
    return kMemberNotFound;
  }

  // Step 4: the arguments the signature names.
  const int skip = request.skip;
  const std::u16string_view signature = request.signature;
  const std::span<const CallArg> args = request.args;
  // A skip that is negative or not below the signature length gives no arguments. For example,
  // signature u"Snn" with skip 1 gives the letters "nn".
  const std::u16string_view letters = skip >= 0 && static_cast<std::size_t>(skip) < signature.size()
                                          ? signature.substr(skip)
                                          : std::u16string_view();
  const std::size_t count = letters.size();
  // Fewer arguments than letters are rejected, while extra arguments are ignored.
  if (args.size() < count) return kBadArgument;
  // More letters than parameters are allowed only for a varargs member with at least one declared
  // parameter.
  if (count > bound.params.size() && !(bound.varargs && !bound.params.empty())) {
    return kBadParamCount;
  }

  // Steps 5 and 6.
  if (count == 0) return InvokeBound(dispatch.get(), bound, lcid, nullptr, 0, result);
  // A single by-value argument is built and invoked here, without the holder arrays.
  if (count == 1 && !bound.params[0].by_ref) {
    // One value passed by value (an index, a key, the value of a put): built in place.
    Variant arg;
    if (!BuildValue(letters[0], args[0], bound.params[0], &arg)) return kBadArgument;
    return InvokeBound(dispatch.get(), bound, lcid, &arg, 1, result);
  }
  return InvokeWithArguments(dispatch.get(), bound, lcid, letters, args, result);
}

}  // namespace
}  // namespace lanzhou::middleware

bool rg_ChuangJianDuiXiang(CComObjectWraper& wrapper, std::u16string_view name,
                           std::u16string_view type_library_file) {
  while (!name.empty() && name.front() <= u' ') name.remove_prefix(1);
  ComPtr<IUnknown> object;

  // Through a type library, when one is named.
  if (!name.empty() && name.front() != u'{' && !type_library_file.empty()) {
    ComPtr<ITypeLib> library;
    if (Succeeded(LoadTypeLib(type_library_file, library.put()))) {
      ITypeInfo* info = nullptr;
      DISPID id = DISPID_UNKNOWN;
      std::uint16_t found = 1;
      if (Succeeded(library->FindName(name, LHashValOfName(name), &info, &id, &found)) &&
          found == 1) {
        // Adopt takes over the reference that FindName handed back in info.
        ComPtr<ITypeInfo> type = ComPtr<ITypeInfo>::Adopt(info);
        if (Succeeded(type->CreateInstance(nullptr, IID_IUnknown, object.put_void())) &&
            type_library_file.find(u'\\') != std::u16string_view::npos) {
          RegisterTypeLib(library.get(), type_library_file, u"");
        }
      }
    }
  }

  // When the type library gave no object, a braced name is parsed as a class id and anything else
  // as a program id.
  if (!object) {
    if (name.empty()) return false;
    Guid clsid;
    const HRESULT found =
        name.front() == u'{' ? CLSIDFromString(name, &clsid) : CLSIDFromProgID(name, &clsid);
    if (Failed(found)) return false;
    constexpr std::uint32_t kAllServers =
        CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
    constexpr std::uint32_t kNoRemote =
        CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
    HRESULT hr = CoCreateInstance(clsid, nullptr, kAllServers, IID_IUnknown, object.put_void());
    // When creation with all server kinds reports E_INVALIDARG, it is tried once more without
    // remote servers.
    if (hr == E_INVALIDARG) {
      hr = CoCreateInstance(clsid, nullptr, kNoRemote, IID_IUnknown, object.put_void());
    }
    if (Failed(hr) || !object) return false;
  }

  // The object must run before the wrapper takes it. On any failure the wrapper keeps whatever it
  // held before.
  if (Failed(OleRun(object.get()))) return false;
  wrapper.Attach(std::move(object));
  return true;
}

namespace lanzhou::middleware::late_bound {

std::int32_t Call(CComObjectWraper& wrapper, const Request& request, Variant* result) {
  // The result is cleared before the call and again after a failure, so a failed call leaves it
  // empty. The last error is recorded before that second clear.
  result->Clear();
  const std::int32_t code = CallImpl(wrapper, request, result);
  wrapper.set_last_error(code);
  if (code != kOk) result->Clear();
  return code;
}

// The result value is discarded; only success counts.
bool NoResult(CComObjectWraper& wrapper, const Request& request) {
  Variant result;
  return Call(wrapper, request, &result) == kOk;
}

std::int32_t IntegerResult(CComObjectWraper& wrapper, const Request& request) {
  Variant result;
  // A failure returns 0, just like a real 0; last_error tells the two apart.
  if (Call(wrapper, request, &result) != kOk) return 0;
  // A result that does not convert to VT_I4 overwrites the last error with -13.
  if (Failed(VariantChangeType(&result, result, 0, VT_I4))) {
    wrapper.set_last_error(kResultNotConvertible);
    return 0;
  }
  return result.i4();
}

CComVariantWraper VariantResult(CComObjectWraper& wrapper, const Request& request) {
  // The result lands in the returned wrapper: a value is taken over as it is (what a copy
  // and a clear would leave); a reference is followed.
  CComVariantWraper out;
  Variant& result = out.value();
  // After a failure the result is already empty, so the wrapper holds VT_EMPTY. A by-reference
  // result is replaced by the value it refers to.
  if (Call(wrapper, request, &result) == kOk && result.is_byref()) {
    Variant target;
    VariantCopyInd(&target, result);
    result = std::move(target);
  }
  return out;
}

CComObjectWraper ObjectResult(CComObjectWraper& wrapper, const Request& request) {
  Variant result;
  // A failed call gives an empty wrapper.
  if (Call(wrapper, request, &result) != kOk) return CComObjectWraper();
  // An object is asked for its IUnknown straight into the wrapper's reference: what the
  // conversion below gives, without passing the reference through the variant.
  if ((result.vt() == VT_DISPATCH || result.vt() == VT_UNKNOWN) && result.unknown()) {
    ComPtr<IUnknown> object;
    if (Succeeded(result.unknown()->QueryInterface(IID_IUnknown, object.put_void())) && object) {
      return CComObjectWraper(std::move(object));
    }
  }
  // Any other result, including a null object, goes through conversion to VT_UNKNOWN. A failure
  // sets -13 and gives an empty wrapper.
  if (Failed(VariantChangeType(&result, result, 0, VT_UNKNOWN))) {
    wrapper.set_last_error(kResultNotConvertible);
    return CComObjectWraper();
  }
  // The result's reference moves into the wrapper.
  return CComObjectWraper(ComPtr<IUnknown>::Adopt(result.DetachObject()));
}

}  // namespace lanzhou::middleware::late_bound
