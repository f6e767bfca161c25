// The background task runner: a task object with one event slot, a pool with one worker
// thread, and the process-wide registry that maps a task id to its task object.
//
// The UI thread starts the pool and submits task ids; the worker looks the id up in the
// registry and raises the task object's event on the worker thread, so the handler (the
// usage query) runs there. With one worker, tasks run one after the other in submission
// order.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/event.h"
#include "runtime/ref_object.h"
#include "runtime/text.h"

namespace lanzhou {
class ThreadPool;
}

// Payload of the pool holder: the pool, absent until first needed. The last reference to
// the holder stops the pool (waiting for the running task) and destroys it.
struct CHPSocketThreadPoolWraper {
  CHPSocketThreadPoolWraper();
  CHPSocketThreadPoolWraper(const CHPSocketThreadPoolWraper&) = delete;
  CHPSocketThreadPoolWraper& operator=(const CHPSocketThreadPoolWraper&) = delete;
  ~CHPSocketThreadPoolWraper();

  std::unique_ptr<lanzhou::ThreadPool> pool;
};

class rg_h_XianChengChi_XianChengLei {
 public:
  // The id of the only task this program submits: the usage query.
  static constexpr std::int32_t kUsageQueryTask = 5;

  rg_h_XianChengChi_XianChengLei() = default;
  rg_h_XianChengChi_XianChengLei(const rg_h_XianChengChi_XianChengLei&) = delete;
  rg_h_XianChengChi_XianChengLei& operator=(const rg_h_XianChengChi_XianChengLei&) = delete;
  // Stops the pool (waiting for the running task), then forgets this object's registry
  // entries. Call on the thread that submits.
  ~rg_h_XianChengChi_XianChengLei();

  // Creates the pool if there is none and starts it with one worker, an unbounded queue
  // and refusal of submissions to a full queue. A pool that runs already refuses the
  // repeated start; that is ignored.
  void StartPool();

  // Registers this object under the key "5", creates the pool if there is none (without
  // starting it) and submits task 5. Returns the pool's submission result.
  bool rg_TiJiaoRenWu();

  // The task event: raised on the worker with the task id as the first event value.
  rg_ShiJianCao& event_slot() { return event_; }

  // Number of worker threads now running (0 before the first start).
  int WorkerCount();

 private:
  void EnsurePool();

  lanzhou::RefHolder<CHPSocketThreadPoolWraper> pool_;
  rg_ShiJianCao event_;
};

// The task procedure the pool runs on its worker: looks the id up in the registry and, when
// the id is above 0 and a task object is registered, raises its event with the id; then
// removes the registry entry.
void rg_RenWuGuoCheng(std::intptr_t id);

// The registry's key for a task id: its decimal text in UTF-8.
CU8String TaskRegistryKey(std::int64_t id);
