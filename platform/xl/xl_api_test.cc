// The C functions' contracts: null handles, limits, ownership checks and failed saves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "platform/xl/testing/xls_reader.h"
#include "platform/xl/xl.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace lanzhou::xl {
namespace {

namespace fs = std::filesystem;

struct BookDeleter {
  void operator()(XlBook* b) const { xlBookReleaseW(b); }
};
using Book = std::unique_ptr<XlBook, BookDeleter>;

TEST(XlApi, NullHandlesDoNothingAndFail) {
  xlBookReleaseW(nullptr);
  xlBookSetRgbModeW(nullptr, 1);
  EXPECT_EQ(xlBookAddFormatW(nullptr, nullptr), nullptr);
  EXPECT_EQ(xlBookAddSheetW(nullptr, u"s", nullptr), nullptr);
  EXPECT_EQ(xlBookSheetCountW(nullptr), 0);
  EXPECT_EQ(xlBookSaveW(nullptr, u"never.xls"), 0);
  EXPECT_FALSE(fs::exists("never.xls"));
  EXPECT_EQ(xlBookColorPackW(nullptr, 255, 255, 0), 0);
  EXPECT_EQ(xlSheetWriteStrW(nullptr, 0, 0, u"x", nullptr), 0);
  EXPECT_EQ(xlSheetSetColW(nullptr, 0, 0, 10, nullptr, 0), 0);
  xlFormatSetAlignHW(nullptr, 2);
  xlFormatSetBorderW(nullptr, 1);
  xlFormatSetFillPatternW(nullptr, 1);
  xlFormatSetPatternForegroundColorW(nullptr, 13);

  Book book(xlCreateBookCW());
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(xlBookAddSheetW(book.get(), nullptr, nullptr), nullptr);
  XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"s", nullptr);
  EXPECT_EQ(xlSheetWriteStrW(sheet, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(xlBookSaveW(book.get(), nullptr), 0);
}

TEST(XlApi, WritesStayInsideTheSheet) {
  Book book(xlCreateBookCW());
  XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"s", nullptr);
  const struct {
    int row, col;
    bool ok;
  } cases[] = {
      {0, 0, true},    {65535, 0, true}, {0, 255, true}, {65535, 255, true},  {65536, 0, false},
      {0, 256, false}, {-1, 0, false},   {0, -1, false}, {1 << 30, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.col));
    EXPECT_EQ(xlSheetWriteStrW(sheet, c.row, c.col, u"v", nullptr) != 0, c.ok);
  }
}

