/*
 * ShowMessageBox echoes the caption and text to standard error and then, unless the platform is
 * headless, runs a modal QMessageBox. Given an owner, the whole step runs through the owner's
 * bridge; without one, it runs on the calling thread.
 */
#include "runtime/ui/message_box.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QMessageBox>

#include "runtime/ui/control_core.h"
#include "runtime/ui/form_impl.h"

namespace lanzhou::ui {

void EchoMessage(const CWString& caption, const CWString& text) {
  const CU8String line = WideToUtf8(caption) + ": " + WideToUtf8(text) + "\n";
  std::size_t written = 0;
  // Writes again for whatever a partial write left; an error or a zero-byte result ends the loop
  // and drops the rest.
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

bool IsHeadlessPlatform() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void ShowMessageBox(rg_form* owner, const CWString& text, const CWString& caption,
                    MessageIcon icon) {
  // Captures by reference; the echo is inside this lambda, so with an owner it happens wherever
  // the bridge runs it.
  auto show = [&] {
    EchoMessage(caption, text);
    if (IsHeadlessPlatform()) return;
    QMessageBox::Icon qt_icon = QMessageBox::NoIcon;
    switch (icon) {
      case MessageIcon::kNone:
        break;
      case MessageIcon::kInformation:
        qt_icon = QMessageBox::Information;
        break;
      case MessageIcon::kWarning:
        qt_icon = QMessageBox::Warning;
        break;
      case MessageIcon::kError:
        qt_icon = QMessageBox::Critical;
        break;
    }
    // A null parent is used when the owner's window has already gone.
    QWidget* parent = owner ? owner->impl().window.data() : nullptr;
    QMessageBox box(qt_icon, ToQt(caption), ToQt(text), QMessageBox::Ok, parent);
    box.exec();
  };
  if (owner) {
    owner->bridge()->Run(show);
  } else {
    show();
  }
}

}  // namespace lanzhou::ui
