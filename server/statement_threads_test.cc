#include "server/statement_threads.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lanzhou::server {
namespace {

// More statements than threads, each held until all threads are busy: no more than the
// threads run at once, and every thread is used.
TEST(StatementThreadsTest, RunsEveryStatementWithAtMostItsThreadsAtOnce) {
  constexpr int kThreads = 3;
  constexpr int kStatements = 10;
  Mutex mu;
  CondVar changed;
  int running = 0;
  int most = 0;
  int done = 0;
  bool open = false;
  {
    StatementThreads threads(kThreads);
    for (int i = 0; i < kStatements; ++i) {
      threads.Run([&] {
        MutexLock lock(&mu);
        most = std::max(most, ++running);
        changed.SignalAll();
        while (!open) changed.Wait(&mu);
        --running;
        ++done;
      });
    }
    MutexLock lock(&mu);
    while (running < kThreads) changed.Wait(&mu);
    open = true;
    changed.SignalAll();
  }
  MutexLock lock(&mu);
  EXPECT_EQ(done, kStatements);
  EXPECT_EQ(most, kThreads);
}

// Statements still waiting for a thread when the threads are told to end run first: the
// one thread is held until every statement is handed over, and the end follows at once.
TEST(StatementThreadsTest, StatementsHandedOverBeforeTheEndStillRun) {
  constexpr int kStatements = 10000;
  Mutex mu;
  CondVar changed;
  bool open = false;
  int done = 0;
  {
    StatementThreads threads(1);
    threads.Run([&] {
      MutexLock lock(&mu);
      while (!open) changed.Wait(&mu);
    });
    for (int i = 1; i < kStatements; ++i) {
      threads.Run([&] {
        MutexLock lock(&mu);
        ++done;
      });
    }
    MutexLock lock(&mu);
    open = true;
    changed.SignalAll();
  }
  MutexLock lock(&mu);
  EXPECT_EQ(done, kStatements - 1);
}

}  // namespace
}  // namespace lanzhou::server
