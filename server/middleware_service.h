// The calls of the middleware service. Each call passes the same stops: admitting it
// (call_admission.cc: its session, the allowlist, the limits and the result budget), running
// its statement (statement_run.cc, on the thread that polled the call, statement_queues.h, or on
// a statement thread where it must wait), writing the result (result_out.h) and finishing with
// one outcome (statement_end.h). Session and message calls are in session_calls.cc; the server
// that serves them all in middleware_server.cc.
#pragma once

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>

#include "proto/middleware.grpc.pb.h"
#include "runtime/mutex.h"
#include "server/drain.h"
#include "server/limits.h"
#include "server/log_limiter.h"
#include "server/metrics.h"
#include "server/rate_limiter.h"
#include "server/result_budget.h"
#include "server/running_config.h"
#include "server/session_registry.h"
#include "server/statement_end.h"
#include "server/statement_threads.h"

namespace lanzhou::server {

class ResultOut;

// The client's address from a gRPC peer text ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000"); for
// a connection relayed from the balancer listener, the client its PROXY header named.
std::string PeerAddress(const std::string& peer);

// The calls themselves, on gRPC's asynchronous API (statement_queues.h asks for them): the
// session and message calls are answered on the thread that polled them; a statement runs
// there too, or on a statement thread where it must wait.
class MiddlewareService final : public middleware::v1::Middleware::AsyncService {
 public:
  MiddlewareService(std::shared_ptr<const Running> running, std::unique_ptr<Metrics> metrics);
  ~MiddlewareService() override { metrics_->SetLiveFigures({}); }

  SessionRegistry& sessions() { return sessions_; }
  DrainState& drain() { return drain_; }
  Metrics& metrics() { return *metrics_; }
  LiveFigures Live() const { return ReadLiveFigures(budget_, *Current()); }

  std::shared_ptr<const Running> Current() const {
    MutexLock lock(&mu_);
    return running_;
  }

  // Makes `next` current for calls from now on, with its limits (the relay's too, if any).
  void Replace(std::shared_ptr<const Running> next, BalancerRelay* relay);

  // Ends the sessions idle for too long.
  void Sweep();

  // The calls answered at once, on the thread that polled them (session_calls.cc).
  grpc::Status OpenSessionCall(grpc::ServerContextBase* ctx,
                               const middleware::v1::OpenSessionRequest* req,
                               middleware::v1::OpenSessionReply* reply);
  grpc::Status CloseSessionCall(grpc::ServerContextBase* ctx,
                                const middleware::v1::CloseSessionRequest* req,
                                middleware::v1::CloseSessionReply* reply);
  grpc::Status HeartbeatCall(grpc::ServerContextBase* ctx,
                             const middleware::v1::HeartbeatRequest* req,
                             middleware::v1::HeartbeatReply* reply);
  grpc::Status OpenDatabaseCall(grpc::ServerContextBase* ctx,
                                const middleware::v1::OpenDatabaseRequest* req,
                                middleware::v1::OpenDatabaseReply* reply);
  grpc::Status TakeConnectionCall(grpc::ServerContextBase* ctx,
                                  const middleware::v1::TakeConnectionRequest* req,
                                  middleware::v1::TakeConnectionReply* reply);
  grpc::Status ReleaseConnectionCall(grpc::ServerContextBase* ctx,
                                     const middleware::v1::ReleaseConnectionRequest* req,
                                     middleware::v1::ReleaseConnectionReply* reply);
  grpc::Status SendMessageCall(grpc::ServerContextBase* ctx,
                               const middleware::v1::SendMessageRequest* req,
                               middleware::v1::SendMessageReply* reply);

  // Execute and ExecuteStream, on the thread that polled the call: runs the statement of
  // `req` and ends the call through `out`. What must wait moves to a statement thread, the
  // call kept (ResultOut::Keep) until the statement ends.
  void Serve(grpc::ServerContextBase* ctx, const middleware::v1::ExecuteRequest& req,
             ResultOut* out);
  // The line about a statement whose client did not take its result in time.
  void LogStalled(const std::string& peer, std::int64_t held);

 private:
  // What admitting a statement found: its session, its listed statement and its database.
  struct Admitted {
    SessionView view;
    StatementMode mode = StatementMode::kQuery;
    std::shared_ptr<const Running> run;
    AllowlistMatch match;
  };

  // One statement as it goes from stop to stop, and from the polling thread to a statement
  // thread when it must wait.
  struct QueryRun {
    Admitted a;
    std::string peer;  // the session's address, once known
    ResultBudget::Ticket ticket;
    std::chrono::steady_clock::time_point now;  // when it was admitted
    QueryControl control;
    std::string same;        // SameStatement
    std::int64_t known = 0;  // what it held last time, or must wait for before it runs
    bool ran = false;        // its query ran: `result` and `seconds` hold what it gave
    ResultSet result;
    double seconds = 0;
  };

