#include "platform/client/heartbeat.h"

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
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Heartbeat::Run() {
  // A lost session is reported once, not at every failed beat after it.
  bool lost = false;
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_for(lock, interval_, [this] { return stop_; })) {
    lock.unlock();
    std::int64_t server_time = 0;
    std::vector<std::string> notices;
    const CallStatus st = link_->Heartbeat(timeout_ms_, &server_time, &notices);
    if (st.ok) {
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
    lock.lock();
  }
}

}  // namespace lanzhou::client
