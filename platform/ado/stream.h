// AdoStream: the "ADODB.Stream" object (members in ado.h). An in-memory byte stream.
#pragma once

#include <cstdint>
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

 protected:
  automation::HRESULT InvokeMember(automation::DISPID id, automation::INVOKEKIND kind,
                                   std::span<const automation::Variant* const> args,
                                   automation::Variant* result,
                                   automation::ExcepInfo* excep) override;
  automation::HRESULT QueryOther(const automation::Guid& iid, void** out) override;

 private:
  AdoStream();

  bool open_ = false;
  int type_ = 2;  // adTypeText until set
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace lanzhou::ado
