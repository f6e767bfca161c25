/*
 * Runs one press of the query button on the UI thread. It locks the button, finds the middleware
 * server from up to three configuration sources, builds the client identity, and then initialises
 * and connects the middleware library. It ends by queueing the usage query on the window's task
 * pool. Every step that waits goes through AwaitStep, and each such wait can end the press early
 * once the window is gone. The server fields and the configuration text are shared with later
 * steps through the window's members.
 */
#include "app/query_start.h"

#include "app/blocking_step.h"
#include "app/cooldown.h"
#include "app/machine_code.h"
#include "app/main_window.h"
#include "deploy/deployment.h"
#include "middleware/client_binding.h"
#include "middleware/library_arguments.h"
#include "middleware/library_start.h"
#include "web/address_probe.h"
#include "web/downloads.h"
#include "web/shared_note.h"
#include "web/text_helpers.h"

namespace lanzhou::app {

namespace {

// The library initialised: 1; anything else is a failure.
std::int32_t InitialiseLibrary(const CWString& address, std::int32_t port,
                               const CWString& identity) {
  const Deployment& deployment = CurrentDeployment();
  return middleware::InitialiseClientLibrary(address, port, deployment.deployment_integer, identity,
                                             deployment.ca_bundle);
}

void RegisterReceivers(rg_ZhongJianJianKeHuDuanLei_n& client_object) {
  const auto& client = middleware::Client();
  // The receiver-registration entry may be unresolved; registration is then skipped without
  // notice.
  if (client.gjzjj == nullptr) return;
  const auto r = client_object.LibraryReceivers();
  client.gjzjj(r[0], r[1], r[2], r[3], r[4], r[5], r[6]);
}

bool ConnectDatabase() {
  const auto& client = middleware::Client();
  // A missing connect function counts as a failed connection; otherwise any nonzero result means
  // connected.
  return client.ljsjk != nullptr &&
         client.ljsjk(middleware::kDatabase, middleware::kConnectionMode) != 0;
}

// One configuration source, asked on a thread of its own within what remains until
// `deadline`. Nothing when the window went away meanwhile.
std::optional<CWString> AskSource(const rg_form& window, TextStep source, Deadline deadline) {
  // A spent budget gives the empty text without starting the step, so the caller goes on as after
  // a failed download and skips the source.
  if (std::chrono::steady_clock::now() >= deadline) return CWString();
  CWString text;
  switch (AwaitStep(window, std::move(source), deadline, &text)) {
    case StepEnd::kDone:
      return text;
    case StepEnd::kOutOfTime:
      return CWString();
    case StepEnd::kStopped:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Matches the word anywhere in the text, so the test's "中间件" alone is usable even though both
// fields come out empty.
bool IsUsableConfiguration(const CWString& text) { return text.find(u"中间件") != CWString::npos; }

// Only the first occurrence of each marker pair is used, and missing markers give the empty text;
// the port stays text until StartQuery reads it.
ServerFields ReadServerFields(const CWString& text) {
  const rg_WenBenChuLiLei_n cutter;
  return {cutter.rg_QuZhongJianWenBen(text, u"中间件服务器IP=", u"哈哈"),
          cutter.rg_QuZhongJianWenBen(text, u"服务器端口号=", u"嘿嘿")};
}

// A one-element array: with seller_site "shop.test" the only header line is "shop.test".
rg_WenBenShuZuLei FallbackHeaders() {
  return rg_WenBenShuZuLei{Utf8ToWide(CurrentDeployment().seller_site)};
}

QueryStartSources QueryStartSources::Program() {
  return {[](const CWString& url, const std::optional<rg_WenBenShuZuLei>& headers) {
            return DownloadText(url, headers);
          },
          &rg_QuGongXiangBiJiWenBen, &rg_QuJiQiMa, &rg_QuGongWangDiZhi};
}

bool FindServer(rg_my_main_window& window, const QueryStartSources& sources) {
  const Deployment& deployment = CurrentDeployment();
  // One deadline covers all three AskSource calls below, so a slow primary shortens the fallback's
  // and the note's turns.
  const Deadline deadline = std::chrono::steady_clock::now() + kConfigurationSearchBudget;
  // Each step owns copies of what it needs: it may outlive this press.
  std::optional<CWString> text = AskSource(
      window,
      [download = sources.download,
       url = HttpsAddress(deployment.primary_host, kPrimaryConfigurationPath)] {
        return download(url, std::nullopt);
      },
      deadline);
  if (!text) return false;
  window.rg_PeiZhiWenBen = std::move(*text);
  if (!IsUsableConfiguration(window.rg_PeiZhiWenBen)) {
    text = AskSource(
        window,
        [download = sources.download,
         url = HttpsAddress(deployment.fallback_host, kFallbackConfigurationPath),
         headers = FallbackHeaders()] { return download(url, headers); },
        deadline);
    if (!text) return false;
    window.rg_PeiZhiWenBen = std::move(*text);
  }
  // Fields are read before the note check, so a usable primary or fallback text keeps the fields
  // cut here.
  ServerFields fields = ReadServerFields(window.rg_PeiZhiWenBen);
  // Still unusable here only when both downloads lacked the word; a usable primary text skipped
  // the fallback and skips this step too.
  if (!IsUsableConfiguration(window.rg_PeiZhiWenBen)) {
    text = AskSource(window, sources.shared_note, deadline);
    if (!text) return false;
    window.rg_PeiZhiWenBen = std::move(*text);
    fields = ReadServerFields(window.rg_PeiZhiWenBen);
  }
  // Fields are always overwritten on success, even by empty text: in the all-bad test case "stale"
  // becomes "".
  window.rg_FuWuQiIP = std::move(fields.address);
  window.rg_FuWuQiDuanKou = std::move(fields.port);
  return true;
}

std::optional<CWString> ClientIdentity(const rg_form& window, const QueryStartSources& sources) {
  const bool had_window = window.created();
  // The machine code's wait serves the window's events itself.
  const CWString machine_code = sources.machine_code();
  // Stops only when the window existed before the wait; a window never created does not end the
  // press here.
  if (had_window && !window.created()) return std::nullopt;
  CWString address;
  if (AwaitStep(window, sources.public_address, &address) != StepEnd::kDone) return std::nullopt;
  return address + u"+" + machine_code;
}

void StartQuery(rg_my_main_window& window, const QueryStartSources& sources) {
  window.rg_ChaXunAnNiu.SetEnabled(false);
  window.rg_XinXiBianJiKuang.SetText(CWString());
  StartCooldown(window.rg_LengQueShiZhong);

  // Past each wait, a press whose window has gone stops before the library.
  if (!FindServer(window, sources)) return;
  const std::optional<CWString> identity = ClientIdentity(window, sources);
  if (!identity) return;
  // Reads leading decimal digits: "7000abc" gives 7000, and an empty field gives 0, which still
  // reaches the library.
  const std::int32_t port = ReadDecimal(window.rg_FuWuQiDuanKou);

  const std::int32_t initialised = InitialiseLibrary(window.rg_FuWuQiIP, port, *identity);
  // Receivers are registered after every initialisation attempt, a failed one included.
  RegisterReceivers(window.rg_KeHuDuan);
  if (initialised != 1) {
    window.rg_ShuChuRiZhi(u"初始化失败,请检查网络或重新打开软件尝试.");
    return;
  }
  window.rg_ShuChuRiZhi(u"初始化成功");
  if (!ConnectDatabase()) {
    window.rg_ShuChuRiZhi(u"连接岚舟插件服务器失败,请检查网络或联系微信" +
                          Utf8ToWide(CurrentDeployment().support_contact));
    return;
  }
  window.rg_ShuChuRiZhi(u"连接岚舟插件服务器成功！");
  window.rg_ShuChuRiZhi(u"正在查询.....请稍后..........");
  // Counts successful connections during this window's life; only the 12th and later ones set the
  // long countdown text.
  window.rg_ChaXunCiShu += 1;
  if (window.rg_ChaXunCiShu >= kLongCooldownFromConnection) {
    window.rg_DaoJiShiAnNiu.SetText(kLongCooldown);
  }
  window.rg_ShuChuRiZhi(u"正在查询请稍候........查询完成后会在软件目录生成使用表格.....");

  // The pool refuses a repeated start, which changes nothing; its submission result is not
  // needed: a refused task simply does not run, and the cooldown unlocks the button anyway.
  window.rg_XianChengChi.StartPool();
  window.rg_XianChengChi.rg_TiJiaoRenWu();
}

}  // namespace lanzhou::app
