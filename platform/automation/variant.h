// Variant: one value of the automation model, tagged with its type (var_type.h).
//
// A Variant owns what it holds: its text, its byte array, its reference to an object.
// Copying copies the value (texts are shared, arrays are duplicated, objects get a new
// reference); Clear() and destruction release it. A by-reference variant (VT_BYREF | t)
// points at storage it does not own, which must outlive it:
//   VT_BYREF | VT_VARIANT -> Variant*, VT_BYREF | VT_BSTR -> Bstr*,
//   VT_BYREF | VT_UNKNOWN -> IUnknown**, VT_BYREF | VT_DISPATCH -> IDispatch**,
//   VT_BYREF | VT_ARRAY | VT_UI1 -> SafeArray**, otherwise a pointer to the scalar.
// A Variant is a plain value: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/automation/bstr.h"
#include "platform/automation/decimal.h"
#include "platform/automation/interfaces.h"
#include "platform/automation/safe_array.h"
#include "platform/automation/var_type.h"

namespace lanzhou::automation {

class Variant {
 public:
  Variant() noexcept : vt_(VT_EMPTY) { u_.i8 = 0; }
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant() {
    if (Owns(vt_)) ReleaseValue();
  }

  // Named constructors for the common values.
  static Variant I4(std::int32_t v) {
    Variant r;
    r.SetI4(v);
    return r;
  }
  static Variant Text(std::u16string_view text) {
    Variant r;
    r.SetBstr(Bstr(text));
    return r;
  }
  static Variant Missing() {
    Variant r;
    r.SetError(DISP_E_PARAMNOTFOUND);
    return r;
  }

  VARTYPE vt() const { return vt_; }
  bool is_byref() const { return (vt_ & VT_BYREF) != 0; }
  bool is_array() const { return (vt_ & VT_ARRAY) != 0; }
  // A missing optional argument: VT_ERROR holding DISP_E_PARAMNOTFOUND.
  bool is_missing() const { return vt_ == VT_ERROR && u_.scode == DISP_E_PARAMNOTFOUND; }

  // Releases the value; the variant becomes VT_EMPTY.
  void Clear() {
    if (Owns(vt_)) ReleaseValue();
    vt_ = VT_EMPTY;
    u_.i8 = 0;
  }

  void SetNull() { Reset(VT_NULL); }
  void SetI1(std::int8_t v) { Reset(VT_I1), u_.i1 = v; }
  void SetUI1(std::uint8_t v) { Reset(VT_UI1), u_.ui1 = v; }
  void SetI2(std::int16_t v) { Reset(VT_I2), u_.i2 = v; }
  void SetUI2(std::uint16_t v) { Reset(VT_UI2), u_.ui2 = v; }
  void SetI4(std::int32_t v) { Reset(VT_I4), u_.i4 = v; }
  void SetUI4(std::uint32_t v) { Reset(VT_UI4), u_.ui4 = v; }
  void SetI8(std::int64_t v) { Reset(VT_I8), u_.i8 = v; }
  void SetUI8(std::uint64_t v) { Reset(VT_UI8), u_.ui8 = v; }
  void SetR4(float v) { Reset(VT_R4), u_.r4 = v; }
  void SetR8(double v) { Reset(VT_R8), u_.r8 = v; }
  void SetBool(bool v) { Reset(VT_BOOL), u_.boolean = v ? VARIANT_TRUE : VARIANT_FALSE; }
  void SetDate(double v) { Reset(VT_DATE), u_.date = v; }
  void SetDecimal(const Decimal& v) { Reset(VT_DECIMAL), u_.decimal = v; }
  void SetError(HRESULT scode) { Reset(VT_ERROR), u_.scode = scode; }
  void SetBstr(Bstr text);
  // Objects: the variant takes its own reference (a null object is allowed).
  void SetUnknown(IUnknown* object);
  void SetDispatch(IDispatch* object);
  // Objects whose reference the caller hands over (no AddRef; a null object is allowed).
  void AdoptUnknown(IUnknown* object);
  void AdoptDispatch(IDispatch* object);
  // For a VT_UNKNOWN or VT_DISPATCH variant: gives its reference to the caller and becomes
  // VT_EMPTY. Null for any other type.
  IUnknown* DetachObject();
  void SetByteArray(std::unique_ptr<SafeArray> array);
  // VT_BYREF | `base`, pointing at `target` (see the table above).
  void SetByRef(VARTYPE base, void* target);

