#include "platform/automation/apartment_scope.h"

#include <gtest/gtest.h>

#include <thread>

namespace lanzhou::automation {
namespace {

TEST(ApartmentScope, OpensForItsLifetimeAndNestedScopesCount) {
  ASSERT_FALSE(ApartmentOpen());
  {
    ApartmentScope outer;
    EXPECT_TRUE(outer.opened());
    {
      ApartmentScope inner;
      EXPECT_TRUE(inner.opened());
    }
    EXPECT_TRUE(ApartmentOpen()) << "the inner scope closes only its own count";
  }
  EXPECT_FALSE(ApartmentOpen());
}

// A scope that could not open the apartment (the thread runs another concurrency model)
// must not close the count that someone else opened.
TEST(ApartmentScope, AFailedOpenClosesNothing) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
      ApartmentScope scope;
      EXPECT_FALSE(scope.opened());
    }
    EXPECT_TRUE(ApartmentOpen());
    CoUninitialize();
    EXPECT_FALSE(ApartmentOpen());
  }).join();
}

}  // namespace
}  // namespace lanzhou::automation
