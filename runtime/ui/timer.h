// rg_timer: a timer that raises its tick event on the UI thread once per interval.
//
// It has no window of its own: it is invisible at run time, and it keeps the id and the
// geometry it was created with only as values. It runs while its form's window exists; when
// that window is destroyed the timer stops with it.
//
// Threads: as every control (see control.h).
#pragma once

#include "runtime/event.h"
#include "runtime/ui/control.h"

class rg_timer : public rg_control {
 public:
  // The platform timer id of every toolkit timer, on the timer's own hidden window.
  static constexpr int kPlatformTimerId = 1000;

  rg_timer();
  ~rg_timer() override;

  const char* ClassName() const override { return "rg_timer"; }

  // Creates the timer in `form` (which must be created), stopped, with interval 0. UI thread.
  void Create(rg_form& form, int id, const lanzhou::ui::Geometry& geometry);

  // Interval in milliseconds; 0 means stopped. Changing it does not start or stop the timer.
  int interval() const;
  bool SetInterval(int milliseconds);
  // Starts the timer with its interval; an interval of 0 does not start it.
  bool Start();
  bool Stop();
  bool running() const;

  // Raised on the UI thread with this timer as source at every tick.
  rg_ShiJianCao& tick_event() { return tick_; }

  // The toolkit's own state of this timer (opaque outside the toolkit).
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  rg_ShiJianCao tick_;
};
