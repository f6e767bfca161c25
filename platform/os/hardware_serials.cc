#include "platform/os/hardware_serials.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace lanzhou {
namespace {

// The kernel exposes the firmware's identification strings here; the serials are readable
// by root only on most systems.
constexpr char kDmiDir[] = "/sys/class/dmi/id/";

std::string ReadDmiField(const char* name) {
  std::ifstream in(std::string(kDmiDir) + name);
  if (!in) return {};
  std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\r')) {
    value.pop_back();
  }
  return value;
}

}  // namespace

std::string ReadBaseboardSerial() { return ReadDmiField("board_serial"); }

std::string ReadBiosSerial() { return ReadDmiField("product_serial"); }

std::string ReadProcessorId() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return {};
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", edx, eax);
  return text;
#else
  return {};
#endif
}

}  // namespace lanzhou
