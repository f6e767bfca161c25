/*
 * Implements rg_edit_box over a QPlainTextEdit when the style asks for multiple lines, and over a
 * QLineEdit otherwise. Each operation checks the widget's type with qobject_cast and treats
 * anything that is not a QPlainTextEdit as a QLineEdit. For the multi-line widget, text moving in
 * or out is converted between the box's "\r\n" breaks and Qt's "\n" breaks. Box positions, where a
 * break counts 2, are mapped to Qt positions through BoxPositionToQt.
 */
#include "runtime/ui/edit_box.h"

#include <algorithm>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include "runtime/ui/control_core.h"
#include "runtime/ui/form_impl.h"

using lanzhou::ui::FromQt;
using lanzhou::ui::ToQt;

namespace lanzhou::ui {

// Walks the Qt text, adding 2 units per "\n" and 1 otherwise, and returns the first index at which
// the units reach box_position. Example: for "a\nb" and position 3, i=0 gives 1 unit and i=1 gives
// 3, so it returns 2, just before "b"; position 2, between "\r" and "\n", also gives 2. A negative
// position gives 0, and one beyond the end gives the size.
int BoxPositionToQt(std::u16string_view qt_text, int box_position) {
  int units = 0;
  for (std::size_t i = 0; i < qt_text.size(); ++i) {
    if (units >= box_position) return static_cast<int>(i);
    units += qt_text[i] == u'\n' ? 2 : 1;
  }
  return static_cast<int>(qt_text.size());
}

}  // namespace lanzhou::ui

namespace {

// Qt keeps line breaks as "\n"; the box shows them as "\r\n".
QString ToQtLines(const CWString& text) {
  QString qt = ToQt(text);
  qt.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return qt;
}

// Puts "\r" before every "\n", so the result has one extra unit per line break; the reserve covers
// only the original length.
CWString FromQtLines(const QString& text) {
  CWString out;
  out.reserve(static_cast<std::size_t>(text.size()));
  for (QChar c : text) {
    if (c == u'\n') out.push_back(u'\r');
    out.push_back(c.unicode());
  }
  return out;
}

// Points into the buffer of `text`, so the view is valid only while that QString lives unchanged.
std::u16string_view View(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

}  // namespace

void rg_edit_box::Create(rg_form& form, int id, const lanzhou::ui::Geometry& geometry,
                         const Style& style) {
  QWidget* parent = form.impl().window;
  QWidget* box = nullptr;
  if (style.multi_line) {
    auto* text = new QPlainTextEdit(parent);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves the focus instead of inserting a tab character.
    text->setTabChangesFocus(true);
    text->setReadOnly(style.read_only);
    box = text;
  } else {
    auto* line = new QLineEdit(parent);
    line->setFrame(true);
    line->setReadOnly(style.read_only);
    box = line;
  }
  box->setFocusPolicy(Qt::StrongFocus);
  QPalette palette = box->palette();
  palette.setColor(QPalette::Text, QColor::fromRgb(style.text_color));
  palette.setColor(QPalette::Base, QColor::fromRgb(style.background_color));
  box->setPalette(palette);
  box->setAutoFillBackground(true);
  Attach(form, id, geometry, box);
}

CWString rg_edit_box::ReadText(QWidget* widget) const {
  if (auto* text = qobject_cast<QPlainTextEdit*>(widget)) return FromQtLines(text->toPlainText());
  return FromQt(static_cast<QLineEdit*>(widget)->text());
}

void rg_edit_box::WriteText(QWidget* widget, const CWString& text) {
  if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
    plain->setPlainText(ToQtLines(text));
    return;
  }
  static_cast<QLineEdit*>(widget)->setText(ToQt(text));
}

int rg_edit_box::TextLength() const {
  return lanzhou::ui::OnWidget<QWidget>(
      core(), 0, [&](QWidget* w) { return static_cast<int>(ReadText(w).size()); });
}

bool rg_edit_box::SetSelection(int start, int end) {
  return lanzhou::ui::OnWidget<QWidget>(core(), false, [&](QWidget* w) {
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
      const QString text = plain->toPlainText();
      QTextCursor cursor = plain->textCursor();
      // Both positions are mapped against the same snapshot of the text, which must outlive both
      // views. The anchor goes to start and the cursor to end, so an end before start gives a
      // backward selection.
      cursor.setPosition(lanzhou::ui::BoxPositionToQt(View(text), start));
      cursor.setPosition(lanzhou::ui::BoxPositionToQt(View(text), end), QTextCursor::KeepAnchor);
      plain->setTextCursor(cursor);
    } else {
      auto* line = static_cast<QLineEdit*>(w);
      // A single line has no breaks, so positions need no mapping. Clamping start into [0, size]
      // and end into [from, size] turns a reversed range into an empty one at start: with start 5,
      // end 2 and size 10, the length is 0.
      const int size = static_cast<int>(line->text().size());
      const int from = std::clamp(start, 0, size);
      line->setSelection(from, std::clamp(end, from, size) - from);
    }
    return true;
  });
}

bool rg_edit_box::ScrollToCaret() {
  return lanzhou::ui::OnWidget<QWidget>(core(), false, [](QWidget* w) {
    // For a single-line box nothing is scrolled, and it still returns true.
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) plain->ensureCursorVisible();
    return true;
  });
}

bool rg_edit_box::ReplaceSelection(const CWString& text) {
  return lanzhou::ui::OnWidget<QWidget>(core(), false, [&](QWidget* w) {
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
      // Replaces the selection; "\r\n" in `text` becomes "\n", and a lone "\n" stays a break.
      plain->insertPlainText(ToQtLines(text));
    } else {
      static_cast<QLineEdit*>(w)->insert(ToQt(text));
    }
    return true;
  });
}
