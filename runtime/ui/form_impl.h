// Inside the window toolkit: the Qt side of rg_form. Private to the toolkit (its .cc files and
// tests).
#pragma once

#include <QFont>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "runtime/ui/form.h"
#include "runtime/ui/ui_bridge.h"

namespace lanzhou::ui {

// The form's top-level window. Its destruction, however caused, tells the form first.
class FormWindow : public QWidget {
 public:
  explicit FormWindow(rg_form::Impl* form);
  ~FormWindow() override;

 private:
  rg_form::Impl* const form_;
};

}  // namespace lanzhou::ui

struct rg_form::Impl {
  explicit Impl(rg_form* owner) : owner(owner) {}

  // Called by FormWindow's destructor while the controls still exist.
  void WindowDestroying();

  rg_form* const owner;
  std::shared_ptr<lanzhou::ui::UiBridge> bridge = std::make_shared<lanzhou::ui::UiBridge>();
  QPointer<lanzhou::ui::FormWindow> window;
  QFont font;
  CWString title;
  bool quit_on_destroy = false;
  // Set when the rg_form object is being destroyed: no more events for its subclass.
  bool owner_gone = false;
  rg_ShiJianCao created;
  rg_ShiJianCao destroying;
};
