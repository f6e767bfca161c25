// QueryControl::Stop: when it polls the caller's cancellation, and what it answers.
#include <gtest/gtest.h>

#include <chrono>

#include "server/database.h"

namespace lanzhou::server {
namespace {

using Clock = QueryControl::Clock;
using std::chrono::hours;

struct StopCase {
  const char* name;
  Clock::duration first_poll_in;  // from now; Clock::duration::min() leaves the default
  Clock::duration poll_every;
  Clock::duration deadline_in;  // from now; Clock::duration::max() leaves none
  bool has_cancelled;
  int cancelled_from_poll;  // the poll (1-based) from which `cancelled` says yes; 0: never
  int calls;
  int expected_polls;
  bool expected_stop;  // the answer of the last call
};

const StopCase kStopCases[] = {
    {"DefaultsPollAtEveryCall", Clock::duration::min(), Clock::duration::zero(),
     Clock::duration::max(), true, 0, 5, 5, false},
    {"NoPollBeforeTheFirstPollTime", hours(1), hours(1), Clock::duration::max(), true, 1, 5, 0,
     false},
    {"OnePollPerInterval", -hours(1), hours(1), Clock::duration::max(), true, 0, 5, 1, false},
    {"ZeroIntervalPollsAtEveryCallOnceDue", -hours(1), Clock::duration::zero(),
     Clock::duration::max(), true, 0, 4, 4, false},
    {"ACancelledPollStopsAndStaysStopped", Clock::duration::min(), Clock::duration::zero(),
     Clock::duration::max(), true, 2, 5, 2, true},
    {"APassedDeadlineStopsWithoutPolling", Clock::duration::min(), Clock::duration::zero(),
     -hours(1), true, 0, 3, 0, true},
    {"NoCancellationNeverStopsBeforeTheDeadline", Clock::duration::min(), Clock::duration::zero(),
     hours(1), false, 0, 3, 0, false},
};

class QueryControlStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(QueryControlStopTest, PollsAndAnswersAsScheduled) {
  const StopCase& c = GetParam();
  const Clock::time_point now = Clock::now();
  int polls = 0;
  QueryControl control;
  if (c.first_poll_in != Clock::duration::min()) control.first_cancel_poll = now + c.first_poll_in;
  control.cancel_poll_every = c.poll_every;
  if (c.deadline_in != Clock::duration::max()) control.deadline = now + c.deadline_in;
  if (c.has_cancelled) {
    control.cancelled = [&] {
      ++polls;
      return c.cancelled_from_poll > 0 && polls >= c.cancelled_from_poll;
    };
  }
  bool stop = false;
  for (int i = 0; i < c.calls; ++i) stop = control.Stop();
  EXPECT_EQ(polls, c.expected_polls);
  EXPECT_EQ(stop, c.expected_stop);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueryControlStopTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lanzhou::server
