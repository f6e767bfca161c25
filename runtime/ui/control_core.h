// Inside the window toolkit: the state every control shares, and the helper that runs an
// access on the UI thread. Includes Qt; private to the toolkit (its .cc files and tests).
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <utility>

#include "runtime/mutex.h"
#include "runtime/ui/geometry.h"
#include "runtime/ui/qt_text.h"
#include "runtime/ui/ui_bridge.h"

namespace lanzhou::ui {

struct ControlCore {
  // Set at Attach on the UI thread, read from any thread.
  std::shared_ptr<UiBridge> bridge() {
    MutexLock lock(&mu);
    return bridge_;
  }
  void set_bridge(std::shared_ptr<UiBridge> bridge) {
    MutexLock lock(&mu);
    bridge_ = std::move(bridge);
  }

  Mutex mu;
  int id GUARDED_BY(mu) = 0;
  Geometry geometry GUARDED_BY(mu);
  // Touched on the UI thread only; null once the window is gone.
  QPointer<QWidget> widget;

 private:
  std::shared_ptr<UiBridge> bridge_ GUARDED_BY(mu);
};

// Runs `access()` on the UI thread through `core`'s bridge and returns its result, or
// `fallback` when the control was never created or the bridge is shutting down.
template <class R, class Access>
R OnUiThread(ControlCore& core, R fallback, Access&& access) {
  std::shared_ptr<UiBridge> bridge = core.bridge();
  if (!bridge) return fallback;
  R result = fallback;
  bridge->Run([&] { result = access(); });
  return result;
}

// The same for an access on the widget: `access(widget)` runs only while the widget lives.
template <class W, class R, class Access>
R OnWidget(ControlCore& core, R fallback, Access&& access) {
  return OnUiThread(core, fallback, [&]() -> R {
    W* widget = qobject_cast<W*>(core.widget.data());
    if (widget == nullptr) return fallback;
    return access(widget);
  });
}

}  // namespace lanzhou::ui
