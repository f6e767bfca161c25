// The event delivery pair shared by the window, the task runner, the middleware client and
// web access.
//
// rg_ShiJianMuBiao (event target) is a reference-counted record that points at the object
// receiving events. Its owner calls Detach() first thing in its destruction: Detach waits
// for the delivery in progress and from then on every delivery is dropped, so a handler
// never runs on a destroyed object. rg_ShiJianCao (event slot) holds a handler, a counted
// reference to an event target and a tag; Raise() delivers one event through the target.
//
// Any thread may raise events. A handler may raise further events through the same target
// (the busy count lets nested deliveries through). The owner must not call Detach() from
// inside one of its own handlers. A handler that throws ends its delivery as a return would;
// the exception passes on to the raiser.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "runtime/mutex.h"

// The event values a handler receives (task id, library payloads P1 to P4, progress).
using rg_EventValues = std::array<std::int64_t, 4>;

class rg_ShiJianMuBiao {
 public:
  // A new target refers to `target` and has one reference, owned by the caller.
  static rg_ShiJianMuBiao* Create(void* target) { return new rg_ShiJianMuBiao(target); }

  rg_ShiJianMuBiao(const rg_ShiJianMuBiao&) = delete;
  rg_ShiJianMuBiao& operator=(const rg_ShiJianMuBiao&) = delete;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Calls `call(target)` unless the event must be dropped (the owner is being or has been
  // destroyed); returns its result, or 0 when dropped. `*delivered` tells which.
  template <class Call>
  std::int64_t Deliver(Call&& call, bool* delivered = nullptr);

  // Owner destruction: waits until no delivery is in progress, then clears the target.
  // Every later delivery is dropped. Call once, then Release() the owner's reference.
  void Detach();

  // True until Detach() has cleared the target.
  bool attached();

 private:
  explicit rg_ShiJianMuBiao(void* target) : target_(target) {}
  ~rg_ShiJianMuBiao() = default;

  // Enters a delivery; returns the target, or null when the event is dropped.
  void* Enter();
  void Leave();

  std::atomic<std::int64_t> refs_{1};
  lanzhou::Mutex state_lock_;
  // The dispatch lock: held from the first delivery in progress until the last one ends,
  // and for good once Detach() has taken it. It may be released by another thread than the
  // one that took it, so it is a flag under the state lock rather than a mutex.
  bool dispatch_held_ GUARDED_BY(state_lock_) = false;
  lanzhou::CondVar dispatch_released_;
  std::int64_t busy_ GUARDED_BY(state_lock_) = 0;
  void* target_ GUARDED_BY(state_lock_);
};

template <class Call>
std::int64_t rg_ShiJianMuBiao::Deliver(Call&& call, bool* delivered) {
  void* target = Enter();
  if (delivered) *delivered = target != nullptr;
  if (!target) return 0;
  // Left also when the handler throws, so that the owner's Detach() never waits for good.
  struct LeaveOnExit {
    rg_ShiJianMuBiao* self;
    ~LeaveOnExit() { self->Leave(); }
  } leave{this};
  return call(target);
}

class rg_ShiJianCao {
 public:
  // (target object, raising object, tag, event values) -> a result that only the web
  // progress event reads.
  using Handler = std::int64_t (*)(void* target, void* source, std::int32_t tag,
                                   const rg_EventValues& values);

  rg_ShiJianCao() = default;
  rg_ShiJianCao(const rg_ShiJianCao&) = delete;
  rg_ShiJianCao& operator=(const rg_ShiJianCao&) = delete;
  ~rg_ShiJianCao();

  // Sets the handler and refers the slot to `target` (taking a reference, releasing the
  // previous one); wiring to the same target again only sets the enabled flag.
  void Wire(Handler handler, rg_ShiJianMuBiao* target, std::int32_t tag = 0);

  // Delivers one event raised by `source`. Returns the handler's result, or 0 when the slot
  // has no target or handler or the event was dropped.
  std::int64_t Raise(void* source, const rg_EventValues& values = {}, bool* delivered = nullptr);

  bool wired() const { return target_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::atomic<std::int64_t> enabled_{1};
  std::atomic<Handler> handler_{nullptr};
  std::atomic<rg_ShiJianMuBiao*> target_{nullptr};
  std::atomic<std::int32_t> tag_{0};
};
