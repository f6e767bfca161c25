/*
 * Builds the QPushButton behind rg_button1 inside the form's window and maps the control's text to
 * the button caption. A click raises the control's clicked event.
 */
#include "runtime/ui/button.h"

#include <QPushButton>

#include "runtime/ui/control_core.h"
#include "runtime/ui/form_impl.h"

using lanzhou::ui::FromQt;
using lanzhou::ui::ToQt;

void rg_button1::Create(rg_form& form, int id, const lanzhou::ui::Geometry& geometry,
                        const CWString& caption, bool default_button) {
  auto* button = new QPushButton(ToQt(caption), form.impl().window);
  // Turning off auto-default keeps focus alone from making this the default button; only
  // default_button does.
  button->setAutoDefault(false);
  button->setDefault(default_button);
  // The button is the connection's context, so the connection ends with the widget. The lambda
  // raises clicked_ with this control as source.
  QObject::connect(button, &QPushButton::clicked, button, [this] { clicked_.Raise(this); });
  Attach(form, id, geometry, button);
}

CWString rg_button1::ReadText(QWidget* widget) const {
  return FromQt(static_cast<QPushButton*>(widget)->text());
}

void rg_button1::WriteText(QWidget* widget, const CWString& text) {
  static_cast<QPushButton*>(widget)->setText(ToQt(text));
}
