// The library's notification thread: events posted by any thread are delivered to the
// registered receivers one at a time, in order, on this thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "platform/client/client.h"
#include "runtime/mutex.h"

namespace lanzhou::client {

struct Event {
  enum class Kind { kExecRecord, kNotice, kBytes, kArrival, kValue };
  int receiver = 0;  // 1 to 7
  Kind kind = Kind::kNotice;
  // kExecRecord
  std::int32_t result = 0;
  std::string recordset;
  std::int32_t connection_id = 0;
  std::u16string database;
  std::int32_t mode = 0;
  std::u16string message;
  // kNotice
  std::int32_t first = 0;
  std::int32_t second = 0;
  // kBytes, kArrival
  std::string bytes;
  std::int64_t id = 0;
  std::int32_t message_kind = 0;
  // kValue
  std::int64_t value = 0;
};

// An event of kind kNotice for `receiver` carrying {first, second}.
Event Notice(int receiver, int first, int second);

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Never destroyed while the process runs (the library's state is never freed).
  ~Notifier();

  // Registers receivers 1 to 7, replacing earlier ones, and starts the thread if needed.
  void SetReceivers(const CLIENT_RECEIVER receivers[7]);
  // Unregisters them, drops queued events, waits for a delivery in progress (unless called
  // from a receiver) and stops the thread.
  void ClearReceivers();
  // Turns delivery on or off; events posted while off are dropped.
  void SetEnabled(bool enabled);
  // Queues an event and returns true. Never blocks on a receiver. With no receivers, with
  // delivery off, or with more than kMaxQueued waiting, the event is dropped: false.
  bool Post(Event event);

  static constexpr size_t kMaxQueued = 256;

 private:
  void Run(std::uint64_t generation);
  static void Deliver(const CLIENT_RECEIVER& r, const Event& e);

  Mutex mu_;
  CondVar cv_;
  CLIENT_RECEIVER receivers_[7] GUARDED_BY(mu_) = {};
  bool registered_ GUARDED_BY(mu_) = false;
  bool enabled_ GUARDED_BY(mu_) = true;
  // Each started thread serves one generation; ClearReceivers ends it, so a thread left
  // running by a call from inside a receiver stops before a new one delivers.
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::deque<Event> queue_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace lanzhou::client
