/*
 * Implements rg_timer as a QTimer that is a child of the form's window and raises tick_ on
 * timeout. The interval is kept in Impl apart from the QTimer, and Start passes it on. Every
 * accessor runs through OnUiThread with core() and a fallback value.
 */
#include "runtime/ui/timer.h"

#include <QTimer>

#include "runtime/ui/control_core.h"
#include "runtime/ui/form_impl.h"
#include "runtime/ui/qt_access.h"

using lanzhou::ui::OnUiThread;

struct rg_timer::Impl {
  // Child of the form's window; null before creation and once the window is gone.
  QPointer<QTimer> timer;
  int interval = 0;  // UI thread
};

rg_timer::rg_timer() : impl_(std::make_unique<Impl>()) {}

// Deletes the timer if its window has not already done so; a null pointer is a no-op.
rg_timer::~rg_timer() { delete impl_->timer.data(); }

void rg_timer::Create(rg_form& form, int id, const lanzhou::ui::Geometry& geometry) {
  auto* timer = new QTimer(form.impl().window);
  // The timer is the connection's context, so the connection ends when the timer is deleted.
  QObject::connect(timer, &QTimer::timeout, timer, [this] { tick_.Raise(this); });
  impl_->timer = timer;
  impl_->interval = 0;
  // Passes no widget, since the timer has nothing to show.
  Attach(form, id, geometry, nullptr);
}

int rg_timer::interval() const {
  return OnUiThread(core(), 0, [&] { return impl_->interval; });
}

bool rg_timer::SetInterval(int milliseconds) {
  return OnUiThread(core(), false, [&] {
    // A negative interval is stored as 0. The value is kept even when false is returned because no
    // timer exists.
    impl_->interval = milliseconds < 0 ? 0 : milliseconds;
    return !impl_->timer.isNull();
  });
}

bool rg_timer::Start() {
  return OnUiThread(core(), false, [&] {
    // An interval of 0 refuses to start; calling start on a running QTimer restarts it with the
    // current interval.
    if (!impl_->timer || impl_->interval == 0) return false;
    impl_->timer->start(impl_->interval);
    return true;
  });
}

bool rg_timer::Stop() {
  return OnUiThread(core(), false, [&] {
    if (!impl_->timer) return false;
    impl_->timer->stop();
    return true;
  });
}

bool rg_timer::running() const {
  return OnUiThread(core(), false, [&] { return impl_->timer && impl_->timer->isActive(); });
}

QTimer* lanzhou::ui::TimerOf(const rg_timer& timer) { return timer.impl().timer.data(); }
