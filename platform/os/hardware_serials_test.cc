/*
 * Tests the serial readers against the real machine and against fake system trees. The processor
 * id is checked only for its shape, and the real firmware serials only for having no line break. A
 * SystemTree writes firmware files and machine ids under a temporary folder, and that folder is
 * passed as `root`. The table of cases then fixes the order of fallbacks, and a root-only case
 * checks that an ordinary user gets the machine id.
 */
#include "platform/os/hardware_serials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "platform/os/testing/as_user.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace lanzhou {
namespace {

namespace fs = std::filesystem;
using os::testing::ChildRun;
using os::testing::RunAsUser;

// On x86 the id is always 16 digits, whatever the processor; on other processors it is empty.
TEST(HardwareSerials, ProcessorIdIsSixteenUpperCaseHexDigits) {
  const std::string id = ReadProcessorId();
#if defined(__x86_64__) || defined(__i386__)
  ASSERT_EQ(id.size(), 16u);
  for (char c : id) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << id;
#else
  EXPECT_TRUE(id.empty());
#endif
}

// These read the real machine, so only the trimming of a trailing newline can be checked.
TEST(HardwareSerials, FirmwareSerialsCarryNoLineBreaks) {
  for (const std::string& s : {ReadBaseboardSerial(), ReadBiosSerial()}) {
    EXPECT_EQ(s.find('\n'), std::string::npos);
  }
}

// A system tree of its own: firmware tables under sys/class/dmi/id, the machine ids under
// etc and var/lib/dbus.
class SystemTree {
 public:
  // The mode is set with chmod after writing, so it holds whatever the umask is; 0444 lets every
  // user read.
  void Write(const std::string& relative, const std::string& text, mode_t mode = 0444) {
    const fs::path path = fs::path(root_.path()) / relative;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(testing::WriteFileText(path.string(), text));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string root() const { return root_.path(); }

 private:
  testing::TempDir root_{"lz-serials"};
};

// Two different ids show which file a fallback read.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";
constexpr char kDbusId[] = "fedcba9876543210fedcba9876543210";

TEST(HardwareSerials, FirmwareSerialsWhereReadableElseTheMachineId) {
  const struct {
    const char* label;
    const char* board;  // null: no such file
    const char* product;
    const char* machine_id;
    const char* dbus_id;
    const char* want_board;
    const char* want_bios;
  } cases[] = {
      {"readable serials", "BSN123\n", "PSN-9 \r\n", kId, kDbusId, "BSN123", "PSN-9"},
      {"no firmware tables", nullptr, nullptr, kId, kDbusId, kId, kId},
      {"empty serials", "\n", "", kId, nullptr, kId, kId},
      {"one serial", "BSN123\n", nullptr, kId, nullptr, "BSN123", kId},
      {"only the D-Bus id", nullptr, nullptr, nullptr, kDbusId, kDbusId, kDbusId},
      {"an empty machine-id", nullptr, nullptr, "", kDbusId, kDbusId, kDbusId},
      {"nothing at all", nullptr, nullptr, nullptr, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SystemTree tree;
    if (c.board) tree.Write("sys/class/dmi/id/board_serial", c.board);
    if (c.product) tree.Write("sys/class/dmi/id/product_serial", c.product);
    // Ids get a trailing newline as on real systems; the expectations have none.
    if (c.machine_id) tree.Write("etc/machine-id", std::string(c.machine_id) + "\n");
    if (c.dbus_id) tree.Write("var/lib/dbus/machine-id", std::string(c.dbus_id) + "\n");
    EXPECT_EQ(ReadBaseboardSerial(tree.root()), c.want_board);
    EXPECT_EQ(ReadBiosSerial(tree.root()), c.want_bios);
  }
}

// Firmware serials readable by root only, as most systems have them: an ordinary user
// gets the machine id in their place, root the serials.
TEST(HardwareSerials, AnOrdinaryUserGetsTheMachineIdWhereTheSerialsAreRootOnly) {
  // Only root can make files that another user is denied.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files that only root may read";
  SystemTree tree;
  tree.Write("sys/class/dmi/id/board_serial", "BSN123\n", 0400);
  tree.Write("sys/class/dmi/id/product_serial", "PSN9\n", 0400);
  tree.Write("etc/machine-id", std::string(kId) + "\n");
  // Every folder open to all, the temporary folder itself included (it is made private).
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  // Each folder down to the dmi files must be traversable, or the other user would fail for lack
  // of access, not for lack of permission on the serial files.
  for (const auto& entry : fs::recursive_directory_iterator(tree.root())) {
    if (entry.is_directory()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), 0755), 0);
    }
  }
  EXPECT_EQ(ReadBaseboardSerial(tree.root()), "BSN123");
  EXPECT_EQ(ReadBiosSerial(tree.root()), "PSN9");

  const ChildRun run = RunAsUser(os::testing::kOtherUser, [&] {
    return ReadBaseboardSerial(tree.root()) + "|" + ReadBiosSerial(tree.root());
  });
  if (run.state == ChildRun::State::kCannotSwitch) {
    GTEST_SKIP() << "cannot switch to another user here";
  }
  ASSERT_EQ(run.state, ChildRun::State::kDone);
  // Both serials fall back to the same machine id for the unprivileged user.
  EXPECT_EQ(run.output, std::string(kId) + "|" + kId);
}

}  // namespace
}  // namespace lanzhou
