// The query cooldown and the exit notice.
//
// The cooldown keeps the query button locked after every press: the hidden countdown
// button's caption holds the remaining seconds ("120" when ready), the cooldown timer ticks
// once a second, and every tick counts the caption down and shows the rest on the query
// button; the tick that reaches 0 unlocks the button and makes the timer and the caption
// ready again. The exit message tells the middleware server that the client tool exits
// (the window's exit handler closes the link before it).
//
// Threads: the UI thread.
#pragma once

#include "runtime/text.h"

class rg_my_main_window;
class rg_timer;

namespace lanzhou::app {

inline constexpr int kCooldownTickMs = 1000;
// The caption of the countdown button when no cooldown runs.
inline constexpr char16_t kReadyCooldown[] = u"120";
// The query button's caption prefix while the cooldown runs, and its caption after it.
inline constexpr char16_t kCoolingCaption[] = u"查询冷却中";
inline constexpr char16_t kReadyCaption[] = u"查询并导出消费记录";

// (Re)starts `timer` with a one-second interval; a running timer starts over.
void StartCooldown(rg_timer& timer);

// One tick of the cooldown on `window`.
void CooldownTick(rg_my_main_window& window);

// The exit message: "客户端工具退出" as UTF-16LE, 14 bytes.
CByteBuffer ExitMessage();

// Sends the exit message and waits for the library to return (at most its time-out). The
// exit handler closes the middleware link before. Accepted by the library in any state,
// also when no query was made; the outcome is not looked at.
void SendExitMessage();

}  // namespace lanzhou::app
