// rg_button1: a push button that raises its clicked event.
#pragma once

#include "runtime/event.h"
#include "runtime/ui/control.h"

class rg_button1 : public rg_control {
 public:
  const char* ClassName() const override { return "rg_button1"; }

  // Creates the button in `form` (which must be created), with `caption`. A default button
  // is the one that Enter presses in a dialog and is drawn as such. UI thread.
  void Create(rg_form& form, int id, const lanzhou::ui::Geometry& geometry, const CWString& caption,
              bool default_button = false);

  // Raised on the UI thread with this button as source when the user clicks it.
  rg_ShiJianCao& clicked_event() { return clicked_; }

 protected:
  CWString ReadText(QWidget* widget) const override;
  void WriteText(QWidget* widget, const CWString& text) override;

 private:
  rg_ShiJianCao clicked_;
};
