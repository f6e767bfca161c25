// EventSource: one connection point of an object, for one outgoing (event) interface.
// Sinks are advised with IConnectionPoint::Advise: the sink must answer QueryInterface for
// the event interface id with its IDispatch. Fire() calls every advised sink's Invoke with
// the event's dispatch id, as a method, arguments last first.
//
// Advise, Unadvise and Fire may be called on any thread; a sink may unadvise itself from
// inside an event (Fire calls the sinks advised when it started).
#pragma once

#include <atomic>
#include <span>
#include <utility>
#include <vector>

#include "platform/automation/variant.h"
#include "runtime/mutex.h"

namespace lanzhou::automation {

class EventSource final : public RefCounted<IConnectionPoint> {
 public:
  static ComPtr<EventSource> Create(const Guid& iid) {
    return ComPtr<EventSource>::Adopt(new EventSource(iid));
  }

  // Calls each sink with `args` in declared order. Sinks' results are ignored.
  void Fire(DISPID id, std::span<const Variant> args);
  // Without taking the lock: asked before every move of a recordset.
  bool has_sinks() const { return sink_count_.load(std::memory_order_acquire) > 0; }

  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryFor(iid, out, {IID_IUnknown, IID_IConnectionPoint});
  }
  HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) override;
  HRESULT Unadvise(std::uint32_t cookie) override;

 private:
  explicit EventSource(const Guid& iid) : iid_(iid) {}

  const Guid iid_;
  Mutex lock_;
  std::uint32_t next_cookie_ GUARDED_BY(lock_) = 1;
  std::vector<std::pair<std::uint32_t, ComPtr<IDispatch>>> sinks_ GUARDED_BY(lock_);
  std::atomic<std::size_t> sink_count_{0};  // sinks_.size(), written under lock_
};

}  // namespace lanzhou::automation
