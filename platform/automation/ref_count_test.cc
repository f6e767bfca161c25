// Reference counting of dispatch objects in both threadings: apartment-bound objects count
// without atomics on their one thread, free ones on any thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/automation/dispatch_object.h"

namespace lanzhou::automation {
namespace {

// Counts its deletions in `*deleted`.
class Counted final : public DispatchObject {
 public:
  // Passes the threading under test to the base with its own type information of one get-only
  // member, made by Build() and so not static.
  Counted(Threading threading, int* deleted)
      : DispatchObject(TypeInfo::Builder().Get(u"Value", DISPID_VALUE, VT_I4).Build(), threading),
        deleted_(deleted) {}
  // Runs when the last reference goes; `deleted` must outlive the object because the tests read it
  // afterwards.
  ~Counted() override { ++*deleted_; }

 protected:
  // Every invoked member yields 7; these tests only count references and never call it.
  HRESULT InvokeMember(DISPID, INVOKEKIND, std::span<const Variant* const>, Variant* result,
                       ExcepInfo*) override {
    result->SetI4(7);
    return S_OK;
  }

 private:
  int* const deleted_;
};

class RefCountTest : public ::testing::TestWithParam<Threading> {};

TEST_P(RefCountTest, CountsEveryReferenceAndDeletesWithTheLast) {
  int deleted = 0;
  // The object starts with one reference, held by the test outside any ComPtr, so every Release
  // below is counted by hand.
  auto* object = new Counted(GetParam(), &deleted);
  EXPECT_EQ(object->AddRef(), 2u);
  void* other = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IDispatch, &other), S_OK);
  EXPECT_EQ(other, static_cast<IDispatch*>(object));
  {
    Variant held;
    held.SetDispatch(object);  // a fourth reference, released with the variant
    EXPECT_EQ(object->AddRef(), 5u);
    EXPECT_EQ(object->Release(), 4u);
  }
  // Leaving the scope released the variant's reference, so the count went from 4 to 3 and now
  // falls to 2.
  EXPECT_EQ(object->Release(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(deleted, 1);
}

TEST_P(RefCountTest, ComPtrCopiesAndMovesKeepTheCountExact) {
  int deleted = 0;
  {
    ComPtr<Counted> first = ComPtr<Counted>::Adopt(new Counted(GetParam(), &deleted));
    // The hundred copies each add a reference and the move adds none. pop_back destroys an empty
    // slot and releases nothing, and clear drops the other 99, leaving only `first` and `moved`.
    std::vector<ComPtr<Counted>> copies(100, first);
    ComPtr<Counted> moved = std::move(copies.back());
    copies.pop_back();
    copies.clear();
    EXPECT_EQ(first->AddRef(), 3u);  // `first`, `moved` and this one
    first->Release();
  }
  // Both ComPtrs leave the scope and release the last two references, so the object is deleted
  // exactly once.
  EXPECT_EQ(deleted, 1);
}

INSTANTIATE_TEST_SUITE_P(Threadings, RefCountTest,
                         ::testing::Values(Threading::kApartment, Threading::kFree),
                         [](const ::testing::TestParamInfo<Threading>& info) {
                           return info.param == Threading::kApartment ? "Apartment" : "Free";
                         });

TEST(RefCountThreadsTest, FreeObjectIsSharedAcrossThreadsAndDeletedOnce) {
  int deleted = 0;
  {
    ComPtr<Counted> object = ComPtr<Counted>::Adopt(new Counted(Threading::kFree, &deleted));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread owns its own copy and makes and drops 10000 more references alongside the
      // others. The final count of 2 checks that none were lost.
      threads.emplace_back([copy = object] {
        for (int i = 0; i < 10000; ++i) ComPtr<Counted> again(copy);
      });
    }
    for (std::thread& t : threads) t.join();
    // After the joins every thread's copy is gone, leaving only `object` and this AddRef.
    EXPECT_EQ(object->AddRef(), 2u);
    object->Release();
  }
  EXPECT_EQ(deleted, 1);
}

#ifndef NDEBUG
TEST(RefCountDeathTest, ApartmentObjectCountedOnAnotherThreadIsCaughtInDebugBuilds) {
  // The threadsafe style runs the death statement in a freshly executed child, which suits a
  // statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int deleted = 0;
  ComPtr<Counted> object = ComPtr<Counted>::Adopt(new Counted(Threading::kApartment, &deleted));
  // Taking a reference from a second thread must abort with a message containing "another thread",
  // as the debug-only thread check of an apartment-bound count does.
  EXPECT_DEATH(std::thread([&] { object->AddRef(); }).join(), "another thread");
}
#endif

}  // namespace
}  // namespace lanzhou::automation
