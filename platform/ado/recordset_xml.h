// The reader of XML persisted recordsets (format in docs/recordset-xml.md).
//
// Any byte sequence may be passed: bytes that are not such a recordset give false and a
// short reason, never a crash. Pure function; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/ado/rowset.h"

namespace lanzhou::ado {

bool ParseRecordsetXml(std::span<const std::uint8_t> bytes, Rowset* out, std::string* error);

}  // namespace lanzhou::ado
