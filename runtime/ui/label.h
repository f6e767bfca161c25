// rg_label: a plain text label.
#pragma once

#include "runtime/ui/control.h"

class rg_label : public rg_control {
 public:
  const char* ClassName() const override { return "rg_label"; }

  // Creates the label in `form` (which must be created). UI thread.
  void Create(rg_form& form, int id, const lanzhou::ui::Geometry& geometry, const CWString& text);

 protected:
  CWString ReadText(QWidget* widget) const override;
  void WriteText(QWidget* widget, const CWString& text) override;
};
