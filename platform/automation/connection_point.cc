/*
 * Keeps the advised sinks as cookie and IDispatch pairs under a mutex and mirrors their number in
 * an atomic for has_sinks. Advise gets each sink's event interface through QueryInterface;
 * Unadvise removes a pair by its cookie. Fire copies the list under the lock and calls the sinks
 * outside it, so a sink can advise or unadvise during an event without deadlock.
 */
#include "platform/automation/connection_point.h"

#include <algorithm>

namespace lanzhou::automation {

void EventSource::Fire(DISPID id, std::span<const Variant> args) {
  std::vector<ComPtr<IDispatch>> sinks;
  {
    MutexLock lock(&lock_);
    // The copies hold references, so a sink that unadvises during Fire stays alive until its call
    // returns.
    for (auto& [cookie, sink] : sinks_) sinks.push_back(sink);
  }
  if (sinks.empty()) return;
  // Each sink gets its own copy: a sink may change what it was given.
  for (const ComPtr<IDispatch>& sink : sinks) {
    // Built again for each sink, in the last-first order DispParams expects, so one sink's changes
    // never reach the next sink.
    std::vector<Variant> reversed(args.rbegin(), args.rend());
    DispParams params{reversed.data(), nullptr, static_cast<std::uint32_t>(reversed.size()), 0};
    sink->Invoke(id, IID_NULL, GetUserDefaultLCID(), DISPATCH_METHOD, &params, nullptr, nullptr,
                 nullptr);
  }
}

HRESULT EventSource::Advise(IUnknown* sink, std::uint32_t* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  ComPtr<IDispatch> dispatch;
  if (Failed(sink->QueryInterface(iid_, dispatch.put_void())) || !dispatch) {
    return CONNECT_E_CANNOTCONNECT;
  }
  MutexLock lock(&lock_);
  *cookie = next_cookie_++;
  sinks_.emplace_back(*cookie, std::move(dispatch));
  sink_count_.store(sinks_.size(), std::memory_order_release);
  return S_OK;
}

HRESULT EventSource::Unadvise(std::uint32_t cookie) {
  ComPtr<IDispatch> released;  // released after the lock: a sink's Release may re-enter
  {
    MutexLock lock(&lock_);
    auto it = std::find_if(sinks_.begin(), sinks_.end(),
                           [&](const auto& entry) { return entry.first == cookie; });
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    // Moved out here so the sink's last Release runs after the lock is gone.
    released = std::move(it->second);
    sinks_.erase(it);
    sink_count_.store(sinks_.size(), std::memory_order_release);
  }
  return S_OK;
}

}  // namespace lanzhou::automation
