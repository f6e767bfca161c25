/*
 * Runs the query button's cooldown from the caption of a hidden countdown button, and sends the
 * exit notice through the bound client library. StartCooldown arms the timer, and every tick then
 * calls CooldownTick.
 */
#include "app/cooldown.h"

#include "app/main_window.h"
#include "middleware/client_binding.h"
#include "middleware/client_out.h"
#include "middleware/library_arguments.h"

namespace lanzhou::app {

void StartCooldown(rg_timer& timer) {
  timer.SetInterval(kCooldownTickMs);
  // Stopping first makes a press during a running cooldown restart the one-second interval rather
  // than keep the old phase.
  if (timer.running()) timer.Stop();
  timer.Start();
}

void CooldownTick(rg_my_main_window& window) {
  // The read value is widened to 64 bits before the 1 is taken off. For example, "120" becomes
  // 119.
  const std::int64_t remaining = std::int64_t{ReadDecimal(window.rg_DaoJiShiAnNiu.text())} - 1;
  window.rg_DaoJiShiAnNiu.SetText(DecimalText(remaining));
  // The count is read back from the caption, so the query button shows exactly what the countdown
  // button holds: 119 gives "查询冷却中119".
  const std::int32_t shown = ReadDecimal(window.rg_DaoJiShiAnNiu.text());
  window.rg_ChaXunAnNiu.SetText(kCoolingCaption + DecimalText(shown));
  if (shown != 0) return;
  window.rg_ChaXunAnNiu.SetEnabled(true);
  window.rg_ChaXunAnNiu.SetText(kReadyCaption);
  // The tick that reaches 0 stops the timer and puts the caption back to "120", so the next
  // StartCooldown begins a full cooldown.
  window.rg_LengQueShiZhong.SetInterval(0);
  window.rg_LengQueShiZhong.Stop();
  window.rg_DaoJiShiAnNiu.SetText(kReadyCooldown);
}

CByteBuffer ExitMessage() { return Utf16LeBytes(u"客户端工具退出"); }

void SendExitMessage() {
  const auto& client = middleware::Client();
  // The function pointer is null when the library was never bound; then nothing is sent.
  if (client.fsxx == nullptr) return;
  const CByteBuffer message = ExitMessage();
  CByteBuffer reply;
  CWString reply_text;
  CLIENT_BYTES_OUT reply_out = middleware::BytesOutFor(&reply);
  CLIENT_TEXT_OUT reply_text_out = middleware::TextOutFor(&reply_text);
  // An empty message is passed as a null pointer with size 0. The reply buffers are filled through
  // the out callbacks and are not read afterwards.
  client.fsxx(message.empty() ? nullptr : message.data(), static_cast<std::int32_t>(message.size()),
              middleware::kExitMessageKind, middleware::kExitMessageTopic,
              middleware::kExitMessageTimeoutMs, &reply_out, &reply_text_out);
}

}  // namespace lanzhou::app
