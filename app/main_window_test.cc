#include "app/main_window.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ui/qt_access.h"
#include "runtime/ui/test_application.h"

namespace {

using lanzhou::W;
using lanzhou::ui::Geometry;
using lanzhou::ui::PumpUntil;
using lanzhou::ui::WidgetOf;
using lanzhou::ui::WindowOf;

// The real window with handlers that record which event reached them. The created handler
// does not run the single-instance guard, so tests in parallel processes do not meet.
class RecordingWindow : public rg_my_main_window {
 public:
  struct Call {
    std::string handler;
    void* source;
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::int32_t rg_ChuangJianWanBi(void* source, std::int32_t) override {
    calls.push_back({"ChuangJianWanBi", source});
    controls_existed_at_created = rg_FuJiaMaBianJiKuang.created() && rg_TiShiBiaoQian.created();
    return 0;
  }
  std::int32_t rg_JiangBeiXiaoHui(void* source, std::int32_t) override {
    calls.push_back({"JiangBeiXiaoHui", source});
    return 0;
  }
  std::int32_t rg_AnNiuBeiDanJi(void* source, std::int32_t) override {
    calls.push_back({"AnNiuBeiDanJi", source});
    return 0;
  }
  std::int32_t rg_ShiZhongZhouQi(void* source, std::int32_t) override {
    calls.push_back({"ShiZhongZhouQi", source});
    return 0;
  }
  std::int32_t rg_LianJieBeiDanJi(void* source, std::int32_t) override {
    calls.push_back({"LianJieBeiDanJi", source});
    return 0;
  }

  std::vector<Call> calls;  // UI thread
  bool controls_existed_at_created = false;
};

void PrintTo(const RecordingWindow::Call& call, std::ostream* os) {
  *os << call.handler << "(" << call.source << ")";
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lanzhou::ui::TestApplication();
    window = std::make_unique<RecordingWindow>();
    ASSERT_TRUE(window->Create());
    window->Show();
  }
  std::unique_ptr<RecordingWindow> window;
};

TEST_F(MainWindowTest, MembersStartEmptyAndTheTitleIsSetAtConstruction) {
  RecordingWindow fresh;
  EXPECT_EQ(fresh.title(), W("岚舟余额使用记录查询2024网站"));
  EXPECT_EQ(fresh.rg_LianJieHao, 0);
  EXPECT_EQ(fresh.rg_ChaXunCiShu, 0);
  EXPECT_TRUE(fresh.rg_FuWuQiIP.empty());
  EXPECT_TRUE(fresh.rg_FuWuQiDuanKou.empty());
  EXPECT_TRUE(fresh.rg_PeiZhiWenBen.empty());
  EXPECT_FALSE(fresh.created());
}

TEST_F(MainWindowTest, WindowHasItsTitleFixedClientSizeFrameAndPosition) {
  QWidget* w = WindowOf(*window);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("岚舟余额使用记录查询2024网站"));
  EXPECT_EQ(w->size(), QSize(564, 426));
  EXPECT_EQ(w->minimumSize(), QSize(564, 426));  // not resizable
  EXPECT_EQ(w->maximumSize(), QSize(564, 426));
  const Qt::WindowFlags flags = w->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(w->windowIcon().isNull());
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QRect frame = w->frameGeometry();
  EXPECT_EQ(frame.x(), screen.x() + (screen.width() - frame.width()) / 2);
  EXPECT_EQ(frame.y(), screen.y() + (screen.height() - frame.height()) / 2);
}

TEST_F(MainWindowTest, TheWindowCanBeMinimisedButNotMaximised) {
  QWidget* w = WindowOf(*window);
  w->showMaximized();
  EXPECT_EQ(w->size(), QSize(564, 426));
  w->showMinimized();
  EXPECT_TRUE(w->isMinimized());
  window->RestoreAndRaise();
  EXPECT_FALSE(w->isMinimized());
  EXPECT_TRUE(w->isVisible());
}

