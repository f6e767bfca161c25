/*
 * Implements Variant's copy, move and release rules and the reference-following copy
 * VariantCopyInd. CopyFrom and ReleaseValue are the two switches that know which tags hold a
 * resource: texts, object references and byte arrays, the same four that Owns lists; every other
 * tag is copied as raw union bytes. Each setter and assignment clears the variant before writing,
 * so CopyFrom always starts from an empty variant. VariantCopyInd dereferences one VT_BYREF level
 * into a local and assigns `*dest` only on success, so a failure leaves `*dest` as it was.
 */
#include "platform/automation/variant.h"

#include <cstring>
#include <new>
#include <utility>

namespace lanzhou::automation {

// VT_BYREF is refused before the switch, so no by-reference tag is known. The only array tag
// accepted is VT_ARRAY | VT_UI1. VT_VARIANT is not listed, so a by-value VT_VARIANT counts as
// unknown here.
bool IsKnownVarType(VARTYPE vt) {
  if (vt & VT_BYREF) return false;
  if (vt == (VT_ARRAY | VT_UI1)) return true;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
      return true;
    default:
      return false;
  }
}

// Delegating to the default constructor first makes this VT_EMPTY, which is the state CopyFrom
// needs.
Variant::Variant(const Variant& other) : Variant() { CopyFrom(other); }

// The delegated default constructor leaves this empty, so the Clear inside the move assignment
// releases nothing.
Variant::Variant(Variant&& other) noexcept : Variant() { *this = std::move(other); }

Variant& Variant::operator=(const Variant& other) {
  if (this == &other) return *this;
  if (other.vt_ == VT_UNKNOWN || other.vt_ == VT_DISPATCH || other.vt_ == (VT_ARRAY | VT_UI1)) {
    // Copied before this value is released: releasing it may end what `other` lives in.
    Variant copy(other);
    *this = std::move(copy);
  } else {
    // Texts and plain values: releasing this value cannot touch `other`'s (a shared text
    // keeps its other holder's count).
    Clear();
    CopyFrom(other);
  }
  return *this;
}

// Only a text needs a real move construction, because Bstr is not plain bits. Object pointers and
// arrays move by copying the union bytes. Ownership passes because `other` is then reset to
// VT_EMPTY without ReleaseValue, so nothing is released twice.
Variant& Variant::operator=(Variant&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  vt_ = other.vt_;
  if (vt_ == VT_BSTR) {
    new (&u_.bstr) Bstr(std::move(other.u_.bstr));
    // Ends the moved-from Bstr's lifetime before the union member is overwritten by `i8 = 0`.
    other.u_.bstr.~Bstr();
  } else {
    std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof u_);
  }
  other.vt_ = VT_EMPTY;
  other.u_.i8 = 0;
  return *this;
}

// vt_ is written last. If the Bstr copy or Clone throws, this variant stays VT_EMPTY and its
// destructor releases nothing.
void Variant::CopyFrom(const Variant& other) {
  // Precondition: this variant is empty.
  switch (other.vt_) {
    case VT_BSTR:
      new (&u_.bstr) Bstr(other.u_.bstr);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof u_);
      // A null object is copied as null and takes no reference.
      if (u_.unknown) u_.unknown->AddRef();
      break;
    case VT_ARRAY | VT_UI1:
      // The array is deep-copied, so each variant owns its own bytes. A null array stays null.
      u_.array = other.u_.array ? other.u_.array->Clone().release() : nullptr;
      break;
    default:
      std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof u_);
      break;
  }
  vt_ = other.vt_;
}

// Leaves vt_ alone. Clear resets it afterwards; in the destructor no reset is needed.
void Variant::ReleaseValue() {
  switch (vt_) {
    case VT_BSTR:
      u_.bstr.~Bstr();
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (u_.unknown) u_.unknown->Release();
      break;
    case VT_ARRAY | VT_UI1:
      delete u_.array;
      break;
    default:
      break;
  }
}

void Variant::SetBstr(Bstr text) {
  Clear();
  new (&u_.bstr) Bstr(std::move(text));
  vt_ = VT_BSTR;
}

void Variant::SetUnknown(IUnknown* object) {
  if (object) object->AddRef();  // before Clear(): `object` may be what this variant holds
  Clear();
  u_.unknown = object;
  vt_ = VT_UNKNOWN;
}

void Variant::SetDispatch(IDispatch* object) {
  if (object) object->AddRef();
  Clear();
  u_.dispatch = object;
  vt_ = VT_DISPATCH;
}

