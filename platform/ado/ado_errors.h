// The errors that the ADO objects raise: number and description.
#pragma once

#include <string_view>

#include "platform/automation/dispatch_object.h"

namespace lanzhou::ado {

// Pairs an ADO error number with its fixed message; each constant below is one error a member can
// raise, and RaiseAdo turns it into a failed Invoke.
struct AdoError {
  int number;
  std::u16string_view description;
};

inline constexpr AdoError kErrArguments{
    3001,
    u"Arguments are of the wrong type, are out of acceptable range, or are in conflict "
    u"with one another."};
inline constexpr AdoError kErrNoCurrentRecord{
    3021,
    u"Either BOF or EOF is True, or the current record has been deleted. Requested "
    u"operation requires a current record."};
inline constexpr AdoError kErrNotInContext{3219, u"Operation is not allowed in this context."};
inline constexpr AdoError kErrItemNotFound{
    3265,
    u"Item cannot be found in the collection corresponding to the requested name or "
    u"ordinal."};
inline constexpr AdoError kErrClosed{3704, u"Operation is not allowed when the object is closed."};
inline constexpr AdoError kErrOpen{3705, u"Operation is not allowed when the object is open."};
inline constexpr AdoError kErrBadSource{
    3709, u"Recordset cannot be created. Source XML is incomplete or invalid."};

// Returns the HRESULT from DispatchObject::Raise so an InvokeMember can end with a single return;
// the object's ProgID goes in as the source, and the number is what callers read back as the
// raised error.
inline automation::HRESULT RaiseAdo(automation::ExcepInfo* excep, const AdoError& e,
                                    std::u16string_view source) {
  return automation::DispatchObject::Raise(excep, e.number, source, e.description);
}

}  // namespace lanzhou::ado