TEST(XlApi, SheetNamesFollowTheFileFormatsRules) {
  Book book(xlCreateBookCW());
  ASSERT_NE(xlBookAddSheetW(book.get(), u"Sheet1", nullptr), nullptr);
  const struct {
    std::u16string name;
    bool ok;
  } cases[] = {
      {u"InformationSheet", true},
      {u"岚舟插件消费记录", true},
      {std::u16string(31, u'n'), true},
      {std::u16string(32, u'n'), false},
      {u"", false},
      {u"sheet1", false},  // the same as "Sheet1" but for case
      {u"a:b", false},
      {u"a\\b", false},
      {u"a/b", false},
      {u"a?b", false},
      {u"a*b", false},
      {u"a[b", false},
      {u"a]b", false},
      {u"'ab", false},
      {u"ab'", false},
      {u"a'b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(xlBookAddSheetW(book.get(), c.name.c_str(), nullptr) != nullptr, c.ok);
  }
  EXPECT_EQ(xlBookSheetCountW(book.get()), 5);
}

TEST(XlApi, HandlesOfAnotherBookAreRefused) {
  Book a(xlCreateBookCW()), b(xlCreateBookCW());
  XlSheetHandle sheet_a = xlBookAddSheetW(a.get(), u"a", nullptr);
  XlFormatHandle format_b = xlBookAddFormatW(b.get(), nullptr);
  EXPECT_EQ(xlSheetWriteStrW(sheet_a, 0, 0, u"x", format_b), 0);
  EXPECT_EQ(xlSheetSetColW(sheet_a, 0, 0, 10, format_b, 0), 0);
  EXPECT_EQ(xlBookAddSheetW(b.get(), u"copy", sheet_a), nullptr);
  // A format of another book may serve as the initial format: only its properties count.
  EXPECT_NE(xlBookAddFormatW(a.get(), format_b), nullptr);
}

TEST(XlApi, FormatCountIsBounded) {
  Book book(xlCreateBookCW());
  for (int i = 0; i < 4000; ++i) ASSERT_NE(xlBookAddFormatW(book.get(), nullptr), nullptr) << i;
  EXPECT_EQ(xlBookAddFormatW(book.get(), nullptr), nullptr);
}

TEST(XlApi, ColourPackingDependsOnTheRgbMode) {
  Book book(xlCreateBookCW());
  // Without RGB mode the nearest palette entry.
  EXPECT_EQ(xlBookColorPackW(book.get(), 255, 255, 0), 13);
  EXPECT_EQ(xlBookColorPackW(book.get(), 250, 5, 5), 10);
  EXPECT_EQ(xlBookColorPackW(book.get(), 0, 0, 0), 8);
  xlBookSetRgbModeW(book.get(), 1);
  EXPECT_EQ(xlBookColorPackW(book.get(), 255, 255, 0), 0x01FFFF00);
  EXPECT_EQ(xlBookColorPackW(book.get(), 18, 52, 86), 0x01123456);
  EXPECT_EQ(xlBookColorPackW(book.get(), -1, 256, 0), 0x0100FF00);
  xlBookSetRgbModeW(book.get(), 0);
  EXPECT_EQ(xlBookColorPackW(book.get(), 255, 255, 0), 13);
}

TEST(XlApi, ColumnSettingsAreChecked) {
  Book book(xlCreateBookCW());
  XlSheetHandle sheet = xlBookAddSheetW(book.get(), u"s", nullptr);
  const struct {
    int first, last;
    double width;
    bool ok;
  } cases[] = {
      {0, 0, 11, true},     {1, 2, 36, true},   {0, 255, 0, true},       {0, 0, 255, true},
      {2, 1, 10, false},    {-1, 0, 10, false}, {0, 256, 10, false},     {0, 0, -0.5, false},
      {0, 0, 255.5, false}, {0, 0, NAN, false}, {0, 0, INFINITY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ":" + std::to_string(c.last) + " " +
                 std::to_string(c.width));
    EXPECT_EQ(xlSheetSetColW(sheet, c.first, c.last, c.width, nullptr, 0) != 0, c.ok);
  }
}

class XlSave : public ::testing::Test {
 protected:
  void SetUp() override {
    book_.reset(xlCreateBookCW());
    XlSheetHandle sheet = xlBookAddSheetW(book_.get(), u"s", nullptr);
    ASSERT_NE(xlSheetWriteStrW(sheet, 0, 0, u"new content", nullptr), 0);
  }
  // The names in `dir` other than `keep`.
  static std::vector<std::string> Leftovers(const fs::path& dir, const std::string& keep) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != keep) names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Adds a sheet whose save grows past the 64 KiB that SaveUnderSizeLimit allows.
  void AddBigSheet() {
    XlSheetHandle sheet = xlBookAddSheetW(book_.get(), u"big", nullptr);
    for (int r = 0; r < 2000; ++r) {
      const std::u16string text = std::u16string(100, u'中') + char16_t(u'一' + r);
      ASSERT_NE(xlSheetWriteStrW(sheet, r, 0, text.c_str(), nullptr), 0);
    }
  }

  // Saves the book to `file` in a child process whose files may not grow beyond 64 KiB,
  // as a full disk would stop them. With `killed` the size limit's signal ends the child
  // part-way, else the write fails with EFBIG. Returns the child's wait status; its exit
  // code is 0 when the save failed for the size limit.
  int SaveUnderSizeLimit(const fs::path& file, bool killed) {
    const pid_t child = fork();
    if (child == 0) {
      if (!killed) signal(SIGXFSZ, SIG_IGN);
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      const rlimit limit{64 * 1024, 64 * 1024};
      setrlimit(RLIMIT_FSIZE, &limit);
      const int saved = xlBookSaveW(book_.get(), file.u16string().c_str());
      _exit(saved == 0 && xlBookSaveErrorW(book_.get()) == EFBIG ? 0 : 1);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) ADD_FAILURE() << "no save child";
    return status;
  }

  Book book_;
  lanzhou::testing::TempDir dir_;
};