TEST_F(MainWindowTest, ControlsHaveTheirIdsGeometryTextsAndVisibility) {
  const struct {
    const char* name;
    rg_control* control;
    int id;
    Geometry geometry;
    const char* text;
    bool visible;
    const char* widget_class;
  } cases[] = {
      {"code box", &window->rg_FuJiaMaBianJiKuang, 101, {141, 54, 256, 40}, "", true, "QLineEdit"},
      {"query button",
       &window->rg_ChaXunAnNiu,
       102,
       {413, 54, 136, 40},
       "查询并导出使用记录",
       true,
       "QPushButton"},
      {"log box",
       &window->rg_XinXiBianJiKuang,
       103,
       {5, 102, 560, 328},
       "",
       true,
       "QPlainTextEdit"},
      {"countdown button",
       &window->rg_DaoJiShiAnNiu,
       105,
       {0, 22, 48, 32},
       "120",
       false,
       "QPushButton"},
      {"hyperlink box",
       &window->rg_WangZhanLianJie,
       106,
       {53, 14, 336, 32},
       "仅支持网站直接下单注测码查询j",
       true,
       nullptr},
      {"prompt", &window->rg_TiShiBiaoQian, 107, {13, 62, 120, 32}, "请输入附加码", true, "QLabel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.control->id(), c.id);
    EXPECT_EQ(c.control->geometry(), c.geometry);
    QWidget* widget = WidgetOf(*c.control);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->parentWidget(), WindowOf(*window));
    EXPECT_EQ(widget->geometry(),
              QRect(c.geometry.x, c.geometry.y, c.geometry.width, c.geometry.height));
    EXPECT_EQ(c.control->text(), W(c.text));
    EXPECT_EQ(widget->isVisible(), c.visible);
    if (c.widget_class) {
      EXPECT_STREQ(widget->metaObject()->className(), c.widget_class);
    }
  }
  // What the user sees, read from the widgets themselves.
  EXPECT_EQ(qobject_cast<QPushButton*>(WidgetOf(window->rg_ChaXunAnNiu))->text(),
            QStringLiteral("查询并导出使用记录"));
  EXPECT_EQ(qobject_cast<QLabel*>(WidgetOf(window->rg_TiShiBiaoQian))->text(),
            QStringLiteral("请输入附加码"));
  EXPECT_EQ(qobject_cast<QLabel*>(WidgetOf(window->rg_WangZhanLianJie))->text(),
            QStringLiteral("仅支持网站直接下单注测码查询j"));
}

TEST_F(MainWindowTest, TheCooldownTimerIsInvisibleAndStopped) {
  EXPECT_EQ(window->rg_LengQueShiZhong.id(), 104);
  EXPECT_EQ(window->rg_LengQueShiZhong.geometry(), (Geometry{517, 70, 26, 26}));
  EXPECT_EQ(WidgetOf(window->rg_LengQueShiZhong), nullptr);  // nothing to see
  EXPECT_EQ(window->rg_LengQueShiZhong.interval(), 0);
  EXPECT_FALSE(window->rg_LengQueShiZhong.running());
  EXPECT_EQ(rg_timer::kPlatformTimerId, 1000);
}

