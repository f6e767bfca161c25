// Reference-counted holders for handles of outside libraries.
//
// CRefObjectWithData<T> carries one payload T; its 64-bit count changes atomically and the
// holder deletes itself (and so its payload) when the count reaches 0. RefHolder<T> is the
// member that objects keep: copying or assigning it shares the holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

class CRefObject {
 public:
  CRefObject() = default;
  CRefObject(const CRefObject&) = delete;
  CRefObject& operator=(const CRefObject&) = delete;

  void AddRef() { count_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes this holder when the last reference goes.
  void Release() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::int64_t UseCount() const { return count_.load(std::memory_order_relaxed); }

 protected:
  virtual ~CRefObject() = default;

 private:
  std::atomic<std::int64_t> count_{1};
};

template <class T>
class CRefObjectWithData final : public CRefObject {
 public:
  template <class... Args>
  explicit CRefObjectWithData(Args&&... args) : data_(std::forward<Args>(args)...) {}
  T& data() { return data_; }
  const T& data() const { return data_; }

 private:
  ~CRefObjectWithData() override = default;
  T data_;
};

namespace lanzhou {

// A shared reference to a CRefObjectWithData<T>. A new holder starts with a fresh payload.
template <class T>
class RefHolder {
 public:
  RefHolder() : ref_(new CRefObjectWithData<T>()) {}
  RefHolder(const RefHolder& other) : ref_(other.ref_) { ref_->AddRef(); }
  RefHolder& operator=(const RefHolder& other) {
    if (ref_ != other.ref_) {
      other.ref_->AddRef();
      ref_->Release();
      ref_ = other.ref_;
    }
    return *this;
  }
  ~RefHolder() { ref_->Release(); }

  // Drops the shared holder and takes a fresh one.
  void Reset() { *this = RefHolder(); }

  T* operator->() { return &ref_->data(); }
  const T* operator->() const { return &ref_->data(); }
  T& operator*() { return ref_->data(); }
  const T& operator*() const { return ref_->data(); }
  std::int64_t use_count() const { return ref_->UseCount(); }

  friend bool operator==(const RefHolder& a, const RefHolder& b) { return a.ref_ == b.ref_; }

 private:
  CRefObjectWithData<T>* ref_;
};

}  // namespace lanzhou
