#include "runtime/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// An owner whose handler counts calls and can be held inside a delivery.
struct Owner {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> release{true};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> touched_after_destruction{false};
};

std::int64_t CountingHandler(void* target, void* source, std::int32_t tag,
                             const rg_EventValues& values) {
  auto* owner = static_cast<Owner*>(target);
  if (owner->destroyed) owner->touched_after_destruction = true;
  owner->inside = true;
  while (!owner->release) std::this_thread::yield();
  owner->calls++;
  owner->inside = false;
  return values[0] + tag;
}

TEST(EventSlot, DeliversToTheWiredHandlerWithValuesAndTag) {
  Owner owner;
  rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&owner);
  {
    rg_ShiJianCao slot;
    EXPECT_EQ(slot.Raise(nullptr, {5}), 0);  // no target yet: nothing happens
    slot.Wire(&CountingHandler, target, 10);
    bool delivered = false;
    EXPECT_EQ(slot.Raise(nullptr, {5}, &delivered), 15);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(owner.calls, 1);
  }
  target->Detach();
  target->Release();
}

TEST(EventSlot, NestedDeliveryThroughTheSameTargetPasses) {
  struct Nest {
    rg_ShiJianCao inner;
    int depth = 0;
  } nest;
  rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&nest);
  rg_ShiJianCao outer;
  auto handler = [](void* t, void*, std::int32_t, const rg_EventValues&) -> std::int64_t {
    auto* n = static_cast<Nest*>(t);
    if (++n->depth == 1) n->inner.Raise(nullptr);
    return 0;
  };
  outer.Wire(handler, target);
  nest.inner.Wire(handler, target);
  outer.Raise(nullptr);
  EXPECT_EQ(nest.depth, 2);
  target->Detach();
  target->Release();
}

// A handler that throws ends its delivery: the exception reaches the raiser, later events
// are delivered, and the owner's Detach() does not wait for a delivery that is over.
TEST(EventSlot, HandlerThatThrowsEndsItsDelivery) {
  Owner owner;
  rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&owner);
  rg_ShiJianCao slot;
  slot.Wire(
      [](void*, void*, std::int32_t, const rg_EventValues&) -> std::int64_t {
        throw std::runtime_error("handler failed");
      },
      target);
  EXPECT_THROW(slot.Raise(nullptr), std::runtime_error);
  slot.Wire(&CountingHandler, target);
  EXPECT_EQ(slot.Raise(nullptr, {7}), 7);
  // On a thread of its own, so that a Detach() that never returns fails the test, not hangs it.
  auto detached = std::make_shared<std::promise<void>>();
  std::future<void> done = detached->get_future();
  std::thread([target, detached] {
    target->Detach();
    detached->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  target->Release();
}

TEST(EventTarget, DetachWaitsForTheDeliveryInProgressAndDropsTheRest) {
  Owner owner;
  owner.release = false;
  rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&owner);
  rg_ShiJianCao slot;
  slot.Wire(&CountingHandler, target);

  std::thread worker([&] { slot.Raise(nullptr); });
  while (!owner.inside) std::this_thread::yield();

  std::atomic<bool> detached{false};
  std::thread destroyer([&] {
    target->Detach();
    detached = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(detached) << "Detach returned while a delivery was in progress";
  owner.release = true;
  worker.join();
  destroyer.join();
  EXPECT_TRUE(detached);
  owner.destroyed = true;

  bool delivered = true;
  slot.Raise(nullptr, {}, &delivered);
  EXPECT_FALSE(delivered);
  EXPECT_EQ(owner.calls, 1);
  target->Release();
}

TEST(EventTarget, DestructionRacingManyDeliveriesNeverTouchesTheDeadOwner) {
  for (int round = 0; round < 20; ++round) {
    Owner owner;
    rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&owner);
    auto slot = std::make_unique<rg_ShiJianCao>();
    slot->Wire(&CountingHandler, target);
    std::atomic<bool> stop{false};
    std::vector<std::thread> raisers;
    for (int i = 0; i < 3; ++i) {
      raisers.emplace_back([&] {
        while (!stop) slot->Raise(nullptr);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    target->Detach();
    owner.destroyed = true;  // from here a handler call would be a use after destruction
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    for (auto& t : raisers) t.join();
    EXPECT_FALSE(owner.touched_after_destruction);
    slot.reset();
    target->Release();
  }
}

}  // namespace
