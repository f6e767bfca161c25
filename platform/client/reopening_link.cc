/*
 * Wraps a Link so that calls survive a lost or moved session. Each public call except SendMessage
 * and Close goes through WithReopen, which runs it, and on a failure marked connection_lost or
 * not_run asks Reopen for a new session (raising generation_) and may run the call once more.
 * Caller connection ids are local numbers in held_; Bind maps each one lazily to a server id on
 * the current generation, reopening its database and replaying its settings first. databases_
 * records the generation each database is open on, so EnsureDatabase opens it only when needed.
 * mu_ guards the shared state and is released before every call on a Link.
 */
#include "platform/client/reopening_link.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace lanzhou::client {
namespace {

constexpr int kNotFound = 5;              // gRPC NOT_FOUND
constexpr int kUnauthenticated = 16;      // gRPC UNAUTHENTICATED
constexpr int kCancelled = 1;             // gRPC CANCELLED
constexpr int kDeadlineExceeded = 4;      // gRPC DEADLINE_EXCEEDED
// An old session gets at most this long to close; Reopen uses less when its own bound is shorter.
constexpr int kMaxOldCloseMs = 1000;      // an old session closed on the way out
// When a connection has more settings than this, the oldest is dropped.
constexpr std::size_t kMaxSettings = 16;  // settings kept per connection id, the latest

// Words that make a select able to change something: a target, or a function with effects.
constexpr const char* kChangingWords[] = {"into",     "nextval",      "setval",
                                          "get_lock", "release_lock", "release_all_locks"};

// Bytes at or above 0x80 count as word characters, so a UTF-8 name such as a Chinese column stays
// one word and never splits into pieces that could match a changing word.
bool WordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// The words of `s` outside literals and comments, lower-cased; false when the text is
// doubtful (an unterminated literal or comment, a comment the server runs, a second
// statement).
bool Words(const std::string& s, std::vector<std::string>* words) {
  // Scans byte by byte. Only words are kept; operators and parentheses are skipped, so "(select
  // 1)" begins with the word "select".
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '#' || (c == '-' && i + 1 < n && s[i + 1] == '-')) {
      // A comment started by '#' or by any "--" runs to the end of its line, or to the end of the
      // text.
      const std::size_t end = s.find('\n', i);
      i = end == std::string::npos ? n : end + 1;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      if (i + 2 < n && (s[i + 2] == '!' || s[i + 2] == 'M')) return false;
      const std::size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) return false;
      i = end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= n) return false;
        // A backslash skips the next byte except inside backquotes. A doubled quote stays inside
        // the literal, so in 'into nextval('';' the literal runs to the last quote and yields no
        // words.
        if (s[j] == '\\' && c != '`') {
          ++j;
        } else if (s[j] == static_cast<char>(c)) {
          if (j + 1 < n && s[j + 1] == static_cast<char>(c)) {
            ++j;
          } else {
            break;
          }
        }
      }
      // The words inside a literal are never collected.
      i = j + 1;
    } else if (WordChar(c)) {
      std::string w;
      while (i < n && WordChar(static_cast<unsigned char>(s[i]))) {
        w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
        ++i;
      }
      words->push_back(std::move(w));
    } else if (c == ';') {
      // A semicolon ends the statement. Only whitespace and further semicolons may follow, so
      // "SELECT 1;  " passes and "select 1; delete from t" does not.
      return s.find_first_not_of(" \t\r\n;", i) == std::string::npos;
    } else {
      ++i;
    }
  }
  return true;
}

int Left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Never below 1 ms, so a passed deadline still yields a positive time-out. Reopen treats 1 as no
  // time left.
  return static_cast<int>(std::max<std::int64_t>(left.count(), 1));
}

CallStatus UnknownId() { return CallStatus::Error(kNotFound, "unknown connection id"); }

}  // namespace

