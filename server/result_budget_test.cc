#include "server/result_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace lanzhou::server {
namespace {

using Clock = ResultBudget::Clock;
using Admission = ResultBudget::Admission;

Clock::time_point In(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// A ticket of `key` that learned its result's size.
ResultBudget::Ticket Settled(ResultBudget& budget, const std::string& key, std::int64_t bytes) {
  ResultBudget::Ticket t;
  EXPECT_EQ(budget.Admit(key, In(1000), {}, &t), Admission::kAdmitted);
  t.Settle(bytes);
  return t;
}

// A second large result waits until the first is gone, then starts; one that cannot start
// before its deadline is told so, and one whose client went away stops waiting.
TEST(ResultBudgetTest, ALargeResultWaitsItsTurnWithinItsDeadline) {
  ResultBudget budget(100);
  { Settled(budget, "big", 80); }  // learned: "big" takes 80
  ResultBudget::Ticket first = Settled(budget, "big", 80);
  EXPECT_EQ(budget.in_flight(), 80);

  ResultBudget::Ticket late;
  EXPECT_EQ(budget.Admit("big", In(50), {}, &late), Admission::kDeadline);
  EXPECT_EQ(budget.Admit("big", In(5000), [] { return true; }, &late), Admission::kCancelled);

  auto second = std::async(std::launch::async, [&] {
    ResultBudget::Ticket t;
    return budget.Admit("big", In(10000), {}, &t);
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "admitted while the first still holds its bytes";
  first = ResultBudget::Ticket();
  EXPECT_EQ(second.get(), Admission::kAdmitted);
  EXPECT_EQ(budget.in_flight(), 0) << "every charge ended";
}

// While nothing is known of a statement, one call of it runs and the others wait for what
// it learns; a statement already known and small runs beside it. A result larger than the
// whole budget still runs, alone.
TEST(ResultBudgetTest, AnUnknownStatementIsLearnedByOneCall) {
  ResultBudget budget(100);
  { Settled(budget, "small", 10); }
  ResultBudget::Ticket probe;
  ASSERT_EQ(budget.Admit("new", In(1000), {}, &probe), Admission::kAdmitted);
  ResultBudget::Ticket other;
  EXPECT_EQ(budget.Admit("new", In(50), {}, &other), Admission::kDeadline);
  ResultBudget::Ticket small;
  EXPECT_EQ(budget.Admit("small", In(50), {}, &small), Admission::kAdmitted);
  small = ResultBudget::Ticket();

  probe.Settle(500);  // larger than the whole budget
  EXPECT_EQ(budget.Admit("small", In(50), {}, &small), Admission::kDeadline);
  probe = ResultBudget::Ticket();
  ResultBudget::Ticket alone;
  EXPECT_EQ(budget.Admit("new", In(50), {}, &alone), Admission::kAdmitted);
  EXPECT_EQ(budget.in_flight(), 500);
}

// A call that learned nothing (its statement failed) hands the learning to the next one.
TEST(ResultBudgetTest, AFailedFirstCallLetsTheNextOneLearn) {
  ResultBudget budget(100);
  {
    ResultBudget::Ticket failed;
    ASSERT_EQ(budget.Admit("new", In(1000), {}, &failed), Admission::kAdmitted);
  }
  ResultBudget::Ticket next;
  EXPECT_EQ(budget.Admit("new", In(50), {}, &next), Admission::kAdmitted);
}

// A larger budget after a reload admits statements already waiting.
TEST(ResultBudgetTest, ALargerBudgetLetsAWaitingStatementIn) {
  ResultBudget budget(100);
  { Settled(budget, "big", 60); }
  ResultBudget::Ticket first = Settled(budget, "big", 60);
  auto second = std::async(std::launch::async, [&] {
    ResultBudget::Ticket t;
    return budget.Admit("big", In(10000), {}, &t);
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  budget.SetLimit(200);
  EXPECT_EQ(second.get(), Admission::kAdmitted);
}

}  // namespace
}  // namespace lanzhou::server
