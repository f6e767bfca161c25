/*
 * Runs a background thread that beats the link once per interval and turns each outcome into
 * events posted to the notifier. The constructor starts that thread; the destructor sets stop_
 * under mu_, wakes the wait and joins, so no beat or post follows destruction.
 */
#include "platform/client/heartbeat.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace lanzhou::client {

Heartbeat::Heartbeat(std::shared_ptr<Link> link, int interval_seconds, int timeout_ms,
                     Notifier* notifier)
    : link_(std::move(link)),
      interval_(interval_seconds),
      timeout_ms_(timeout_ms),
      notifier_(notifier),
      thread_([this] { Run(); }) {}

Heartbeat::~Heartbeat() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  thread_.join();
}

void Heartbeat::Run() {
  // A lost session is reported once, not at every failed beat after it.
  bool lost = false;
  MutexLock lock(&mu_);
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + interval_;
    // The loop waits again whenever WaitUntil returns true while stop_ is unset; it leaves only
    // once stop_ is set or WaitUntil returns false.
    while (!stop_ && cv_.WaitUntil(&mu_, until)) {
    }
    if (stop_) return;
    // The beat runs without mu_, so the destructor can set stop_ while a call is in flight; the
    // next pass sees it before waiting and returns.
    lock.Unlock();
    std::int64_t server_time = 0;
    std::vector<std::string> notices;
    const CallStatus st = link_->Heartbeat(timeout_ms_, &server_time, &notices);
    if (st.ok) {
      // A success rearms the report, so the next failure posts a lost-session notice again.
      lost = false;
      for (std::string& n : notices) {
        Event e;
        e.receiver = 4;
        e.kind = Event::Kind::kBytes;
        e.bytes = std::move(n);
        notifier_->Post(std::move(e));
      }
      Event e;
      e.receiver = 7;
      e.kind = Event::Kind::kValue;
      e.value = server_time;
      notifier_->Post(std::move(e));
    } else if (!lost) {
      lost = true;
      notifier_->Post(Notice(5, 0, st.code));
    }
    lock.Lock();
  }
}

}  // namespace lanzhou::client
