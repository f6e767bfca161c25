// The recordset stand-in: "ADODB.Stream" and "ADODB.Recordset" in the automation model,
// reachable only through it (create by ProgID, call members by name).
//
//   ADODB.Stream     Open(), Close(), Type (get/put: 1 binary, 2 text), Write(bytes),
//                    Read([count]), Position (get/put), Size, State
//   ADODB.Recordset  Open(source stream, [connection], [cursor], [lock], [options]),
//                    Close(), MoveNext(), RecordCount, EOF, BOF, State, Fields
//   Fields           Count, Item(position or name) (the default member)
//   Field            Value (the default member), Name, Type
//
// A Recordset opens from a Stream holding an XML persisted recordset
// (docs/recordset-xml.md), read from the stream's position to its end. Misuse raises an
// error as ADO does (DISP_E_EXCEPTION): reading a closed object, a field with no current
// record, moving past the end, a field position past the last, bytes that are not a
// recordset. The Recordset offers the connection point of the recordset events
// (IID_RecordsetEvents): MoveNext fires WillMove, then EndOfRecordset when it passes the
// last record, then MoveComplete.
//
// The classes register themselves when this library is linked. Objects are apartment-bound
// (interfaces.h): each is created, used and released on one thread, and counts its
// references without atomics.
#pragma once

#include "platform/automation/guid.h"

namespace lanzhou::ado {

inline constexpr automation::Guid CLSID_Recordset =
    automation::GuidOf("00000535-0000-0010-8000-00AA006D2EA4");
inline constexpr automation::Guid CLSID_Stream =
    automation::GuidOf("00000566-0000-0010-8000-00AA006D2EA4");
inline constexpr automation::Guid IID_RecordsetEvents =
    automation::GuidOf("00000266-0000-0010-8000-00AA006D2EA4");

// Values of the members' parameters.
inline constexpr int adTypeBinary = 1;
inline constexpr int adTypeText = 2;
inline constexpr int adOpenForwardOnly = 0;
inline constexpr int adLockReadOnly = 1;
inline constexpr int adCmdFile = 256;
inline constexpr int adStateClosed = 0;
inline constexpr int adStateOpen = 1;

// Dispatch ids of the recordset events, in the order of the events interface.
inline constexpr int kWillChangeField = 9;
inline constexpr int kFieldChangeComplete = 10;
inline constexpr int kWillChangeRecord = 11;
inline constexpr int kRecordChangeComplete = 12;
inline constexpr int kWillChangeRecordset = 13;
inline constexpr int kRecordsetChangeComplete = 14;
inline constexpr int kWillMove = 15;
inline constexpr int kMoveComplete = 16;
inline constexpr int kEndOfRecordset = 17;
inline constexpr int kFetchProgress = 18;
inline constexpr int kFetchComplete = 19;

// Event arguments: the reason of a move by MoveNext and the status of a finished step.
inline constexpr int adRsnMoveNext = 13;
inline constexpr int adStatusOK = 1;

// Registers both classes (again); done automatically when the library is linked.
void RegisterAdoClasses();

}  // namespace lanzhou::ado
