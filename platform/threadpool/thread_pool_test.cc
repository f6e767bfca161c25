/*
 * Tests ThreadPool through one shared task, Record, which every test submits. Record counts itself
 * in g_running, spins while g_release is false, then appends its argument and its thread id under
 * g_mu. That spin lets a test hold the worker inside a task. The globals outlive each test, so
 * every test calls Reset first.
 */
#include "platform/threadpool/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace lanzhou {
namespace {

std::mutex g_mu;
std::vector<std::intptr_t> g_order;
std::vector<std::thread::id> g_threads;
// True lets Record finish at once. Tests that set it false keep the worker inside its task until
// they set it back.
std::atomic<bool> g_release{true};
std::atomic<int> g_running{0};

void Record(std::intptr_t arg) {
  g_running++;
  while (!g_release) std::this_thread::yield();
  std::lock_guard<std::mutex> lock(g_mu);
  g_order.push_back(arg);
  g_threads.push_back(std::this_thread::get_id());
  g_running--;
}

void Reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_order.clear();
  g_threads.clear();
  g_release = true;
}

TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrderOnOneThread) {
  Reset();
  {
    ThreadPool pool;
    EXPECT_FALSE(pool.Submit(&Record, 1)) << "a pool that has not started refuses tasks";
    ASSERT_TRUE(pool.Start(1));
    EXPECT_FALSE(pool.Start(1)) << "a running pool refuses a repeated start";
    EXPECT_EQ(pool.WorkerCount(), 1);
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(pool.Submit(&Record, i));
    // Busy-waits under g_mu until all 20 tasks are recorded, so the pool leaves scope only after
    // the work is done.
    while (true) {
      std::lock_guard<std::mutex> lock(g_mu);
      if (g_order.size() == 20) break;
    }
  }
  std::lock_guard<std::mutex> lock(g_mu);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(g_order[i], i + 1);
  for (auto id : g_threads) EXPECT_EQ(id, g_threads.front());
  EXPECT_NE(g_threads.front(), std::this_thread::get_id());
}

TEST(ThreadPool, StopWaitsForTheRunningTaskAndDropsQueuedOnes) {
  Reset();
  g_release = false;
  ThreadPool pool;
  ASSERT_TRUE(pool.Start(1));
  ASSERT_TRUE(pool.Submit(&Record, 1));
  ASSERT_TRUE(pool.Submit(&Record, 2));
  while (g_running == 0) std::this_thread::yield();
  // Sets g_release about 50 ms later, so Stop is expected to block until the running task can end.
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_release = true;
  });
  EXPECT_TRUE(pool.Stop());
  releaser.join();
  EXPECT_FALSE(pool.HasStarted());
  std::lock_guard<std::mutex> lock(g_mu);
  EXPECT_EQ(g_order, std::vector<std::intptr_t>{1})
      << "the running task ends, the queued one is dropped";
}

TEST(ThreadPool, BoundedQueueWithFailPolicyRefusesWhenFull) {
  Reset();
  g_release = false;
  ThreadPool pool;
  ASSERT_TRUE(pool.Start(1, 1, ThreadPool::RejectPolicy::kFail));
  ASSERT_TRUE(pool.Submit(&Record, 1));
  while (g_running == 0) std::this_thread::yield();
  EXPECT_TRUE(pool.Submit(&Record, 2));
  EXPECT_FALSE(pool.Submit(&Record, 3));
  // Lets the held task end before the pool goes out of scope.
  g_release = true;
}

}  // namespace
}  // namespace lanzhou
