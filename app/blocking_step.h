// Blocking steps kept off the UI thread: a download, the shared note, the address probe run
// on a short-lived thread of their own while the UI thread goes on serving its events
// (repaints, moves, the close box, timer ticks).
//
// A step thread owns the step and everything the step captured; it touches nothing of the
// caller's. Its result reaches the UI thread only while the caller still wants it: a step
// whose wait ended early (the window gone, the time up) finishes on its own and its result
// is dropped. The hand-over goes through a mutex of the step's own.
//
// Threads: every function here on the UI thread (QApplication must exist).
#pragma once

#include <chrono>
#include <functional>

#include "runtime/text.h"

class QObject;
class rg_form;

namespace lanzhou::app {

using TextStep = std::function<CWString()>;
using Deadline = std::chrono::steady_clock::time_point;

// How the wait for a step ended.
enum class StepEnd {
  kDone,       // the step finished; its result is handed back
  kOutOfTime,  // the deadline passed first
  kStopped,    // the window went away or the event loop is ending
};

// Runs `step` on a thread of its own and serves the UI thread's events until the step has
// finished, `deadline` has passed, or `form`'s window (if it had one when the wait began)
// is gone. `*result` is set only for kDone.
StepEnd AwaitStep(const rg_form& form, TextStep step, Deadline deadline, CWString* result);
// The same without a deadline: the step's own time-outs bound it.
StepEnd AwaitStep(const rg_form& form, TextStep step, CWString* result);

// Runs `step` on a thread of its own and returns at once. `deliver` runs later on the UI
// thread with the result, unless `context` has been destroyed before the step finished.
// Without a context nothing is run.
void RunStepThenDeliver(QObject* context, TextStep step,
                        std::function<void(const CWString&)> deliver);

// Whether a step thread is still running: one whose wait ended early may still be inside a
// download or a probe when the program ends.
bool StepThreadsRunning();

}  // namespace lanzhou::app