// No AddRef: the caller's reference becomes the variant's, and Clear or destruction releases it
// later.
void Variant::AdoptUnknown(IUnknown* object) {
  Clear();
  u_.unknown = object;
  vt_ = VT_UNKNOWN;
}

void Variant::AdoptDispatch(IDispatch* object) {
  Clear();
  u_.dispatch = object;
  vt_ = VT_DISPATCH;
}

// Reads through the `unknown` member for both object tags, as CopyFrom and ReleaseValue do. The
// variant is reset without Release, so the returned reference now belongs to the caller.
IUnknown* Variant::DetachObject() {
  if (vt_ != VT_UNKNOWN && vt_ != VT_DISPATCH) return nullptr;
  IUnknown* object = u_.unknown;
  vt_ = VT_EMPTY;
  u_.i8 = 0;
  return object;
}

void Variant::SetByteArray(std::unique_ptr<SafeArray> array) {
  Clear();
  u_.array = array.release();
  vt_ = VT_ARRAY | VT_UI1;
}

// `base` is not checked, and the target is never owned: Clear of a by-reference variant releases
// nothing, because Owns is false for any VT_BYREF tag.
void Variant::SetByRef(VARTYPE base, void* target) {
  Clear();
  u_.byref = target;
  vt_ = static_cast<VARTYPE>(base | VT_BYREF);
}

HRESULT VariantCopyInd(Variant* dest, const Variant& src) {
  if (!src.is_byref()) {
    *dest = src;
    return S_OK;
  }
  const VARTYPE base = src.vt() & ~VT_BYREF;
  // A null reference is refused before anything is dereferenced.
  if (!src.byref<void>()) return E_INVALIDARG;
  Variant value;
  switch (base) {
    case VT_VARIANT: {
      const Variant& inner = *src.byref<Variant>();
      // A reference to a by-reference variant is refused, so at most two levels are ever walked. A
      // plain inner variant is copied by the recursive call, which takes the by-value branch.
      if (inner.vt() == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
      return VariantCopyInd(dest, inner);
    }
    case VT_I1:
      value.SetI1(*src.byref<std::int8_t>());
      break;
    case VT_UI1:
      value.SetUI1(*src.byref<std::uint8_t>());
      break;
    case VT_I2:
      value.SetI2(*src.byref<std::int16_t>());
      break;
    case VT_UI2:
      value.SetUI2(*src.byref<std::uint16_t>());
      break;
    case VT_I4:
      value.SetI4(*src.byref<std::int32_t>());
      break;
    case VT_UI4:
      value.SetUI4(*src.byref<std::uint32_t>());
      break;
    case VT_I8:
      value.SetI8(*src.byref<std::int64_t>());
      break;
    case VT_UI8:
      value.SetUI8(*src.byref<std::uint64_t>());
      break;
    case VT_R4:
      value.SetR4(*src.byref<float>());
      break;
    case VT_R8:
      value.SetR8(*src.byref<double>());
      break;
    case VT_DATE:
      value.SetDate(*src.byref<double>());
      break;
    case VT_BOOL:
      // Any non-zero stored short counts as true and is stored as VARIANT_TRUE.
      value.SetBool(*src.byref<std::int16_t>() != 0);
      break;
    case VT_ERROR:
      value.SetError(*src.byref<HRESULT>());
      break;
    case VT_DECIMAL:
      value.SetDecimal(*src.byref<Decimal>());
      break;
    case VT_BSTR:
      // Copies the Bstr out of the referenced storage, which keeps its own value.
      value.SetBstr(*src.byref<Bstr>());
      break;
    case VT_UNKNOWN:
      // SetUnknown takes a new reference; the pointed-at pointer keeps the one it had.
      value.SetUnknown(*src.byref<IUnknown*>());
      break;
    case VT_DISPATCH:
      value.SetDispatch(*src.byref<IDispatch*>());
      break;
    case VT_ARRAY | VT_UI1: {
      SafeArray* array = *src.byref<SafeArray*>();
      // The referenced array is cloned, not shared; a null array gives a null byte array.
      value.SetByteArray(array ? array->Clone() : nullptr);
      break;
    }
    default:
      // Any other base tag is not a type the model can copy.
      return DISP_E_BADVARTYPE;
  }
  *dest = std::move(value);
  return S_OK;
}

}  // namespace lanzhou::automation
