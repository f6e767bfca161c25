/*
 * Implements rg_ChaoJiLianJieKuang on LinkLabel, a QLabel that calls a callback when the left
 * button is released inside it. Create connects that callback to raise clicked_ with the box as
 * source, and styles the label as a link. ReadText and WriteText copy the label's text unchanged.
 */
#include "runtime/ui/hyperlink_box.h"

#include <QLabel>
#include <QMouseEvent>

#include <functional>
#include <utility>

#include "runtime/ui/control_core.h"
#include "runtime/ui/form_impl.h"

using lanzhou::ui::FromQt;
using lanzhou::ui::ToQt;

namespace {

// A label that reports a left-button click released inside it.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, QWidget* parent, std::function<void()> on_click)
      : QLabel(text, parent), on_click_(std::move(on_click)) {}

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Checking the position at release means a press that is dragged out of the label does not
    // count as a click.
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
      on_click_();
    }
  }

 private:
  std::function<void()> on_click_;
};

}  // namespace

void rg_ChaoJiLianJieKuang::Create(rg_form& form, int id, const lanzhou::ui::Geometry& geometry,
                                   const CWString& text) {
  // The callback holds `this`, so each click raises this box's event.
  auto* link = new LinkLabel(ToQt(text), form.impl().window, [this] { clicked_.Raise(this); });
  // Plain text format keeps markup characters in the text from being rendered.
  link->setTextFormat(Qt::PlainText);
  link->setCursor(Qt::PointingHandCursor);
  link->setFocusPolicy(Qt::TabFocus);
  QPalette palette = link->palette();
  palette.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0xFF));
  link->setPalette(palette);
  Attach(form, id, geometry, link);
  // Takes the label's font after Attach and only adds the underline to it.
  QFont font = link->font();
  font.setUnderline(true);
  link->setFont(font);
}

CWString rg_ChaoJiLianJieKuang::ReadText(QWidget* widget) const {
  return FromQt(static_cast<QLabel*>(widget)->text());
}

void rg_ChaoJiLianJieKuang::WriteText(QWidget* widget, const CWString& text) {
  static_cast<QLabel*>(widget)->setText(ToQt(text));
}
