/*
 * Turns the library's four-value notifications into typed notices for subscribers. Each receiver
 * raises its slot into the one shared target. That target calls Dispatch, which finds the
 * receiver's number by its address and hands the payload to DispatchFrom. DispatchFrom skips
 * unwired event slots, and otherwise builds a notice on the stack that lives only for the Raise
 * call. The destructor detaches the target before it calls the library's qxgjzjj and qxgjwjcs.
 */
#include "middleware/middleware_client.h"

#include "middleware/client_binding.h"
#include "middleware/notices.h"

namespace {

template <class T>
const T* PayloadRecord(std::int64_t value) {
  // Payload values carry the library's record pointers as 64-bit integers; this turns one back
  // into a typed pointer.
  return reinterpret_cast<const T*>(static_cast<std::intptr_t>(value));
}

// Raises `slot` with a pointer to `notice`, which lives for the call.
template <class Notice>
void PassOn(rg_ShiJianCao& slot, void* client, const Notice& notice) {
  slot.Raise(client, {static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&notice))});
}

}  // namespace

rg_ZhongJianJianKeHuDuanLei_n::rg_ZhongJianJianKeHuDuanLei_n()
    : target_(rg_ShiJianMuBiao::Create(this)) {
  // All ten receivers are bound, including 8 to 10, which the library never gets. Each goes to
  // Dispatch through the same target with tag 0.
  for (rg_ShiJianJieShouQi& r : receivers_) r.slot().Wire(&Dispatch, target_, 0);
}

rg_ZhongJianJianKeHuDuanLei_n::~rg_ZhongJianJianKeHuDuanLei_n() {
  // The target is detached before the library is told to unregister, and released only after that.
  target_->Detach();
  target_->Release();
  const lanzhou::middleware::ClientExports& client = lanzhou::middleware::Client();
  if (client.qxgjzjj) client.qxgjzjj();
  if (client.qxgjwjcs) client.qxgjwjcs();
}

std::array<CLIENT_RECEIVER, rg_ZhongJianJianKeHuDuanLei_n::kRegisteredReceiverCount>
rg_ZhongJianJianKeHuDuanLei_n::LibraryReceivers() {
  std::array<CLIENT_RECEIVER, kRegisteredReceiverCount> out{};
  // Only the first seven receivers, in index order, so out[i] is receiver i+1.
  for (int i = 0; i < kRegisteredReceiverCount; ++i) out[i] = receivers_[i].AsClientReceiver();
  return out;
}

std::int64_t rg_ZhongJianJianKeHuDuanLei_n::Dispatch(void* target, void* source, std::int32_t tag,
                                                     const rg_EventValues& payload) {
  auto* client = static_cast<rg_ZhongJianJianKeHuDuanLei_n*>(target);
  // The receiver that fired is identified by its address inside the client.
  for (int i = 0; i < kReceiverCount; ++i) {
    if (source == &client->receivers_[i]) {
      // The number counts from 1 to match event(n) and the case labels.
      client->DispatchFrom(i + 1, payload);
      break;
    }
  }
  return 0;
}

void rg_ZhongJianJianKeHuDuanLei_n::DispatchFrom(int n, const rg_EventValues& p) {
  rg_ShiJianCao& slot = event(n);
  if (!slot.wired()) return;  // nobody subscribed: nothing to unpack
  // Receivers 1, 2, 3, 5 and 6 carry their record pointer in the third payload value (p[2]).
  // Receiver 4 carries its byte view in the second (p[1]).
  switch (n) {
    case 1:
      PassOn(slot, this, rg_ZhiHangYuGouLei::From(PayloadRecord<CLIENT_EXEC_RECORD>(p[2])));
      break;
    case 2:
    case 3:
    case 5:
      PassOn(slot, this, rg_ZhiHangJiLuJiShiWu::From(PayloadRecord<CLIENT_EXEC_NOTICE>(p[2])));
      break;
    case 4:
      PassOn(slot, this,
             lanzhou::middleware::MessageTextFrom(PayloadRecord<CLIENT_BYTES_VIEW>(p[1])));
      break;
    case 6:
      PassOn(slot, this, rg_DaoDaShiJianChuLiLei1::From(PayloadRecord<CLIENT_ARRIVAL>(p[2])));
      break;
    case 7:
      // Receiver 7's fourth payload value is passed on as it is; no notice is built.
      slot.Raise(this, {p[3]});
      break;
    case 8:
      // Receivers 8 to 10 pass an empty notice and their payload is never read.
      PassOn(slot, this, rg_ShangChuanWenJianChuLiLei{});
      break;
    case 9:
      PassOn(slot, this, rg_XiaZaiWenJianChuLiLei{});
      break;
    case 10:
      PassOn(slot, this, rg_TongBuWenJianChuLiLei{});
      break;
  }
}
