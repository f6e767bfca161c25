// The root interface of the automation model and the smart pointer that holds it.
//
// Every object of the model is reference counted through IUnknown; the object deletes
// itself when its count reaches 0. AddRef and Release are safe on any thread, except on
// an object that declares itself apartment-bound (ApartmentRefCount below): that one is
// created, used and released on one thread only.
// QueryInterface hands out a new reference or fails with E_NOINTERFACE.
// ComPtr<T> owns one reference and releases it when it goes.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <utility>

#include "platform/automation/guid.h"
#include "platform/automation/hresult.h"

namespace lanzhou::automation {

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const Guid& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference to `p`.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Adopts a reference the caller already owns.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Gives up ownership of the reference.
  T* detach() { return std::exchange(p_, nullptr); }
  // For out parameters: releases what is held and returns the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  template <class U>
  HRESULT As(const Guid& iid, ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, out->put_void());
  }

 private:
  T* p_ = nullptr;
};

// The reference count of an object implementation. Objects derive from their interfaces
// and hold one of these; Release() returns the new count and the object deletes itself
// when it reaches 0.
class RefCount {
 public:
  std::uint32_t Increment() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t Decrement() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  std::atomic<std::uint32_t> count_{1};
};

// The reference count of an apartment-bound object: one that is created, used and released
// on one thread, as the objects of a single-threaded apartment are. A plain counter then
// suffices, which spares the atomic read-modify-write of every AddRef and Release (a
// late-bound call takes and drops several references). Debug builds check the thread.
// An object that another thread may reach (an event sink, a connection point, anything a
// library thread touches) keeps a RefCount.
class ApartmentRefCount {
 public:
  std::uint32_t Increment() {
    CheckThread();
    return ++count_;
  }
  std::uint32_t Decrement() {
    CheckThread();
    return --count_;
  }

 private:
#ifdef NDEBUG
  void CheckThread() const {}
#else
  void CheckThread() const {
    assert(owner_ == std::this_thread::get_id() && "apartment-bound object used on another thread");
  }
  const std::thread::id owner_ = std::this_thread::get_id();
#endif
  std::uint32_t count_ = 1;
};

// Implements AddRef and Release over a RefCount for an object whose interface is `Base`;
// the object deletes itself with its last reference. QueryFor answers QueryInterface for
// the interface ids given, handing out the object as a `Base`.
template <class Base>
class RefCounted : public Base {
 public:
  std::uint32_t AddRef() override { return refs_.Increment(); }
  std::uint32_t Release() override {
    const std::uint32_t left = refs_.Decrement();
    if (left == 0) delete this;
    return left;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

  HRESULT QueryFor(const Guid& iid, void** out, std::initializer_list<Guid> iids) {
    if (!out) return E_POINTER;
    for (const Guid& known : iids) {
      if (iid == known) {
        AddRef();
        *out = static_cast<Base*>(this);
        return S_OK;
      }
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  RefCount refs_;
};

}  // namespace lanzhou::automation
