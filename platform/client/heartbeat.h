// The session's heartbeat: a thread that asks the server every few seconds whether the
// session is still alive. Each answer goes to receiver 7 (the server's clock), each server
// notice that came with it to receiver 4, and the first failure after a success to
// receiver 5 as {0, gRPC status code} (a lost session). A session that the link moves to
// another server (ReopeningLink) is not lost: the beat fails only once the move did.
//
// Ownership: the heartbeat shares the link; `notifier` must outlive it. Threads: built and
// destroyed on any one thread; the beats run on the heartbeat's own thread.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "platform/client/link.h"
#include "platform/client/notifier.h"
#include "runtime/mutex.h"
#include "runtime/thread_annotations.h"

namespace lanzhou::client {

class Heartbeat {
 public:
  // Starts the thread; the first beat comes `interval_seconds` after construction. Each beat
  // is bounded by `timeout_ms`.
  Heartbeat(std::shared_ptr<Link> link, int interval_seconds, int timeout_ms, Notifier* notifier);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  // Stops the thread and waits for it: a beat in flight ends first (Link::Close cancels it).
  ~Heartbeat();

 private:
  void Run();

  const std::shared_ptr<Link> link_;
  const std::chrono::seconds interval_;
  const int timeout_ms_;
  Notifier* const notifier_;
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once every other member is ready
};

}  // namespace lanzhou::client
