// The ten exports over one Link at a time. The library's state lives in one object that is
// created on first use and never freed, so no export can race its destruction at exit.
#include "platform/client/client.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/client/link.h"
#include "platform/client/notifier.h"
#include "runtime/deployment.h"
#include "runtime/mutex.h"
#include "runtime/text.h"

namespace lanzhou::client {
namespace {

// Each default and limit here equals the CLIENT_* value of the same name in client.h; a change to
// one must be made to the other.
constexpr int kDefaultConnectTimeoutMs = 3000;
constexpr int kDefaultStatementTimeoutMs = 10000;
constexpr int kDefaultMessageTimeoutMs = 5000;
constexpr int kMaxCloseTimeoutMs = 2000;
constexpr int kDefaultHeartbeatSeconds = 6;
constexpr int kMaxMessageBytes = 64 * 1024;

// A null pointer becomes an empty string, so every export can pass optional texts straight
// through.
std::string Utf8(const char16_t* text) {
  return text ? lanzhou::WideToUtf8(std::u16string_view(text)) : std::string();
}

// The UTF-16 buffer lives only until this function returns, which is why the caller's assign must
// copy it; no out object, or one without assign, is skipped without converting.
void AssignText(CLIENT_TEXT_OUT* out, const std::string& utf8) {
  if (!out || !out->assign) return;
  const std::u16string w = lanzhou::Utf8ToWide(utf8);
  out->assign(out->owner, w.c_str(), w.size());
}

void AssignBytes(CLIENT_BYTES_OUT* out, const std::string& bytes) {
  if (!out || !out->assign) return;
  out->assign(out->owner, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Builds the two-integer events of receivers 2, 3 and 5; for example Notice(5, 0, 14) reports a
// session not opened with status UNAVAILABLE.
Event Notice(int receiver, int first, int second) {
  Event e;
  e.receiver = receiver;
  e.kind = Event::Kind::kNotice;
  e.first = first;
  e.second = second;
  return e;
}

// Sends a heartbeat every few seconds while a session is open; reports each answer on
// receiver 7, server notices on receiver 4 and a lost session on receiver 5.
class Heartbeat {
 public:
  // thread_ is declared last, so link_, the mutex, the condition variable and stop_ are all
  // constructed before Run starts on the new thread.
  Heartbeat(std::shared_ptr<Link> link, int interval_seconds, int timeout_ms, Notifier* notifier)
      : link_(std::move(link)),
        interval_(interval_seconds),
        timeout_ms_(timeout_ms),
        notifier_(notifier),
        thread_([this] { Run(); }) {}

  // stop_ is set under mu_ so Run cannot miss it between its check and its wait; join then waits
  // out any heartbeat call in flight, so the link must already be closed for this to return
  // promptly.
  ~Heartbeat() {
    {
      MutexLock lock(&mu_);
      stop_ = true;
    }
    cv_.SignalAll();
    thread_.join();
  }

 private:
  void Run() {
    // Tracks whether receiver 5 was already told of a loss, so a run of failed heartbeats reports
    // once and the next success rearms it.
    bool lost = false;
    MutexLock lock(&mu_);
    for (;;) {
      // The deadline is taken after the previous beat finished, so a slow call pushes the next
      // beat back instead of bunching beats.
      const auto until = std::chrono::steady_clock::now() + interval_;
      // The wait repeats while stop_ is unset and WaitUntil returns true; only stop_ or a false
      // result leaves it, and the latter leads to a beat.
      while (!stop_ && cv_.WaitUntil(&mu_, until)) {
      }
      if (stop_) return;
      // The network call runs without mu_, so the destructor can set stop_ without waiting behind
      // it.
      lock.Unlock();
      std::int64_t server_time = 0;
      std::vector<std::string> notices;
      // Init passes the connect time-out as timeout_ms_, so with 3000 each beat may block up to 3
      // s.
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
      // mu_ is held again before the loop re-checks stop_ and waits.
      lock.Lock();
    }
  }

  const std::shared_ptr<Link> link_;
  const std::chrono::seconds interval_;
  const int timeout_ms_;
  Notifier* const notifier_;
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

class Library {
 public:
  static Library& Get() {
    // A local static is initialised once even with concurrent first callers.
    static Library* const library = new Library();  // never freed, see the file comment
    return *library;
  }

  int32_t Init(const LinkOptions& base, bool heartbeat, int heartbeat_seconds, bool notifications) {
    // One cshzjj at a time, so two callers cannot both open a session and lose one.
    MutexLock init(&init_mu_);
    // An earlier session is closed before the new one opens, so receiver 5 hears {0, 0} for it
    // first.
    Close();
    // A failure of the previous cshzjj that no receiver heard is dropped, so it cannot be mistaken
    // for this call's.
    ForgetOpenFailure();
    LinkOptions options = base;
    const Deployment& deployment = CurrentDeployment();
    options.root_certificates =
        deployment.ca_bundle.empty() ? SystemRootCertificates() : ReadPemFile(deployment.ca_bundle);
    // A named bundle that yields no certificates fails here after the old session was closed,
    // without opening a link or posting any notice.
    if (!deployment.ca_bundle.empty() && options.root_certificates.empty()) return 0;
    // Set before Open, so the opened or failed notice below already follows this call's flag.
    notifier_.SetEnabled(notifications);
    CallStatus st;
    std::shared_ptr<Link> link = Link::Open(options, &st);
    if (!link) {
      ReportOpenFailure(st.code);
      return 0;
    }
    // The heartbeat starts before the link is published and holds its own reference, so it works
    // on this link even if Close runs at once.
    std::unique_ptr<Heartbeat> beat;
    if (heartbeat) {
      beat = std::make_unique<Heartbeat>(link, heartbeat_seconds, options.connect_timeout_ms,
                                         &notifier_);
    }
    {
      MutexLock lock(&mu_);
      link_ = link;
      // last_ outlives Close, which only clears link_.
      last_ = link;
      heartbeat_ = std::move(beat);
    }
    // Posted after mu_ is released.
    notifier_.Post(Notice(5, 1, 0));
    return 1;
  }

  void Close() {
    std::shared_ptr<Link> link;
    std::unique_ptr<Heartbeat> beat;
    {
      MutexLock lock(&mu_);
      // Both are taken out under mu_ and closed outside it, so Session and Latest callers never
      // wait on the network close.
      link = std::move(link_);
      beat = std::move(heartbeat_);
    }
    // With no open session there is no close and no notice, so a second gbzjj is silent.
    if (!link) return;
    // A 3000 ms connect time-out closes within 2000 ms; 1500 stays 1500.
    link->Close(std::min(link->options().connect_timeout_ms, kMaxCloseTimeoutMs));
    beat.reset();  // its call in flight was cancelled by Close
    notifier_.Post(Notice(5, 0, 0));
  }

  // The open session's link, or null.
  std::shared_ptr<Link> Session() {
    // The returned reference keeps the link alive for the caller's whole call even if Close runs
    // meanwhile.
    MutexLock lock(&mu_);
    return link_;
  }

  // The open session's link, else the last one (for fsxx after gbzjj).
  std::shared_ptr<Link> Latest() {
    MutexLock lock(&mu_);
    return link_ ? link_ : last_;
  }

  // Pre-increment makes the first number 1; atomic, so fsxx calls need no lock.
  std::int64_t NextMessageNumber() { return ++messages_; }

  // Registers the receivers of gjzjj; a failure of the cshzjj before it that no receiver
  // heard yet is reported to them now.
  void SetReceivers(const CLIENT_RECEIVER receivers[7]) {
    // Receivers are installed first, so the waiting failure posted next can reach them.
    notifier_.SetReceivers(receivers);
    MutexLock lock(&mu_);
    // exchange clears the slot as it posts, so the failure is delivered at most once.
    if (open_failure_) notifier_.Post(*std::exchange(open_failure_, std::nullopt));
  }

  void ClearReceivers() {
    notifier_.ClearReceivers();
    // A failure still waiting would otherwise reach receivers registered later.
    ForgetOpenFailure();
  }

  Notifier& notifier() { return notifier_; }

 private:
  Library() = default;

  // A session that the server refused, or that could not be opened, is reported on
  // receiver 5 as {0, the gRPC status code}: RESOURCE_EXHAUSTED (8) when the server has no
  // free session for this client, PERMISSION_DENIED (7) for a wrong deployment integer,
  // UNAVAILABLE (14) when the server cannot be reached. The program registers its receivers
  // only after cshzjj returns, so with none registered the notice waits for gjzjj.
  void ReportOpenFailure(int code) {
    const Event failure = Notice(5, 0, code);
    // Under mu_, so that a gjzjj on another thread either sees the notice waiting or comes
    // after it was posted.
    MutexLock lock(&mu_);
    // When Post returns false the failure is kept for the next gjzjj; when it returns true it is
    // not stored.
    if (!notifier_.Post(failure)) open_failure_ = failure;
  }

  void ForgetOpenFailure() {
    MutexLock lock(&mu_);
    open_failure_.reset();
  }

  // init_mu_ serialises whole Init calls; mu_ guards only the fields below and is held briefly,
  // always inside init_mu_ when both are taken.
  Mutex init_mu_;
  Mutex mu_;
  std::shared_ptr<Link> link_ GUARDED_BY(mu_);
  std::shared_ptr<Link> last_ GUARDED_BY(mu_);
  std::unique_ptr<Heartbeat> heartbeat_ GUARDED_BY(mu_);
  std::optional<Event> open_failure_ GUARDED_BY(mu_);  // not yet delivered
  std::atomic<std::int64_t> messages_{0};
  Notifier notifier_;
};

// Runs an export's body; any C++ failure becomes the export's failure value.
template <typename F>
auto Guard(F&& body, decltype(body()) failure) noexcept -> decltype(body()) {
  try {
    // The failure value has the body's return type; every export here passes 0.
    return body();
  } catch (...) {
    return failure;
  }
}

template <typename F>
void GuardVoid(F&& body) noexcept {
  try {
    // The void exports have no failure value, so any exception is swallowed.
    body();
  } catch (...) {
  }
}

}  // namespace
}  // namespace lanzhou::client

using lanzhou::client::CallStatus;
using lanzhou::client::Event;
using lanzhou::client::Guard;
using lanzhou::client::GuardVoid;
using lanzhou::client::Library;
using lanzhou::client::Link;
using lanzhou::client::Utf8;

extern "C" {

CLIENT_EXPORT int32_t cshzjj(const char16_t* server_address, int32_t port,
                             int32_t deployment_integer, const char16_t* client_identity,
                             int32_t link_kind, const char16_t* tls_server_name,
                             int32_t protocol_version, int32_t idle_seconds,
                             int32_t connect_timeout_ms, int32_t heartbeat,
                             int32_t heartbeat_seconds, int32_t notifications) {
  return Guard(
      [&]() -> int32_t {
        lanzhou::client::LinkOptions o;
        o.host = Utf8(server_address);
        o.port = port;
        o.deployment_integer = deployment_integer;
        o.identity = Utf8(client_identity);
        o.tls_server_name = Utf8(tls_server_name);
        o.protocol_version = protocol_version;
        // A negative idle limit, such as the program's -1, is sent as 0, the server's default.
        o.idle_seconds = std::max(0, idle_seconds);
        o.connect_timeout_ms =
            connect_timeout_ms > 0 ? connect_timeout_ms : lanzhou::client::kDefaultConnectTimeoutMs;
        // An invalid link kind, empty host or out-of-range port still closes any open session,
        // returns 0 and reports nothing on receiver 5; protocol_version is not checked.
        if (link_kind != 1 || o.host.empty() || port <= 0 || port > 65535) {
          Library::Get().Close();
          return 0;
        }
        // The heartbeat runs only for exactly 1, while notifications are on for any non-zero
        // value.
        return Library::Get().Init(
            o, heartbeat == 1,
            heartbeat_seconds > 0 ? heartbeat_seconds : lanzhou::client::kDefaultHeartbeatSeconds,
            notifications != 0);
      },
      0);
}

CLIENT_EXPORT int32_t gjzjj(CLIENT_RECEIVER r1, CLIENT_RECEIVER r2, CLIENT_RECEIVER r3,
                            CLIENT_RECEIVER r4, CLIENT_RECEIVER r5, CLIENT_RECEIVER r6,
                            CLIENT_RECEIVER r7) {
  return Guard(
      [&]() -> int32_t {
        // Position in the array is the receiver's number minus one.
        const CLIENT_RECEIVER receivers[7] = {r1, r2, r3, r4, r5, r6, r7};
        Library::Get().SetReceivers(receivers);
        return 1;
      },
      0);
}

CLIENT_EXPORT int32_t ljsjk(const char16_t* database, int32_t mode) {
  return Guard(
      [&]() -> int32_t {
        std::shared_ptr<Link> link = Library::Get().Session();
        if (!link) return 0;
        // The call is bounded by the connect time-out given to cshzjj.
        return link->OpenDatabase(Utf8(database), mode, link->options().connect_timeout_ms).ok ? 1
                                                                                               : 0;
      },
      0);
}

CLIENT_EXPORT int32_t qlj(const char16_t* database, int32_t mode, CLIENT_TEXT_OUT* out_text) {
  return Guard(
      [&]() -> int32_t {
        std::shared_ptr<Link> link = Library::Get().Session();
        if (!link) {
          lanzhou::client::AssignText(out_text, "no session");
          return 0;
        }
        int id = 0;
        const CallStatus st =
            link->TakeConnection(Utf8(database), mode, link->options().connect_timeout_ms, &id);
        lanzhou::client::AssignText(out_text, st.ok ? "" : st.message);
        // A successful status with an id of 0 or less still fails, with "" already assigned as the
        // text.
        if (!st.ok || id <= 0) return 0;
        // Receiver 2 gets {id, mode} only for a usable id.
        Library::Get().notifier().Post(lanzhou::client::Notice(2, id, mode));
        return id;
      },
      0);
}

CLIENT_EXPORT int32_t zxsql(const char16_t* statement, const char16_t* database,
                            int32_t connection_id, int32_t mode, int32_t result_format,
                            CLIENT_BYTES_OUT* out_bytes, int32_t skip_records, int32_t max_records,
                            int32_t timeout_ms, const uint8_t* input, int32_t input_length,
                            const char16_t* text1, const char16_t* text2, const char16_t* text3,
                            CLIENT_TEXT_OUT* out_text_a, int32_t* out_integer,
                            CLIENT_TEXT_OUT* out_text_b) {
  return Guard(
      [&]() -> int32_t {
        std::string message;
        lanzhou::client::ExecuteResult result;
        bool ok = false;
        std::shared_ptr<Link> link = Library::Get().Session();
        if (!link) {
          message = "no session";
        } else if (input_length != 0) {
          message = "input bytes are not supported";
        } else {
          lanzhou::client::ExecuteArgs args;
          args.database = Utf8(database);
          args.connection_id = connection_id;
          args.statement = Utf8(statement);
          args.mode = mode;
          args.format = result_format;
          args.skip_records = std::max(0, skip_records);
          // Negative limits map to their defaults: skip -3 becomes 0, max -5 becomes -1.
          args.max_records = max_records < 0 ? -1 : max_records;
          const CallStatus st = link->Execute(
              args, timeout_ms > 0 ? timeout_ms : lanzhou::client::kDefaultStatementTimeoutMs,
              &result);
          ok = st.ok;
          message = st.message;
        }
        // A setting or an empty result leaves out_bytes as it was, per the header's out
        // convention.
        if (ok && !result.recordset.empty())
          lanzhou::client::AssignBytes(out_bytes, result.recordset);
        if (out_integer) *out_integer = ok ? result.record_count : 0;
        lanzhou::client::AssignText(out_text_a, ok ? "" : message);
        lanzhou::client::AssignText(out_text_b, ok ? result.shape : "");

        // Receiver 1 hears of every call, including ones that failed before reaching the server.
        Event e;
        e.receiver = 1;
        e.kind = Event::Kind::kExecRecord;
        e.result = ok ? 1 : 0;
        // The recordset is moved only after AssignBytes has used it; swapping these steps would
        // hand back empty bytes.
        e.recordset = std::move(result.recordset);
        e.connection_id = connection_id;
        // The caller's UTF-16 name is copied as given, without a round trip through UTF-8.
        e.database = database ? std::u16string(database) : std::u16string();
        e.mode = mode;
        e.message = lanzhou::Utf8ToWide(ok ? "" : message);
        Library::Get().notifier().Post(std::move(e));
        return ok ? 1 : 0;
      },
      0);
}

CLIENT_EXPORT int32_t sflj(const char16_t* database, int32_t connection_id, int32_t mode,
                           int32_t reserved, int32_t timeout_ms) {
  return Guard(
      [&]() -> int32_t {
        std::shared_ptr<Link> link = Library::Get().Session();
        if (!link) return 0;
        // Without its own time-out sflj uses the connect time-out, not the statement default.
        const int t = timeout_ms > 0 ? timeout_ms : link->options().connect_timeout_ms;
        const bool ok = link->ReleaseConnection(Utf8(database), connection_id, t).ok;
        // Receiver 3 is told of the release whether it succeeded or not.
        Library::Get().notifier().Post(lanzhou::client::Notice(3, connection_id, ok ? 1 : 0));
        return ok ? 1 : 0;
      },
      0);
}

CLIENT_EXPORT int32_t fsxx(const uint8_t* message, int32_t size, int32_t kind,
                           const char16_t* topic, int32_t timeout_ms, CLIENT_BYTES_OUT* out_bytes,
                           CLIENT_TEXT_OUT* out_text) {
  return Guard(
      [&]() -> int32_t {
        // Latest lets the exit message reach the last server after gbzjj closed the session.
        std::shared_ptr<Link> link = Library::Get().Latest();
        if (!link) {
          lanzhou::client::AssignText(out_text, "no server known: cshzjj never succeeded");
          return 0;
        }
        // A size of 0 with a null message passes; 65536 is the largest size accepted.
        if (size < 0 || size > lanzhou::client::kMaxMessageBytes || (size > 0 && !message)) {
          lanzhou::client::AssignText(out_text, "bad message");
          return 0;
        }
        const std::string bytes(reinterpret_cast<const char*>(message), static_cast<size_t>(size));
        std::string reply, text;
        const CallStatus st = link->SendMessage(
            bytes, kind, Utf8(topic),
            timeout_ms > 0 ? timeout_ms : lanzhou::client::kDefaultMessageTimeoutMs, &reply, &text);
        if (!st.ok) {
          lanzhou::client::AssignText(out_text, st.message);
          return 0;
        }
        lanzhou::client::AssignBytes(out_bytes, reply);
        lanzhou::client::AssignText(out_text, text);
        Event e;
        e.receiver = 6;
        e.kind = Event::Kind::kArrival;
        // A number is drawn only after a successful send, so failed sends leave no gaps.
        e.id = Library::Get().NextMessageNumber();
        e.bytes = reply;
        e.message_kind = kind;
        Library::Get().notifier().Post(std::move(e));
        return 1;
      },
      0);
}

CLIENT_EXPORT void gbzjj(void) {
  // Runs the same close as cshzjj does before opening.
  GuardVoid([] { Library::Get().Close(); });
}

CLIENT_EXPORT void qxgjzjj(void) {
  // Also drops a waiting open failure, so it is not delivered to a later gjzjj.
  GuardVoid([] { Library::Get().ClearReceivers(); });
}

// There is nothing to unregister, so this export does nothing.
CLIENT_EXPORT void qxgjwjcs(void) {}

}  // extern "C"
