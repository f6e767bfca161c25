// The exit notice as the middleware client library sees it, through the recording stand-in
// library bound in place of the real one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "middleware/client_binding.h"
#include "runtime/ui/test_application.h"

namespace {

// The main window without the start-up's single-instance guard and notice download.
class PlainWindow : public rg_my_main_window {
 public:
  std::int32_t rg_ChuangJianWanBi(void*, std::int32_t) override { return 0; }
};

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Closing the window of a run in which the button was never pressed still closes the link
// and then sends the 14-byte exit message ("客户端工具退出" as UTF-16LE, kind 0, no topic,
// 5000 ms) to a library that was never initialised; nothing else is called before the
// window object goes, which withdraws the receivers and the file transfers.
TEST(ExitNotice, ClosingWithoutAQuerySendsItToTheUninitialisedLibrary) {
  lanzhou::ui::TestApplication();
  const std::string record = std::filesystem::temp_directory_path() /
                             ("lz-exit-notice-" + std::to_string(::getpid()) + ".calls");
  std::filesystem::remove(record);
  ASSERT_EQ(::setenv("LZ_FAKE_CLIENT_RECORD", record.c_str(), 1), 0);
  const char* binary = std::getenv("LANZHOU_BINARY_DIR");
  auto& binding = lanzhou::middleware::TheClientBinding();
  ASSERT_FALSE(binding.resolved());
  ASSERT_EQ(binding.Resolve(std::string(binary ? binary : ".") + "/middleware/testdata/recording",
                            std::string("/nonexistent/libCLIENT.so")),
            std::nullopt);
  {
    auto window = std::make_unique<PlainWindow>();
    ASSERT_TRUE(window->Create());
    window->Show();
    window->Close();
    ASSERT_TRUE(lanzhou::ui::PumpUntil([&] { return !window->created(); }));
    EXPECT_EQ(Lines(record),
              (std::vector<std::string>{"gbzjj", "fsxx a25b3762ef7ae55d77510090fa51 14 0  5000"}));
  }
  EXPECT_EQ(Lines(record),
            (std::vector<std::string>{"gbzjj", "fsxx a25b3762ef7ae55d77510090fa51 14 0  5000",
                                      "qxgjzjj", "qxgjwjcs"}));
  binding.Unload();
  ::unsetenv("LZ_FAKE_CLIENT_RECORD");
  std::filesystem::remove(record);
}

}  // namespace
