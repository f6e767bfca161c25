#include "app/single_instance.h"

#include <unistd.h>

#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/main_window.h"
#include "platform/os/instance_lock.h"
#include "platform/os/process_list.h"
#include "runtime/ui/qt_access.h"
#include "runtime/ui/test_application.h"

namespace {

using lanzhou::W;
using namespace std::chrono_literals;

TEST(FindProcess, MatchesTheExecutableNameIgnoringAsciiCase) {
  const std::string self = lanzhou::os::ProgramFileName();  // app_test
  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string name;
    bool found;
  } cases[] = {{self, true},
               {upper, true},
               {self + ".exe", false},
               {"", false},
               {"no-such-program-lanzhou", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = rg_QuJinChengID(lanzhou::Utf8ToWide(c.name));
    EXPECT_EQ(pid != 0, c.found);
    if (c.found) {
      // The first match in process id order; this process when no older one has the name.
      EXPECT_LE(pid, ::getpid());
    }
  }
}

// The test's own lock name (not the program's).
std::string TestLockName() { return "测试窗口-" + std::to_string(::getpid()); }

// A window whose created handler takes the test's lock and publishes the window through it,
// as the real handler does with the program's lock.
class PublishedWindow : public rg_my_main_window {
 public:
  std::int32_t rg_ChuangJianWanBi(void*, std::int32_t) override {
    bool held_by_another = false;
    lock_taken = lanzhou::app::TakeInstanceLock(TestLockName(), &held_by_another);
    lanzhou::app::ServeInstanceRequests(*this);
    return 0;
  }
  bool lock_taken = false;
};

TEST(RunningInstance, ListsItsWindowAndRestoresAndRaisesItOnRequest) {
  lanzhou::ui::TestApplication();
  PublishedWindow window;
  ASSERT_TRUE(window.Create());
  ASSERT_TRUE(window.lock_taken);
  QWidget* w = lanzhou::ui::WindowOf(window);
  w->showMinimized();
  ASSERT_TRUE(w->isMinimized());

  // The later instance's side runs on a thread while this (UI) thread serves requests.
  std::atomic<bool> done{false};
  rg_ChuangKouXinXiZu_n windows;
  rg_WindowHandle found;
  std::thread later([&] {
    windows = rg_MeiJuChuangKou();
    found = rg_QuJinChengChuangKou(lanzhou::Utf8ToWide(lanzhou::os::ProgramFileName()));
    rg_ZhiQianChuangKou(found);
    done = true;
  });
  ASSERT_TRUE(lanzhou::ui::PumpUntil([&] { return done.load(); }));
  later.join();

  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].pid, ::getpid());
  EXPECT_EQ(windows[0].title, W("岚舟余额使用记录查询2024网站"));
  EXPECT_EQ(windows[0].class_name, W("rg_my_main_window"));
  EXPECT_TRUE(found);
  EXPECT_EQ(found.pid, ::getpid());
  EXPECT_FALSE(w->isMinimized());
  EXPECT_TRUE(w->isVisible());

  // No process of that name: no window, and raising nothing is harmless.
  const rg_WindowHandle none = rg_QuJinChengChuangKou(W("no-such-program-lanzhou"));
  EXPECT_FALSE(none);
  rg_ZhiQianChuangKou(none);
}

// A process whose window is gone gives its lock up: the next start is not refused, and
// the window it published is no longer served.
TEST(RunningInstance, ReleasingTheLockLetsTheNextStartThrough) {
  lanzhou::ui::TestApplication();
  lanzhou::app::ReleaseInstanceLock();  // whatever an earlier test took
  const std::string name = TestLockName();
  PublishedWindow window;
  ASSERT_TRUE(window.Create());
  ASSERT_TRUE(window.lock_taken);
  lanzhou::os::InstanceLock::Outcome outcome;
  EXPECT_EQ(lanzhou::os::InstanceLock::Acquire(name, &outcome), nullptr);
  EXPECT_EQ(outcome, lanzhou::os::InstanceLock::Outcome::kHeldByAnother);

  lanzhou::app::ReleaseInstanceLock();
  lanzhou::app::ReleaseInstanceLock();  // a second release does nothing
  EXPECT_EQ(lanzhou::os::AskInstance(name, 'I', 2000ms), std::nullopt);
  lanzhou::ui::PumpUntil([] { return false; }, 200);  // no request is served any more
  EXPECT_NE(lanzhou::os::InstanceLock::Acquire(name, &outcome), nullptr);
  EXPECT_EQ(outcome, lanzhou::os::InstanceLock::Outcome::kAcquired);
}

// A published window whose task stands for a usage export that is still being written when
// the window closes: it goes on until the close no longer serves the worker, then looks at
// the lock from the worker.
class ExportingWindow : public PublishedWindow {
 public:
  std::int32_t rg_RenWuShiJian(void*, std::int32_t, std::int64_t) override {
    started = true;
    // Reads of the code box come back empty once the close has begun to wait for this task.
    while (!rg_FuJiaMaBianJiKuang.text().empty()) std::this_thread::sleep_for(5ms);
    lanzhou::os::InstanceLock::Outcome outcome;
    held_during_export = lanzhou::os::InstanceLock::Acquire(TestLockName(), &outcome) == nullptr &&
                         outcome == lanzhou::os::InstanceLock::Outcome::kHeldByAnother;
    answered_during_export = lanzhou::os::AskInstance(TestLockName(), 'I', 2000ms).has_value();
    return 0;
  }
  std::atomic<bool> started{false};
  std::atomic<bool> held_during_export{false};
  std::atomic<bool> answered_during_export{true};
};

// The closed window's export used to run on after the guard was let go: a new instance
// started in that gap and wrote its workbook, and the old, invisible process then renamed
// its own file over it. The guard is held until the running query has ended; only requests
// go unanswered once the window is gone.
TEST(RunningInstance, TheLockIsHeldUntilARunningExportHasEnded) {
  lanzhou::ui::TestApplication();
  lanzhou::app::ReleaseInstanceLock();  // whatever an earlier test took
  ExportingWindow window;
  ASSERT_TRUE(window.Create());
  ASSERT_TRUE(window.lock_taken);
  window.rg_FuJiaMaBianJiKuang.SetText(W("m1"));
  window.rg_XianChengChi.StartPool();
  window.rg_XianChengChi.rg_TiJiaoRenWu();
  ASSERT_TRUE(lanzhou::ui::PumpUntil([&] { return window.started.load(); }));

  window.Close();
  ASSERT_TRUE(lanzhou::ui::PumpUntil([&] { return !window.created(); }));
  EXPECT_TRUE(window.held_during_export);
  EXPECT_FALSE(window.answered_during_export);
  // The export has ended with the close: the name is free.
  lanzhou::os::InstanceLock::Outcome outcome;
  EXPECT_NE(lanzhou::os::InstanceLock::Acquire(TestLockName(), &outcome), nullptr);
  EXPECT_EQ(outcome, lanzhou::os::InstanceLock::Outcome::kAcquired);
}

}  // namespace
