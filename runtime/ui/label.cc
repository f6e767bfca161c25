/*
 * Implements rg_label as a QLabel parented to the form's window, in plain-text format so the text
 * shows exactly as given. ReadText and WriteText copy text through ToQt and FromQt, with no
 * line-break conversion.
 */
#include "runtime/ui/label.h"

#include <QLabel>

#include "runtime/ui/control_core.h"
#include "runtime/ui/form_impl.h"

using lanzhou::ui::FromQt;
using lanzhou::ui::ToQt;

void rg_label::Create(rg_form& form, int id, const lanzhou::ui::Geometry& geometry,
                      const CWString& text) {
  auto* label = new QLabel(ToQt(text), form.impl().window);
  label->setTextFormat(Qt::PlainText);
  Attach(form, id, geometry, label);
}

CWString rg_label::ReadText(QWidget* widget) const {
  return FromQt(static_cast<QLabel*>(widget)->text());
}

void rg_label::WriteText(QWidget* widget, const CWString& text) {
  static_cast<QLabel*>(widget)->setText(ToQt(text));
}
