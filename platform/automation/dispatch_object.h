// DispatchObject: the base of the model's automation objects. It implements IUnknown and
// IDispatch over a shared TypeInfo and does what IDispatch::Invoke promises before a
// member runs:
//  - finds the member by dispatch id and invocation kind (DISP_E_MEMBERNOTFOUND);
//  - accepts named arguments only as the value of a put (DISP_E_NONAMEDARGS otherwise,
//    DISP_E_PARAMNOTFOUND when a put lacks it);
//  - checks the argument count against the declared parameters (DISP_E_BADPARAMCOUNT;
//    extra arguments only for a member with variable arguments), missing arguments
//    against optional parameters (DISP_E_PARAMNOTOPTIONAL), the variant types
//    (DISP_E_BADVARTYPE), and converts each by-value argument to its declared type
//    (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW); a by-reference parameter needs exactly
//    VT_BYREF | its type (DISP_E_TYPEMISMATCH).
// A member reports an error of its own through Raise(), which gives DISP_E_EXCEPTION.
// Objects are created with one reference, owned by their creator (ComPtr::Adopt). An
// object made with Threading::kApartment counts its references without atomics and must
// be created, used and released on one thread (see ApartmentRefCount); one made with
// Threading::kFree may be referenced from any thread.
#pragma once

#include <span>

#include "platform/automation/type_info.h"
#include "platform/automation/variant.h"

namespace lanzhou::automation {

enum class Threading { kApartment, kFree };

class DispatchObject : public IDispatch {
 public:
  DispatchObject(const DispatchObject&) = delete;
  DispatchObject& operator=(const DispatchObject&) = delete;

  HRESULT QueryInterface(const Guid& iid, void** out) override;
  std::uint32_t AddRef() override {
    return apartment_ ? apartment_refs_.Increment() : refs_.Increment();
  }
  std::uint32_t Release() override;
  HRESULT GetTypeInfoCount(std::uint32_t* count) override;
  HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, ITypeInfo** out) override;
  HRESULT Invoke(DISPID id, const Guid& iid, LCID lcid, std::uint16_t flags, DispParams* params,
                 Variant* result, ExcepInfo* excep, std::uint32_t* arg_err) final;

  // For members: fills `excep` (when given) with the object's error and returns
  // DISP_E_EXCEPTION.
  static HRESULT Raise(ExcepInfo* excep, std::int32_t code, std::u16string_view source,
                       std::u16string_view description);

 protected:
  explicit DispatchObject(ComPtr<TypeInfo> type_info, Threading threading = Threading::kFree)
      : apartment_(threading == Threading::kApartment), type_info_(std::move(type_info)) {}
  virtual ~DispatchObject() = default;

  // Runs member `id` as `kind` (one INVOKE_ bit). `args` are in declared order: by-value
  // arguments converted to their declared type (VT_VARIANT ones as passed, references
  // followed), missing optional ones as Variant::Missing(), by-reference ones as the
  // caller's VT_BYREF variant. `result` is never null.
  virtual HRESULT InvokeMember(DISPID id, INVOKEKIND kind, std::span<const Variant* const> args,
                               Variant* result, ExcepInfo* excep) = 0;

  // Further interfaces of the object; IUnknown and IDispatch are answered already.
  virtual HRESULT QueryOther(const Guid& iid, void** out) { return E_NOINTERFACE; }

 private:
  // The part of Invoke for a member called with arguments: checks and converts them, then
  // runs the member.
  HRESULT InvokeWithArguments(const FuncDesc& member, DISPID id, const DispParams& params,
                              Variant* result, ExcepInfo* excep, std::uint32_t* arg_err);
  static const Variant* PassedAsItIs(const FuncDesc& member, const DispParams& params);

  // One of the two counts is used, as the object's threading says.
  const bool apartment_;
  ApartmentRefCount apartment_refs_;
  RefCount refs_;
  const ComPtr<TypeInfo> type_info_;
};

}  // namespace lanzhou::automation
