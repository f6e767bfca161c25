// rg_ShiJianJieShouQi: a notification receiver handed to the middleware client library.
//
// The library calls a receiver through its CLIENT_RECEIVER form on threads of its own; the
// call raises the receiver's event slot with the four payload values, and so reaches its
// owner through the owner's event target (dropped once the owner has detached it). The
// receiver must outlive every call the library may make: its owner unregisters receivers
// (qxgjzjj) before destroying them.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/client/client.h"
#include "runtime/event.h"

class rg_ShiJianJieShouQi {
 public:
  // The self-reference record: a holder can tell a dead receiver by a null pointer.
  struct SelfReference {
    std::atomic<std::int64_t> count{1};
    std::atomic<rg_ShiJianJieShouQi*> receiver{nullptr};
    void AddRef() { count.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
      if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
  };

  rg_ShiJianJieShouQi();
  rg_ShiJianJieShouQi(const rg_ShiJianJieShouQi&) = delete;
  rg_ShiJianJieShouQi& operator=(const rg_ShiJianJieShouQi&) = delete;
  // Clears the self-reference, then releases it.
  ~rg_ShiJianJieShouQi();

  rg_ShiJianCao& slot() { return slot_; }
  SelfReference* self_reference() { return self_; }

  // The form the library is given: notify(receiver, p1, p2, p3, p4).
  CLIENT_RECEIVER AsClientReceiver();

 private:
  static void Notify(void* receiver, std::int64_t p1, std::int64_t p2, std::int64_t p3,
                     std::int64_t p4);

  SelfReference* const self_;
  rg_ShiJianCao slot_;
};
