/*
 * Queues events and hands them, one at a time and in posting order, to seven registered C
 * receivers on a single delivery thread. SetReceivers starts that thread tagged with the current
 * generation; ClearReceivers empties the queue, bumps generation_ and stops the thread, which
 * exits once it sees its tag is stale. Post drops events while no receivers are registered, while
 * disabled, or when kMaxQueued are already waiting.
 */
#include "platform/client/notifier.h"

namespace lanzhou::client {

Event Notice(int receiver, int first, int second) {
  Event e;
  e.receiver = receiver;
  e.kind = Event::Kind::kNotice;
  e.first = first;
  e.second = second;
  return e;
}

Notifier::~Notifier() { ClearReceivers(); }

void Notifier::SetReceivers(const CLIENT_RECEIVER receivers[7]) {
  MutexLock lock(&mu_);
  for (int i = 0; i < 7; ++i) receivers_[i] = receivers[i];
  registered_ = true;
  // Registering again while a thread is held only replaces the receivers; a new thread starts only
  // when none is held, as after ClearReceivers.
  if (!thread_.joinable()) {
    const std::uint64_t generation = generation_;
    thread_ = std::thread([this, generation] { Run(generation); });
  }
}

void Notifier::ClearReceivers() {
  std::thread thread;
  {
    MutexLock lock(&mu_);
    for (CLIENT_RECEIVER& r : receivers_) r = CLIENT_RECEIVER{nullptr, nullptr};
    registered_ = false;
    queue_.clear();
    ++generation_;
    // The thread is taken out under mu_ but joined after releasing it, since Run must relock mu_
    // to see the new generation and return.
    thread = std::move(thread_);
  }
  cv_.SignalAll();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // Called from a receiver: its own call ends when it returns; the thread then stops.
    thread.detach();
    return;
  }
  thread.join();
  // Joining means no delivery is in progress and none will start.
}

void Notifier::SetEnabled(bool enabled) {
  MutexLock lock(&mu_);
  enabled_ = enabled;
}

bool Notifier::Post(Event event) {
  {
    MutexLock lock(&mu_);
    // Returns false when the event is dropped, leaving the queue unchanged.
    if (!registered_ || !enabled_ || queue_.size() >= kMaxQueued) return false;
    queue_.push_back(std::move(event));
  }
  cv_.Signal();
  return true;
}

void Notifier::Run(std::uint64_t generation) {
  MutexLock lock(&mu_);
  for (;;) {
    while (generation_ == generation && queue_.empty()) cv_.Wait(&mu_);
    if (generation_ != generation) return;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    // Receiver numbers are 1-based: receiver 4 reads receivers_[3]. The copy taken here is what
    // the delivery uses.
    const CLIENT_RECEIVER r = receivers_[e.receiver - 1];
    lock.Unlock();
    // Delivery runs without mu_, so a receiver may call Post or ClearReceivers; a slot with no
    // notify consumes its events silently.
    if (r.notify) Deliver(r, e);
    lock.Lock();
  }
}

void Notifier::Deliver(const CLIENT_RECEIVER& r, const Event& e) {
  // Except for kValue, the struct passed is a local pointing into e, cast to int64, and valid only
  // during the notify call; kBytes passes it as the third argument, the others as the fourth.
  const std::int64_t number = e.receiver;
  switch (e.kind) {
    case Event::Kind::kExecRecord: {
      CLIENT_EXEC_RECORD rec;
      rec.result = e.result;
      rec.recordset =
          e.recordset.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(e.recordset.data());
      rec.recordset_size = e.recordset.size();
      rec.connection_id = e.connection_id;
      rec.database = e.database.c_str();
      rec.mode = e.mode;
      rec.message = e.message.c_str();
      r.notify(r.receiver, number, 0, reinterpret_cast<std::int64_t>(&rec), 0);
      return;
    }
    case Event::Kind::kNotice: {
      const CLIENT_EXEC_NOTICE n{e.first, e.second};
      r.notify(r.receiver, number, 0, reinterpret_cast<std::int64_t>(&n), 0);
      return;
    }
    case Event::Kind::kBytes: {
      const CLIENT_BYTES_VIEW v{reinterpret_cast<const std::uint8_t*>(e.bytes.data()),
                                e.bytes.size()};
      r.notify(r.receiver, number, reinterpret_cast<std::int64_t>(&v), 0, 0);
      return;
    }
    case Event::Kind::kArrival: {
      const CLIENT_ARRIVAL a{e.id, reinterpret_cast<const std::uint8_t*>(e.bytes.data()),
                             e.bytes.size(), e.message_kind};
      r.notify(r.receiver, number, 0, reinterpret_cast<std::int64_t>(&a), 0);
      return;
    }
    case Event::Kind::kValue:
      r.notify(r.receiver, number, 0, 0, e.value);
      return;
  }
}

}  // namespace lanzhou::client
