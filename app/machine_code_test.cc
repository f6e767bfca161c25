#include "app/machine_code.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using lanzhou::W;

TEST(ZhuanShuZiMa, MapsLettersAndDigitsByteByByte) {
  const struct {
    const char* text;
    const char* digits;
  } cases[] = {
      {"AB12", "1212"},
      {"ab-1", "121"},
      {"Z9", "269"},
      {"", ""},
      {"BFEBFBFF000906EA", "2652626600090651"},
      // U+9644: low byte 0x44 ("D") counts, the high byte does not.
      {"附", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rg_ZhuanShuZiMa(W(c.text)), W(c.digits));
  }
}

TEST(MixMachineCode, WorkedExampleAndLengthLimit) {
  EXPECT_EQ(lanzhou::MixMachineCode(u"12"), u"553533");
  EXPECT_EQ(lanzhou::MixMachineCode(u""), u"");
  EXPECT_EQ(lanzhou::MixMachineCode(u"0"), u"00");  // T = "00", U = "00"
  const CWString long_code = lanzhou::MixMachineCode(u"12345678901234567890");
  EXPECT_GE(long_code.size(), 13u);
  EXPECT_LE(long_code.size(), 14u);
  for (char16_t c : long_code) EXPECT_TRUE(c >= u'0' && c <= u'9');
}

TEST(MachineCode, ConcatenatesTheThreeSlotsInOrder) {
  const CWString code =
      lanzhou::MachineCodeFrom({[] { return std::string("1"); }, [] { return std::string(); },
                                [] { return std::string("2"); }},
                               nullptr);
  EXPECT_EQ(code, lanzhou::MixMachineCode(u"12"));
}

TEST(MachineCode, NoReadableSerialGivesTheEmptyCode) {
  int rounds = 0;
  const CWString code = lanzhou::MachineCodeFrom({nullptr, nullptr, nullptr}, [&] { ++rounds; });
  EXPECT_EQ(code, u"");
  EXPECT_EQ(rounds, 2001) << "the wait is bounded and dispatches events each round";
}

TEST(MachineCode, AHangingReaderIsLeftBehindAfterTheBoundedWait) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  const CWString code =
      lanzhou::MachineCodeFrom({[] { return std::string("1"); },
                                [release] {
                                  while (!*release)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  return std::string("7");
                                },
                                [] { return std::string("2"); }},
                               nullptr);
  *release = true;
  EXPECT_EQ(code, lanzhou::MixMachineCode(u"12"));
}

}  // namespace