  // Admits one statement of Execute or ExecuteStream and runs it as far as it may without
  // waiting; the result goes to `out`. Sets `*moved` when the rest moved to a statement
  // thread, which ends the call.
  grpc::Status RunStatement(grpc::ServerContextBase* ctx, const middleware::v1::ExecuteRequest& req,
                            ResultOut* out, QueryRun* run, bool* moved);
  // Runs the rest of an admitted query on a statement thread and ends its call.
  void MoveToThread(grpc::ServerContextBase* ctx, const middleware::v1::ExecuteRequest& req,
                    ResultOut* out, QueryRun* run);
  // Ends the call of `run` with `status`.
  void End(ResultOut* out, const grpc::Status& status, QueryRun* run);
  // Its session, connection, mode and text against the allowlist: OK when it may run.
  grpc::Status Admit(grpc::ServerContextBase* ctx, const middleware::v1::ExecuteRequest& req,
                     Admitted* admitted);
  // A query further against the failed-lookup limits and its statements in flight.
  grpc::Status AdmitQuery(const middleware::v1::ExecuteRequest& req, const Admitted& admitted,
                          std::chrono::steady_clock::time_point now, ResultBudget::Ticket* ticket);
  // Runs an admitted query and writes its result to `out`; nothing when it must wait and
  // `out` is not blocking (the query's rows, if it ran, stay in `run`).
  std::optional<StatementEnd> RunQuery(grpc::ServerContextBase* ctx,
                                       const middleware::v1::ExecuteRequest& req, ResultOut* out,
                                       QueryRun* run);
  // Counts, logs and turns into the call's status how an admitted statement ended.
  grpc::Status Finished(const middleware::v1::ExecuteRequest& req, const Admitted& admitted,
                        const StatementEnd& end);
  // Runs the statement, its result charged to `ticket` as it grows (see statement_run.cc).
  // Without `may_wait`, growth that does not fit sets `*must_wait` instead of waiting.
  DbStatus QueryWithinBudget(Database* db, const AllowlistMatch& match, QueryRun* run,
                             bool may_wait, ResultBudget::Growth* growth, bool* must_wait);
  // A statement that could not hold its result: its deadline came first, or its client went.
  StatementEnd NoRoom(ResultBudget::Growth growth, grpc::ServerContextBase* ctx);

  // A statement refused because its session or its address has too many in flight.
  grpc::Status Busy(const SessionView& view, const char* reason);
  // One audit line per refused statement; the statement's text is never logged, only its
  // shape with literals and unknown words hidden.
  grpc::Status Refuse(const SessionView& view, const middleware::v1::ExecuteRequest& req,
                      const std::string& reason, const std::string& shape, Refusal kind);
  grpc::Status Malformed(grpc::Status status);
  // Whether `peer` made so many refused calls that its calls without a valid session are
  // refused unexamined for now.
  bool Throttled(const std::string& peer);
  grpc::Status ThrottledStatus(const std::string& peer);
  // The status of a call whose session token is unknown; such calls count as refused calls
  // of the caller's address.
  grpc::Status UnknownSession(grpc::ServerContextBase* ctx, SessionError e);
  grpc::Status TouchSession(grpc::ServerContextBase* ctx, const std::string& token,
                            SessionView* view);

  // Writes a line of `kind` unless lines of that kind come too fast; `make` builds the line
  // only when it is written.
  template <typename Make>
  void LogRepeated(spdlog::level::level_enum level, const char* kind, Make&& make) {
    repeated_lines_.Log(level, kind, std::forward<Make>(make));
  }

  // The parts of this service that keep limits of the configuration, and `relay`.
  LimitedParts Limited(BalancerRelay* relay) {
    return {&sessions_, &by_address_,   &by_identity_, &refused_calls_,
            &budget_,   metrics_.get(), relay};
  }

  mutable Mutex mu_;
  std::shared_ptr<const Running> running_ GUARDED_BY(mu_);
  const std::unique_ptr<Metrics> metrics_;
  SessionRegistry sessions_;
  RateLimiter by_address_;
  RateLimiter by_identity_;    // keyed by address and identity together
  RateLimiter refused_calls_;  // wrong integers and unknown sessions, by address
  LogLimiter repeated_lines_;
  ResultBudget budget_;
  DrainState drain_;
  StatementThreads threads_;  // last: its statements use everything above
};

// INVALID_ARGUMENT unless the text is UTF-8 (texts of requests are bytes on the wire).
grpc::Status Utf8Text(const std::string& text);
// The status of a session call that `e` refused.
grpc::Status SessionStatus(SessionError e);

}  // namespace lanzhou::server
