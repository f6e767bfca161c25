/*
 * Runs a modal OK box that counts down its seconds and closes itself. A one-second timer calls
 * Tick, which finds the box by its window title, lowers the count and shows the new text. A
 * single-shot timer in Exec closes the box after the full time even if no tick arrives. Every
 * shown text is kept in shown_ and echoed to standard error.
 */
#include "app/countdown_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "runtime/ui/message_box.h"
#include "runtime/ui/qt_text.h"

namespace lanzhou::app {

using ui::FromQt;
using ui::ToQt;

CWString CountdownText(const CWString& text, int seconds) {
  return text + W("【 ") + DecimalText(seconds) + W(" 】秒");
}

CountdownBox::CountdownBox(const CWString& text, const CWString& caption, int seconds)
    : text_(text),
      caption_(caption),
      seconds_(seconds),
      box_(std::make_unique<QMessageBox>(QMessageBox::NoIcon, ToQt(caption),
                                         ToQt(CountdownText(text, seconds)), QMessageBox::Ok)),
      ticks_(std::make_unique<QTimer>()) {
  ticks_->setInterval(1000);
  QObject::connect(ticks_.get(), &QTimer::timeout, ticks_.get(), [this] { Tick(); });
  // The first text is recorded here, before Exec shows it, so texts_shown always starts with the
  // full count.
  shown_.push_back(CountdownText(text_, seconds_));
}

CountdownBox::~CountdownBox() = default;

int CountdownBox::Exec() {
  ui::EchoMessage(caption_, shown_.front());
  ticks_->start();
  // This closes the box after seconds_ seconds whatever the ticks do; with the default 3, that is
  // 3000 ms.
  QTimer::singleShot(seconds_ * 1000, box_.get(),
                     [box = box_.get()] { box->done(QMessageBox::Ok); });
  const int result = box_->exec();
  ticks_->stop();
  return result;
}

// The box is found by its caption among all top-level windows, not through box_.
bool CountdownBox::Tick() {
  QWidget* found = nullptr;
  const QString caption = ToQt(caption_);
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowTitle() == caption) {
      found = widget;
      break;
    }
  }
  if (found == nullptr) {
    ticks_->stop();
    return false;
  }
  --seconds_;
  auto* box = qobject_cast<QMessageBox*>(found);
  // With 3 seconds, the ticks show 2 and then 1, and the third tick closes the box, so 0 is never
  // shown.
  if (seconds_ <= 0) {
    // The time is up: close rather than show 0.
    if (box) box->done(QMessageBox::Ok);
    ticks_->stop();
    return false;
  }
  if (box) ShowText(*box);
  return true;
}

void CountdownBox::ShowText(QMessageBox& box) {
  const CWString text = CountdownText(text_, seconds_);
  box.setText(ToQt(text));
  shown_.push_back(text);
  ui::EchoMessage(caption_, text);
}

}  // namespace lanzhou::app

// Builds the box with the default of 3 seconds and blocks until it closes.
int rg_DaoJiShiXinXiKuang(const CWString& text, const CWString& caption) {
  lanzhou::app::CountdownBox box(text, caption);
  return box.Exec();
}
