// UiBridge: runs calls from any thread on the UI thread, synchronously.
//
// A worker thread that reads or writes a control hands the access to the UI thread and waits
// until the UI thread's event loop has served it. The bridge has a "shutting down" state:
// once the UI thread has called BeginShutdown(), every call from another thread returns at
// once without running, and callers already waiting are woken and return the same way. The
// owner of the window calls BeginShutdown() before it waits for a worker (for example before
// it detaches its event target), so a worker that touches a control then never blocks the
// shutdown and the shutdown never blocks the worker.
//
// Threads: construct, BeginShutdown() and destroy on the UI thread (the thread that runs the
// Qt event loop). Run() and shutting_down() may be called on any thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "runtime/mutex.h"

namespace lanzhou::ui {

class UiBridge {
 public:
  // Binds the bridge to the calling thread as its UI thread.
  UiBridge();
  UiBridge(const UiBridge&) = delete;
  UiBridge& operator=(const UiBridge&) = delete;
  // No other thread may be inside Run() any more (call BeginShutdown() and let the workers
  // return first). Calls still queued are dropped.
  ~UiBridge();

  // Runs `call` on the UI thread and returns true once it has run. On the UI thread itself
  // it runs at once. From another thread it waits until the UI thread has served it, and
  // returns false without running it when the bridge is shutting down (before or while
  // waiting). A call that the UI thread has already begun is always waited for.
  bool Run(const std::function<void()>& call);

  // Ends the serving of other threads: see the header comment. Idempotent. UI thread.
  void BeginShutdown();

  bool shutting_down();
  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

 private:
  struct Request;
  class Receiver;
  friend class Receiver;

  // Serves one posted call; on the UI thread, from the Receiver.
  void Serve(const std::shared_ptr<Request>& request);

  const std::thread::id ui_thread_;
  Mutex mu_;
  CondVar changed_;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  // The QObject on the UI thread that posted calls are delivered to; null once destroyed.
  Receiver* receiver_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace lanzhou::ui
