#include "server/result_budget.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lanzhou::server {
namespace {

using Clock = ResultBudget::Clock;
using Admission = ResultBudget::Admission;
using Growth = ResultBudget::Growth;
using Ticket = ResultBudget::Ticket;

Clock::time_point In(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// 100 bytes in all, 40 per session, 10 held without waiting.
ResultBudget::Limits Small() {
  ResultBudget::Limits l;
  l.total = 100;
  l.per_session = 40;
  l.allowance = 10;
  l.statements_per_session = 4;
  l.statements_per_address = 8;
  return l;
}

struct Statement {
  const char* session;
  std::int64_t bytes;
};

// Statements admitted in order, each grown to its bytes without waiting (or failed).
std::vector<std::unique_ptr<Ticket>> Holding(ResultBudget& budget,
                                             const std::vector<Statement>& statements) {
  std::vector<std::unique_ptr<Ticket>> tickets;
  for (const Statement& s : statements) {
    tickets.push_back(std::make_unique<Ticket>());
    EXPECT_EQ(budget.Admit(s.session, "192.0.2.1", tickets.back().get()), Admission::kAdmitted);
    EXPECT_EQ(tickets.back()->Hold(s.bytes, Clock::now(), {}), Growth::kGrown) << s.session;
  }
  return tickets;
}

// Whether a statement may grow at once beside those in flight, or must wait.
TEST(ResultBudgetTest, GrowthWaitsOnlyWhenItWouldPassTheBudgetOrTheSessionsShare) {
  struct Case {
    const char* name;
    std::vector<Statement> before;  // oldest first
    Statement grows;                // admitted last
    bool at_once;
  };
  const Case cases[] = {
      {"growth that fits", {{"a", 30}}, {"b", 50}, true},
      {"growth beyond the budget", {{"a", 30}, {"c", 30}}, {"b", 50}, false},
      {"a small statement beside a budget overrun", {{"a", 150}}, {"b", 10}, true},
      {"the oldest statement, beyond the whole budget", {}, {"a", 500}, true},
      {"a second statement beyond the session's share", {{"a", 30}}, {"a", 20}, false},
      {"another session's statement", {{"a", 30}}, {"b", 20}, true},
      {"a session's oldest statement beyond its share", {{"b", 30}}, {"a", 45}, true},
      {"... but not beyond the budget", {{"b", 30}, {"c", 30}}, {"a", 45}, false},
  };
  for (const Case& c : cases) {
    ResultBudget budget(Small());
    const auto before = Holding(budget, c.before);
    Ticket t;
    ASSERT_EQ(budget.Admit(c.grows.session, "192.0.2.1", &t), Admission::kAdmitted) << c.name;
    const std::int64_t held = budget.in_flight();
    EXPECT_EQ(t.TryHold(c.grows.bytes), c.at_once) << c.name;
    EXPECT_EQ(t.Hold(c.grows.bytes, In(30), {}), c.at_once ? Growth::kGrown : Growth::kDeadline)
        << c.name;
    EXPECT_EQ(budget.in_flight(), held + (c.at_once ? c.grows.bytes : 0))
        << c.name << ": a growth that waited in vain is not charged";
  }
}

// A waiting growth goes on once room is freed, and stops when its client goes away; a
// statement's end returns all it held.
TEST(ResultBudgetTest, AWaitingGrowthGoesOnOnceRoomIsFreed) {
  ResultBudget budget(Small());
  auto first = Holding(budget, {{"a", 90}});
  Ticket second;
  ASSERT_EQ(budget.Admit("b", "192.0.2.2", &second), Admission::kAdmitted);
  EXPECT_EQ(second.Hold(30, In(5000), [] { return true; }), Growth::kCancelled);
  auto grown = std::async(std::launch::async, [&] { return second.Hold(30, In(10000), {}); });
  EXPECT_EQ(grown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "grew while the first holds 90";
  EXPECT_EQ(budget.waiting(), 1);
  ASSERT_EQ(first[0]->Hold(60, Clock::now(), {}), Growth::kGrown) << "giving back never waits";
  EXPECT_EQ(grown.get(), Growth::kGrown);
  EXPECT_EQ(budget.waiting(), 0) << "the cancelled wait and the grown one both ended";
  EXPECT_EQ(budget.in_flight(), 90);
  EXPECT_EQ(budget.limit(), 100);
  first.clear();
  second = Ticket();
  EXPECT_EQ(budget.in_flight(), 0);

  const ResultBudget::Report report = budget.TakeReport();
  EXPECT_EQ(report.most_in_flight, 90) << "90, then 60 and 30, then nothing";
  EXPECT_EQ(report.limit, 100);
  EXPECT_EQ(report.waited, 2);
  EXPECT_EQ(budget.TakeReport().waited, 0);
}

// Room waited for in advance is charged at once; the oldest statement, which may always
// grow, is charged nothing in advance.
TEST(ResultBudgetTest, RoomInAdvanceIsChargedExceptToTheOldest) {
  ResultBudget budget(Small());
  Ticket oldest, next;
  ASSERT_EQ(budget.Admit("a", "192.0.2.1", &oldest), Admission::kAdmitted);
  ASSERT_EQ(budget.Admit("b", "192.0.2.1", &next), Admission::kAdmitted);
  EXPECT_EQ(oldest.Reserve(500, In(30), {}), Growth::kGrown);
  EXPECT_EQ(next.Reserve(30, In(30), {}), Growth::kGrown);
  EXPECT_EQ(budget.in_flight(), 30);
  EXPECT_EQ(next.Reserve(80, In(30), {}), Growth::kGrown) << "70 more fit";
  EXPECT_EQ(oldest.TryHold(60), true);
  EXPECT_EQ(next.Reserve(120, In(30), {}), Growth::kDeadline);
  oldest = Ticket();
  EXPECT_EQ(next.Reserve(120, In(30), {}), Growth::kGrown) << "now the oldest";
  EXPECT_EQ(budget.in_flight(), 80);
}

// What a statement held last time is kept per key, for a bounded number of keys.
TEST(ResultBudgetTest, GuessesOfTheRoomNeededAreKeptPerKeyAndBounded) {
  ResultBudget budget(Small());
  EXPECT_EQ(budget.LastHeld("usage m70000"), 0);
  budget.SetLastHeld("usage m70000", 500);
  budget.SetLastHeld("usage m0rec", 1);
  EXPECT_EQ(budget.LastHeld("usage m70000"), 500)
      << "a tiny result of other values changes nothing";
  for (int i = 0; i < 1024; ++i) budget.SetLastHeld("code " + std::to_string(i), i);
  EXPECT_EQ(budget.LastHeld("usage m70000"), 0) << "forgotten past the bound";
  EXPECT_EQ(budget.LastHeld("code 1023"), 1023);
}

// A larger budget after a reload lets a waiting growth go on.
TEST(ResultBudgetTest, ALargerBudgetLetsAWaitingGrowthGoOn) {
  ResultBudget budget(Small());
  const auto first = Holding(budget, {{"a", 90}});
  Ticket second;
  ASSERT_EQ(budget.Admit("b", "192.0.2.2", &second), Admission::kAdmitted);
  auto grown = std::async(std::launch::async, [&] { return second.Hold(30, In(10000), {}); });
  EXPECT_EQ(grown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ResultBudget::Limits larger = Small();
  larger.total = 200;
  budget.SetLimits(larger);
  EXPECT_EQ(grown.get(), Growth::kGrown);
}

// A session and an address have at most so many statements in flight; more are refused
// at once, and a statement's end makes room.
TEST(ResultBudgetTest, SessionsAndAddressesHaveBoundedStatementsInFlight) {
  ResultBudget::Limits l = Small();
  l.statements_per_session = 2;
  l.statements_per_address = 3;
  ResultBudget budget(l);
  Ticket a1, a2, a3, b1, c1;
  EXPECT_EQ(budget.Admit("a", "192.0.2.1", &a1), Admission::kAdmitted);
  EXPECT_EQ(budget.Admit("a", "192.0.2.1", &a2), Admission::kAdmitted);
  EXPECT_EQ(budget.Admit("a", "192.0.2.9", &a3), Admission::kSessionFull);
  EXPECT_EQ(budget.Admit("b", "192.0.2.1", &b1), Admission::kAdmitted);
  EXPECT_EQ(budget.Admit("c", "192.0.2.1", &c1), Admission::kAddressFull);
  EXPECT_EQ(budget.Admit("c", "192.0.2.2", &c1), Admission::kAdmitted) << "another address";
  a1 = Ticket();
  EXPECT_EQ(budget.Admit("a", "192.0.2.1", &a3), Admission::kAdmitted);
}

// Many statements growing in steps beyond the budget and their sessions' shares all end:
// none waits for another in a circle.
TEST(ResultBudgetTest, StatementsGrowingTogetherNeverWaitOnEachOther) {
  ResultBudget::Limits l = Small();
  l.statements_per_address = 12;
  ResultBudget budget(l);
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 12; ++i) {
    runs.push_back(std::async(std::launch::async, [&budget, i] {
      Ticket t;
      if (budget.Admit(std::string(1, static_cast<char>('a' + i % 3)), "192.0.2.1", &t) !=
          Admission::kAdmitted) {
        return false;
      }
      for (std::int64_t bytes = 5; bytes <= 60; bytes += 5) {
        if (t.Hold(bytes, In(20000), {}) != Growth::kGrown) return false;
        std::this_thread::yield();
      }
      return true;
    }));
  }
  for (auto& run : runs) EXPECT_TRUE(run.get());
  EXPECT_EQ(budget.in_flight(), 0);
}

}  // namespace
}  // namespace lanzhou::server
