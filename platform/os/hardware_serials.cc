/*
 * Reads machine identifiers: the firmware's board and product serials from the kernel's DMI files,
 * the machine id, and the processor's CPUID leaf 1 registers. File paths are resolved under
 * `root`, with a slash added when it is missing. A DMI serial that is empty or unreadable falls
 * back to the machine id, and etc/machine-id falls back to var/lib/dbus/machine-id. The result is
 * empty only when every source fails. ReadProcessorId reads no files and is empty off x86.
 */
#include "platform/os/hardware_serials.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace lanzhou {
namespace {

// The kernel exposes the firmware's identification strings here.
constexpr char kDmiDir[] = "sys/class/dmi/id/";

// The contents of `root` + `path` without trailing line breaks and spaces; empty when the
// file cannot be read.
std::string ReadValue(const std::string& root, const std::string& path) {
  std::string name = root;
  // An empty root becomes "/", and "/mnt" becomes "/mnt/".
  if (name.empty() || name.back() != '/') name += '/';
  std::ifstream in(name + path);
  if (!in) return {};
  std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  // Only trailing newlines, spaces and carriage returns are removed. Leading text is kept.
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\r')) {
    value.pop_back();
  }
  return value;
}

std::string DmiSerialOrMachineId(const std::string& root, const char* field) {
  std::string serial = ReadValue(root, std::string(kDmiDir) + field);
  // A file that exists but holds only whitespace counts as missing.
  return serial.empty() ? ReadMachineId(root) : serial;
}

}  // namespace

std::string ReadBaseboardSerial(const std::string& root) {
  return DmiSerialOrMachineId(root, "board_serial");
}

std::string ReadBiosSerial(const std::string& root) {
  return DmiSerialOrMachineId(root, "product_serial");
}

std::string ReadMachineId(const std::string& root) {
  std::string id = ReadValue(root, "etc/machine-id");
  return id.empty() ? ReadValue(root, "var/lib/dbus/machine-id") : id;
}

std::string ReadProcessorId() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Zero means leaf 1 is not available.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return {};
  char text[17];
  // Prints edx then eax as 8 uppercase hex digits each. The 16 characters plus the terminator fill
  // the 17-byte buffer.
  std::snprintf(text, sizeof text, "%08X%08X", edx, eax);
  return text;
#else
  return {};
#endif
}

}  // namespace lanzhou
