#include "runtime/event.h"

void* rg_ShiJianMuBiao::Enter() {
  lanzhou::MutexLock lock(&state_lock_);
  if (busy_ == 0) {
    if (dispatch_held_) return nullptr;  // the owner is being destroyed
    dispatch_held_ = true;
  }
  ++busy_;
  if (target_ != nullptr) return target_;
  // Detached while deliveries were still counted in: undo and drop.
  if (--busy_ == 0) {
    dispatch_held_ = false;
    dispatch_released_.SignalAll();
  }
  return nullptr;
}

void rg_ShiJianMuBiao::Leave() {
  lanzhou::MutexLock lock(&state_lock_);
  if (--busy_ == 0) {
    dispatch_held_ = false;
    dispatch_released_.SignalAll();
  }
}

void rg_ShiJianMuBiao::Detach() {
  lanzhou::MutexLock lock(&state_lock_);
  while (dispatch_held_) dispatch_released_.Wait(&state_lock_);
  dispatch_held_ = true;  // never released again: every later delivery is dropped
  target_ = nullptr;
}

bool rg_ShiJianMuBiao::attached() {
  lanzhou::MutexLock lock(&state_lock_);
  return target_ != nullptr;
}

rg_ShiJianCao::~rg_ShiJianCao() {
  if (rg_ShiJianMuBiao* target = target_.load()) target->Release();
}

void rg_ShiJianCao::Wire(Handler handler, rg_ShiJianMuBiao* target, std::int32_t tag) {
  handler_.store(handler, std::memory_order_release);
  tag_.store(tag, std::memory_order_relaxed);
  rg_ShiJianMuBiao* old = target_.load(std::memory_order_acquire);
  if (old != target) {
    if (target) target->AddRef();
    target_.store(target, std::memory_order_release);
    if (old) old->Release();
  }
  enabled_.store(1, std::memory_order_relaxed);
}

std::int64_t rg_ShiJianCao::Raise(void* source, const rg_EventValues& values, bool* delivered) {
  if (delivered) *delivered = false;
  rg_ShiJianMuBiao* target = target_.load(std::memory_order_acquire);
  if (!target) return 0;
  target->AddRef();
  // Released also when the handler throws.
  struct ReleaseOnExit {
    rg_ShiJianMuBiao* target;
    ~ReleaseOnExit() { target->Release(); }
  } release{target};
  enabled_.store(1, std::memory_order_relaxed);
  const Handler handler = handler_.load(std::memory_order_acquire);
  const std::int32_t tag = tag_.load(std::memory_order_relaxed);
  if (!handler) return 0;
  return target->Deliver([&](void* owner) { return handler(owner, source, tag, values); },
                         delivered);
}
