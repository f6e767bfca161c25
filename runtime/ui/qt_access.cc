/*
 * Each accessor returns a QPointer's target, so it is null before creation and after Qt deletes
 * the object.
 */
#include "runtime/ui/qt_access.h"

#include "runtime/ui/control_core.h"
#include "runtime/ui/form_impl.h"

namespace lanzhou::ui {

QWidget* WindowOf(const rg_form& form) { return form.impl().window.data(); }

QWidget* WidgetOf(const rg_control& control) { return control.core().widget.data(); }

}  // namespace lanzhou::ui
