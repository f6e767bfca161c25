// The interfaces of the automation model: dispatch (call by dispatch id), type
// information (which members an object has, how they are called, their declared
// parameter types) and connection points (event sinks).
//
// Conventions, as for every interface of the model:
//  1. Out pointers receive a new reference that the caller releases (ComPtr::put()).
//  2. Failures are result codes (hresult.h); no call throws across an interface.
//  3. Descriptions handed out by ITypeComp::Bind belong to the type information returned
//     with them and stay valid while the caller holds that reference.
//  4. An object is used on the thread that created it unless its header says otherwise;
//     AddRef and Release may be called on any thread, except on an apartment-bound object
//     (unknown.h, ApartmentRefCount), which is also released on that thread.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/automation/unknown.h"
#include "platform/automation/var_type.h"

namespace lanzhou::automation {

class Variant;
struct DispParams;
struct ExcepInfo;

using DISPID = std::int32_t;
using LCID = std::uint32_t;

inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

// Invocation kinds of a member, and the dispatch flags of Invoke (the same bits).
using INVOKEKIND = std::uint16_t;
inline constexpr INVOKEKIND INVOKE_FUNC = 1;
inline constexpr INVOKEKIND INVOKE_PROPERTYGET = 2;
inline constexpr INVOKEKIND INVOKE_PROPERTYPUT = 4;
inline constexpr INVOKEKIND INVOKE_PROPERTYPUTREF = 8;
inline constexpr std::uint16_t DISPATCH_METHOD = 1;
inline constexpr std::uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUTREF = 8;

struct ParamDesc {
  VARTYPE vt = VT_VARIANT;
  bool by_ref = false;    // the callee receives VT_BYREF | vt and may write through it
  bool optional = false;  // may be left out or passed as a missing argument
};

// A method or property accessor. A property put takes the new value as its last
// parameter. With `varargs`, further arguments take the type of the last parameter.
struct FuncDesc {
  DISPID memid = DISPID_UNKNOWN;
  INVOKEKIND invkind = INVOKE_FUNC;
  std::vector<ParamDesc> params;
  bool varargs = false;
  VARTYPE result = VT_EMPTY;
};

// A data member: got without arguments, put with one value of type `vt`.
struct VarDesc {
  DISPID memid = DISPID_UNKNOWN;
  VARTYPE vt = VT_VARIANT;
  bool read_only = false;
};

enum class DescKind { kNone, kFuncDesc, kVarDesc, kTypeComp, kImplicitAppObj };

struct BindPtr {
  const FuncDesc* func = nullptr;
  const VarDesc* var = nullptr;
};

class ITypeInfo;

class ITypeComp : public IUnknown {
 public:
  // Finds the member `name` (case-insensitive; `hash` from LHashValOfName) callable with
  // one of the invocation kinds in `flags`; data members match any kind. Nothing found is
  // S_OK with kind kNone.
  virtual HRESULT Bind(std::u16string_view name, std::uint32_t hash, INVOKEKIND flags,
                       ITypeInfo** info, DescKind* kind, BindPtr* bound) = 0;

 protected:
  ~ITypeComp() = default;
};

class ITypeInfo : public IUnknown {
 public:
  virtual HRESULT GetTypeComp(ITypeComp** out) = 0;
  // For the type information of a creatable class: a new instance.
  virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) = 0;

 protected:
  ~ITypeInfo() = default;
};

class ITypeLib : public IUnknown {
 public:
  // Finds up to *found classes or members called `name`; *found becomes the number found.
  virtual HRESULT FindName(std::u16string_view name, std::uint32_t hash, ITypeInfo** infos,
                           DISPID* ids, std::uint16_t* found) = 0;

 protected:
  ~ITypeLib() = default;
};

class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, ITypeInfo** out) = 0;
  // Calls member `id`. Arguments come in reverse order in `params`; a put passes its value
  // as the named argument DISPID_PROPERTYPUT. `result`, `excep` and `arg_err` may be null.
  virtual HRESULT Invoke(DISPID id, const Guid& iid, LCID lcid, std::uint16_t flags,
                         DispParams* params, Variant* result, ExcepInfo* excep,
                         std::uint32_t* arg_err) = 0;

 protected:
  ~IDispatch() = default;
};

class IConnectionPoint : public IUnknown {
 public:
  // The object calls the sink's IDispatch::Invoke for each event until Unadvise.
  virtual HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
 public:
  virtual HRESULT FindConnectionPoint(const Guid& iid, IConnectionPoint** out) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// The hash that ITypeComp::Bind and ITypeLib::FindName expect: case-insensitive. Four
// code units per step, the steps folded in by rotation and addition so that their
// multiplications do not wait for one another. Defined here so that the hash of a member
// name written in the program is worked out when the program is compiled.
constexpr std::uint32_t LHashValOfName(std::u16string_view name) {
  // Every code unit with bit 0x20 cleared: names that are equal but for the case of ASCII
  // letters give equal words (other code units may collide too, which only costs a compare).
  constexpr std::uint64_t kCaseBits = 0xFFDFFFDFFFDFFFDFull;
  constexpr std::uint64_t kMultiplier = 0xFF51AFD7ED558CCDull;
  const std::size_t size = name.size();
  std::uint64_t h = size * 0x9E3779B97F4A7C15ull;
  std::size_t i = 0;
  for (; size - i >= 4; i += 4) {
    const std::uint64_t w = std::uint64_t{name[i]} | std::uint64_t{name[i + 1]} << 16 |
                            std::uint64_t{name[i + 2]} << 32 | std::uint64_t{name[i + 3]} << 48;
    h = std::rotl(h, 23) + (w & kCaseBits) * kMultiplier;
  }
  if (i < size) {
    std::uint64_t w = name[i];
    if (i + 1 < size) w |= std::uint64_t{name[i + 1]} << 16;
    if (i + 2 < size) w |= std::uint64_t{name[i + 2]} << 32;
    h = std::rotl(h, 23) + (w & kCaseBits) * kMultiplier;
  }
  h ^= h >> 32;
  h *= 0xC4CEB9FE1A85EC53ull;
  return static_cast<std::uint32_t>(h ^ (h >> 29));
}

// Case-insensitive comparison of member and class names (ASCII letters fold).
bool NamesEqual(std::u16string_view a, std::u16string_view b);

// The locale of every call of the model: Chinese (PRC), 2052. Texts made from numbers and
// dates follow it whatever locale is passed.
LCID GetUserDefaultLCID();

}  // namespace lanzhou::automation
