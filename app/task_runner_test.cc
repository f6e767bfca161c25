/*
 * Drives the runner with a Window that records handler runs, the last event value and whether the
 * handler ran off the test thread. Clearing release holds the handler inside, so destruction can
 * be tested while a task is running.
 */
#include "app/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Window {
  std::atomic<int> runs{0};
  std::atomic<std::int64_t> last_id{0};
  std::atomic<bool> on_worker{false};
  std::thread::id ui = std::this_thread::get_id();
  std::atomic<bool> release{true};
  std::atomic<bool> entered{false};
};

std::int64_t OnTask(void* target, void* source, std::int32_t tag, const rg_EventValues& v) {
  auto* w = static_cast<Window*>(target);
  // Set before the spin on release, so a test can tell the worker is inside the handler while it
  // is held there.
  w->entered = true;
  while (!w->release) std::this_thread::yield();
  w->on_worker = std::this_thread::get_id() != w->ui;
  w->last_id = v[0];
  w->runs++;
  return 0;
}

void WaitFor(const std::atomic<int>& value, int expected) {
  // Polls at most 10000 times at 1 ms, about 10 s, and returns silently on timeout; the EXPECT
  // after it reports the failure.
  for (int i = 0; i < 10000 && value < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(TaskRunner, SubmittedTaskRaisesTheEventOnTheSingleWorker) {
  Window window;
  rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&window);
  {
    rg_h_XianChengChi_XianChengLei tasks;
    tasks.event_slot().Wire(&OnTask, target);
    EXPECT_EQ(tasks.WorkerCount(), 0);
    tasks.StartPool();
    tasks.StartPool();  // a second start is refused and ignored
    EXPECT_EQ(tasks.WorkerCount(), 1);
    ASSERT_TRUE(tasks.rg_TiJiaoRenWu());
    WaitFor(window.runs, 1);
    EXPECT_EQ(window.runs, 1);
    EXPECT_EQ(window.last_id, 5);
    EXPECT_TRUE(window.on_worker);
    ASSERT_TRUE(tasks.rg_TiJiaoRenWu());  // later presses reuse the pool
    WaitFor(window.runs, 2);
    EXPECT_EQ(window.runs, 2);
  }
  target->Detach();
  target->Release();
}

TEST(TaskRunner, UnknownOrNonPositiveIdsRaiseNothing) {
  Window window;
  rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&window);
  rg_h_XianChengChi_XianChengLei tasks;
  tasks.event_slot().Wire(&OnTask, target);
  // Called directly on the test thread. No Store came first, so Find returns null, and 0 and -3
  // fail the id > 0 check.
  rg_RenWuGuoCheng(5);  // nothing registered under "5"
  rg_RenWuGuoCheng(0);
  rg_RenWuGuoCheng(-3);
  EXPECT_EQ(window.runs, 0);
  target->Detach();
  target->Release();
}

TEST(TaskRunner, DestructionDuringARunningTaskWaitsForIt) {
  Window window;
  window.release = false;
  rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&window);
  auto tasks = std::make_unique<rg_h_XianChengChi_XianChengLei>();
  tasks->event_slot().Wire(&OnTask, target);
  tasks->StartPool();
  ASSERT_TRUE(tasks->rg_TiJiaoRenWu());
  while (!window.entered) std::this_thread::yield();
  // Frees the held handler 50 ms later, while the test thread blocks in Detach.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    window.release = true;
  });
  target->Detach();  // waits for the running handler
  EXPECT_EQ(window.runs, 1);
  // The handler has already returned here, so resetting the pool finds no running handler to wait
  // for.
  tasks.reset();
  releaser.join();
  target->Release();
}

}  // namespace
