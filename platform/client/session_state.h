// The library's state behind the ten exports: the open session's link, the last link (so
// that fsxx can reach the last server after gbzjj), the session's heartbeat, the receivers'
// notifier, and a failure to open a session that no receiver has heard of yet.
//
// One instance per process, created on first use and never freed, so that no export can
// race its destruction at exit. Every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/client/client.h"
#include "platform/client/heartbeat.h"
#include "platform/client/link.h"
#include "platform/client/notifier.h"
#include "runtime/mutex.h"
#include "runtime/thread_annotations.h"

namespace lanzhou::client {

class SessionState {
 public:
  static SessionState& Get();

  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Closes a session still open, then opens one with `options` and, when asked, starts its
  // heartbeat every `heartbeat_seconds`. The root certificates are chosen here, on the
  // calling thread, from CLIENT_CA_BUNDLE_VARIABLE (client.h convention 7). Receiver
  // 5 hears {1, 0} on success, else {0, gRPC status code}; with no receiver registered that
  // failure waits for SetReceivers. One Open runs at a time. True when the session is open.
  bool Open(const LinkOptions& options, bool heartbeat, int heartbeat_seconds, bool notifications);

  // Closes the open session (receiver 5 hears {0, 0}); nothing when none is open.
  void Close();

  // The open session's link, or null.
  std::shared_ptr<Link> Session();

  // The open session's link, else the last one opened; null when none ever was.
  std::shared_ptr<Link> Latest();

  // Numbers the messages of fsxx, from 1.
  std::int64_t NextMessageNumber() { return ++messages_; }

  // Registers the receivers of gjzjj; a failure to open that no receiver heard yet is
  // reported to them now.
  void SetReceivers(const CLIENT_RECEIVER receivers[7]);

  // Unregisters the receivers (Notifier::ClearReceivers) and forgets a waiting failure.
  void ClearReceivers();

  Notifier& notifier() { return notifier_; }

 private:
  SessionState() = default;

  void ReportOpenFailure(int code);
  void ForgetOpenFailure();

  Mutex open_mu_;  // held by Open from start to end
  Mutex mu_;
  std::shared_ptr<Link> link_ GUARDED_BY(mu_);
  std::shared_ptr<Link> last_ GUARDED_BY(mu_);
  std::unique_ptr<Heartbeat> heartbeat_ GUARDED_BY(mu_);
  std::optional<Event> open_failure_ GUARDED_BY(mu_);  // not yet delivered
  std::atomic<std::int64_t> messages_{0};
  Notifier notifier_;
};

}  // namespace lanzhou::client
