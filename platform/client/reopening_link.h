// A session that outlives the server it was opened on. Behind a balancer every replica can
// open a session, but each keeps its sessions in its own memory: when the connection to one
// is lost (the replica died or was stopped), or the replica refuses a call before running it
// because it is draining, this link opens a new session through the same address (the
// balancer sends it to a live replica) and goes on there. So it does when a call is refused
// as an unknown session although the session was used within its idle limit: the call
// reached another server behind the address. It goes on there:
//  - connection ids taken by the caller keep their numbers; each is taken again on the new
//    session when it is next used, with the databases it needs opened and the settings it
//    had received ("set names gbk") run on it again, in order;
//  - the call that failed runs once more, within its own time-out, when running it twice
//    cannot change data: a statement that was not run, a setting, a query that only reads
//    (CannotChangeData). A statement that could write and may have run is never run again:
//    it fails as it did;
//  - one new session per failure, opened within the connect time-out (and the call's).
// Every other failure (a time-out, a refusal, a session the server expired) is the caller's,
// as before.
//
// Thread safety: as Link. Ids the caller holds are this link's own numbers.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/client/link.h"
#include "runtime/mutex.h"
#include "runtime/thread_annotations.h"

namespace lanzhou::client {

// Whether running `statement` (in zxsql's `mode`) cannot change data: a setting, or one
// select that names no target (into) and no function known to change state. Doubtful
// statements count as able to.
bool CannotChangeData(const std::string& statement, int mode);

class ReopeningLink final : public Link {
 public:
  // Opens the first session as Link::Open does; null and `status` on failure.
  static std::shared_ptr<ReopeningLink> Open(const LinkOptions& options, CallStatus* status);

  ReopeningLink(const LinkOptions& options, std::shared_ptr<Link> first);

  CallStatus OpenDatabase(const std::string& database, int mode, int timeout_ms) override;
  CallStatus TakeConnection(const std::string& database, int mode, int timeout_ms,
                            int* id) override;
  CallStatus ReleaseConnection(const std::string& database, int id, int timeout_ms) override;
  CallStatus Execute(const ExecuteArgs& args, int timeout_ms, ExecuteResult* result) override;
  CallStatus Heartbeat(int timeout_ms, std::int64_t* server_time_ms,
                       std::vector<std::string>* notices) override;
  CallStatus SendMessage(const std::string& message, int kind, const std::string& topic,
                         int timeout_ms, std::string* reply, std::string* text) override;
  void Close(int timeout_ms) override;
  const LinkOptions& options() const override { return options_; }

  // How many new sessions this link opened after its first.
  int reopened() const;

 private:
  using Clock = std::chrono::steady_clock;

  // A connection id the caller holds: what it names on the session `generation`.
  struct Held {
    std::string database;
    int mode = 0;
    int generation = 0;
    int server_id = 0;
    std::vector<std::string> settings;  // in the order they ran
  };

  struct Current {
    std::shared_ptr<Link> link;
    int generation = 0;
  };
  // Notes a call that `on`'s server answered.
  void Answered(const Current& on, const CallStatus& st);
  // Whether `on`'s server cannot have closed the session for being idle: a call of it
  // succeeded within its idle limit (less a second for the calls' transit).
  bool CannotHaveExpired(const Current& on) const;
  Current Now() const;

  // Opens a new session in place of `generation`'s, unless another call already did; within
  // the connect time-out and `deadline`. With `close_old`, the old one is closed on its server
  // when that can still be reached on the old connection.
  CallStatus Reopen(int generation, Clock::time_point deadline, bool close_old);

  // The current session's id for the caller's `id`, taken (with its database opened and its
  // settings run) on the current session first when it was held on an earlier one.
  CallStatus Bind(int id, Clock::time_point deadline, Current* on, int* server_id);
  CallStatus EnsureDatabase(const Current& on, const std::string& database, int mode,
                            Clock::time_point deadline);

  // Runs `call` on the current session; when the failure lets the session move, opens a new
  // one and runs `call` once more if `repeatable` or the call was not run.
  template <typename F>
  CallStatus WithReopen(Clock::time_point deadline, bool repeatable, F&& call);

  const LinkOptions options_;
  mutable Mutex mu_;
  std::shared_ptr<Link> link_ GUARDED_BY(mu_);
  int generation_ GUARDED_BY(mu_) = 1;
  Clock::time_point last_success_ GUARDED_BY(mu_) = Clock::now();
  bool closed_ GUARDED_BY(mu_) = false;
  int next_id_ GUARDED_BY(mu_) = 0;
  std::map<int, Held> held_ GUARDED_BY(mu_);
  // Databases the caller opened, with the session generation each is open on.
  std::map<std::pair<std::string, int>, int> databases_ GUARDED_BY(mu_);
  Mutex reopen_mu_;  // one new session at a time
  Mutex bind_mu_;    // one id taken again at a time
};

}  // namespace lanzhou::client
