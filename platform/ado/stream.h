// AdoStream: the "ADODB.Stream" object (members in ado.h). An in-memory byte stream.
//
// Writing a byte array into an empty stream keeps the array's buffer instead of copying
// it (the buffer is immutable while shared); the stream copies it only when a later write
// changes its bytes.
//
// Apartment-bound (Threading::kApartment): created, used and released on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/automation/dispatch_object.h"

namespace lanzhou::ado {

// Answered by an AdoStream's QueryInterface with the stream itself, so that a Recordset of
// this library can read a stream passed to Open.
inline constexpr automation::Guid IID_AdoStreamBytes =
    automation::GuidOf("6E1A7C40-3B1D-4F51-9E2A-5B8C0D7A1F02");

class AdoStream final : public automation::DispatchObject {
 public:
  static automation::HRESULT Create(automation::IUnknown** out);

  // The bytes from the position to the end; empty when closed.
  std::span<const std::uint8_t> Remaining() const;
  std::span<const std::uint8_t> bytes() const {
    return shared_ ? std::span<const std::uint8_t>(*shared_) : std::span<const std::uint8_t>(own_);
  }

 protected:
  automation::HRESULT InvokeMember(automation::DISPID id, automation::INVOKEKIND kind,
                                   std::span<const automation::Variant* const> args,
                                   automation::Variant* result,
                                   automation::ExcepInfo* excep) override;
  automation::HRESULT QueryOther(const automation::Guid& iid, void** out) override;

 private:
  AdoStream();

  // The bytes, for changing them: a shared buffer is first copied into `own_`.
  std::vector<std::uint8_t>& Own();

  bool open_ = false;
  int type_ = 2;  // adTypeText until set
  // The content is `shared_` when set, else `own_`.
  std::shared_ptr<const std::vector<std::uint8_t>> shared_;
  std::vector<std::uint8_t> own_;
  std::size_t position_ = 0;
};

}  // namespace lanzhou::ado
