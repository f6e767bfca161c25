/*
 * Builds type information from member lists and answers lookups by name and by dispatch id. Each
 * Builder call appends one Member together with its name hash. Build or BuildStatic then moves the
 * list into a TypeInfo, whose constructor derives two arrays that line up with members_ by
 * position: hashes_ for Bind and invokables_ for FindInvokable. Bind matches the hash first and
 * then the name, ignoring ASCII case, while FindInvokable matches the id and the dispatch flags.
 * Type information made by BuildStatic ignores AddRef and Release and is pushed onto a
 * process-wide list, so it is never freed.
 */
#include "platform/automation/type_info.h"

#include <atomic>
#include <bit>
#include <cstring>

namespace lanzhou::automation {
namespace {

// Only ASCII lowercase is folded, so any other letter must match exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

}  // namespace

// For example, "Value" against "VALUE": the eight-byte compare of "Valu" and "VALU" differs at i =
// 0, and the per-unit loop stops at i = 1 ('a' against 'A'. Since i is not at the end, the folding
// loop compares all five units and returns true.
bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  // The usual case first, four code units at a time: spelt as declared.
  std::size_t i = 0;
  for (; i + 4 <= a.size(); i += 4) {
    std::uint64_t x, y;
    // Four char16_t make eight bytes, and memcpy reads them whatever their alignment.
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y) break;
  }
  for (; i < a.size() && a[i] == b[i]; ++i) {
  }
  if (i == a.size()) return true;
  // Starts again from 0 and folds every unit, including the prefix that already matched.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

LCID GetUserDefaultLCID() { return 2052; }

TypeInfo::Builder& TypeInfo::Builder::Add(std::u16string name, FuncDesc func) {
  Member m;
  m.hash = LHashValOfName(name);
  m.name = std::move(name);
  m.func = std::move(func);
  members_.push_back(std::move(m));
  return *this;
}

TypeInfo::Builder& TypeInfo::Builder::Method(std::u16string name, DISPID id,
                                             std::vector<ParamDesc> params, VARTYPE result,
                                             bool varargs) {
  return Add(std::move(name), FuncDesc{id, INVOKE_FUNC, std::move(params), varargs, result});
}

TypeInfo::Builder& TypeInfo::Builder::Get(std::u16string name, DISPID id, VARTYPE type,
                                          std::vector<ParamDesc> params) {
  return Add(std::move(name), FuncDesc{id, INVOKE_PROPERTYGET, std::move(params), false, type});
}

TypeInfo::Builder& TypeInfo::Builder::Put(std::u16string name, DISPID id, VARTYPE type) {
  // A put takes its value as its one In parameter and returns nothing.
  return Add(std::move(name), FuncDesc{id, INVOKE_PROPERTYPUT, {In(type)}, false, VT_EMPTY});
}

TypeInfo::Builder& TypeInfo::Builder::PutRef(std::u16string name, DISPID id, VARTYPE type) {
  return Add(std::move(name), FuncDesc{id, INVOKE_PROPERTYPUTREF, {In(type)}, false, VT_EMPTY});
}

TypeInfo::Builder& TypeInfo::Builder::Var(std::u16string name, DISPID id, VARTYPE type,
                                          bool read_only) {
  Member m;
  m.hash = LHashValOfName(name);
  m.name = std::move(name);
  m.is_var = true;
  m.var = VarDesc{id, type, read_only};
  m.var_get = FuncDesc{id, INVOKE_PROPERTYGET, {}, false, type};
  // Data members of object type (dispatch, unknown or any array) are assigned by reference and get
  // a PUTREF. Any other type, such as VT_I4, gets a plain PUT.
  const bool object = type == VT_DISPATCH || type == VT_UNKNOWN || (type & VT_ARRAY);
  m.var_put = FuncDesc{
      id, object ? INVOKE_PROPERTYPUTREF : INVOKE_PROPERTYPUT, {In(type)}, false, VT_EMPTY};
  members_.push_back(std::move(m));
  return *this;
}

ComPtr<TypeInfo> TypeInfo::Builder::Build() {
  // The new object holds one reference, which Adopt hands to the ComPtr without another AddRef.
  return ComPtr<TypeInfo>::Adopt(new TypeInfo(std::move(members_), false));
}

