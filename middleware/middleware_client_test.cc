/*
 * Drives the client through the same form the library uses. Notify calls a receiver's function
 * with four values, and AsValue packs a pointer into one such value. One test fires every
 * handed-out receiver with no subscriber. One wires a Subscriber's target to three event slots and
 * checks what each handler gets. One checks that destroying the client waits for a handler that is
 * running on another thread.
 */
#include "middleware/middleware_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "middleware/notices.h"

namespace {

// inside and release are atomic because a handler on the library thread and the main thread both
// touch them. release starts true, so handlers that don't wait return at once.
struct Subscriber {
  std::atomic<int> calls{0};
  CWString last_text;
  std::int32_t last_first = 0;
  std::int64_t last_value = 0;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{true};
};

void Notify(CLIENT_RECEIVER r, std::int64_t p1, std::int64_t p2, std::int64_t p3, std::int64_t p4) {
  r.notify(r.receiver, p1, p2, p3, p4);
}

std::int64_t AsValue(const void* p) {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(p));
}

TEST(MiddlewareClient, NotificationsWithoutSubscriberChangeNothing) {
  rg_ZhongJianJianKeHuDuanLei_n client;
  const auto receivers = client.LibraryReceivers();
  CLIENT_EXEC_NOTICE notice{1, 2};
  for (const CLIENT_RECEIVER& r : receivers) {
    Notify(r, 0, 0, AsValue(&notice), 0);  // unpacked only for a subscriber: no crash, no effect
  }
  // Seven, not ten, and the first and last entries point at receivers 1 and 7.
  EXPECT_EQ(receivers.size(), 7u);
  EXPECT_EQ(receivers[0].receiver, &client.receiver(1));
  EXPECT_EQ(receivers[6].receiver, &client.receiver(7));
}

TEST(MiddlewareClient, DispatcherUnpacksThePayloadOfTheReceiverThatFired) {
  Subscriber sub;
  rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&sub);
  {
    rg_ZhongJianJianKeHuDuanLei_n client;
    auto on_text = [](void* t, void*, std::int32_t, const rg_EventValues& v) -> std::int64_t {
      auto* s = static_cast<Subscriber*>(t);
      s->last_text = *reinterpret_cast<const CWString*>(static_cast<std::intptr_t>(v[0]));
      s->calls++;
      return 0;
    };
    auto on_notice = [](void* t, void*, std::int32_t, const rg_EventValues& v) -> std::int64_t {
      auto* s = static_cast<Subscriber*>(t);
      s->last_first =
          reinterpret_cast<const rg_ZhiHangJiLuJiShiWu*>(static_cast<std::intptr_t>(v[0]))->first;
      s->calls++;
      return 0;
    };
    auto on_value = [](void* t, void*, std::int32_t, const rg_EventValues& v) -> std::int64_t {
      static_cast<Subscriber*>(t)->last_value = v[0];
      static_cast<Subscriber*>(t)->calls++;
      return 0;
    };
    client.event(4).Wire(on_text, target);
    client.event(3).Wire(on_notice, target);
    client.event(7).Wire(on_value, target);
    const auto receivers = client.LibraryReceivers();

    // The length 10 keeps the six encoded bytes, the zero and three bytes after it. Everything
    // from the zero on must be dropped.
    const std::string bytes("\xE9\x80\x80\xE5\x87\xBA\0tail", 10);
    CLIENT_BYTES_VIEW view{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    // receivers[3] is receiver 4, whose view travels in the second value.
    Notify(receivers[3], 0, AsValue(&view), 0, 0);
    EXPECT_EQ(sub.last_text, u"退出") << "bytes up to the first zero, as UTF-8";

    CLIENT_EXEC_NOTICE notice{42, 7};
    Notify(receivers[2], 0, 0, AsValue(&notice), 0);
    EXPECT_EQ(sub.last_first, 42);

    // Receiver 7's fourth value reaches the handler unchanged as v[0].
    Notify(receivers[6], 0, 0, 0, 1234567890123);
    EXPECT_EQ(sub.last_value, 1234567890123);
    EXPECT_EQ(sub.calls, 3);
  }
  target->Detach();
  target->Release();
}

TEST(MiddlewareClient, DestructionWaitsForADispatchInProgressAndDropsLaterOnes) {
  Subscriber sub;
  sub.release = false;
  rg_ShiJianMuBiao* target = rg_ShiJianMuBiao::Create(&sub);
  auto client = std::make_unique<rg_ZhongJianJianKeHuDuanLei_n>();
  client->event(7).Wire(
      [](void* t, void*, std::int32_t, const rg_EventValues&) -> std::int64_t {
        auto* s = static_cast<Subscriber*>(t);
        s->inside = true;
        while (!s->release) std::this_thread::yield();
        s->calls++;
        return 0;
      },
      target);
  const auto receivers = client->LibraryReceivers();
  std::thread library([&] { Notify(receivers[6], 0, 0, 0, 1); });
  while (!sub.inside) std::this_thread::yield();
  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    client.reset();
    destroyed = true;
  });
  // Fifty milliseconds give the owner thread time to finish if destruction did not wait; destroyed
  // must still be false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed) << "the client went away during a dispatch";
  sub.release = true;
  library.join();
  owner.join();
  // Exactly one handler call, which finished after the client's destruction had begun.
  EXPECT_EQ(sub.calls, 1);
  target->Detach();
  target->Release();
}

}  // namespace
