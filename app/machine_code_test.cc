#include "app/machine_code.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/os/hardware_serials.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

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

// Readers that find nothing end the wait as readers that find a serial do: the wait does
// not run out its bound for an empty slot.
TEST(MachineCode, NoReadableSerialGivesTheEmptyCodeWithoutWaitingOutTheBound) {
  int rounds = 0;
  const CWString code = lanzhou::MachineCodeFrom(
      {nullptr, [] { return std::string(); }, [] { return std::string("-- "); }},
      [&] { ++rounds; });
  EXPECT_EQ(code, u"");
  EXPECT_LT(rounds, 2001) << "the wait ends when every reader has finished";
}

TEST(MachineCode, TheWaitIsBoundedForAReaderThatHangsAndDispatchesEventsMeanwhile) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  int rounds = 0;
  const CWString code =
      lanzhou::MachineCodeFrom({[] { return std::string(); },
                                [release] {
                                  while (!*release)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  return std::string("7");
                                },
                                [] { return std::string("2"); }},
                               [&] { ++rounds; });
  *release = true;
  EXPECT_EQ(code, lanzhou::MixMachineCode(u"2"));
  EXPECT_EQ(rounds, 2001);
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

// Long serials, with the expected digits worked out from the definition by hand, not by
// this code: every letter gives one or two digits, every byte of a code unit counts (U+4141
// gives "11", U+5A30 gives "0" then "26"), and the mixing of a long S keeps 14 digits.
TEST(MachineCode, LongSerialsGiveTheirExactDigitsAndCode) {
  const struct {
    const char* text;
    const char* digits;
  } serials[] = {
      {"To be filled by O.E.M.", "2015256912125422515513"},
      {"Default string", "45612112201920189147"},
      {"PF2ABCDE-xyz 0123456789", "1662123452425260123456789"},
      {"W1K2Z3\u4141\u5a30", "23111226311026"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "12345678910111213141516171819202122232425261234567891011121314151617181920212223242526"
       "0123456789"},
  };
  for (const auto& c : serials) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rg_ZhuanShuZiMa(W(c.text)), W(c.digits));
  }
  const struct {
    const char16_t* s;
    const char16_t* code;
  } mixes[] = {
      {u"123", u"110161407624"},  // T = 123 3 1 2 123, U = 106472111064: 12 digits
      {u"1234567", u"53053283298229"},
      {u"12345678901234567890", u"19813369775738"},
      {u"2652626600090651", u"33301348112083"},
      {u"9999999999999999999999999999", u"90099009900990"},
  };
  for (const auto& c : mixes) {
    SCOPED_TRACE(lanzhou::WideToUtf8(c.s));
    EXPECT_EQ(lanzhou::MixMachineCode(c.s), c.code);
  }
  // Baseboard, processor and BIOS serials as one machine's three readers give them.
  EXPECT_EQ(
      lanzhou::MixMachineCode(rg_ZhuanShuZiMa(u"MB-1234XYZ") +
                              rg_ZhuanShuZiMa(u"BFEBFBFF000906EA") + rg_ZhuanShuZiMa(u"SN 42")),
      u"58119218832881");
}

// The serials of a system tree: firmware serials where they can be read, the machine id
// where they cannot.
class MachineCodeOfASystemTree : public ::testing::Test {
 protected:
  void Write(const std::string& relative, const std::string& text) {
    const std::string path = root_.File(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(lanzhou::testing::WriteFileText(path, text));
  }
  // The code of the tree and the number of wait rounds it took.
  CWString Code(int* rounds) {
    *rounds = 0;
    return lanzhou::MachineCodeFrom(lanzhou::SerialReadersAt(root_.path()), [&] { ++*rounds; });
  }
  static CWString Digits(const std::string& serial) {
    return rg_ZhuanShuZiMa(lanzhou::Utf8ToWide(serial));
  }
  const CWString cpu_ = Digits(lanzhou::ReadProcessorId());
  lanzhou::testing::TempDir root_{"lz-machine"};
};

// Readable serials give the code they always gave: board, processor and BIOS digits mixed.
TEST_F(MachineCodeOfASystemTree, ReadableSerialsGiveTheCodeOfTheSerials) {
  Write("sys/class/dmi/id/board_serial", "BSN-12AB\n");
  Write("sys/class/dmi/id/product_serial", "PF3Z9 \n");
  Write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  int rounds = 0;
  EXPECT_EQ(Code(&rounds), lanzhou::MixMachineCode(Digits("BSN-12AB") + cpu_ + Digits("PF3Z9")));
  EXPECT_LT(rounds, 2001);
}

// Without firmware serials (an ordinary user, a virtual machine) the machine id stands in
// for each: the code is the same at every press and differs between installations.
TEST_F(MachineCodeOfASystemTree, UnreadableSerialsTakeTheMachineIdInstead) {
  const struct {
    const char* label;
    const char* file;
    const char* id;
  } cases[] = {
      {"machine-id", "etc/machine-id", "6f1e2d3c4b5a69788796a5b4c3d2e1f0\n"},
      {"another machine", "etc/machine-id", "00000000000000000000000000000abc\n"},
      {"the D-Bus copy", "var/lib/dbus/machine-id", "deadbeef00000000000000000000cafe\n"},
  };
  std::vector<CWString> codes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(root_.File("etc"));
    std::filesystem::remove_all(root_.File("var"));
    Write(c.file, c.id);
    Write("sys/class/dmi/id/product_serial", "");  // present but empty, as in many VMs
    const std::string id = std::string(c.id, 32);
    int rounds = 0;
    const CWString code = Code(&rounds);
    EXPECT_EQ(code, lanzhou::MixMachineCode(Digits(id) + cpu_ + Digits(id)));
    EXPECT_EQ(Code(&rounds), code);
    EXPECT_LT(rounds, 2001) << "nothing to wait for";
    for (const CWString& other : codes) EXPECT_NE(code, other);
    codes.push_back(code);
  }
}

TEST_F(MachineCodeOfASystemTree, NothingReadableLeavesTheProcessorAlone) {
  int rounds = 0;
  EXPECT_EQ(Code(&rounds), lanzhou::MixMachineCode(cpu_));
  EXPECT_LT(rounds, 2001);
}

}  // namespace
