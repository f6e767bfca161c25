// The machine's hardware serial numbers, as the firmware tables and the processor report
// them. Safe to call from any thread.
//
// The firmware serials are readable by root only on most systems, and virtual machines
// often have none. Where one cannot be read (no such table, no permission, an empty value)
// the installation's machine id stands in for it, so that the serials stay stable per
// machine and differ between machines for every user.
//
// `root` is the folder the system's files are read under: "/" for this machine, a fake
// tree in tests.
#pragma once

#include <string>

namespace lanzhou {

inline constexpr char kSystemRoot[] = "/";

// The baseboard's serial number (SMBIOS baseboard information), else the machine id.
std::string ReadBaseboardSerial(const std::string& root = kSystemRoot);

// The processor id: the 32-bit feature words EDX and EAX of processor information leaf 1,
// as 16 upper-case hexadecimal digits (EDX first). Empty on processors without that leaf.
std::string ReadProcessorId();

// The system's serial number as the BIOS reports it (SMBIOS system information), else the
// machine id.
std::string ReadBiosSerial(const std::string& root = kSystemRoot);

// The installation's machine id: etc/machine-id, else var/lib/dbus/machine-id under
// `root`; empty when neither can be read.
std::string ReadMachineId(const std::string& root = kSystemRoot);

}  // namespace lanzhou
