/*
 * Drives each control kind of the window toolkit through a real form under a test application. It
 * covers creation and its events, text round trips from the UI thread and from a worker, behaviour
 * once the window is gone, clicks, edit box styling and positions, the timer, and shutdown while a
 * worker writes. TestForm wires its events to Record, which logs each source so tests can compare
 * event order. Worker accesses wait for the UI thread, so the test thread pumps its event loop
 * with PumpUntil before joining a worker.
 */
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/ui/button.h"
#include "runtime/ui/edit_box.h"
#include "runtime/ui/form.h"
#include "runtime/ui/hyperlink_box.h"
#include "runtime/ui/label.h"
#include "runtime/ui/qt_access.h"
#include "runtime/ui/test_application.h"
#include "runtime/ui/timer.h"

namespace lanzhou::ui {
namespace {

// A form with one control of each kind, and a record of the events its slots received.
class TestForm : public rg_form {
 public:
  // The event target is bound to this form. The destructor body starts the shutdown, detaches the
  // target and releases it before the member controls are destroyed.
  TestForm() : target_(rg_ShiJianMuBiao::Create(this)) {}
  ~TestForm() override {
    BeginShutdown();
    target_->Detach();
    target_->Release();
  }

  int ClientWidth() const override { return 300; }
  int ClientHeight() const override { return 200; }
  // Every event goes to Record through the one target. rg_ChuangJianZuJian calls this before
  // creating the controls.
  void rg_LianJieShiJian() override {
    created_event().Wire(&Record, target_);
    destroying_event().Wire(&Record, target_);
    button.clicked_event().Wire(&Record, target_);
    link.clicked_event().Wire(&Record, target_);
    timer.tick_event().Wire(&Record, target_);
  }
  // Ids run 1 to 6 in member order. The multi-line box gets green text on black, which the style
  // test checks.
  void rg_ChuangJianZuJian() override {
    rg_LianJieShiJian();
    label.Create(*this, 1, {1, 2, 30, 20}, W("标签"));
    button.Create(*this, 2, {40, 2, 60, 24}, W("按钮"), true);
    line.Create(*this, 3, {1, 30, 100, 24}, {});
    rg_edit_box::Style multi;
    multi.multi_line = true;
    multi.text_color = 0x00FF00;
    multi.background_color = 0x000000;
    log.Create(*this, 4, {1, 60, 200, 100}, multi);
    link.Create(*this, 5, {110, 2, 80, 20}, W("链接"));
    timer.Create(*this, 6, {0, 0, 26, 26});
  }

  // Logs the source of every event. For the form's own events it also reads the label, showing the
  // label is still readable while destroying is raised.
  static std::int64_t Record(void* target, void* source, std::int32_t, const rg_EventValues&) {
    auto* form = static_cast<TestForm*>(target);
    form->events.push_back(source);
    // The controls still exist when the window is about to be destroyed.
    if (source == form) form->label_at_event = form->label.text();
    return 0;
  }

  // Every control except the timer; the text and window-gone tests loop over these.
  std::vector<rg_control*> Controls() { return {&label, &button, &line, &log, &link}; }

  rg_label label;
  rg_button1 button;
  rg_edit_box line;
  rg_edit_box log;
  rg_ChaoJiLianJieKuang link;
  rg_timer timer;
  std::vector<void*> events;  // UI thread
  CWString label_at_event;