bool CannotChangeData(const std::string& statement, int mode) {
  // A setting passes without parsing. Any mode other than setting or query fails.
  if (mode == CLIENT_STATEMENT_SETTING) return true;
  if (mode != CLIENT_STATEMENT_QUERY) return false;
  std::vector<std::string> words;
  // "with ... delete" fails here because its first word is "with".
  if (!Words(statement, &words) || words.empty() || words[0] != "select") return false;
  for (const std::string& w : words) {
    for (const char* changing : kChangingWords) {
      // A match anywhere outside literals and comments counts, even as a column name, so such a
      // query is treated as able to change data.
      if (w == changing) return false;
    }
  }
  return true;
}

std::shared_ptr<ReopeningLink> ReopeningLink::Open(const LinkOptions& options, CallStatus* status) {
  std::shared_ptr<Link> first = Link::Open(options, status);
  if (!first) return nullptr;
  return std::make_shared<ReopeningLink>(options, std::move(first));
}

ReopeningLink::ReopeningLink(const LinkOptions& options, std::shared_ptr<Link> first)
    : options_(options), link_(std::move(first)) {}

ReopeningLink::Current ReopeningLink::Now() const {
  MutexLock lock(&mu_);
  return {link_, generation_};
}

int ReopeningLink::reopened() const {
  MutexLock lock(&mu_);
  // Generations start at 1, so this is 0 until the first new session.
  return generation_ - 1;
}

CallStatus ReopeningLink::Reopen(int generation, Clock::time_point deadline, bool close_old) {
  // Calls are serialized here. A caller that waited while another replaced the same session finds
  // the generation changed and returns at once, so one failure opens one session.
  MutexLock reopening(&reopen_mu_);
  {
    MutexLock lock(&mu_);
    if (closed_) return CallStatus::Error(kCancelled, "session closed");
    if (generation_ != generation) return CallStatus::Ok();  // another call did it
  }
  // For example, a 5000 ms connect time-out with 1200 ms left gives 1200.
  const int bound = std::min(options_.connect_timeout_ms, Left(deadline));
  if (bound <= 1) return CallStatus::Error(kDeadlineExceeded, "no time left for a new session");
  LinkOptions o = options_;
  o.connect_timeout_ms = bound;
  o.connect_until_deadline = true;
  CallStatus st;
  std::shared_ptr<Link> fresh = Link::Open(o, &st);
  if (!fresh) return st;
  std::shared_ptr<Link> old;
  {
    MutexLock lock(&mu_);
    // closed_ is checked again because Close may have run while the new session was opening.
    if (!closed_) {
      old = std::exchange(link_, fresh);
      ++generation_;
      // Counting from the new session's start keeps CannotHaveExpired from using the old session's
      // last success.
      last_success_ = Clock::now();
    }
  }
  if (!old) {  // closed meanwhile: the new session goes too
    fresh->Close(std::min(bound, int{CLIENT_MAX_CLOSE_TIMEOUT_MS}));
    return CallStatus::Error(kCancelled, "session closed");
  }
  // Closed on its server when that can still be reached on the old connection (a draining
  // server, one whose database failed); at once otherwise.
  old->Close(close_old ? std::min(bound, kMaxOldCloseMs) : 0);
  return CallStatus::Ok();
}

void ReopeningLink::Answered(const Current& on, const CallStatus& st) {
  // Only a success on the session still current counts, so a late answer from a replaced session
  // cannot make the new one look recently used.
  if (!st.ok) return;
  MutexLock lock(&mu_);
  if (generation_ == on.generation) last_success_ = Clock::now();
}

bool ReopeningLink::CannotHaveExpired(const Current& on) const {
  // idle_seconds is read before mu_ is taken, keeping mu_ free of Link calls. With an idle limit
  // of 30, a success 20 s ago gives true (20 < 29), and one 29.5 s ago gives false. A limit of 1
  // or less always gives false.
  const int idle = on.link->idle_seconds();
  MutexLock lock(&mu_);
  return idle > 1 && generation_ == on.generation &&
         Clock::now() - last_success_ < std::chrono::seconds(idle - 1);
}

