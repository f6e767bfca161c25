#include "server/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace lanzhou::server {
namespace {

using namespace std::chrono_literals;

// A connection that counts how many of its kind are open.
struct FakeConnection {
  explicit FakeConnection(std::atomic<int>* open, int id) : open(open), id(id) { ++*open; }
  ~FakeConnection() { --*open; }
  std::atomic<int>* open;
  const int id;
  bool broken = false;
};

using Pool = ConnectionPool<FakeConnection>;

QueryControl Within(std::chrono::milliseconds limit) {
  QueryControl c;
  c.deadline = QueryControl::Clock::now() + limit;
  return c;
}

class ConnectionPoolTest : public ::testing::Test {
 protected:
  Pool::Connector Counting() {
    return [this](std::string*) { return std::make_unique<FakeConnection>(&open_, ++made_); };
  }

  std::atomic<int> open_{0};
  std::atomic<int> made_{0};
};

// A borrower waiting for a full pool was left waiting (until its deadline) when the connect
// that held the last place failed: the freed place must wake it to connect in its turn.
TEST_F(ConnectionPoolTest, AWaiterIsWokenWhenAConnectFails) {
  std::promise<void> release_first;
  std::shared_future<void> first_may_fail = release_first.get_future().share();
  std::atomic<int> attempts{0};
  Pool pool(1, [&](std::string* error) -> std::unique_ptr<FakeConnection> {
    if (++attempts == 1) {
      first_may_fail.wait();
      *error = "cannot connect: refused";
      return nullptr;
    }
    return std::make_unique<FakeConnection>(&open_, attempts);
  });
  auto first = std::async(std::launch::async, [&] {
    Pool::Lease lease;
    return pool.Borrow(Within(30s), &lease);
  });
  while (attempts.load() == 0) std::this_thread::sleep_for(1ms);
  // No cancellation to poll: only a signal from the pool wakes this one before its deadline.
  auto second = std::async(std::launch::async, [&] {
    Pool::Lease lease;
    DbStatus st = pool.Borrow(Within(20s), &lease);
    if (st.ok() && !lease) st = DbStatus::Error(DbStatus::Code::kFailed, "empty lease");
    return st;
  });
  std::this_thread::sleep_for(200ms);  // let the second borrower start waiting
  release_first.set_value();
  const DbStatus failed = first.get();
  EXPECT_EQ(failed.code, DbStatus::Code::kUnavailable);
  EXPECT_EQ(failed.message, "cannot connect: refused");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the waiter was never woken";
  const DbStatus st = second.get();
  EXPECT_TRUE(st.ok()) << st.message;
}

TEST_F(ConnectionPoolTest, NeverOpensMoreThanItsSizeAndReusesReturnedConnections) {
  Pool pool(3, Counting());
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Pool::Lease lease;
        ASSERT_TRUE(pool.Borrow(Within(20s), &lease).ok());
        int seen = most.load();
        while (open_.load() > seen && !most.compare_exchange_weak(seen, open_.load())) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(made_.load(), 3);
  EXPECT_EQ(open_.load(), made_.load());
}

TEST_F(ConnectionPoolTest, AFullPoolGivesUpAtTheDeadlineOrWhenCancelled) {
  Pool pool(1, Counting());
  Pool::Lease held;
  ASSERT_TRUE(pool.Borrow(Within(1s), &held).ok());
  Pool::Lease none;
  EXPECT_EQ(pool.Borrow(Within(50ms), &none).code, DbStatus::Code::kDeadline);
  QueryControl cancelled;
  cancelled.cancelled = [] { return true; };
  const DbStatus st = pool.Borrow(cancelled, &none);
  EXPECT_EQ(st.code, DbStatus::Code::kDeadline);
  EXPECT_EQ(st.message, "no database connection in time");
  EXPECT_FALSE(none);
}

TEST_F(ConnectionPoolTest, RetireClosesIdleConnectionsNowAndLentOnesWhenTheyComeBack) {
  Pool pool(2, Counting());
  std::string error;
  ASSERT_TRUE(pool.Prime(&error));
  Pool::Lease a, b;
  ASSERT_TRUE(pool.Borrow(Within(1s), &a).ok());
  ASSERT_TRUE(pool.Borrow(Within(1s), &b).ok());
  const int lent_id = b->id;
  b = Pool::Lease();  // back to the idle list
  pool.Retire();
  EXPECT_EQ(open_.load(), 1) << "the idle connection stays open";
  EXPECT_EQ(a->id, 1);
  a = Pool::Lease();
  EXPECT_EQ(open_.load(), 0) << "the lent connection was kept after it came back";
  Pool::Lease fresh;
  ASSERT_TRUE(pool.Borrow(Within(1s), &fresh).ok());
  EXPECT_GT(fresh->id, lent_id);
}

TEST_F(ConnectionPoolTest, BrokenConnectionsAreNeverLentAgain) {
  Pool pool(1, Counting(), [](FakeConnection& c) { return !c.broken; });
  {
    Pool::Lease lease;
    ASSERT_TRUE(pool.Borrow(Within(1s), &lease).ok());
    lease.Discard();  // broken in use: its place is free at once
    EXPECT_FALSE(lease);
    EXPECT_EQ(open_.load(), 0);
  }
  Pool::Lease lease;
  ASSERT_TRUE(pool.Borrow(Within(1s), &lease).ok());
  EXPECT_EQ(lease->id, 2);
  lease->broken = true;  // broken while idle: the liveness check drops it
  lease = Pool::Lease();
  ASSERT_TRUE(pool.Borrow(Within(1s), &lease).ok());
  EXPECT_EQ(lease->id, 3);
  EXPECT_EQ(open_.load(), 1);
}

// A broken connection renewed: the borrower gets a new one in the same place, ahead of a
// borrower already waiting for the full pool, renewal after renewal (a place given up and
// borrowed again wakes the waiter, which may take it first); when none can be made the place
// goes to the waiter.
TEST_F(ConnectionPoolTest, ARenewedConnectionKeepsItsPlaceAheadOfWaiters) {
  constexpr int kRenewals = 100000;
  std::atomic<int> refusals{0};  // the connects to refuse next
  Pool pool(1, [&](std::string* error) -> std::unique_ptr<FakeConnection> {
    if (refusals > 0) {
      --refusals;
      *error = "cannot connect: refused";
      return nullptr;
    }
    return std::make_unique<FakeConnection>(&open_, ++made_);
  });
  Pool::Lease lease;
  ASSERT_TRUE(pool.Borrow(Within(1s), &lease).ok());
  std::atomic<bool> waiter_done{false};
  auto waiter = std::async(std::launch::async, [&] {
    Pool::Lease other;
    const bool ok = pool.Borrow(Within(60s), &other).ok();
    waiter_done = true;
    return ok;
  });
  for (int i = 0; i < 3000 && pool.Figures().waiting == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.Figures().waiting, 1);
  for (int i = 1; i <= kRenewals && !waiter_done; ++i) {
    ASSERT_TRUE(pool.Renew(&lease).ok());
    EXPECT_EQ(lease->id, i + 1);
  }
  EXPECT_FALSE(waiter_done) << "the waiter took the renewed connection's place";
  EXPECT_EQ(open_.load(), 1);
  refusals = 1;
  const DbStatus st = pool.Renew(&lease);
  EXPECT_EQ(st.code, DbStatus::Code::kUnavailable);
  EXPECT_EQ(st.message, "cannot connect: refused");
  EXPECT_FALSE(lease);
  EXPECT_TRUE(waiter.get()) << "the freed place did not reach the waiter";
  EXPECT_EQ(made_.load(), kRenewals + 2);
  EXPECT_EQ(pool.Figures().open, 1);  // the waiter's, idle
}

// What metrics show of a pool: connections open, those lent out, and borrowers waiting for
// one to come back.
TEST_F(ConnectionPoolTest, FiguresCountOpenLentAndWaiting) {
  Pool pool(1, Counting());
  std::string error;
  ASSERT_TRUE(pool.Prime(&error));
  const auto figures = [&] {
    const PoolFigures f = pool.Figures();
    return std::vector<int>{f.open, f.in_use, f.waiting};
  };
  EXPECT_EQ(figures(), (std::vector<int>{1, 0, 0}));
  auto held = std::make_unique<Pool::Lease>();
  ASSERT_TRUE(pool.Borrow(Within(1s), held.get()).ok());
  EXPECT_EQ(figures(), (std::vector<int>{1, 1, 0}));
  auto waiter = std::async(std::launch::async, [&] {
    Pool::Lease lease;
    return pool.Borrow(Within(30s), &lease).ok();
  });
  for (int i = 0; i < 3000 && pool.Figures().waiting == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(figures(), (std::vector<int>{1, 1, 1}));
  held.reset();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(figures(), (std::vector<int>{1, 0, 0}));
}

}  // namespace
}  // namespace lanzhou::server