ComPtr<TypeInfo> TypeInfo::Builder::BuildStatic() {
  // Static type information may be built on several threads at once (each class's on first
  // use), hence the lock-free push.
  static std::atomic<TypeInfo*> statics{nullptr};
  TypeInfo* type = new TypeInfo(std::move(members_), true);
  // When the swap fails, compare_exchange_weak reloads the current head into next_static_, so each
  // retry links to the newest head. Release order makes the node's fields visible to anyone who
  // reads the head after it.
  type->next_static_ = statics.load(std::memory_order_relaxed);
  while (!statics.compare_exchange_weak(type->next_static_, type, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
  // AddRef and Release do nothing on this object, so the ComPtr's eventual release has no effect.
  return ComPtr<TypeInfo>::Adopt(type);
}

namespace {

std::vector<std::uint32_t> HashesOf(const std::vector<TypeInfo::Member>& members) {
  std::vector<std::uint32_t> hashes;
  hashes.reserve(members.size());
  for (const TypeInfo::Member& m : members) hashes.push_back(m.hash);
  return hashes;
}

}  // namespace

std::vector<TypeInfo::Invokable> TypeInfo::InvokablesOf(const std::vector<Member>& members) {
  std::vector<Invokable> out;
  out.reserve(members.size());
  for (const TypeInfo::Member& m : members) {
    if (!m.is_var) {
      out.push_back({m.func.memid, m.func.invkind});
    } else {
      // A data member always answers GET. It also answers both PUT and PUTREF unless it is
      // read-only, in which case it answers GET alone.
      const std::uint16_t put = DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF;
      out.push_back({m.var.memid, static_cast<std::uint16_t>(DISPATCH_PROPERTYGET |
                                                             (m.var.read_only ? 0 : put))});
    }
  }
  return out;
}

TypeInfo::TypeInfo(std::vector<Member> members, bool immortal)
    : immortal_(immortal),
      members_(std::move(members)),
      hashes_(HashesOf(members_)),
      invokables_(InvokablesOf(members_)) {}

const FuncDesc* TypeInfo::FindInvokable(DISPID id, std::uint16_t flags) const {
  for (std::size_t i = 0; i < invokables_.size(); ++i) {
    // invokables_[i] describes members_[i]. The first position whose id matches and which answers
    // any of `flags` wins.
    if (invokables_[i].id != id || !(invokables_[i].flags & flags)) continue;
    const Member& m = members_[i];
    if (!m.is_var) return &m.func;
    // When the flags include GET, a data member yields var_get even if put bits are also set:
    // GET|PUT gives var_get.
    return flags & DISPATCH_PROPERTYGET ? &m.var_get : &m.var_put;
  }
  return nullptr;
}

HRESULT TypeInfo::QueryInterface(const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown) {
    *out = static_cast<ITypeInfo*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

std::uint32_t TypeInfo::Release() {
  // Returns 1 without touching refs_, so the count of static type information never reaches
  // deletion.
  if (immortal_) return 1;
  const std::uint32_t left = refs_.Decrement();
  if (left == 0) Destroy();
  return left;
}

// Apart from Release, and never inlined into it, so that Release's common case (static type
// information, nothing to do) needs no stack frame.
[[gnu::noinline]] void TypeInfo::Destroy() { delete this; }

HRESULT TypeInfo::GetTypeComp(ITypeComp** out) {
  if (!out) return E_POINTER;
  // The same object implements both interfaces; the reference handed out is to this object as its
  // ITypeComp.
  AddRef();
  *out = this;
  return S_OK;
}

HRESULT TypeInfo::CreateInstance(IUnknown*, const Guid&, void** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;  // the type of an interface, not of a creatable class
}

HRESULT TypeInfo::Bind(std::u16string_view name, std::uint32_t hash, INVOKEKIND flags,
                       ITypeInfo** info, DescKind* kind, BindPtr* bound) {
  if (!info || !kind || !bound) return E_POINTER;
  *info = nullptr;
  *kind = DescKind::kNone;
  *bound = BindPtr{};
  // A different hash skips the entry without comparing names, but an equal hash still needs
  // NamesEqual because different names may share a hash. A data member binds whatever the flags
  // are. A function whose invkind lacks `flags` is skipped, so a Get and a Put of the same name
  // are each found by their own flags.
  for (std::size_t i = 0; i < hashes_.size(); ++i) {
    if (hashes_[i] != hash) continue;
    const Member& m = members_[i];
    if (!NamesEqual(m.name, name)) continue;
    if (m.is_var) {
      *kind = DescKind::kVarDesc;
      bound->var = &m.var;
    } else if (m.func.invkind & flags) {
      *kind = DescKind::kFuncDesc;
      bound->func = &m.func;
    } else {
      continue;
    }
    AddRef();
    *info = this;
    return S_OK;
  }
  // A name that is not found is still S_OK, with kind kNone and a null info, so callers test
  // `kind`.
  return S_OK;
}

}  // namespace lanzhou::automation
