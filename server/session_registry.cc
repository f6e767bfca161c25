/*
 * Keeps open sessions in a map keyed by random hex tokens, next to a count of open sessions per
 * peer address that Erase keeps in step with it. Every public method takes mu_, and Find and Erase
 * expect it to be held already. Each session holds its opened databases, connection ids, charset
 * settings and queued notices, so erasing the session drops all of them at once. Limits come from
 * the constructor or SetLimits and are read at each check, except the idle limit, which is fixed
 * per session when it opens.
 */
#include "server/session_registry.h"

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

namespace lanzhou::server {
namespace {

// Draws 16 random bytes and spells them as 32 lowercase hex characters. It returns an empty string
// when RAND_bytes fails, and Open turns that into a refusal.
std::string NewToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High nibble first: the byte 0xa7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

SessionRegistry::SessionRegistry(int max_sessions, int max_sessions_per_address,
                                 int max_connections_per_session, int idle_seconds)
    : max_sessions_(max_sessions),
      max_per_address_(max_sessions_per_address),
      max_connections_(max_connections_per_session),
      idle_seconds_(idle_seconds) {}

void SessionRegistry::SetLimits(int max_sessions, int max_sessions_per_address,
                                int max_connections_per_session, int idle_seconds) {
  MutexLock lock(&mu_);
  max_sessions_ = max_sessions;
  max_per_address_ = max_sessions_per_address;
  max_connections_ = max_connections_per_session;
  idle_seconds_ = idle_seconds;
}

SessionRegistry::Session* SessionRegistry::Find(const std::string& token) {
  auto it = sessions_.find(token);
  return it == sessions_.end() ? nullptr : &it->second;
}

void SessionRegistry::Erase(std::map<std::string, Session>::iterator it) {
  auto a = per_address_.find(it->second.view.peer);
  // Runs before sessions_.erase because it reads the peer through the iterator. An address whose
  // count reaches zero is removed, so per_address_ only lists addresses that still have sessions.
  if (a != per_address_.end() && --a->second <= 0) per_address_.erase(a);
  sessions_.erase(it);
}

SessionError SessionRegistry::Open(const std::string& identity, const std::string& peer,
                                   int requested_idle_seconds, std::string* token,
                                   int* idle_seconds) {
  // Made outside the lock, so mu_ is not held while random bytes are drawn.
  std::string t = NewToken();
  if (t.empty()) return SessionError::kTooManySessions;
  MutexLock lock(&mu_);
  // The address cap first: a client that filled its own share learns that, not that the
  // server is full.
  int& from_address = per_address_[peer];
  // operator[] has just inserted 0 for an address not seen before, so the comparison also works
  // for a new peer.
  if (from_address >= max_per_address_) return SessionError::kTooManySessionsFromAddress;
  if (static_cast<int>(sessions_.size()) >= max_sessions_) {
    // Removes the zero entry created above, so a refused new address leaves nothing behind.
    if (from_address == 0) per_address_.erase(peer);
    return SessionError::kTooManySessions;
  }
  ++from_address;
  Session s;
  s.view = {identity, peer};
  // With a server limit of 60, a request of 5 gets 5, a request of 600 gets 60, and 0 or less gets
  // 60.
  const int idle =
      requested_idle_seconds > 0 ? std::min(requested_idle_seconds, idle_seconds_) : idle_seconds_;
  s.idle = std::chrono::seconds(idle);
  s.last_used = Clock::now();
  sessions_.emplace(t, std::move(s));
  *token = t;
  *idle_seconds = idle;
  return SessionError::kOk;
}

SessionError SessionRegistry::Close(const std::string& token, int* released) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return SessionError::kUnknownSession;
  *released = static_cast<int>(it->second.connections.size());
  Erase(it);
  return SessionError::kOk;
}

SessionError SessionRegistry::Touch(const std::string& token, SessionView* view) {
  MutexLock lock(&mu_);
  Session* s = Find(token);
  if (!s) return SessionError::kUnknownSession;
  // Marks the session used, which resets the time that ExpireIdle measures against the session's
  // idle limit.
  s->last_used = Clock::now();
  *view = s->view;
  return SessionError::kOk;
}

SessionError SessionRegistry::OpenDatabase(const std::string& token, const std::string& database) {
  MutexLock lock(&mu_);
  Session* s = Find(token);
  if (!s) return SessionError::kUnknownSession;
  // A set, so opening the same database again changes nothing.
  s->databases.insert(database);
  return SessionError::kOk;
}

SessionError SessionRegistry::TakeConnection(const std::string& token, const std::string& database,
                                             int* id) {
  MutexLock lock(&mu_);
  Session* s = Find(token);
  if (!s) return SessionError::kUnknownSession;
  if (!s->databases.count(database)) return SessionError::kDatabaseNotOpen;
  // Checked before next_id is used, so a refused take uses up no id.
  if (static_cast<int>(s->connections.size()) >= max_connections_) {
    return SessionError::kTooManyConnections;
  }
  *id = s->next_id++;
  // The charset stays empty until UseConnection records one.
  s->connections[*id] = Connection{database, ""};
  return SessionError::kOk;
}

SessionError SessionRegistry::ReleaseConnection(const std::string& token,
                                                const std::string& database, int id) {
  MutexLock lock(&mu_);
  Session* s = Find(token);
  if (!s) return SessionError::kUnknownSession;
  auto it = s->connections.find(id);
  // The id must also have been taken for this database, not only in this session.
  if (it == s->connections.end() || it->second.database != database) {
    return SessionError::kUnknownConnection;
  }
  s->connections.erase(it);
  return SessionError::kOk;
}

SessionError SessionRegistry::UseConnection(const std::string& token, const std::string& database,
                                            int id, const std::string& charset) {
  MutexLock lock(&mu_);
  Session* s = Find(token);
  if (!s) return SessionError::kUnknownSession;
  auto it = s->connections.find(id);
  if (it == s->connections.end() || it->second.database != database) {
    return SessionError::kUnknownConnection;
  }
  // An empty charset leaves any earlier setting in place.
  if (!charset.empty()) it->second.charset = charset;
  return SessionError::kOk;
}

void SessionRegistry::NoticeAll(const std::string& text) {
  MutexLock lock(&mu_);
  // Each session gets its own copy of the text, kept until that session's TakeNotices.
  for (auto& [token, s] : sessions_) s.notices.push_back(text);
}

std::vector<std::string> SessionRegistry::TakeNotices(const std::string& token) {
  MutexLock lock(&mu_);
  Session* s = Find(token);
  if (!s) return {};
  // Hands over the queue and leaves it empty, so each notice is delivered once. An unknown token
  // gets an empty list.
  return std::exchange(s->notices, {});
}

std::vector<SessionView> SessionRegistry::ExpireIdle(Clock::time_point now) {
  std::vector<SessionView> expired;
  MutexLock lock(&mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Strictly greater: with a 5 s limit, a session last used exactly 5 s ago survives and one
    // used 6 s ago expires.
    if (now - it->second.last_used > it->second.idle) {
      expired.push_back(it->second.view);
      // The count is taken while the connections still exist.
      expired.back().connections = static_cast<int>(it->second.connections.size());
      // The post-increment moves the iterator on before Erase invalidates the old one.
      Erase(it++);
    } else {
      ++it;
    }
  }
  return expired;
}

size_t SessionRegistry::CloseUnusedSince(Clock::time_point since) {
  size_t closed = 0;
  MutexLock lock(&mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Each session's own idle limit plays no part here; only the time of last use counts.
    if (it->second.last_used < since) {
      Erase(it++);
      ++closed;
    } else {
      ++it;
    }
  }
  return closed;
}

size_t SessionRegistry::size() const {
  MutexLock lock(&mu_);
  return sessions_.size();
}

size_t SessionRegistry::connection_count() const {
  MutexLock lock(&mu_);
  size_t n = 0;
  // Summed under one lock, so the total matches a single moment.
  for (const auto& [token, s] : sessions_) n += s.connections.size();
  return n;
}

}  // namespace lanzhou::server