template <typename F>
CallStatus ReopeningLink::WithReopen(Clock::time_point deadline, bool repeatable, F&& call) {
  Current on;
  // Every call passed here sets `on` to the session it used, so Answered and Reopen act on that
  // generation.
  CallStatus st = call(&on);
  Answered(on, st);
  // A session its server cannot have expired is unknown to the server that answered: the
  // call reached another one (a new connection the channel made to the same address), which
  // refused it before running it.
  if (!st.ok && st.code == kUnauthenticated && CannotHaveExpired(on)) {
    st.connection_lost = true;
    st.not_run = true;
  }
  // A time-out, a refusal or any other failure without these marks goes back unchanged.
  if (st.ok || !(st.connection_lost || st.not_run)) return st;
  // An old connection that now leads to another server cannot close the old session.
  const CallStatus reopened = Reopen(on.generation, deadline, st.code != kUnauthenticated);
  if (!reopened.ok) {
    st.message += " (no new session: " + reopened.message + ")";
    return st;
  }
  // A call that may have run and could change data is not repeated. The session was still
  // replaced, so the next call uses the new one.
  if (!(repeatable || st.not_run)) return st;
  // Only one retry; a second failure is returned as it is.
  st = call(&on);
  Answered(on, st);
  return st;
}

CallStatus ReopeningLink::EnsureDatabase(const Current& on, const std::string& database, int mode,
                                         Clock::time_point deadline) {
  const auto key = std::make_pair(database, mode);
  {
    MutexLock lock(&mu_);
    const auto it = databases_.find(key);
    // The key is the pair (database, mode), so the same database opened in two modes is tracked
    // twice.
    if (it != databases_.end() && it->second == on.generation) return CallStatus::Ok();
  }
  const CallStatus st = on.link->OpenDatabase(database, mode, Left(deadline));
  if (st.ok) {
    MutexLock lock(&mu_);
    // Recorded only while `on` is still current; a stale record would skip the open on the newer
    // session.
    if (generation_ == on.generation) databases_[key] = on.generation;
  }
  return st;
}

CallStatus ReopeningLink::Bind(int id, Clock::time_point deadline, Current* on, int* server_id) {
  // Serializing binds keeps two calls with the same stale id from each taking a server connection.
  // The second finds the generation already updated.
  MutexLock binding(&bind_mu_);
  Held held;
  {
    MutexLock lock(&mu_);
    *on = {link_, generation_};
    const auto it = held_.find(id);
    if (it == held_.end()) return UnknownId();
    // The id is already bound on this session, so nothing is sent.
    if (it->second.generation == generation_) {
      *server_id = it->second.server_id;
      return CallStatus::Ok();
    }
    held = it->second;
  }
  CallStatus st = EnsureDatabase(*on, held.database, held.mode, deadline);
  int taken = 0;
  if (st.ok) st = on->link->TakeConnection(held.database, held.mode, Left(deadline), &taken);
  // Settings replay in the order they first ran, and their results are discarded. The first
  // failure stops the replay.
  for (const std::string& setting : held.settings) {
    if (!st.ok) break;
    ExecuteArgs a;
    a.database = held.database;
    a.connection_id = taken;
    a.statement = setting;
    a.mode = CLIENT_STATEMENT_SETTING;
    ExecuteResult ignored;
    st = on->link->Execute(a, Left(deadline), &ignored);
  }
  if (!st.ok) {
    // The statement itself was not sent.
    st.not_run = st.not_run || st.connection_lost;
    return st;
  }
  MutexLock lock(&mu_);
  const auto it = held_.find(id);
  // Stored only while the id is still held and the session unchanged. Otherwise the taken id
  // serves this call alone, and the next use binds again.
  if (it != held_.end() && generation_ == on->generation) {
    it->second.generation = on->generation;
    it->second.server_id = taken;
  }
  *server_id = taken;
  return CallStatus::Ok();
}

CallStatus ReopeningLink::OpenDatabase(const std::string& database, int mode, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  return WithReopen(deadline, true, [&](Current* on) {
    *on = Now();
    const CallStatus st = on->link->OpenDatabase(database, mode, Left(deadline));
    if (st.ok) {
      MutexLock lock(&mu_);
      // Remembered so that later connection ids on this database have it opened again after a
      // move.
      if (generation_ == on->generation) databases_[{database, mode}] = on->generation;
    }
    return st;
  });
}

