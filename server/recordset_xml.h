// Writes a result set as an ADO XML persisted recordset (docs/recordset-xml.md).
#pragma once

#include <string>

#include "server/result_set.h"

namespace lanzhou::server {

// The UTF-8 bytes of `result` as an XML persisted recordset.
std::string RecordsetXml(const ResultSet& result);

}  // namespace lanzhou::server
