/*
 * Checks that copies of a RefHolder share one default-built Payload, counted by Payload::live,
 * that assignment drops the target's own payload, and that Reset gives a holder a new payload.
 */
#include "runtime/ref_object.h"

#include <gtest/gtest.h>

namespace {

using lanzhou::RefHolder;

struct Payload {
  static inline int live = 0;
  Payload() { ++live; }
  ~Payload() { --live; }
  int value = 0;
};

TEST(RefHolder, CopiesShareOnePayloadThatDiesWithTheLastCopy) {
  {
    RefHolder<Payload> a;
    RefHolder<Payload> b = a;
    b->value = 7;
    EXPECT_EQ(a->value, 7);
    EXPECT_EQ(a.use_count(), 2);
    EXPECT_TRUE(a == b);
    RefHolder<Payload> c;
    c = a;  // c's fresh payload goes
    EXPECT_EQ(Payload::live, 1);
    c.Reset();
    EXPECT_FALSE(c == a);
    EXPECT_EQ(Payload::live, 2);
  }
  EXPECT_EQ(Payload::live, 0);
}

}  // namespace
