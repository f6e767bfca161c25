// Late-bound automation calls: object creation by name (rg_ChuangJianDuiXiang) and get,
// put and call of a member by name (rg_DiaoYongChengYuan).
//
// A call names its arguments with a signature: one letter per parameter as the caller
// writes it; the first `skip` letters stand for the call's own fixed parameters and are
// not arguments. The letters:
//   b 8-bit integer (VT_I1)   s 16-bit integer (VT_I2)   c 16-bit character (VT_UI2)
//   n 32-bit integer (VT_I4)  l 64-bit integer (VT_I8)   M p r pointer-sized (VT_I8)
//   F float (VT_R4)           f double (VT_R8)           B boolean (VT_BOOL, -1 / 0)
//   S text (VT_BSTR, a copy)
//   C object: nullptr = a missing argument; a CComVariantWraper* = its value; a
//     CComObjectWraper* = VT_UNKNOWN for a parameter declared VT_UNKNOWN, VT_DISPATCH for
//     one declared VT_DISPATCH, else a null VT_UNKNOWN; a BoxedValue* = its value.
// Integer letters take C++ integers (and bool), F and f numbers, B bool or an integer,
// S text; anything else cannot be passed (-5).
//
// Result codes, kept as the wrapper's last error after every call:
//   0 success                    -7 empty name, no such member; DISP_E_MEMBERNOTFOUND
//  -1 the wrapper is empty        -8 DISP_E_NONAMEDARGS
//  -2 the object has no IDispatch -9 DISP_E_OVERFLOW
//  -3 no type information        -10 DISP_E_PARAMNOTFOUND
//  -4 too many arguments;        -11 DISP_E_TYPEMISMATCH
//     DISP_E_BADPARAMCOUNT       -12 DISP_E_PARAMNOTOPTIONAL
//  -5 an argument that cannot be -13 the result does not convert to the integer or
//     passed; DISP_E_BADVARTYPE      object form
//  -6 the member raised an error -14 any other failure of Invoke
//     (DISP_E_EXCEPTION)
//
// Nothing here raises or reports: a failure is the form's empty result plus the code.
// A wrapper is used on the thread that created its object; creation needs the thread's
// apartment open (lanzhou::automation::CoInitializeEx).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "middleware/boxed_value.h"
#include "middleware/com_object_wrapper.h"
#include "middleware/com_variant_wrapper.h"
#include "platform/automation/interfaces.h"

namespace lanzhou::middleware {

// Kinds of rg_DiaoYongChengYuan.
inline constexpr int kGet = 0;
inline constexpr int kPut = 1;
inline constexpr int kCall = 2;

// One argument of a late-bound call, as the C++ caller passes it; the signature letter
// decides how it is read.
class CallArg {
 public:
  enum class Kind { kInteger, kReal, kBool, kText, kNull, kVariant, kObject, kBoxed };

  template <std::integral T>
  requires(!std::same_as<T, bool>) CallArg(T v)
      : kind_(Kind::kInteger), integer_(static_cast<std::int64_t>(v)) {}
  template <std::floating_point T>
  CallArg(T v) : kind_(Kind::kReal), real_(static_cast<double>(v)) {}
  CallArg(bool v) : kind_(Kind::kBool), integer_(v ? 1 : 0) {}
  CallArg(std::u16string_view text) : kind_(Kind::kText), text_(text) {}
  CallArg(const char16_t* text) : kind_(Kind::kText), text_(text ? text : u"") {}
  CallArg(const CWString& text) : kind_(Kind::kText), text_(text) {}
  CallArg(std::nullptr_t) : kind_(Kind::kNull) {}
  CallArg(const CComVariantWraper* v) : kind_(v ? Kind::kVariant : Kind::kNull), variant_(v) {}
  CallArg(const CComObjectWraper* o) : kind_(o ? Kind::kObject : Kind::kNull), object_(o) {}
  CallArg(BoxedValue* b) : kind_(b ? Kind::kBoxed : Kind::kNull), boxed_(b) {}

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return integer_; }
  double real() const { return real_; }
  std::u16string_view text() const { return text_; }
  const CComVariantWraper* variant() const { return variant_; }
  const CComObjectWraper* object() const { return object_; }
  BoxedValue* boxed() const { return boxed_; }

 private:
  Kind kind_;
  std::int64_t integer_ = 0;
  double real_ = 0;
  std::u16string_view text_;
  const CComVariantWraper* variant_ = nullptr;
  const CComObjectWraper* object_ = nullptr;
  BoxedValue* boxed_ = nullptr;
};

}  // namespace lanzhou::middleware

// Creates the object `name` (a ProgID, or a class id in braces; leading characters up to
// U+0020 are skipped) into `wrapper`, through the type library `type_library_file` first
// when one is given. On failure the wrapper keeps its object and its last error.
bool rg_ChuangJianDuiXiang(CComObjectWraper& wrapper, std::u16string_view name,
                           std::u16string_view type_library_file);

namespace lanzhou::middleware::late_bound {
// One call as rg_DiaoYongChengYuan names it; the forms below take it by reference.
struct Request {
  int kind;
  std::u16string_view name;
  std::uint32_t name_hash;  // LHashValOfName(name)
  int skip;
  std::u16string_view signature;
  std::span<const CallArg> args;
};
// The call itself: binds the name, builds the arguments, invokes, stores and returns the
// code; `result` receives the member's result (cleared on failure).
std::int32_t Call(CComObjectWraper& wrapper, const Request& request,
                  lanzhou::automation::Variant* result);
bool NoResult(CComObjectWraper& wrapper, const Request& request);
std::int32_t IntegerResult(CComObjectWraper& wrapper, const Request& request);
CComVariantWraper VariantResult(CComObjectWraper& wrapper, const Request& request);
CComObjectWraper ObjectResult(CComObjectWraper& wrapper, const Request& request);
}  // namespace lanzhou::middleware::late_bound

// Gets (kind 0), puts (1) or calls (2) the member `name` of the wrapper's object. The
// result form is the template argument:
//   bool              success
//   std::int32_t      the result as a 32-bit integer, 0 on failure
//   CComVariantWraper the result, VT_EMPTY on failure
//   CComObjectWraper  the result object, empty on failure
template <class Result = bool, class... Args>
Result rg_DiaoYongChengYuan(CComObjectWraper& wrapper, int kind, std::u16string_view name, int skip,
                            std::u16string_view signature, Args&&... args) {
  namespace late_bound = lanzhou::middleware::late_bound;
  using lanzhou::middleware::CallArg;
  const CallArg list[] = {CallArg(std::forward<Args>(args))..., CallArg(nullptr)};
  // The name's hash is computed here, where a name written in the program is a constant
  // and so is its hash.
  const late_bound::Request request{
      kind, name,      lanzhou::automation::LHashValOfName(name),
      skip, signature, std::span<const CallArg>(list, sizeof...(Args))};
  if constexpr (std::is_same_v<Result, bool>) {
    return late_bound::NoResult(wrapper, request);
  } else if constexpr (std::is_same_v<Result, std::int32_t>) {
    return late_bound::IntegerResult(wrapper, request);
  } else if constexpr (std::is_same_v<Result, CComVariantWraper>) {
    return late_bound::VariantResult(wrapper, request);
  } else {
    static_assert(std::is_same_v<Result, CComObjectWraper>, "no such result form");
    return late_bound::ObjectResult(wrapper, request);
  }
}
