/*
 * Maps a task id's decimal text to the object that submitted it, and runs submitted ids on a
 * one-worker pool made on first use. Submitting stores the object under its key and then queues
 * the id. The worker procedure finds the object, raises its event with the id, drops the key and
 * returns freed memory. The destructor resets the pool first, then erases every entry that names
 * the object.
 */
#include "app/task_runner.h"

#include <map>

#include "app/memory_policy.h"
#include "platform/threadpool/thread_pool.h"
#include "runtime/mutex.h"

namespace {

// rg_RenWuDengJiBiao: task id key -> task object. The lock is never held while an event is
// delivered.
class rg_RenWuDengJiBiao {
 public:
  static rg_RenWuDengJiBiao& Instance() {
    static rg_RenWuDengJiBiao registry;
    return registry;
  }

  void Store(const CU8String& key, rg_h_XianChengChi_XianChengLei* task) {
    lanzhou::MutexLock lock(&mu_);
    // A second Store under the same key replaces the first object, so the last submitter wins.
    tasks_[key] = task;
  }
  rg_h_XianChengChi_XianChengLei* Find(const CU8String& key) {
    lanzhou::MutexLock lock(&mu_);
    auto it = tasks_.find(key);
    return it == tasks_.end() ? nullptr : it->second;
  }
  void Remove(const CU8String& key) {
    lanzhou::MutexLock lock(&mu_);
    tasks_.erase(key);
  }
  void ForgetTask(const rg_h_XianChengChi_XianChengLei* task) {
    lanzhou::MutexLock lock(&mu_);
    // Erases every entry that holds this pointer, under any key, so a later Find cannot return the
    // destroyed object.
    std::erase_if(tasks_, [task](const auto& entry) { return entry.second == task; });
  }

 private:
  lanzhou::Mutex mu_;
  std::map<CU8String, rg_h_XianChengChi_XianChengLei*> tasks_ GUARDED_BY(mu_);
};

}  // namespace

CHPSocketThreadPoolWraper::CHPSocketThreadPoolWraper() = default;

CHPSocketThreadPoolWraper::~CHPSocketThreadPoolWraper() {
  if (pool && pool->HasStarted()) pool->Stop();
  pool.reset();
}

CU8String TaskRegistryKey(std::int64_t id) { return std::to_string(id); }

rg_h_XianChengChi_XianChengLei::~rg_h_XianChengChi_XianChengLei() {
  // The pool goes first: its worker may still raise this object's event slot.
  pool_.Reset();
  rg_RenWuDengJiBiao::Instance().ForgetTask(this);
}

void rg_h_XianChengChi_XianChengLei::EnsurePool() {
  if (!pool_->pool) pool_->pool = std::make_unique<lanzhou::ThreadPool>();
}

void rg_h_XianChengChi_XianChengLei::StartPool() {
  EnsurePool();
  // The result is dropped, which is why a repeated StartPool is silent.
  pool_->pool->Start(1, 0, lanzhou::ThreadPool::RejectPolicy::kFail);
}

bool rg_h_XianChengChi_XianChengLei::rg_TiJiaoRenWu() {
  // Stored before Submit so the worker's Find sees the entry; kUsageQueryTask 5 gives the key "5".
  rg_RenWuDengJiBiao::Instance().Store(TaskRegistryKey(kUsageQueryTask), this);
  EnsurePool();
  return pool_->pool->Submit(&rg_RenWuGuoCheng, kUsageQueryTask, lanzhou::ThreadPool::kInfinite);
}

int rg_h_XianChengChi_XianChengLei::WorkerCount() {
  return pool_->pool ? pool_->pool->WorkerCount() : 0;
}

void rg_RenWuGuoCheng(std::intptr_t id) {
  const CU8String key = TaskRegistryKey(id);
  rg_h_XianChengChi_XianChengLei* task = rg_RenWuDengJiBiao::Instance().Find(key);
  // For id 5 with an object stored under "5", the handler gets the event values {5}. Ids of 0 or
  // below raise nothing even when they are registered.
  if (id > 0 && task != nullptr) task->event_slot().Raise(task, {id});
  // Removed even when nothing was found, so each submission must Store again, as rg_TiJiaoRenWu
  // does.
  rg_RenWuDengJiBiao::Instance().Remove(key);
  // A task's buffers are all freed by now; the next one should not start from its peak.
  lanzhou::app::ReturnFreedMemoryToTheSystem();
}