CallStatus ReopeningLink::TakeConnection(const std::string& database, int mode, int timeout_ms,
                                         int* id) {
  *id = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int taken = 0;
  Current used;
  const CallStatus st = WithReopen(deadline, true, [&](Current* on) {
    *on = Now();
    used = *on;
    bool opened_before = false;
    {
      MutexLock lock(&mu_);
      opened_before = databases_.count({database, mode}) > 0;
    }
    // A database the caller opened on an earlier session is opened on this one first.
    CallStatus s = opened_before ? EnsureDatabase(*on, database, mode, deadline) : CallStatus::Ok();
    if (s.ok) s = on->link->TakeConnection(database, mode, Left(deadline), &taken);
    return s;
  });
  if (!st.ok) return st;
  MutexLock lock(&mu_);
  *id = ++next_id_;
  // Recorded with the generation it was taken on and no settings yet.
  held_[*id] = Held{database, mode, used.generation, taken, {}};
  return st;
}

CallStatus ReopeningLink::ReleaseConnection(const std::string& database, int id, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const CallStatus st = WithReopen(deadline, true, [&](Current* on) {
    int server_id = 0;
    {
      MutexLock lock(&mu_);
      *on = {link_, generation_};
      const auto it = held_.find(id);
      // The id must have been taken for this same database.
      if (it == held_.end() || it->second.database != database) return UnknownId();
      // Held on a session that is gone: it went with it.
      if (it->second.generation != generation_) return CallStatus::Ok();
      server_id = it->second.server_id;
    }
    return on->link->ReleaseConnection(database, server_id, Left(deadline));
  });
  if (st.ok) {
    MutexLock lock(&mu_);
    // On failure the id stays held, so the caller can release it again.
    held_.erase(id);
  }
  return st;
}

CallStatus ReopeningLink::Execute(const ExecuteArgs& args, int timeout_ms, ExecuteResult* result) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Decided once from the caller's statement, before any attempt.
  const bool repeatable = CannotChangeData(args.statement, args.mode);
  Current used;
  const CallStatus st = WithReopen(deadline, repeatable, [&](Current* on) {
    ExecuteArgs a = args;
    // Bind runs on each attempt, so a retry after a new session binds the id there first. The
    // server's id goes into a copy of the caller's arguments.
    CallStatus s = Bind(args.connection_id, deadline, on, &a.connection_id);
    used = *on;
    if (s.ok) s = on->link->Execute(a, Left(deadline), result);
    return s;
  });
  if (st.ok && args.mode == CLIENT_STATEMENT_SETTING) {
    MutexLock lock(&mu_);
    const auto it = held_.find(args.connection_id);
    // Kept only when the id is still bound to the session the setting ran on. A repeated setting
    // moves to the end, so [A, B] followed by A becomes [B, A].
    if (it != held_.end() && it->second.generation == used.generation) {
      std::vector<std::string>& settings = it->second.settings;
      settings.erase(std::remove(settings.begin(), settings.end(), args.statement), settings.end());
      settings.push_back(args.statement);
      if (settings.size() > kMaxSettings) settings.erase(settings.begin());
    }
  }
  return st;
}

CallStatus ReopeningLink::Heartbeat(int timeout_ms, std::int64_t* server_time_ms,
                                    std::vector<std::string>* notices) {
  // The beat, then at most a new session within the connect time-out and a beat on it.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms + options_.connect_timeout_ms);
  return WithReopen(deadline, true, [&](Current* on) {
    *on = Now();
    return on->link->Heartbeat(std::min(timeout_ms, Left(deadline)), server_time_ms, notices);
  });
}

CallStatus ReopeningLink::SendMessage(const std::string& message, int kind,
                                      const std::string& topic, int timeout_ms, std::string* reply,
                                      std::string* text) {
  // Sent on the current session without WithReopen: no new session and no retry.
  return Now().link->SendMessage(message, kind, topic, timeout_ms, reply, text);
}

void ReopeningLink::Close(int timeout_ms) {
  std::shared_ptr<Link> link;
  {
    MutexLock lock(&mu_);
    // Set before the close, so a Reopen in progress closes its new session instead of installing
    // it, and later Reopen calls fail as cancelled.
    closed_ = true;
    link = link_;
  }
  link->Close(timeout_ms);
}

}  // namespace lanzhou::client
