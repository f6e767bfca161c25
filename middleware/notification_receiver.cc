/*
 * Each receiver keeps a self-reference record that points to it until destruction. The library
 * gets a function and context pair that raises the receiver's slot with the receiver as source.
 */
#include "middleware/notification_receiver.h"

rg_ShiJianJieShouQi::rg_ShiJianJieShouQi() : self_(new SelfReference) {
  self_->receiver.store(this, std::memory_order_release);
}

rg_ShiJianJieShouQi::~rg_ShiJianJieShouQi() {
  self_->receiver.store(nullptr, std::memory_order_release);
  self_->Release();
}

CLIENT_RECEIVER rg_ShiJianJieShouQi::AsClientReceiver() { return CLIENT_RECEIVER{&Notify, this}; }

void rg_ShiJianJieShouQi::Notify(void* receiver, std::int64_t p1, std::int64_t p2, std::int64_t p3,
                                 std::int64_t p4) {
  auto* self = static_cast<rg_ShiJianJieShouQi*>(receiver);
  // A null context is ignored.
  if (self == nullptr) return;
  self->slot_.Raise(self, {p1, p2, p3, p4});
}
