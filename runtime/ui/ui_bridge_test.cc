#include "runtime/ui/ui_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/ui/test_application.h"

namespace lanzhou::ui {
namespace {

class UiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { TestApplication(); }
};

TEST_F(UiBridgeTest, OnTheUiThreadACallRunsAtOnce) {
  UiBridge bridge;
  bool ran = false;
  EXPECT_TRUE(bridge.Run([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(UiBridgeTest, AWorkersCallRunsOnTheUiThreadAndTheWorkerWaitsForIt) {
  UiBridge bridge;
  const std::thread::id ui = std::this_thread::get_id();
  std::thread::id ran_on;
  std::atomic<bool> returned{false};
  bool served = false;
  std::thread worker([&] {
    served = bridge.Run([&] { ran_on = std::this_thread::get_id(); });
    returned = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(ran_on, ui);
}

// The shutdown must release a worker that waits for a UI thread that will not serve it
// (the UI thread is about to wait for that worker), and the call must never run later.
TEST_F(UiBridgeTest, ShutdownReleasesAWaitingWorkerAndTheCallNeverRuns) {
  for (bool destroy_instead : {false, true}) {
    SCOPED_TRACE(destroy_instead ? "bridge destroyed after the shutdown" : "bridge kept");
    auto bridge = std::make_unique<UiBridge>();
    std::atomic<bool> ran{false};
    std::atomic<bool> calling{false};
    bool served = true;
    std::thread worker([&] {
      calling = true;
      served = bridge->Run([&] { ran = true; });
    });
    while (!calling) std::this_thread::yield();
    // Give the worker time to post and wait; either way the outcome below must hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bridge->BeginShutdown();
    worker.join();
    if (destroy_instead) bridge.reset();
    EXPECT_FALSE(served);
    PumpUntil([] { return false; }, 50);  // a queued call would be served here
    EXPECT_FALSE(ran);
  }
}

TEST_F(UiBridgeTest, AfterShutdownAWorkersCallReturnsAtOnce) {
  UiBridge bridge;
  bridge.BeginShutdown();
  bool ran = false;
  bool served = true;
  std::thread worker([&] { served = bridge.Run([&] { ran = true; }); });
  worker.join();  // no pumping: it must not wait
  EXPECT_FALSE(served);
  EXPECT_FALSE(ran);
  // The UI thread itself still runs its own calls.
  EXPECT_TRUE(bridge.Run([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(UiBridgeTest, ManyWorkersAreServedInTurn) {
  UiBridge bridge;
  constexpr int kWorkers = 4;
  constexpr int kCalls = 200;
  int counter = 0;  // touched on the UI thread only
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) bridge.Run([&] { ++counter; });
      finished++;
    });
  }
  ASSERT_TRUE(PumpUntil([&] { return finished.load() == kWorkers; }));
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, kWorkers * kCalls);
}

}  // namespace
}  // namespace lanzhou::ui
