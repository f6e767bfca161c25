// Test support: many client sessions, each its own TLS connection (as separate programs
// would have), running the usage query's two statements in a loop through one address.
// Sessions are the client library's (ReopeningLink): one whose server is lost moves to
// another behind the same address. A session whose statement fails anyway is given up and
// a new one is opened, as the program's next press does, unless the load keeps its
// sessions; what failed, when, and how long until the session worked again is kept. Every
// result's row count is compared with what the database holds for its code, and every
// statement's time is kept.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lanzhou::testing {

struct SessionLoadOptions {
  int port = 0;  // on 127.0.0.1
  int sessions = 200;
  // Each session queries one of these codes (round robin) with the rows the database holds
  // for it in InformationSheet.
  std::map<std::string, int> usage_rows;
  // Names every session's identity, with its number and generation ("<prefix>7.1").
  std::string identity_prefix = "127.0.0.1+load";
  // Each session keeps its session after a failed statement, as a program that opened it
  // once and runs every press on it.
  bool keep_sessions = false;
};

// One failed statement.
struct StatementFailure {
  int session = 0;
  std::string identity;  // of the session it ran in
  std::string message;
  std::chrono::steady_clock::time_point at;
};

class SessionLoad {
 public:
  explicit SessionLoad(SessionLoadOptions options);
  ~SessionLoad();
  SessionLoad(const SessionLoad&) = delete;
  SessionLoad& operator=(const SessionLoad&) = delete;

  // Opens every session and starts their loops; false (with why) when a session cannot be
  // opened within a minute.
  bool Start(std::string* error);
  void Stop();

  // Waits until every session that failed has run statements again since; false after
  // `timeout`.
  bool WaitUntilAllWork(std::chrono::seconds timeout) const;
  // Waits until every session has completed `n` more statements than now; false after
  // `timeout`.
  bool WaitForRounds(int n, std::chrono::seconds timeout) const;

  struct Report {
    long statements_ok = 0;
    long wrong_row_counts = 0;  // statements whose rows differ from the database's
    long reopen_attempts_failed = 0;
    std::vector<StatementFailure> failures;
    // From a session's failure to its next statement that worked, the longest.
    std::chrono::milliseconds longest_recovery{0};
    int sessions_recovered = 0;
    int sessions_moved = 0;  // new sessions the library opened in place of lost ones
  };
  Report Snapshot() const;
  // The `q` quantile (0.99: the p99) of the times of statements that ended after `since`;
  // 0 when none did.
  std::chrono::microseconds Quantile(double q, std::chrono::steady_clock::time_point since) const;
  // The identities sessions have held so far.
  std::vector<std::string> Identities() const;
  // The `q` quantile (0 to 1) of the times that statements started in [from, to) took,
  // failed ones included; zero when none started then.
  std::chrono::microseconds LatencyQuantile(double q, std::chrono::steady_clock::time_point from,
                                            std::chrono::steady_clock::time_point to) const;

 private:
  struct Session;
  void Loop(Session* s);
  bool Open(Session* s, std::string* error);

  SessionLoadOptions options_;
  std::string ca_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards report_, times_ and the sessions' identities
  Report report_;
  // Every statement's start and the time it took, in the order they ended.
  struct StatementTime {
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration took;
  };
  std::vector<StatementTime> times_;
};

}  // namespace lanzhou::testing
