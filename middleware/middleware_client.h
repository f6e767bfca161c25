// rg_ZhongJianJianKeHuDuanLei_n: the program's side of the middleware link.
//
// The client object owns ten notification receivers, ten event slots (one per receiver,
// through which a notification is passed on to a subscriber; nothing in this program
// subscribes) and a shared event target through which every receiver reaches the client's
// dispatcher. Receivers 1 to 7 are handed to the library with gjzjj. The library may call
// them on threads of its own; a notification that arrives while the client is being
// destroyed, or after, is dropped without touching it.
//
// Threads: construct and destroy on the UI thread. The receivers are called on any thread.
#pragma once

#include <array>
#include <cstdint>

#include "middleware/notification_receiver.h"
#include "runtime/event.h"

class rg_ZhongJianJianKeHuDuanLei_n {
 public:
  static constexpr int kReceiverCount = 10;
  static constexpr int kRegisteredReceiverCount = 7;

  // Builds the receivers, the empty event slots and the shared event target, and binds
  // every receiver to the dispatcher.
  rg_ZhongJianJianKeHuDuanLei_n();
  rg_ZhongJianJianKeHuDuanLei_n(const rg_ZhongJianJianKeHuDuanLei_n&) = delete;
  rg_ZhongJianJianKeHuDuanLei_n& operator=(const rg_ZhongJianJianKeHuDuanLei_n&) = delete;
  // Detaches (waiting for a dispatch in progress), then calls qxgjzjj and qxgjwjcs when the
  // library is bound, then releases the slots and receivers.
  ~rg_ZhongJianJianKeHuDuanLei_n();

  // Receiver n, 1 to 10.
  rg_ShiJianJieShouQi& receiver(int n) { return receivers_.at(static_cast<std::size_t>(n - 1)); }
  // The event slot of receiver n, 1 to 10. A subscriber's handler receives the client as
  // source and a pointer to the unpacked notice (see notices.h) as the first event value;
  // receiver 7's handler receives the 64-bit value itself.
  rg_ShiJianCao& event(int n) { return events_.at(static_cast<std::size_t>(n - 1)); }

  // Receivers 1 to 7 in the form the library takes, in the order of gjzjj's arguments.
  std::array<CLIENT_RECEIVER, kRegisteredReceiverCount> LibraryReceivers();

 private:
  static std::int64_t Dispatch(void* target, void* source, std::int32_t tag,
                               const rg_EventValues& payload);
  void DispatchFrom(int n, const rg_EventValues& payload);

  std::array<rg_ShiJianJieShouQi, kReceiverCount> receivers_;
  std::array<rg_ShiJianCao, kReceiverCount> events_;
  rg_ShiJianMuBiao* target_;
};
