// QueryControl::Stop: when it polls the caller's cancellation, and what it answers; and the
// window of records that skip_records and max_records cut from the rows a backend reads.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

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

struct WindowCase {
  const char* name;
  int skip_records;
  int max_records;
  int rows;            // rows the statement has
  int expected_first;  // the first row kept
  int expected_kept;   // rows kept from there on
  int expected_read;   // rows read before the backend stops
};

const WindowCase kWindowCases[] = {
    {"AllRowsByDefault", 0, -1, 5, 0, 5, 5},
    {"SkipThenTheRest", 2, -1, 5, 2, 3, 5},
    {"AtMostMaxAndOneRowPastIt", 0, 3, 5, 0, 3, 4},
    {"SkipAndMax", 1, 2, 5, 1, 2, 4},
    {"MaxZeroKeepsNothing", 0, 0, 5, 0, 0, 1},
    {"SkippingPastTheEndKeepsNothing", 9, 2, 5, 0, 0, 5},
    {"MaxBeyondTheRowsKeepsTheRest", 3, 10, 5, 3, 2, 5},
    {"NoRows", 0, 1, 0, 0, 0, 0},
};

class RowWindowTest : public ::testing::TestWithParam<WindowCase> {};

// A backend's reading loop over `rows` rows, as the SQLite and MariaDB backends run it.
TEST_P(RowWindowTest, KeepsTheRecordsAskedFor) {
  const WindowCase& c = GetParam();
  QueryControl control;
  control.skip_records = c.skip_records;
  control.max_records = c.max_records;
  RowWindow window(control);
  std::vector<int> kept;
  for (int row = 0; row < c.rows; ++row) {
    const RowWindow::Step step = window.Next(kept.size());
    if (step == RowWindow::Step::kSkip) continue;
    if (step == RowWindow::Step::kEnd) break;
    kept.push_back(row);
  }
  std::vector<int> expected;
  for (int i = 0; i < c.expected_kept; ++i) expected.push_back(c.expected_first + i);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(window.read(), c.expected_read);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowWindowTest, ::testing::ValuesIn(kWindowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lanzhou::server
