/*
 * Tests ClientBinding against libraries built under middleware/testdata: "full" has all ten
 * exports, and "without_fsxx" lacks fsxx. kNowhere makes the program-folder attempt fail, and
 * kUnknownPlainName makes the plain-name attempt fail, so each case controls which of the two
 * attempts can succeed. The cases cover the table layout, the exact text of both failures, both
 * load routes, a folder library winning over a plain-name one, and resolving again after Unload.
 */
#include "middleware/client_binding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace lanzhou::middleware {
namespace {

// The stand-in libraries built by middleware/testdata, each in a folder of its own.
std::string TestLibraryFolder(const char* variant) {
  // LANZHOU_BINARY_DIR locates the build tree. When it is unset, the paths are relative to the
  // working directory.
  const char* binary = std::getenv("LANZHOU_BINARY_DIR");
  return std::string(binary ? binary : ".") + "/middleware/testdata/" + variant;
}

constexpr char kNowhere[] = "/nonexistent-lanzhou-folder";
// A plain name that the system's search order cannot find, so that a real library installed
// next to the test program stays out of the way.
constexpr char kUnknownPlainName[] = "libCLIENT-not-installed.so";

TEST(ClientBinding, TheTableHasTheTenRowsInOrderWithTheLibraryOnTheFirst) {
  ClientBinding binding;
  const char* expected[] = {"ljsjk", "qlj",  "zxsql", "qxgjzjj", "qxgjwjcs",
                            "gjzjj", "sflj", "fsxx",  "gbzjj",   "cshzjj"};
  ASSERT_EQ(binding.rows().size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(binding.rows()[i].export_name, expected[i]);
    // Only the first row carries the library name; every other row is empty and inherits it.
    EXPECT_EQ(CWString(binding.rows()[i].library), i == 0 ? CWString(u"libCLIENT.so") : u"");
    EXPECT_EQ(binding.rows()[i].address, nullptr);
  }
}

TEST(ClientBinding, FailuresGiveCodeMinusOneAndTheExactDescription) {
  const struct {
    const char* name;
    std::string folder;
    std::optional<std::string> plain;
    std::u16string description;
  } cases[] = {
      {"no library anywhere", kNowhere, kUnknownPlainName,
       u"载入运行时所需要的外部动态链接库文件\"libCLIENT.so\"失败!"},
      {"library without fsxx", TestLibraryFolder("without_fsxx"), kUnknownPlainName,
       u"在外部动态链接库\"libCLIENT.so\"中未找到所需要的输出函数\"fsxx\"!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientBinding binding;
    const std::optional<BindingError> error = binding.Resolve(c.folder, c.plain);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, -1);
    EXPECT_EQ(error->description, c.description);
    EXPECT_FALSE(binding.resolved());
    // A null ljsjk, even though row 0 resolved, shows that exports are copied only after all rows
    // succeed.
    EXPECT_EQ(binding.exports().ljsjk, nullptr);
  }
}

TEST(ClientBinding, ResolvesFromTheProgramFolderFirstThenByPlainName) {
  const struct {
    const char* name;
    std::string folder;
    std::optional<std::string> plain;
  } cases[] = {
      {"program folder", TestLibraryFolder("full"), kUnknownPlainName},
      {"plain name", kNowhere, TestLibraryFolder("full") + "/libCLIENT.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientBinding binding;
    ASSERT_EQ(binding.Resolve(c.folder, c.plain), std::nullopt);
    EXPECT_TRUE(binding.resolved());
    for (const rg_BindingRow& row : binding.rows()) EXPECT_NE(row.address, nullptr);
    const ClientExports& e = binding.exports();
    // The stand-in answers as a library that reaches no server.
    EXPECT_EQ(e.cshzjj(u"127.0.0.1", 7000, 527, u"x+1", 1, u"", 1, -1, 3000, 1, 6, 1), 0);
    EXPECT_EQ(e.qlj(u"qvxf", 2, nullptr), 0);
    EXPECT_EQ(e.fsxx(nullptr, 0, 0, u"", 5000, nullptr, nullptr), 0);
    e.gbzjj();
    e.qxgjzjj();
    e.qxgjwjcs();
    EXPECT_NE(e.ljsjk, nullptr);
    EXPECT_NE(e.zxsql, nullptr);
    EXPECT_NE(e.gjzjj, nullptr);
    EXPECT_NE(e.sflj, nullptr);
    // Unload must also reset resolved() and null the typed entries.
    binding.Unload();
    EXPECT_FALSE(binding.resolved());
    EXPECT_EQ(binding.exports().cshzjj, nullptr);
  }
}

TEST(ClientBinding, ALibraryInTheProgramFolderIsTakenEvenWhenItLacksAnExport) {
  ClientBinding binding;
  // The folder library loads first and is used even though it lacks fsxx. The full library given
  // as the plain name is never tried, so fsxx is reported missing.
  const auto error = binding.Resolve(TestLibraryFolder("without_fsxx"),
                                     TestLibraryFolder("full") + "/libCLIENT.so");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->description.find(u"fsxx"), CWString::npos);
}

TEST(ClientBinding, CanBeResolvedAgainAfterUnload) {
  ClientBinding binding;
  ASSERT_EQ(binding.Resolve(TestLibraryFolder("full"), kUnknownPlainName), std::nullopt);
  binding.Unload();
  // Unload emptied the handle cache, so this Resolve opens the library anew.
  ASSERT_EQ(binding.Resolve(TestLibraryFolder("full"), kUnknownPlainName), std::nullopt);
  EXPECT_NE(binding.exports().cshzjj, nullptr);
}

}  // namespace
}  // namespace lanzhou::middleware
