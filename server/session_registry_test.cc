/*
 * Checks SessionRegistry through its public calls alone. The tests cover connection ids scoped to
 * their session and database, idle expiry with per-session limits, the server-wide and per-address
 * session caps, and the delivery of notices. Expiry is driven by passing ExpireIdle a time a few
 * seconds ahead, so no test sleeps.
 */
#include "server/session_registry.h"

#include <gtest/gtest.h>

namespace lanzhou::server {
namespace {

// The limits are 10 sessions, 10 per address, 2 connection ids per session and a 60 s idle limit.
TEST(SessionRegistryTest, ConnectionIdsBelongToTheirSessionAndDatabase) {
  SessionRegistry r(10, 10, 2, 60);
  std::string a, b;
  int idle = 0;
  ASSERT_EQ(r.Open("1.2.3.4+123", "127.0.0.1", 0, &a, &idle), SessionError::kOk);
  ASSERT_EQ(r.Open("5.6.7.8+456", "127.0.0.1", 0, &b, &idle), SessionError::kOk);
  EXPECT_NE(a, b);
  // 16 random bytes spelled as hex give 32 characters.
  EXPECT_EQ(a.size(), 32u);
  int id = 0;
  EXPECT_EQ(r.TakeConnection(a, "qvxf", &id), SessionError::kDatabaseNotOpen);
  ASSERT_EQ(r.OpenDatabase(a, "qvxf"), SessionError::kOk);
  ASSERT_EQ(r.TakeConnection(a, "qvxf", &id), SessionError::kOk);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(r.UseConnection(b, "qvxf", id, ""), SessionError::kUnknownConnection)
      << "another session's id";
  EXPECT_EQ(r.UseConnection(a, "other", id, ""), SessionError::kUnknownConnection);
  EXPECT_EQ(r.UseConnection(a, "qvxf", id, "gbk"), SessionError::kOk);
  int id2 = 0, id3 = 0;
  ASSERT_EQ(r.TakeConnection(a, "qvxf", &id2), SessionError::kOk);
  // id and id2 already fill the limit of 2.
  EXPECT_EQ(r.TakeConnection(a, "qvxf", &id3), SessionError::kTooManyConnections);
  EXPECT_EQ(r.ReleaseConnection(a, "qvxf", id), SessionError::kOk);
  EXPECT_EQ(r.ReleaseConnection(a, "qvxf", id), SessionError::kUnknownConnection);
  ASSERT_EQ(r.TakeConnection(a, "qvxf", &id3), SessionError::kOk);
  // Ids 1 and 2 were issued before this one, and the refused take on the line above used up no id,
  // so the next id is 3.
  EXPECT_EQ(id3, 3) << "ids are never reused within a session";
  EXPECT_EQ(r.connection_count(), 2u);
  int released = 0;
  EXPECT_EQ(r.Close(a, &released), SessionError::kOk);
  // id2 and id3 were still held when the session closed.
  EXPECT_EQ(released, 2);
  EXPECT_EQ(r.connection_count(), 0u);
  EXPECT_EQ(r.Close(a, &released), SessionError::kUnknownSession);
}

TEST(SessionRegistryTest, IdleSessionsExpireWithTheirConnectionIds) {
  SessionRegistry r(10, 10, 4, 60);
  std::string a, b;
  int idle = 0;
  ASSERT_EQ(r.Open("a", "p", 5, &a, &idle), SessionError::kOk);
  EXPECT_EQ(idle, 5);
  ASSERT_EQ(r.Open("b", "p", 600, &b, &idle), SessionError::kOk);
  EXPECT_EQ(idle, 60) << "a client may shorten the idle limit, never lengthen it";
  r.OpenDatabase(a, "qvxf");
  int id;
  r.TakeConnection(a, "qvxf", &id);
  const auto now = SessionRegistry::Clock::now();
  // a's 5 s limit has passed 6 s after now, while b's 60 s limit has not. now is taken after both
  // opens, so each last-use time is at or before it.
  const auto expired = r.ExpireIdle(now + std::chrono::seconds(6));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].identity, "a");
  EXPECT_EQ(expired[0].connections, 1);
  SessionView v;
  EXPECT_EQ(r.Touch(a, &v), SessionError::kUnknownSession);
  EXPECT_EQ(r.Touch(b, &v), SessionError::kOk);
  EXPECT_EQ(r.connection_count(), 0u);
}

TEST(SessionRegistryTest, SessionCountIsBoundedAndNoticesReachEverySession) {
  SessionRegistry r(2, 10, 4, 60);
  std::string t1, t2, t3;
  int idle;
  EXPECT_EQ(r.Open("a", "p", 0, &t1, &idle), SessionError::kOk);
  EXPECT_EQ(r.Open("b", "p", 0, &t2, &idle), SessionError::kOk);
  // The server-wide cap of 2 is reached even though the per-address cap of 10 is not.
  EXPECT_EQ(r.Open("c", "p", 0, &t3, &idle), SessionError::kTooManySessions);
  r.NoticeAll("server stopping");
  EXPECT_EQ(r.TakeNotices(t1), std::vector<std::string>{"server stopping"});
  // The first take emptied the queue.
  EXPECT_TRUE(r.TakeNotices(t1).empty());
  EXPECT_EQ(r.TakeNotices(t2).size(), 1u);
}

// One address holding every slot locked all other clients out; its share is now capped and
// a slot comes back when one of its sessions closes or expires.
TEST(SessionRegistryTest, OneAddressHoldsAtMostItsShareOfSessions) {
  // The limits allow 2 sessions per address out of 10 in total.
  SessionRegistry r(10, 2, 4, 60);
  std::string t1, t2, t3, other;
  int idle;
  ASSERT_EQ(r.Open("a", "10.0.0.1", 0, &t1, &idle), SessionError::kOk);
  ASSERT_EQ(r.Open("a", "10.0.0.1", 5, &t2, &idle), SessionError::kOk);
  EXPECT_EQ(r.Open("a", "10.0.0.1", 0, &t3, &idle), SessionError::kTooManySessionsFromAddress);
  EXPECT_EQ(r.Open("b", "10.0.0.2", 0, &other, &idle), SessionError::kOk);
  int released;
  ASSERT_EQ(r.Close(t1, &released), SessionError::kOk);
  EXPECT_EQ(r.Open("a", "10.0.0.1", 0, &t1, &idle), SessionError::kOk) << "a closed slot is free";
  EXPECT_EQ(r.Open("a", "10.0.0.1", 0, &t3, &idle), SessionError::kTooManySessionsFromAddress);
  // Only t2, opened with a 5 s idle limit, has expired. The reopened t1 and the other address's
  // session keep 60 s.
  ASSERT_EQ(r.ExpireIdle(SessionRegistry::Clock::now() + std::chrono::seconds(6)).size(), 1u);
  EXPECT_EQ(r.Open("a", "10.0.0.1", 0, &t3, &idle), SessionError::kOk) << "an expired slot too";
}

}  // namespace
}  // namespace lanzhou::server
