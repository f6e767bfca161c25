/*
 * Runs many concurrent client sessions against one port and records what happens. Start opens each
 * session in turn, then gives each one its own thread running Loop. Loop alternates the two
 * statements, logs every statement's start and duration in times_ and updates report_ under
 * mutex_. After a failure a session either keeps its link or drops it, so that the next pass opens
 * a new one under the next generation of its identity. Stop sets stop_, joins the threads, closes
 * the links and adds each session's moved count into the report; Snapshot, the quantiles and the
 * waits read this shared state while the load runs.
 */
#include "cluster/testing/session_load.h"

#include <algorithm>
#include <utility>

#include "platform/client/reopening_link.h"
#include "server/testing/test_pki.h"

namespace lanzhou::testing {

using Clock = std::chrono::steady_clock;

namespace {

// The `q` quantile (0 to 1) of `took`; zero when it is empty.
std::chrono::microseconds QuantileOf(std::vector<Clock::duration> took, double q) {
  if (took.empty()) return std::chrono::microseconds(0);
  // q times the size, truncated and clamped to the last index: with 100 times, q=0.99 gives k=99
  // (the largest), and q=1 gives 100, clamped to 99. nth_element reorders only this function's own
  // copy.
  const size_t k =
      std::min(took.size() - 1, static_cast<size_t>(q * static_cast<double>(took.size())));
  std::nth_element(took.begin(), took.begin() + static_cast<std::ptrdiff_t>(k), took.end());
  return std::chrono::duration_cast<std::chrono::microseconds>(took[k]);
}

}  // namespace

struct SessionLoad::Session {
  int number = 0;
  int generation = 0;
  std::string code;
  int rows = 0;
  std::string identity;
  std::shared_ptr<client::ReopeningLink> link;
  int connection_id = 0;
  int moved = 0;        // new sessions its link opened so far (under the load's mutex)
  bool failed = false;  // since its last failure, nothing has worked
  Clock::time_point failed_at;
  // Atomic because WaitForRounds reads it without taking the mutex.
  std::atomic<long> done{0};
};

SessionLoad::SessionLoad(SessionLoadOptions options) : options_(std::move(options)) {
  // The CA bundle is read once and reused by every Open.
  ca_ = client::ReadPemFile(DemoCaBundle());
}

SessionLoad::~SessionLoad() { Stop(); }

bool SessionLoad::Open(Session* s, std::string* error) {
  client::LinkOptions o;
  o.host = "127.0.0.1";
  o.tls_server_name = "localhost";
  o.port = options_.port;
  o.deployment_integer = 527;
  o.root_certificates = ca_;
  o.connect_timeout_ms = 5000;
  {
    // Built under the mutex because Identities reads it from other threads; generation is
    // incremented before use, so a session's first identity ends in ".1".
    std::lock_guard<std::mutex> lock(mutex_);
    s->identity = options_.identity_prefix + std::to_string(s->number) + "." +
                  std::to_string(++s->generation);
    o.identity = s->identity;
  }
  client::CallStatus st;
  auto link = client::ReopeningLink::Open(o, &st);
  // Each step runs only if the previous one succeeded, so st holds the first failure; a failed
  // Open drops the new link and leaves s->link unchanged.
  if (link) st = link->OpenDatabase("qvxf", 2, 5000);
  if (st.ok) st = link->TakeConnection("qvxf", 2, 5000, &s->connection_id);
  if (!st.ok) {
    *error = st.message;
    return false;
  }
  s->link = std::move(link);
  return true;
}

bool SessionLoad::Start(std::string* error) {
  // k walks usage_rows in the map's key order, round robin over the sessions.
  int k = 0;
  std::vector<std::pair<std::string, int>> codes(options_.usage_rows.begin(),
                                                 options_.usage_rows.end());
  for (int i = 0; i < options_.sessions; ++i) {
    auto s = std::make_unique<Session>();
    s->number = i;
    s->code = codes[static_cast<size_t>(k)].first;
    s->rows = codes[static_cast<size_t>(k)].second;
    k = (k + 1) % static_cast<int>(codes.size());
    // Each session gets its own one-minute deadline, retried every 200 ms.
    const auto until = Clock::now() + std::chrono::minutes(1);
    std::string why;
    while (!Open(s.get(), &why)) {
      if (Clock::now() > until) {
        *error = "session " + std::to_string(i) + " cannot be opened: " + why;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    sessions_.push_back(std::move(s));
  }
  // Threads start only after every session has opened; the raw pointers stay valid because
  // sessions_ is cleared only after the threads are joined.
  for (auto& s : sessions_) threads_.emplace_back([this, p = s.get()] { Loop(p); });
  return true;
}

void SessionLoad::Stop() {
  // Each thread sees stop_ at its next pass, so a statement still running (up to its 10 s timeout)
  // delays the join.
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  for (auto& s : sessions_) {
    if (s->link) s->link->Close(2000);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The moved counts are added before sessions_ is cleared; a second Stop (from the destructor)
    // finds no sessions and adds nothing twice.
    for (const auto& s : sessions_) report_.sessions_moved += s->moved;
  }
  sessions_.clear();
}

void SessionLoad::Loop(Session* s) {
  const std::string statements[] = {
      "select * from zuidaxiaofei where 附加信息 ='" + s->code + "'",
      "select * from InformationSheet where 附加信息 ='" + s->code + "'"};
  // The zuidaxiaofei statement must return exactly one row, and the InformationSheet statement the
  // code's configured rows.
  const int expected[] = {1, s->rows};
  while (!stop_) {
    if (!s->link) {
      std::string why;
      if (!Open(s, &why)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++report_.reopen_attempts_failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
    }
    // The s->link check ends the pair early once a failure has dropped the link.
    for (int k = 0; k < 2 && s->link; ++k) {
      client::ExecuteArgs args;
      args.database = "qvxf";
      args.connection_id = s->connection_id;
      args.statement = statements[k];
      client::ExecuteResult result;
      const Clock::time_point started = Clock::now();
      const client::CallStatus st = s->link->Execute(args, 10000, &result);
      const auto end = Clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      times_.push_back({started, end - started});
      // moved mirrors how many times the current link has reopened so far.
      s->moved = s->link->reopened();
      if (!st.ok) {
        report_.failures.push_back({s->number, s->identity, st.message, end});
        s->failed = true;
        s->failed_at = end;
        // With keep_sessions the failure is recorded and the next statement runs on the same link.
        if (options_.keep_sessions) continue;
        // Given up without a word to the server: the connection may already lead elsewhere.
        report_.sessions_moved += std::exchange(s->moved, 0);
        // The count is zeroed so Stop and Snapshot do not add it again; the null link makes the
        // next pass call Open.
        s->link.reset();
        break;
      }
      ++report_.statements_ok;
      if (result.record_count != expected[k]) ++report_.wrong_row_counts;
      // Recovery runs from the last failure to this success: a failure at t and a success at t+350
      // ms gives 350 ms.
      if (s->failed) {
        s->failed = false;
        ++report_.sessions_recovered;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s->failed_at);
        report_.longest_recovery = std::max(report_.longest_recovery, took);
      }
      ++s->done;
    }
  }
}

bool SessionLoad::WaitUntilAllWork(std::chrono::seconds timeout) const {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    bool all = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Returns at once if no session is in the failed state.
      for (const auto& s : sessions_) all = all && !s->failed;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool SessionLoad::WaitForRounds(int n, std::chrono::seconds timeout) const {
  std::vector<long> start;
  // A baseline per session; for a baseline of 40 and n=2 the wait ends once that session's done
  // reaches 42.
  for (const auto& s : sessions_) start.push_back(s->done.load());
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    bool all = true;
    for (size_t i = 0; i < sessions_.size(); ++i) all = all && sessions_[i]->done >= start[i] + n;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

SessionLoad::Report SessionLoad::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Report r = report_;
  // Adds the moved counts of live sessions, which are added into report_ only when a link is
  // dropped or at Stop.
  for (const auto& s : sessions_) r.sessions_moved += s->moved;
  return r;
}

std::chrono::microseconds SessionLoad::Quantile(double q, Clock::time_point since) const {
  std::vector<Clock::duration> took;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const StatementTime& t : times_) {
      // Filters by end time (start plus took); LatencyQuantile instead filters by start time
      // within [from, to).
      if (t.start + t.took >= since) took.push_back(t.took);
    }
  }
  return QuantileOf(std::move(took), q);
}

std::vector<std::string> SessionLoad::Identities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  // One identity per current session, its latest generation.
  for (const auto& s : sessions_) out.push_back(s->identity);
  return out;
}

std::chrono::microseconds SessionLoad::LatencyQuantile(double q, Clock::time_point from,
                                                       Clock::time_point to) const {
  std::vector<Clock::duration> took;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const StatementTime& t : times_) {
      if (t.start >= from && t.start < to) took.push_back(t.took);
    }
  }
  return QuantileOf(std::move(took), q);
}

}  // namespace lanzhou::testing
