#include "app/machine_code.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/os/hardware_serials.h"
#include "server/testing/temp_dir.h"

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
  const CWString code = lanzhou::MachineCodeFrom(
      {[] { return std::string(); },
       [release] {
         while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    std::filesystem::remove_all(root_.path() + "/etc");
    std::filesystem::remove_all(root_.path() + "/var");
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
