#include "platform/os/hardware_serials.h"

#include <gtest/gtest.h>

#include <cctype>

namespace lanzhou {
namespace {

TEST(HardwareSerials, ProcessorIdIsSixteenUpperCaseHexDigits) {
  const std::string id = ReadProcessorId();
#if defined(__x86_64__) || defined(__i386__)
  ASSERT_EQ(id.size(), 16u);
  for (char c : id) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << id;
#else
  EXPECT_TRUE(id.empty());
#endif
}

TEST(HardwareSerials, FirmwareSerialsCarryNoLineBreaks) {
  for (const std::string& s : {ReadBaseboardSerial(), ReadBiosSerial()}) {
    EXPECT_EQ(s.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace lanzhou
