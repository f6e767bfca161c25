// rg_DaoJiShiXinXiKuang: a modal box that counts down the seconds until it closes itself.
//
// The box has no owner and an OK button only; its text is the message followed by
// "【 N 】秒". A one-second timer looks for the top-level window titled with the caption:
// when there is none the timer stops; otherwise N goes down by one and that box shows the
// new text. The box closes itself after N seconds; it never shows 0. Every text it shows
// is also written to standard error (see lanzhou::ui::EchoMessage).
//
// Threads: the UI thread; QApplication must exist.
#pragma once

#include <memory>
#include <vector>

#include "runtime/text.h"

class QMessageBox;
class QTimer;

// Shows the box for 3 seconds (or until OK is pressed); returns the box's result.
int rg_DaoJiShiXinXiKuang(const CWString& text, const CWString& caption);

namespace lanzhou::app {

// text + "【 " + n + " 】秒"
CWString CountdownText(const CWString& text, int seconds);

class CountdownBox {
 public:
  CountdownBox(const CWString& text, const CWString& caption, int seconds = 3);
  CountdownBox(const CountdownBox&) = delete;
  CountdownBox& operator=(const CountdownBox&) = delete;
  ~CountdownBox();

  // Shows the box modally, with the timers running, and returns its result.
  int Exec();

  // One timer tick. Returns false when the timer has stopped (no window has the caption).
  bool Tick();

  int seconds_left() const { return seconds_; }
  QMessageBox& box() { return *box_; }
  // Every text shown so far, the first one included.
  const std::vector<CWString>& texts_shown() const { return shown_; }

 private:
  void ShowText(QMessageBox& box);

  const CWString text_;
  const CWString caption_;
  int seconds_;
  std::unique_ptr<QMessageBox> box_;
  std::unique_ptr<QTimer> ticks_;
  std::vector<CWString> shown_;
};

}  // namespace lanzhou::app
