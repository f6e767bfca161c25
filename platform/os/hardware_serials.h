// The machine's hardware serial numbers, as the firmware tables and the processor report
// them. Each read returns the empty text when the value cannot be read (no such table, no
// permission). Safe to call from any thread.
#pragma once

#include <string>

namespace lanzhou {

// The baseboard's serial number (SMBIOS baseboard information).
std::string ReadBaseboardSerial();

// The processor id: the 32-bit feature words EDX and EAX of processor information leaf 1,
// as 16 upper-case hexadecimal digits (EDX first). Empty on processors without that leaf.
std::string ReadProcessorId();

// The system's serial number as the BIOS reports it (SMBIOS system information).
std::string ReadBiosSerial();

}  // namespace lanzhou
