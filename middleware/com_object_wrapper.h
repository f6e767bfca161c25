// CComObjectWraper: holds one automation object (a counted IUnknown reference, may be
// empty) and the result code of the last late-bound call made on it (late_bound_call.h).
//
// Copies share the object (each holds its own reference). Replacing the object releases
// the old one; destruction releases it. Used on the thread that created its object.
#pragma once

#include <cstdint>

#include "platform/automation/unknown.h"
#include "runtime/object_base.h"

class CComObjectWraper : public CObjectBase {
 public:
  CComObjectWraper() = default;
  explicit CComObjectWraper(lanzhou::automation::ComPtr<lanzhou::automation::IUnknown> object)
      : object_(std::move(object)) {}
  CComObjectWraper(const CComObjectWraper&) = default;
  CComObjectWraper(CComObjectWraper&&) = default;
  CComObjectWraper& operator=(const CComObjectWraper&) = default;
  CComObjectWraper& operator=(CComObjectWraper&&) = default;
  ~CComObjectWraper() override = default;

  const char* ClassName() const override { return "CComObjectWraper"; }
  // " { IUnknown*: 0x…}" with the object's address in upper-case hex, or "{ 空 }".
  CWString DebugText() const override;

  lanzhou::automation::IUnknown* object() const { return object_.get(); }
  bool empty() const { return !object_; }
  // Holds `object` instead, releasing what was held.
  void Attach(lanzhou::automation::ComPtr<lanzhou::automation::IUnknown> object) {
    object_ = std::move(object);
  }

  std::int32_t last_error() const { return last_error_; }
  void set_last_error(std::int32_t code) { last_error_ = code; }

 private:
  lanzhou::automation::ComPtr<lanzhou::automation::IUnknown> object_;
  std::int32_t last_error_ = 0;
};
