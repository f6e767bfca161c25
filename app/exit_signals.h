// The signals that ask the program to end: SIGTERM (the session ends, or someone runs kill),
// SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal has gone). Each ends the program as
// a close of its main window does: the window goes, the exit handler runs and waits for a
// running usage query, so an export in progress is completed rather than cut off, and the
// event loop ends.
//
// Threads: construct and destroy on the UI thread; a signal may arrive on any thread.
#pragma once

#include <memory>
#include <vector>

class QSocketNotifier;
class rg_form;

namespace lanzhou::app {

class ExitSignals {
 public:
  // From now on each of the three signals closes `window`, which must outlive this object.
  // A signal that this process was started with ignored (nohup, a background job) stays
  // ignored. One object at a time.
  explicit ExitSignals(rg_form& window);
  // Gives the signals their default actions back.
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<int> handled_;  // the signals this object handles
};

}  // namespace lanzhou::app
