/*
 * Exercises rg_DaKaiWangZhi end to end with real helper programs. The fixture clears the desktop
 * session variables, points BROWSER at a shell script that appends each argument it gets as a line
 * of a record file, and restores the saved variables afterwards. Each test reads that record to
 * see which arguments reached the browser, or changes PATH to decide which helpers can be found.
 */
#include "platform/os/open_address.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the real opener in a desktop-less environment whose web browser is a small script
// that records its arguments, one per line. The environment is restored afterwards.
class OpenAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    record_ = dir_.path() / "opened.txt";
    browser_ = dir_.path() / "browser";
    // printf '%s\n' writes each argument verbatim, one per line, to the single-quoted record path.
    std::ofstream(browser_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                            << record_.string() << "'; done\n";
    fs::permissions(browser_, fs::perms::owner_all);
    for (const char* name : kSaved) {
      const char* value = std::getenv(name);
      // Values are saved before anything is unset; an absent variable is kept as nullopt so
      // TearDown unsets it rather than setting it empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "MATE_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"}) {
      unsetenv(name);
    }
    setenv("BROWSER", browser_.c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  std::string Recorded() const { return lanzhou::testing::ReadFileText(record_); }

  // BROWSER and PATH are saved as well because SetUp and individual tests overwrite them.
  static constexpr const char* kSaved[] = {"DISPLAY",
                                           "WAYLAND_DISPLAY",
                                           "XDG_CURRENT_DESKTOP",
                                           "DESKTOP_SESSION",
                                           "KDE_FULL_SESSION",
                                           "GNOME_DESKTOP_SESSION_ID",
                                           "MATE_DESKTOP_SESSION_ID",
                                           "XDG_SESSION_DESKTOP",
                                           "BROWSER",
                                           "PATH"};

  const lanzhou::testing::TempDir dir_{"lanzhou-open"};
  fs::path record_;
  fs::path browser_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(OpenAddressTest, WebAddressGoesToTheDefaultHandlerAsOneArgument) {
  // Shell syntax in the address stays text: nothing here is run through a shell of ours.
  const std::string address =
      "https://example.test/a b?x=$(touch " + dir_.File("owned") + ")&y=`id`;z";
  EXPECT_TRUE(rg_DaKaiWangZhi(lanzhou::Utf8ToWide(address), -1));
  EXPECT_EQ(Recorded(), address + "\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "owned"));
}

TEST_F(OpenAddressTest, BrowserIsTheFallbackWhenTheDesktopOpenerIsMissing) {
  // Only the fallback browser is on the search path; the desktop opener is not.
  fs::create_directories(dir_.path() / "bin");
  // With only this copy on PATH, xdg-open cannot be spawned, so the first fallback browser records
  // the address.
  fs::copy_file(browser_, dir_.path() / "bin" / "sensible-browser");
  setenv("PATH", (dir_.path() / "bin").c_str(), 1);
  EXPECT_TRUE(rg_DaKaiWangZhi(u"https://example.test/回退", -1));
  EXPECT_EQ(Recorded(), "https://example.test/回退\n");
}

TEST_F(OpenAddressTest, NothingToStartGivesFalse) {
  // The folder is never created, so no helper is found and every spawn fails.
  setenv("PATH", (dir_.path() / "empty").c_str(), 1);
  EXPECT_FALSE(rg_DaKaiWangZhi(u"https://example.test/", -1));
}

TEST_F(OpenAddressTest, OptionLikeTargetOpensNothing) {
  EXPECT_FALSE(rg_DaKaiWangZhi(u"--help", -1));
  EXPECT_EQ(Recorded(), "");
}

TEST(FileUri, EscapesEverythingButUnreservedCharactersAndSlashes) {
  // Each of the three UTF-8 bytes of the Chinese character is escaped, and the apostrophe becomes
  // %27.
  EXPECT_EQ(lanzhou::FileUri("/tmp/a b/它's.txt"), "file:///tmp/a%20b/%E5%AE%83%27s.txt");
}

}  // namespace
