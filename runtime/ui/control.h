// rg_control: the base of the window toolkit's controls (label, button, edit box, hyperlink
// box, timer).
//
// A control object exists before its window: the owner constructs it as a member and
// creates its widget later, on the UI thread, inside a created form (Attach, called by the
// subclass's Create). The widget belongs to the form's window and goes away with it; the
// control object then stays usable and every access does nothing.
//
// Threads: Create and destruction on the UI thread. Every other operation may be called on
// any thread: from another thread it runs on the UI thread through the form's UiBridge and
// waits for it. When the control has no window (not created yet, or its window is gone) or
// the bridge is shutting down, a read returns the empty value and a write returns false, at
// once and without effect.
#pragma once

#include <memory>

#include "runtime/object_base.h"
#include "runtime/text.h"
#include "runtime/ui/geometry.h"

class QWidget;
class rg_form;

namespace lanzhou::ui {
struct ControlCore;
}

class rg_control : public CObjectBase {
 public:
  rg_control();
  rg_control(const rg_control&) = delete;
  rg_control& operator=(const rg_control&) = delete;
  // Destroys the widget if it is still there. UI thread.
  ~rg_control() override;

  // The control id given at creation; 0 before.
  int id() const;
  // The geometry given at creation, in client pixels of the form.
  lanzhou::ui::Geometry geometry() const;
  // True while the control has a widget.
  bool created() const;

  CWString text() const;
  bool SetText(const CWString& text);
  bool enabled() const;
  bool SetEnabled(bool enabled);
  // Whether the control is shown when its window is (not hidden itself).
  bool visible() const;
  bool SetVisible(bool visible);
  bool SetAccessibleName(const CWString& name);

 protected:
  // Records id and geometry and takes `widget` (a child of the form's window, or null for a
  // control without a widget), placing it and giving it the form's font. UI thread.
  void Attach(rg_form& form, int id, const lanzhou::ui::Geometry& geometry, QWidget* widget);

  // Reads and writes the text of this control's kind of widget. Called on the UI thread
  // with a live widget.
  virtual CWString ReadText(QWidget* widget) const;
  virtual void WriteText(QWidget* widget, const CWString& text);

 public:
  // The toolkit's own state of this control (opaque outside the toolkit).
  lanzhou::ui::ControlCore& core() const { return *core_; }

 private:
  std::unique_ptr<lanzhou::ui::ControlCore> core_;
};
