/*
 * Implements the behaviour every control shares. Attach records the id and geometry under the
 * core's mutex, takes the form's bridge and adopts the widget. Each accessor then goes through
 * OnUiThread or OnWidget, so it runs on the UI thread and returns false or an empty value when
 * there is no bridge or no live widget. Text goes through the virtual ReadText and WriteText,
 * whose defaults use the window title.
 */
#include "runtime/ui/control.h"

#include "runtime/ui/control_core.h"
#include "runtime/ui/form_impl.h"

using lanzhou::ui::ControlCore;
using lanzhou::ui::Geometry;
using lanzhou::ui::OnWidget;

rg_control::rg_control() : core_(std::make_unique<ControlCore>()) {}

// The QPointer is null once the form's window has destroyed the widget, and deleting null does
// nothing.
rg_control::~rg_control() { delete core_->widget.data(); }

void rg_control::Attach(rg_form& form, int id, const Geometry& geometry, QWidget* widget) {
  {
    lanzhou::MutexLock lock(&core_->mu);
    core_->id = id;
    core_->geometry = geometry;
  }
  // The bridge is set even for a null widget, so later accesses still run on the UI thread and
  // then find no widget.
  core_->set_bridge(form.bridge());
  core_->widget = widget;
  if (widget == nullptr) return;
  widget->setGeometry(geometry.x, geometry.y, geometry.width, geometry.height);
  widget->setFont(form.impl().font);
}

int rg_control::id() const {
  lanzhou::MutexLock lock(&core_->mu);
  return core_->id;
}

Geometry rg_control::geometry() const {
  lanzhou::MutexLock lock(&core_->mu);
  return core_->geometry;
}

bool rg_control::created() const {
  // Read on the UI thread because only that thread touches the widget pointer. Without a bridge
  // the result is false.
  return lanzhou::ui::OnUiThread(*core_, false, [&] { return !core_->widget.isNull(); });
}

CWString rg_control::text() const {
  return OnWidget<QWidget>(*core_, CWString(), [&](QWidget* w) { return ReadText(w); });
}

bool rg_control::SetText(const CWString& text) {
  return OnWidget<QWidget>(*core_, false, [&](QWidget* w) {
    WriteText(w, text);
    return true;
  });
}

bool rg_control::enabled() const {
  return OnWidget<QWidget>(*core_, false, [](QWidget* w) { return w->isEnabled(); });
}

bool rg_control::SetEnabled(bool enabled) {
  return OnWidget<QWidget>(*core_, false, [&](QWidget* w) {
    w->setEnabled(enabled);
    return true;
  });
}

bool rg_control::visible() const {
  // isHidden reflects the widget's own flag rather than its ancestors', so a shown control in a
  // hidden form counts as visible.
  return OnWidget<QWidget>(*core_, false, [](QWidget* w) { return !w->isHidden(); });
}

bool rg_control::SetVisible(bool visible) {
  return OnWidget<QWidget>(*core_, false, [&](QWidget* w) {
    w->setVisible(visible);
    return true;
  });
}

bool rg_control::SetAccessibleName(const CWString& name) {
  return OnWidget<QWidget>(*core_, false, [&](QWidget* w) {
    w->setAccessibleName(lanzhou::ui::ToQt(name));
    return true;
  });
}

CWString rg_control::ReadText(QWidget* widget) const {
  return lanzhou::ui::FromQt(widget->windowTitle());
}

void rg_control::WriteText(QWidget* widget, const CWString& text) {
  widget->setWindowTitle(lanzhou::ui::ToQt(text));
}
