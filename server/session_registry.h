// Sessions and their connection ids. A session belongs to one client identity; its
// connection ids name per-session state only (the character-set setting), never a backend
// connection, so a session that is closed or expires releases everything it had.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/mutex.h"

namespace lanzhou::server {

enum class SessionError {
  kOk,
  kUnknownSession,              // no such token, or it expired
  kTooManySessions,             // the server holds its limit of sessions
  kTooManySessionsFromAddress,  // the caller's address holds its limit of sessions
  kTooManyConnections,
  kDatabaseNotOpen,    // the database was not opened on this session
  kUnknownConnection,  // no such connection id for this database in this session
};

struct SessionView {
  std::string identity;
  std::string peer;     // the client's address, without port
  int connections = 0;  // connection ids held (filled by ExpireIdle)
};

class SessionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  SessionRegistry(int max_sessions, int max_sessions_per_address, int max_connections_per_session,
                  int idle_seconds);
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Opens a session; `requested_idle_seconds` above 0 may shorten the idle limit.
  SessionError Open(const std::string& identity, const std::string& peer,
                    int requested_idle_seconds, std::string* token, int* idle_seconds);
  // Changes the limits for what is opened from now on; open sessions keep their idle limit.
  void SetLimits(int max_sessions, int max_sessions_per_address, int max_connections_per_session,
                 int idle_seconds);
  // Closes a session; `released` receives the number of connection ids it still held.
  SessionError Close(const std::string& token, int* released);
  // Marks the session used now and copies what calls need to know about it.
  SessionError Touch(const std::string& token, SessionView* view);

  SessionError OpenDatabase(const std::string& token, const std::string& database);
  SessionError TakeConnection(const std::string& token, const std::string& database, int* id);
  SessionError ReleaseConnection(const std::string& token, const std::string& database, int id);
  // Checks that the id is held and, with a non-empty `charset`, records the setting on it.
  SessionError UseConnection(const std::string& token, const std::string& database, int id,
                             const std::string& charset);

  // Queues a notice for every open session (delivered with its next heartbeat).
  void NoticeAll(const std::string& text);
  // Takes the notices queued for a session.
  std::vector<std::string> TakeNotices(const std::string& token);

  // Closes every session unused for longer than its idle limit; returns their views with
  // the number of connection ids each still held.
  std::vector<SessionView> ExpireIdle(Clock::time_point now);

  // Closes every session unused since `since`; returns how many.
  size_t CloseUnusedSince(Clock::time_point since);

  size_t size() const;
  // Connection ids held by all sessions together.
  size_t connection_count() const;

 private:
  struct Connection {
    std::string database;
    std::string charset;
  };
  struct Session {
    SessionView view;
    std::chrono::seconds idle;
    Clock::time_point last_used;
    std::set<std::string> databases;
    std::map<int, Connection> connections;
    int next_id = 1;
    std::vector<std::string> notices;
  };

  Session* Find(const std::string& token) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Erase(std::map<std::string, Session>::iterator it) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable Mutex mu_;
  int max_sessions_ GUARDED_BY(mu_);
  int max_per_address_ GUARDED_BY(mu_);
  int max_connections_ GUARDED_BY(mu_);
  int idle_seconds_ GUARDED_BY(mu_);
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
  std::map<std::string, int> per_address_ GUARDED_BY(mu_);  // open sessions by peer address
};

}  // namespace lanzhou::server
