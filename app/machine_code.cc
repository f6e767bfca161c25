/*
 * Computes the machine code from three hardware serials. Each serial becomes a digit string on a
 * detached thread, with results written into shared, mutex-guarded slots. The calling thread waits
 * a bounded time while dispatching events, then joins the slots in order and mixes them.
 * rg_QuJiQiMa runs this for the local system and keeps the Qt event loop served meanwhile.
 */
#include "app/machine_code.h"

#include <QCoreApplication>

#include <chrono>
#include <memory>

#include <thread>

#include "platform/os/hardware_serials.h"
#include "runtime/mutex.h"

CWString rg_ZhuanShuZiMa(const CWString& text) {
  CWString digits;
  auto append_byte = [&digits](unsigned byte) {
    if (byte >= 'A' && byte <= 'Z') {
      digits += lanzhou::DecimalText(byte - 'A' + 1);
    } else if (byte >= '0' && byte <= '9') {
      digits.push_back(static_cast<char16_t>(byte));
    }
  };
  for (char16_t unit : text) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    // The low byte is read before the high byte, so "Z9" gives "269".
    append_byte(unit & 0xFFu);
    append_byte(unit >> 8);
  }
  return digits;
}

namespace lanzhou {

CWString MixMachineCode(const CWString& s) {
  if (s.empty()) return {};
  const std::size_t n = s.size();
  // For "12", n = 2 and T = "12" + "2" + "1" + "" + "12" = "122112".
  const CWString t = s + s.substr(n - n / 2) + s.substr(0, n / 2) + s.substr(n / 3, n / 3) + s;
  auto digit = [](char16_t c) -> unsigned { return c >= u'0' && c <= u'9' ? c - u'0' : 0; };
  CWString u;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const unsigned a = digit(t[t.size() - 1 - k]);
    const unsigned b = digit(t[k]);
    // Each position pairs a digit with its mirror, so "122112" gives U = "533553".
    u += DecimalText(a * a + b);
  }
  const std::size_t h = u.size() / 2;
  CWString code;
  // Interleaves U's halves: "533553" with h = 3 gives "553533". The check runs after two pushes,
  // so the code stops at 13 or 14 digits, and an odd U's last digit is never used.
  for (std::size_t i = 0; h > 0; ++i) {
    code.push_back(u[i]);
    code.push_back(u[h + i]);
    if (code.size() >= 13 || i + 1 == h) break;
  }
  return code;
}

CWString MachineCodeFrom(const std::array<SerialReader, 3>& readers,
                         const std::function<void()>& dispatch_events) {
  // Shared with the collector threads, which may outlive this call when a reader hangs.
  struct SerialSlots {
    Mutex mu;
    std::array<CWString, 3> digits GUARDED_BY(mu);
    int finished GUARDED_BY(mu) = 0;  // readers that have returned
  };
  // Shared ownership keeps the slots alive for detached threads that finish after this returns.
  auto state = std::make_shared<SerialSlots>();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    std::thread([state, reader = readers[i], i] {
      const CWString digits = rg_ZhuanShuZiMa(Utf8ToWide(reader ? reader() : std::string()));
      MutexLock lock(&state->mu);
      state->digits[i] = digits;
      state->finished++;
    }).detach();
  }
  // A reader that found nothing will not find more: waiting on for it gains nothing.
  auto all_finished = [&state, count = static_cast<int>(readers.size())] {
    MutexLock lock(&state->mu);
    return state->finished == count;
  };
  // Waits about 2 s at most.
  for (int round = 0; round < 2001 && !all_finished(); ++round) {
    if (dispatch_events) dispatch_events();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CWString s;
  {
    MutexLock lock(&state->mu);
    // Slot order is fixed whatever the finishing order; a reader still running leaves "".
    s = state->digits[0] + state->digits[1] + state->digits[2];
  }
  return MixMachineCode(s);
}

std::array<SerialReader, 3> SerialReadersAt(const std::string& root) {
  return {[root] { return ReadBaseboardSerial(root); }, &ReadProcessorId,
          [root] { return ReadBiosSerial(root); }};
}

}  // namespace lanzhou

CWString rg_QuJiQiMa() {
  return lanzhou::MachineCodeFrom(lanzhou::SerialReadersAt(lanzhou::kSystemRoot), [] {
    // Events are processed only when an application object exists.
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
  });
}
