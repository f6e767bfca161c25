// The middleware service on gRPC's asynchronous API: a few completion queues, each polled by
// a thread of its own, and each call's handler run on the thread that polled it. Session and
// message calls are answered there; a statement on SQLite runs there to its end; what must
// wait (a MariaDB round trip, room in the result budget, a result of several pieces) moves
// to a statement thread (statement_run.cc). A handler hands nothing from thread to thread
// otherwise, so a small call costs no wake-up of another thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <thread>
#include <vector>

#include "runtime/mutex.h"

namespace lanzhou::server {

class MiddlewareService;

class StatementQueues {
 public:
  // `count` completion queues of `builder`, whose server is not built yet.
  StatementQueues(grpc::ServerBuilder* builder, int count);
  StatementQueues(const StatementQueues&) = delete;
  StatementQueues& operator=(const StatementQueues&) = delete;
  ~StatementQueues() { Stop(); }

  // Once the server has started: asks for the calls of `service` on every queue and polls
  // them. `service` outlives this.
  void Start(MiddlewareService* service);
  // Once the server has shut down: waits for the calls still held by statements, then ends
  // the queues and their threads.
  void Stop();

  // A call began and ended (the call objects of statement_queues.cc).
  void Began();
  void Ended();

 private:
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;
  Mutex mu_;
  CondVar none_left_;
  int calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace lanzhou::server