  std::int8_t i1() const { return u_.i1; }
  std::uint8_t ui1() const { return u_.ui1; }
  std::int16_t i2() const { return u_.i2; }
  std::uint16_t ui2() const { return u_.ui2; }
  std::int32_t i4() const { return u_.i4; }
  std::uint32_t ui4() const { return u_.ui4; }
  std::int64_t i8() const { return u_.i8; }
  std::uint64_t ui8() const { return u_.ui8; }
  float r4() const { return u_.r4; }
  double r8() const { return u_.r8; }
  std::int16_t boolean() const { return u_.boolean; }
  double date() const { return u_.date; }
  const Decimal& decimal() const { return u_.decimal; }
  HRESULT scode() const { return u_.scode; }
  const Bstr& bstr() const { return u_.bstr; }
  IUnknown* unknown() const { return u_.unknown; }
  IDispatch* dispatch() const { return u_.dispatch; }
  SafeArray* array() const { return u_.array; }
  template <class T>
  T* byref() const {
    return static_cast<T*>(u_.byref);
  }
  // Where the value is stored, for a VT_BYREF variant of the same type pointing at it.
  void* storage() { return &u_; }

 private:
  void Reset(VARTYPE vt) {
    Clear();
    vt_ = vt;
  }
  void CopyFrom(const Variant& other);
  // Types whose value the variant must release; the others are plain bits.
  static bool Owns(VARTYPE vt) {
    return vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH || vt == (VT_ARRAY | VT_UI1);
  }
  void ReleaseValue();

  VARTYPE vt_;
  union Storage {
    Storage() : i8(0) {}
    ~Storage() {}
    std::int8_t i1;
    std::uint8_t ui1;
    std::int16_t i2;
    std::uint16_t ui2;
    std::int32_t i4;
    std::uint32_t ui4;
    std::int64_t i8;
    std::uint64_t ui8;
    float r4;
    double r8;
    double date;
    std::int16_t boolean;
    HRESULT scode;
    Decimal decimal;
    Bstr bstr;
    IUnknown* unknown;
    IDispatch* dispatch;
    SafeArray* array;
    void* byref;
  } u_;
};

// `size` variants, VT_EMPTY at first, kept on the stack when there are at most kInline.
template <std::size_t kInline>
class SmallVariantArray {
 public:
  explicit SmallVariantArray(std::size_t size) : size_(size) {
    data_ = size <= kInline ? reinterpret_cast<Variant*>(inline_) : heap_.allocate(size);
    for (std::size_t i = 0; i < size; ++i) new (&data_[i]) Variant();
  }
  SmallVariantArray(const SmallVariantArray&) = delete;
  SmallVariantArray& operator=(const SmallVariantArray&) = delete;
  ~SmallVariantArray() {
    for (std::size_t i = 0; i < size_; ++i) data_[i].~Variant();
    if (size_ > kInline) heap_.deallocate(data_, size_);
  }
  Variant& operator[](std::size_t i) { return data_[i]; }
  Variant* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  Variant* data_;
  std::allocator<Variant> heap_;
  alignas(Variant) unsigned char inline_[kInline * sizeof(Variant)];
};

// The arguments of IDispatch::Invoke: `count` values in reverse order (the last argument
// first); the first `named_count` of them are named by `named_ids`.
struct DispParams {
  Variant* args = nullptr;
  DISPID* named_ids = nullptr;
  std::uint32_t count = 0;
  std::uint32_t named_count = 0;
};

// What a member that raised an error tells about it.
struct ExcepInfo {
  std::int32_t code = 0;  // the object's own error number
  std::u16string source;
  std::u16string description;
  HRESULT scode = S_OK;
};

// Copies `src` into `*dest`, following one level of reference: a VT_BYREF value gives the
// value it points at. E_INVALIDARG for a reference to a by-reference variant.
HRESULT VariantCopyInd(Variant* dest, const Variant& src);

// Converts `src` (followed through a reference) to type `vt` into `*dest`; `dest` may be
// `&src`. Text and numbers convert both ways in the Chinese locale; VT_EMPTY gives 0 or
// ""; VT_NULL, errors and arrays convert to nothing else (DISP_E_TYPEMISMATCH); a value
// out of the target's range gives DISP_E_OVERFLOW; objects convert to VT_UNKNOWN and
// VT_DISPATCH (through QueryInterface). On failure *dest is left as it was. Of `flags`,
// VARIANT_ALPHABOOL counts (a boolean as "True"/"False" text); the others are ignored.
HRESULT VariantChangeType(Variant* dest, const Variant& src, std::uint16_t flags, VARTYPE vt);

}  // namespace lanzhou::automation