 private:
  rg_ShiJianMuBiao* target_;
};

class ControlsTest : public ::testing::Test {
 protected:
  // Each test starts with a created form, so the created event is already recorded.
  void SetUp() override {
    TestApplication();
    ASSERT_TRUE(form.Create());
  }
  TestForm form;
};

// Pixel height is dpi × 9 / 72, truncated. For example, 100 dpi gives 12.5, which becomes 12, and
// 0 dpi gives 0.
TEST(NinePointFont, PixelHeightIsDpiTimesNineOverSeventyTwoTruncated) {
  const struct {
    double dpi;
    int pixels;
  } cases[] = {{96, 12}, {72, 9}, {100, 12}, {120, 15}, {144, 18}, {192, 24}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(NinePointPixelHeight(c.dpi), c.pixels);
  }
}

TEST_F(ControlsTest, CreationRunsTheContentThenRaisesCreatedWithTheFormAsSource) {
  ASSERT_EQ(form.events.size(), 1u);
  EXPECT_EQ(form.events[0], &form);
  EXPECT_FALSE(form.Create());  // once only
  for (rg_control* control : form.Controls()) EXPECT_TRUE(control->created());
  EXPECT_EQ(form.timer.id(), 6);
  EXPECT_EQ(form.timer.geometry(), (Geometry{0, 0, 26, 26}));
}

TEST_F(ControlsTest, TextsRoundTripFromTheUiThreadAndFromAWorker) {
  // A CJK text, the empty text, and a text containing a surrogate pair.
  const CWString texts[] = {W("岚舟"), W(""), W("line 1 with 🚀 emoji")};
  for (rg_control* control : form.Controls()) {
    SCOPED_TRACE(control->ClassName());
    for (const CWString& text : texts) {
      ASSERT_TRUE(control->SetText(text));
      EXPECT_EQ(control->text(), text);
    }
    std::atomic<bool> done{false};
    CWString read;
    bool written = false;
    std::thread worker([&] {
      written = control->SetText(W("来自工作线程"));
      read = control->text();
      done = true;
    });
    // The worker's calls wait for the UI thread to serve them, so this thread must pump events
    // until the worker is done; joining first would block both threads.
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(read, W("来自工作线程"));
  }
}

TEST_F(ControlsTest, AControlWhoseWindowIsGoneDoesNothingFromAnyThread) {
  // A control that was never attached has no bridge, so it refuses at once.
  rg_label never_created;
  EXPECT_FALSE(never_created.SetText(W("x")));
  EXPECT_EQ(never_created.text(), CWString());

  form.DestroyWindow();
  EXPECT_FALSE(form.created());
  for (rg_control* control : form.Controls()) {
    SCOPED_TRACE(control->ClassName());
    EXPECT_FALSE(control->created());
    EXPECT_FALSE(control->SetText(W("x")));
    EXPECT_EQ(control->text(), CWString());
    EXPECT_FALSE(control->SetEnabled(true));
    std::atomic<bool> done{false};
    bool written = true;
    // The same refusal must come back from a worker; the UI thread pumps in case the access is
    // routed to it.
    std::thread worker([&] {
      written = control->SetText(W("x"));
      done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_FALSE(written);
  }
  // The timer cannot start once its window is gone.
  EXPECT_FALSE(form.timer.Start());
  EXPECT_FALSE(form.timer.running());
}

TEST_F(ControlsTest, DestroyingTheWindowRaisesDestroyingWhileTheControlsStillExist) {
  form.events.clear();
  // Close is handled through the event loop, so the window is gone only after pumping.
  form.Close();
  ASSERT_TRUE(PumpUntil([&] { return !form.created(); }));
  ASSERT_EQ(form.events.size(), 1u);
  EXPECT_EQ(form.events[0], &form);
  EXPECT_EQ(form.label_at_event, W("标签"));
}

TEST_F(ControlsTest, ClickingAButtonOrTheLinkRaisesItsEventWithItselfAsSource) {
  form.Show();
  form.events.clear();
  // The label click and the disabled button's click must raise nothing, leaving only the button's
  // and the link's first clicks, in that order.
  QTest::mouseClick(WidgetOf(form.button), Qt::LeftButton);
  QTest::mouseClick(WidgetOf(form.link), Qt::LeftButton);
  QTest::mouseClick(WidgetOf(form.label), Qt::LeftButton);
  form.button.SetEnabled(false);
  QTest::mouseClick(WidgetOf(form.button), Qt::LeftButton);  // disabled: no event
  EXPECT_EQ(form.events, (std::vector<void*>{&form.button, &form.link}));
}

TEST_F(ControlsTest, EditBoxesHaveTheirStyleColoursAndFocusByTab) {
  auto* line = qobject_cast<QLineEdit*>(WidgetOf(form.line));
  auto* log = qobject_cast<QPlainTextEdit*>(WidgetOf(form.log));
  ASSERT_NE(line, nullptr);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(line->hasFrame());
  EXPECT_EQ(line->focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(line->palette().color(QPalette::Text), QColor(0, 0, 0));
  EXPECT_EQ(line->palette().color(QPalette::Base), QColor(255, 255, 255));
  EXPECT_EQ(log->palette().color(QPalette::Text), QColor(0, 255, 0));
  EXPECT_EQ(log->palette().color(QPalette::Base), QColor(0, 0, 0));
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_FALSE(log->isReadOnly());
  EXPECT_TRUE(qobject_cast<QPushButton*>(WidgetOf(form.button))->isDefault());
}

TEST_F(ControlsTest, MultiLineTextUsesCrLfAndPositionsCountItAsTwo) {
  // The multi-line box shows a line feed as CR LF, and both its positions and its length count CR
  // and LF separately: "ab\ncd" reads back as "ab\r\ncd", of length 6.
  ASSERT_TRUE(form.log.SetText(W("ab\ncd")));
  EXPECT_EQ(form.log.text(), W("ab\r\ncd"));
  EXPECT_EQ(form.log.TextLength(), 6);
  // Appending at the end the way a log does: select the end, scroll, replace.
  const int end = form.log.TextLength();
  ASSERT_TRUE(form.log.SetSelection(end, end));
  ASSERT_TRUE(form.log.ScrollToCaret());
  ASSERT_TRUE(form.log.ReplaceSelection(W("日志\r\n\r\n")));
  EXPECT_EQ(form.log.text(), W("ab\r\ncd日志\r\n\r\n"));
  // Replacing a selection that spans a line break.
  ASSERT_TRUE(form.log.SetSelection(1, 5));
  ASSERT_TRUE(form.log.ReplaceSelection(W("X")));
  EXPECT_EQ(form.log.text(), W("aXd日志\r\n\r\n"));
  // The single-line box works on plain positions.
  ASSERT_TRUE(form.line.SetText(W("m123")));
  // An end past the text is clamped to its length, so 1..99 replaces everything after the m.
  ASSERT_TRUE(form.line.SetSelection(1, 99));
  ASSERT_TRUE(form.line.ReplaceSelection(W("9")));
  EXPECT_EQ(form.line.text(), W("m9"));
}

TEST(EditBoxPositions, BoxPositionsMapToQtPositions) {
  const std::u16string_view qt = u"ab\ncd";  // shown as "ab\r\ncd"
  const struct {
    int box;
    int qt;
  } cases[] = {{0, 0}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {6, 5}, {99, 5}, {-1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    EXPECT_EQ(BoxPositionToQt(qt, c.box), c.qt);
  }
}

TEST_F(ControlsTest, TimerTicksOnlyWithAnIntervalAndStopsWithTheWindow) {
  form.events.clear();
  EXPECT_EQ(form.timer.interval(), 0);
  EXPECT_FALSE(form.timer.Start());  // interval 0: not started
  EXPECT_FALSE(form.timer.running());
  ASSERT_TRUE(form.timer.SetInterval(5));
  ASSERT_TRUE(form.timer.Start());
  EXPECT_TRUE(form.timer.running());
  // Waits for at least two ticks, which shows the timer repeats.
  ASSERT_TRUE(PumpUntil([&] { return form.events.size() >= 2; }));
  for (void* source : form.events) EXPECT_EQ(source, &form.timer);
  ASSERT_TRUE(form.timer.Stop());
  EXPECT_FALSE(form.timer.running());
  ASSERT_TRUE(form.timer.Start());
  // Destroying the window stops a running timer and removes its Qt timer, as TimerOf shows.
  form.DestroyWindow();
  EXPECT_FALSE(form.timer.running());
  EXPECT_EQ(TimerOf(form.timer), nullptr);
}

// A worker that keeps writing to a control while the owner shuts the window down: the
// worker is released by the shutdown and the destruction never waits for it.
TEST_F(ControlsTest, AWorkerWritingDuringTheShutdownNeitherBlocksNorCrashes) {
  std::atomic<bool> started{false};
  // Counts writes the bridge turned down. The worker stops after ten refusals or 100000 tries.
  std::atomic<int> refused{0};
  std::thread worker([&] {
    for (int i = 0; i < 100000 && refused < 10; ++i) {
      started = true;
      if (!form.log.SetText(DecimalText(i))) refused++;
    }
  });
  ASSERT_TRUE(PumpUntil([&] { return started.load(); }));
  PumpUntil([] { return false; }, 20);  // serve some writes
  form.BeginShutdown();                 // from here the UI thread serves nothing
  // Joining without pumping works only because, after the shutdown, each further write returns
  // false without waiting for the UI thread.
  worker.join();
  EXPECT_GE(refused.load(), 10);
  form.DestroyWindow();
}

}  // namespace
}  // namespace lanzhou::ui
