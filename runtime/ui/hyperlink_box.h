// rg_ChaoJiLianJieKuang: a hyperlink box. Its text is drawn as a link (blue, underlined, a
// pointing-hand cursor); a click raises the clicked event. Opening an address is up to the
// handler.
#pragma once

#include "runtime/event.h"
#include "runtime/ui/control.h"

class rg_ChaoJiLianJieKuang : public rg_control {
 public:
  const char* ClassName() const override { return "rg_ChaoJiLianJieKuang"; }

  // Creates the box in `form` (which must be created). UI thread.
  void Create(rg_form& form, int id, const lanzhou::ui::Geometry& geometry, const CWString& text);

  // Raised on the UI thread with this box as source when the user clicks the link.
  rg_ShiJianCao& clicked_event() { return clicked_; }

 protected:
  CWString ReadText(QWidget* widget) const override;
  void WriteText(QWidget* widget, const CWString& text) override;

 private:
  rg_ShiJianCao clicked_;
};
