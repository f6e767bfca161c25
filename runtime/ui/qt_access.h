// The Qt objects behind toolkit objects, for code that must use Qt directly (the
// application's own window features) and for tests that read the real widgets back.
// UI thread only; null when there is no such object (not created, or gone).
#pragma once

#include <QTimer>
#include <QWidget>

#include "runtime/ui/control.h"
#include "runtime/ui/form.h"
#include "runtime/ui/timer.h"

namespace lanzhou::ui {

QWidget* WindowOf(const rg_form& form);
QWidget* WidgetOf(const rg_control& control);
QTimer* TimerOf(const rg_timer& timer);

}  // namespace lanzhou::ui
