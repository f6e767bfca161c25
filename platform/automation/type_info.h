// TypeInfo: the type information of one class of dispatch objects, built once from a list
// of members and shared by every instance (reference counted, immutable after Build, so
// any thread may read it). It answers ITypeComp::Bind for the program's late-bound calls
// and finds the member that IDispatch::Invoke asked for.
//
// The type information of a class that lives as long as the program is made with
// BuildStatic(): it is never deleted, so AddRef and Release leave it untouched (every
// late-bound call takes and drops several references to it). Such type information stays
// listed in one process-wide list, so leak checkers see it as reachable.
#pragma once

#include <string>
#include <vector>

#include "platform/automation/interfaces.h"

namespace lanzhou::automation {

class TypeInfo final : public ITypeInfo, public ITypeComp {
 public:
  struct Member {
    std::u16string name;
    std::uint32_t hash = 0;
    bool is_var = false;
    FuncDesc func;     // a method or property accessor (when !is_var)
    VarDesc var;       // a data member (when is_var)
    FuncDesc var_get;  // how Invoke treats a data member: a get without parameters...
    FuncDesc var_put;  // ...and a put with one value
  };

  class Builder {
   public:
    Builder& Method(std::u16string name, DISPID id, std::vector<ParamDesc> params,
                    VARTYPE result = VT_EMPTY, bool varargs = false);
    Builder& Get(std::u16string name, DISPID id, VARTYPE type, std::vector<ParamDesc> params = {});
    Builder& Put(std::u16string name, DISPID id, VARTYPE type);
    Builder& PutRef(std::u16string name, DISPID id, VARTYPE type);
    Builder& Var(std::u16string name, DISPID id, VARTYPE type, bool read_only = false);
    ComPtr<TypeInfo> Build();
    // For a function-local static: the result is never deleted (see above).
    ComPtr<TypeInfo> BuildStatic();

   private:
    Builder& Add(std::u16string name, FuncDesc func);
    std::vector<Member> members_;
  };

  // The member with dispatch id `id` that can be invoked with one of `flags`, and the
  // description Invoke should follow (var_get / var_put for a data member). Null if none.
  const FuncDesc* FindInvokable(DISPID id, std::uint16_t flags) const;

  HRESULT QueryInterface(const Guid& iid, void** out) override;
  std::uint32_t AddRef() override { return immortal_ ? 1 : refs_.Increment(); }
  std::uint32_t Release() override;
  HRESULT GetTypeComp(ITypeComp** out) override;
  HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) override;
  HRESULT Bind(std::u16string_view name, std::uint32_t hash, INVOKEKIND flags, ITypeInfo** info,
               DescKind* kind, BindPtr* bound) override;

 private:
  TypeInfo(std::vector<Member> members, bool immortal);
  ~TypeInfo() = default;
  // Deletes this type information.
  void Destroy();

  RefCount refs_;
  const bool immortal_;
  TypeInfo* next_static_ = nullptr;  // the list of BuildStatic() type information
  const std::vector<Member> members_;
  // members_[i].hash, side by side so that a lookup scans one small array.
  const std::vector<std::uint32_t> hashes_;
  // For Invoke: each member's dispatch id and the dispatch flags it answers, by position.
  struct Invokable {
    DISPID id;
    std::uint16_t flags;
  };
  static std::vector<Invokable> InvokablesOf(const std::vector<Member>& members);
  const std::vector<Invokable> invokables_;
};

// Parameter shorthands for member lists.
inline ParamDesc In(VARTYPE vt) { return ParamDesc{vt, false, false}; }
inline ParamDesc Optional(VARTYPE vt) { return ParamDesc{vt, false, true}; }
inline ParamDesc ByRef(VARTYPE vt) { return ParamDesc{vt, true, false}; }

}  // namespace lanzhou::automation
