/*
 * Checks the countdown box against a test QApplication: the texts it shows, what Tick returns, and
 * how it closes. Ticks are called by hand, so a test does not wait for real seconds, except the
 * Exec test, which runs the real timers.
 */
#include "app/countdown_box.h"

#include <QMessageBox>
#include <QWidget>

#include <gtest/gtest.h>

#include "runtime/ui/test_application.h"

namespace lanzhou::app {
namespace {

class CountdownBoxTest : public ::testing::Test {
 protected:
  // Makes sure a QApplication exists before any widget is built.
  void SetUp() override { ui::TestApplication(); }
};

TEST_F(CountdownBoxTest, TextsCountThreeTwoOneAndTheBoxClosesInsteadOfShowingZero) {
  CountdownBox countdown(W("程序已经运行了"), W("提示！"));
  QMessageBox& box = countdown.box();
  EXPECT_EQ(box.windowTitle(), QStringLiteral("提示！"));
  EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
  EXPECT_EQ(box.parentWidget(), nullptr);
  EXPECT_EQ(box.text(), QStringLiteral("程序已经运行了【 3 】秒"));
  // Tick looks for visible top-level windows by title, so the box must be shown before it is
  // ticked.
  box.show();
  EXPECT_TRUE(countdown.Tick());
  EXPECT_EQ(box.text(), QStringLiteral("程序已经运行了【 2 】秒"));
  EXPECT_TRUE(countdown.Tick());
  EXPECT_EQ(box.text(), QStringLiteral("程序已经运行了【 1 】秒"));
  // The third tick takes the count from 1 to 0, closes the box and stops the timer, so it returns
  // false.
  EXPECT_FALSE(countdown.Tick());  // time is up
  EXPECT_FALSE(box.isVisible());
  const std::vector<CWString> expected = {
      W("程序已经运行了【 3 】秒"), W("程序已经运行了【 2 】秒"), W("程序已经运行了【 1 】秒")};
  EXPECT_EQ(countdown.texts_shown(), expected);
}

TEST_F(CountdownBoxTest, WithoutAWindowTitledWithTheCaptionTheTimerStops) {
  CountdownBox countdown(W("x"), W("提示！"));
  countdown.box().show();
  // Renaming the box leaves no window with the caption, so the tick stops before it counts down.
  countdown.box().setWindowTitle(QStringLiteral("another title"));
  EXPECT_FALSE(countdown.Tick());
  EXPECT_EQ(countdown.seconds_left(), 3);  // nothing counted
  EXPECT_EQ(countdown.texts_shown().size(), 1u);
}

TEST_F(CountdownBoxTest, ExecClosesTheBoxByItself) {
  CountdownBox countdown(W("请勿重复运行该程序！"), W("提示！"));
  // Exec returns only after the single-shot close, about 3 seconds later.
  EXPECT_EQ(countdown.Exec(), QMessageBox::Ok);
  EXPECT_EQ(countdown.texts_shown().front(), W("请勿重复运行该程序！【 3 】秒"));
}

TEST(CountdownText, IsTextThenTheSecondsInCornerBrackets) {
  EXPECT_EQ(CountdownText(W("程序已经运行了"), 3), W("程序已经运行了【 3 】秒"));
  EXPECT_EQ(CountdownText(W(""), 10), W("【 10 】秒"));
}

}  // namespace
}  // namespace lanzhou::app