TEST_F(XlSave, BookWithoutSheetsIsNotSaved) {
  Book empty(xlCreateBookCW());
  const fs::path file = dir_.path() / "empty.xls";
  EXPECT_EQ(xlBookSaveW(empty.get(), file.u16string().c_str()), 0);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(XlSave, ReplacesAnEarlierFileWhole) {
  const fs::path file = dir_.path() / "book.xls";
  std::ofstream(file) << "earlier";
  ASSERT_NE(xlBookSaveW(book_.get(), file.u16string().c_str()), 0);
  EXPECT_NE(lanzhou::testing::ReadFileText(file), "earlier");
  EXPECT_EQ(lanzhou::testing::ReadFileText(file).substr(0, 4), "\xD0\xCF\x11\xE0");
  EXPECT_TRUE(Leftovers(dir_.path(), "book.xls").empty());
}

// The temporary file's name does not grow with the target's: a name of the longest
// length the file system allows still saves.
TEST_F(XlSave, LongestFileNameSaves) {
  const std::string name = std::string(251, 'n') + ".xls";
  ASSERT_NE(xlBookSaveW(book_.get(), (dir_.path() / name).u16string().c_str()), 0);
  EXPECT_EQ(Leftovers(dir_.path(), ""), std::vector<std::string>{name});
}

TEST_F(XlSave, UnwritableTargetsFailAndLeaveNothingBehind) {
  const fs::path existing_dir = dir_.path() / "a directory";
  fs::create_directory(existing_dir);
  std::ofstream(existing_dir / "inside") << "keep";
  const fs::path cases[] = {
      dir_.path() / "missing" / "book.xls",  // the directory does not exist
      existing_dir,                          // the target is a directory
      dir_.path() / "",                      // no file name
  };
  for (const fs::path& target : cases) {
    SCOPED_TRACE(target.string());
    EXPECT_EQ(xlBookSaveW(book_.get(), target.u16string().c_str()), 0);
  }
  EXPECT_EQ(lanzhou::testing::ReadFileText(existing_dir / "inside"), "keep");
  EXPECT_EQ(Leftovers(dir_.path(), ""), std::vector<std::string>{"a directory"});
}

TEST_F(XlSave, ReadOnlyDirectoryKeepsTheEarlierFile) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path file = dir_.path() / "book.xls";
  std::ofstream(file) << "earlier";
  fs::permissions(dir_.path(), fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_EQ(xlBookSaveW(book_.get(), file.u16string().c_str()), 0);
  fs::permissions(dir_.path(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(lanzhou::testing::ReadFileText(file), "earlier");
}

// A save that fails part-way (the file size limit stops the write, as a full disk would)
// leaves the earlier file as it was and removes its temporary file.
TEST_F(XlSave, WriteFailingPartWayKeepsTheEarlierFile) {
  ASSERT_NO_FATAL_FAILURE(AddBigSheet());
  const fs::path file = dir_.path() / "book.xls";
  std::ofstream(file) << "earlier";
  const int status = SaveUnderSizeLimit(file, /*killed=*/false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success, or not the size limit";
  EXPECT_EQ(lanzhou::testing::ReadFileText(file), "earlier");
  EXPECT_TRUE(Leftovers(dir_.path(), "book.xls").empty());
}

// A save whose process is killed part-way (here by the file size limit's signal) leaves its
// temporary file; once it is a minute old, the clean-up of the folder removes it, and the
// earlier file stays.
TEST_F(XlSave, TheFileOfAKilledSaveIsRemovedOnceItIsOld) {
  ASSERT_NO_FATAL_FAILURE(AddBigSheet());
  const fs::path file = dir_.path() / "book.xls";
  std::ofstream(file) << "earlier";
  const int status = SaveUnderSizeLimit(file, /*killed=*/true);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  const std::vector<std::string> left = Leftovers(dir_.path(), "book.xls");
  ASSERT_EQ(left.size(), 1u);
  const std::u16string folder = dir_.path().u16string();

  EXPECT_NE(xlRemoveStaleTempFilesW(folder.c_str(), 60), 0);
  EXPECT_EQ(Leftovers(dir_.path(), "book.xls"), left) << "a save may still be writing it";
  fs::last_write_time(dir_.path() / left[0],
                      fs::file_time_type::clock::now() - std::chrono::minutes(2));
  EXPECT_NE(xlRemoveStaleTempFilesW(folder.c_str(), 60), 0);
  EXPECT_TRUE(Leftovers(dir_.path(), "book.xls").empty());
  EXPECT_EQ(lanzhou::testing::ReadFileText(file), "earlier");
}

// Only the save's own temporary files of this user that are old enough go; every other
// entry stays, whatever its name or age.
TEST_F(XlSave, TheCleanUpRemovesNothingButOldTemporaryFilesOfTheUser) {
  enum Kind { kFile, kFolder, kLink, kOtherUsersFile };
  const struct {
    const char* name;
    Kind kind;
    bool old;
    bool removed;
  } cases[] = {
      {".xl-0123abcd.tmp", kFile, true, true},
      {".xl-fedcba98.tmp", kFile, false, false},  // a save in progress
      {".xl-0123abc.tmp", kFile, true, false},
      {".xl-0123abcde.tmp", kFile, true, false},
      {".xl-0123ABCD.tmp", kFile, true, false},
      {".xl-0123abcg.tmp", kFile, true, false},
      {"x.xl-01234567.tmp", kFile, true, false},
      {".xl-01234567.tmp.bak", kFile, true, false},
      {".xl-01234567.tm", kFile, true, false},
      {"book.xls", kFile, true, false},
      {".xl-11111111.tmp", kFolder, true, false},
      {".xl-22222222.tmp", kLink, true, false},
      {".xl-33333333.tmp", kOtherUsersFile, true, false},
  };
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const fs::path target = dir_.path() / "link target";
  std::ofstream(target) << "keep";
  fs::last_write_time(target, an_hour_ago);
  std::vector<std::string> kept = {target.filename()};
  for (const auto& c : cases) {
    if (c.kind == kOtherUsersFile && geteuid() != 0) continue;  // only root can make one
    const fs::path path = dir_.path() / c.name;
    if (c.kind == kFolder) {
      fs::create_directory(path);
    } else if (c.kind == kLink) {
      fs::create_symlink(target, path);
    } else {
      std::ofstream(path) << "x";
    }
    if (c.kind == kOtherUsersFile) {
      ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    }
    if (c.old && c.kind != kLink) fs::last_write_time(path, an_hour_ago);
    if (c.old && c.kind == kLink) {
      const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    if (!c.removed) kept.push_back(c.name);
  }
  EXPECT_NE(xlRemoveStaleTempFilesW(dir_.path().u16string().c_str(), 60), 0);
  std::vector<std::string> left = Leftovers(dir_.path(), "");
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(lanzhou::testing::ReadFileText(target), "keep");

  EXPECT_EQ(xlRemoveStaleTempFilesW((dir_.path() / "missing").u16string().c_str(), 60), 0);
  EXPECT_EQ(xlRemoveStaleTempFilesW(nullptr, 60), 0);
}

}  // namespace
}  // namespace lanzhou::xl