TEST_F(MainWindowTest, StylesAndColoursOfTheControls) {
  auto* code = qobject_cast<QLineEdit*>(WidgetOf(window->rg_FuJiaMaBianJiKuang));
  auto* log = qobject_cast<QPlainTextEdit*>(WidgetOf(window->rg_XinXiBianJiKuang));
  auto* button = qobject_cast<QPushButton*>(WidgetOf(window->rg_ChaXunAnNiu));
  QWidget* link = WidgetOf(window->rg_WangZhanLianJie);
  ASSERT_TRUE(code && log && button && link);
  // Code box: single line with a sunken frame, a tab stop, black on white.
  EXPECT_TRUE(code->hasFrame());
  EXPECT_TRUE(code->focusPolicy() & Qt::TabFocus);
  EXPECT_EQ(code->palette().color(QPalette::Text), QColor(0x00, 0x00, 0x00));
  EXPECT_EQ(code->palette().color(QPalette::Base), QColor(0xFF, 0xFF, 0xFF));
  EXPECT_EQ(code->accessibleName(), QStringLiteral("请输入附加码"));
  // Log box: multi-line, vertical scroll bar, writable, green on black.
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_FALSE(log->isReadOnly());
  EXPECT_EQ(log->palette().color(QPalette::Text), QColor(0x00, 0xFF, 0x00));
  EXPECT_EQ(log->palette().color(QPalette::Base), QColor(0x00, 0x00, 0x00));
  // The query button is the default button.
  EXPECT_TRUE(button->isDefault());
  // The hyperlink looks like one.
  EXPECT_TRUE(link->font().underline());
  EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(0x00, 0x00, 0xFF));
}

TEST_F(MainWindowTest, EveryControlHasTheNinePointDefaultGuiFont) {
  const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
  const int pixels = static_cast<int>(dpi * 9 / 72);
  const QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  EXPECT_EQ(window->font_pixel_height(), pixels);
  std::vector<QWidget*> widgets = {WindowOf(*window)};
  for (rg_control* c : std::initializer_list<rg_control*>{
           &window->rg_FuJiaMaBianJiKuang, &window->rg_ChaXunAnNiu, &window->rg_XinXiBianJiKuang,
           &window->rg_DaoJiShiAnNiu, &window->rg_WangZhanLianJie, &window->rg_TiShiBiaoQian}) {
    widgets.push_back(WidgetOf(*c));
  }
  for (QWidget* widget : widgets) {
    SCOPED_TRACE(widget->metaObject()->className());
    EXPECT_EQ(widget->font().pixelSize(), pixels);
    EXPECT_EQ(widget->font().family(), family);
  }
}

TEST_F(MainWindowTest, TheCreatedHandlerRanOnceAfterEveryControlExisted) {
  ASSERT_EQ(window->calls.size(), 1u);
  EXPECT_EQ(window->calls[0], (RecordingWindow::Call{"ChuangJianWanBi", window.get()}));
  EXPECT_TRUE(window->controls_existed_at_created);
}

// Each user action reaches exactly the handler listed, with the control as source; in
// particular only the query button (and the hidden countdown button, which nobody can
// click) reach rg_AnNiuBeiDanJi.
TEST_F(MainWindowTest, EachEventReachesItsHandlerWithItsSource) {
  RecordingWindow& w = *window;
  using Call = RecordingWindow::Call;
  const struct {
    const char* action;
    std::function<void()> act;
    std::vector<Call> expected;
  } cases[] = {
      {"click the query button",
       [&] { QTest::mouseClick(WidgetOf(w.rg_ChaXunAnNiu), Qt::LeftButton); },
       {{"AnNiuBeiDanJi", &w.rg_ChaXunAnNiu}}},
      {"press Space on the query button",
       [&] { QTest::keyClick(WidgetOf(w.rg_ChaXunAnNiu), Qt::Key_Space); },
       {{"AnNiuBeiDanJi", &w.rg_ChaXunAnNiu}}},
      {"click the hyperlink",
       [&] { QTest::mouseClick(WidgetOf(w.rg_WangZhanLianJie), Qt::LeftButton); },
       {{"LianJieBeiDanJi", &w.rg_WangZhanLianJie}}},
      {"click the code box",
       [&] { QTest::mouseClick(WidgetOf(w.rg_FuJiaMaBianJiKuang), Qt::LeftButton); },
       {}},
      {"press Enter in the code box",
       [&] { QTest::keyClick(WidgetOf(w.rg_FuJiaMaBianJiKuang), Qt::Key_Return); },
       {}},
      {"click the log box",
       [&] {
         QTest::mouseClick(
             qobject_cast<QPlainTextEdit*>(WidgetOf(w.rg_XinXiBianJiKuang))->viewport(),
             Qt::LeftButton);
       },
       {}},
      {"click the prompt",
       [&] { QTest::mouseClick(WidgetOf(w.rg_TiShiBiaoQian), Qt::LeftButton); },
       {}},
      {"click the window",
       [&] { QTest::mouseClick(WindowOf(w), Qt::LeftButton, {}, QPoint(400, 20)); },
       {}},
      {"the hidden countdown button's click",
       [&] { qobject_cast<QAbstractButton*>(WidgetOf(w.rg_DaoJiShiAnNiu))->click(); },
       {{"AnNiuBeiDanJi", &w.rg_DaoJiShiAnNiu}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    w.calls.clear();
    c.act();
    EXPECT_EQ(w.calls, c.expected);
  }
}

TEST_F(MainWindowTest, TheCooldownTimerTicksIntoItsHandler) {
  window->calls.clear();
  ASSERT_TRUE(window->rg_LengQueShiZhong.SetInterval(10));
  ASSERT_TRUE(window->rg_LengQueShiZhong.Start());
  ASSERT_TRUE(PumpUntil([&] { return !window->calls.empty(); }));
  window->rg_LengQueShiZhong.Stop();
  EXPECT_EQ(window->calls[0],
            (RecordingWindow::Call{"ShiZhongZhouQi", &window->rg_LengQueShiZhong}));
}

TEST_F(MainWindowTest, ClosingTheWindowRunsTheDestroyHandlerOnceAndDropsTheControls) {
  window->calls.clear();
  window->Close();
  ASSERT_TRUE(PumpUntil([&] { return !window->created(); }));
  EXPECT_EQ(window->calls, (std::vector<RecordingWindow::Call>{{"JiangBeiXiaoHui", window.get()}}));
  EXPECT_FALSE(window->rg_ChaXunAnNiu.created());
  EXPECT_FALSE(window->rg_XinXiBianJiKuang.SetText(W("x")));
  window.reset();  // the object outlives its window without trouble
}

// The task event's handler runs on a worker and writes to the log box, as the usage query
// does, while the UI thread destroys the window object (as at process end). The destruction
// must wait for the handler, the handler must not block on the UI thread, and nothing may
// touch the window afterwards.
TEST_F(MainWindowTest, AWorkerWritingToAControlWhileTheWindowIsDestroyedNeitherBlocksNorCrashes) {
  for (bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "window closed first" : "window still open");
    if (!window) {
      window = std::make_unique<RecordingWindow>();
      ASSERT_TRUE(window->Create());
    }
    struct Shared {
      std::atomic<bool> writing{false};
      std::atomic<int> served{0};
      std::atomic<bool> handler_done{false};
    } shared;
    // A task slot wired to the window's event target, as the task object's slot is.
    rg_ShiJianCao task_slot;
    task_slot.Wire(
        [](void* target, void* source, std::int32_t, const rg_EventValues& values) -> std::int64_t {
          auto* w = static_cast<rg_my_main_window*>(target);
          auto* s = static_cast<Shared*>(source);
          for (int i = 0;; ++i) {
            s->writing = true;
            if (!w->rg_XinXiBianJiKuang.SetText(lanzhou::DecimalText(i))) break;
            s->served++;
          }
          s->handler_done = true;
          return 0;
        },
        window->event_target());
    std::thread worker([&] { task_slot.Raise(&shared, {5}); });
    ASSERT_TRUE(PumpUntil([&] { return shared.served.load() > 3; }));
    if (close_first) {
      window->DestroyWindow();  // the worker's writes now come back without effect
      ASSERT_TRUE(PumpUntil([&] { return shared.handler_done.load(); }));
    }
    window.reset();  // not pumping any more: only the bridge's shutdown frees the worker
    EXPECT_TRUE(shared.handler_done);
    worker.join();
    // The slot still refers to the detached target: a later event is dropped.
    bool delivered = true;
    task_slot.Raise(&shared, {5}, &delivered);
    EXPECT_FALSE(delivered);
  }
}

// What a task and the test share; outlives every window of the test.
struct TaskTeardown {
  std::atomic<bool> entered{false};     // the task's handler has begun
  std::atomic<bool> going{false};       // the window's close or the object's destruction began
  std::atomic<bool> destroying{false};  // the derived part's members are about to go
  std::atomic<bool> release{false};     // the latch the handler waits on
  std::atomic<bool> posted{false};      // the handler has posted and returns
  std::atomic<int> posts_during_destruction{0};
};

// Waits up to 10 s for `flag` (a hung test fails instead of hanging).
bool AwaitFlag(const std::atomic<bool>& flag,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A derived window whose task handler, on the pool's worker, waits on a latch and then posts
// into this part's own member and into the log box, as a usage query does.
class PostingWindow : public rg_my_main_window {
 public:
  PostingWindow(TaskTeardown* shared, bool end_tasks_in_destructor)
      : shared_(shared), end_tasks_in_destructor_(end_tasks_in_destructor) {
    posts_.reserve(4);
  }
  ~PostingWindow() override {
    shared_->going = true;
    if (end_tasks_in_destructor_) EndTasks();
    shared_->destroying = true;
  }

  std::int32_t rg_ChuangJianWanBi(void*, std::int32_t) override { return 0; }
  std::int32_t rg_JiangBeiXiaoHui(void*, std::int32_t) override {
    shared_->going = true;
    return 0;
  }
  std::int32_t rg_RenWuShiJian(void*, std::int32_t, std::int64_t task_id) override {
    shared_->entered = true;
    AwaitFlag(shared_->release);
    if (shared_->destroying) shared_->posts_during_destruction++;
    posts_.push_back(task_id);
    rg_ShuChuRiZhi(W("posted"));
    shared_->posted = true;
    return 0;
  }

 private:
  TaskTeardown* const shared_;
  const bool end_tasks_in_destructor_;
  std::vector<std::int64_t> posts_;
};

// A window closed and destroyed while its task runs used to detach the task only in the
// main window's own destructor body: by then the derived part was gone and a task finishing
// at that moment posted into it (TSan: a race on the vptr and the member; ASan: a use after
// free). The close path now waits for the task while the whole object exists. An owner that
// destroys the object with the window still open ends the tasks itself first.
TEST(MainWindowTaskTeardownTest, ATaskPostingWhileItsWindowGoesEndsBeforeTheObjectIsDestroyed) {
  lanzhou::ui::TestApplication();
  for (bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "window closed, then destroyed" : "destroyed with the window open");
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      TaskTeardown shared;
      auto window = std::make_unique<PostingWindow>(&shared, !close_first);
      ASSERT_TRUE(window->Create());
      window->Show();
      window->rg_XianChengChi.StartPool();
      ASSERT_TRUE(window->rg_XianChengChi.rg_TiJiaoRenWu());
      ASSERT_TRUE(PumpUntil([&] { return shared.entered.load(); }));

      // The latch opens once the object's destruction has begun, or a moment after the
      // window began to go when something waits for the task before that.
      std::jthread releaser([&] {
        AwaitFlag(shared.going);
        AwaitFlag(shared.destroying, std::chrono::milliseconds(30));
        shared.release = true;
      });
      if (close_first) {
        window->Close();
        EXPECT_TRUE(PumpUntil([&] { return !window->created(); }));
      }
      window.reset();
      releaser.join();
      EXPECT_TRUE(shared.posted);
      EXPECT_EQ(shared.posts_during_destruction.load(), 0);
    }
  }
}

}  // namespace
