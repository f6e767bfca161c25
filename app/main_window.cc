#include "app/main_window.h"

#include "app/app_icon.h"
#include "app/blocking_step.h"
#include "app/cooldown.h"
#include "app/query_start.h"
#include "app/single_instance.h"
#include "app/usage_window.h"
#include "deploy/deployment.h"
#include "middleware/statement_execution.h"
#include "runtime/ui/qt_access.h"
#include "usage/log_line.h"
#include "web/downloads.h"
#include "web/hyperlink.h"

using lanzhou::W;

namespace {

// Event slot handlers: the target is the window, the source the raising object.
std::int64_t OnCreated(void* target, void* source, std::int32_t tag, const rg_EventValues&) {
  return static_cast<rg_my_main_window*>(target)->rg_ChuangJianWanBi(source, tag);
}
std::int64_t OnDestroying(void* target, void* source, std::int32_t tag, const rg_EventValues&) {
  auto* window = static_cast<rg_my_main_window*>(target);
  const std::int32_t result = window->rg_JiangBeiXiaoHui(source, tag);
  // The whole object still exists here, whoever owns it and whenever it goes.
  window->EndTasks();
  return result;
}
std::int64_t OnButton(void* target, void* source, std::int32_t tag, const rg_EventValues&) {
  return static_cast<rg_my_main_window*>(target)->rg_AnNiuBeiDanJi(source, tag);
}
std::int64_t OnTick(void* target, void* source, std::int32_t tag, const rg_EventValues&) {
  return static_cast<rg_my_main_window*>(target)->rg_ShiZhongZhouQi(source, tag);
}
std::int64_t OnLink(void* target, void* source, std::int32_t tag, const rg_EventValues&) {
  return static_cast<rg_my_main_window*>(target)->rg_LianJieBeiDanJi(source, tag);
}
std::int64_t OnTask(void* target, void* source, std::int32_t tag, const rg_EventValues& values) {
  return static_cast<rg_my_main_window*>(target)->rg_RenWuShiJian(source, tag, values[0]);
}

}  // namespace

rg_my_main_window::rg_my_main_window() {
  SetTitle(W("岚舟余额使用记录查询2024网站"));
  event_target_ = rg_ShiJianMuBiao::Create(this);
  task_target_ = rg_ShiJianMuBiao::Create(this);
  rg_LianJieHao = 0;
  rg_ChaXunCiShu = 0;
  rg_XianChengChi.event_slot().Wire(&OnTask, task_target_);
}

rg_my_main_window::~rg_my_main_window() {
  // Without a close before, a task is waited for here: in time for this class, not for a
  // derived one (see the header).
  EndTasks();
  event_target_->Detach();
  event_target_->Release();
  task_target_->Release();
  // The members go now, in reverse order of the declarations.
}

void rg_my_main_window::EndTasks() {
  if (tasks_ended_) return;
  tasks_ended_ = true;
  // A worker inside the handler may be waiting for the UI thread to serve a control access:
  // release it before waiting for that handler.
  BeginShutdown();
  task_target_->Detach();
}

void rg_my_main_window::rg_LianJieShiJian() {
  created_event().Wire(&OnCreated, event_target_);
  destroying_event().Wire(&OnDestroying, event_target_);
  rg_ChaXunAnNiu.clicked_event().Wire(&OnButton, event_target_);
  rg_LengQueShiZhong.tick_event().Wire(&OnTick, event_target_);
  rg_DaoJiShiAnNiu.clicked_event().Wire(&OnButton, event_target_);
  rg_WangZhanLianJie.clicked_event().Wire(&OnLink, event_target_);
}

void rg_my_main_window::rg_ChuangJianZuJian() {
  rg_LianJieShiJian();
  if (QWidget* window = lanzhou::ui::WindowOf(*this))
    window->setWindowIcon(lanzhou::app::AppIcon());

  rg_edit_box::Style code_box;
  code_box.text_color = 0x000000;
  code_box.background_color = 0xFFFFFF;
  rg_FuJiaMaBianJiKuang.Create(*this, 101, {141, 54, 256, 40}, code_box);
  rg_FuJiaMaBianJiKuang.SetAccessibleName(W("请输入附加码"));

  rg_ChaXunAnNiu.Create(*this, 102, {413, 54, 136, 40}, W("查询并导出使用记录"), true);

  rg_edit_box::Style log_box;
  log_box.multi_line = true;
  log_box.text_color = 0x00FF00;
  log_box.background_color = 0x000000;
  // The box reaches one pixel past the right and four past the bottom edge; kept as is.
  rg_XinXiBianJiKuang.Create(*this, 103, {5, 102, 560, 328}, log_box);

  rg_LengQueShiZhong.Create(*this, 104, {517, 70, 26, 26});

  rg_DaoJiShiAnNiu.Create(*this, 105, {0, 22, 48, 32}, W("120"));
  rg_DaoJiShiAnNiu.SetVisible(false);

  rg_WangZhanLianJie.Create(*this, 106, {53, 14, 336, 32}, W("仅支持网站直接下单注测码查询j"));

  rg_TiShiBiaoQian.Create(*this, 107, {13, 62, 120, 32}, W("请输入附加码"));
}

std::int32_t rg_my_main_window::rg_ChuangJianWanBi(void* source, std::int32_t tag) {
  // A second instance ends inside this call.
  rg_JinZhiChongFuYunXing(W("岚舟查询"), W("程序已经运行了"));
  // Later instances reach this window through the instance lock.
  lanzhou::app::ServeInstanceRequests(*this);
  // The startup notice, shown until the first press of the query button clears the box. It
  // is fetched on a thread of its own, so the window shows at once; it fills the box when
  // it arrives, unless the window is gone by then or a press has already cleared the box (a
  // press locks the button for longer than the fetch may take).
  lanzhou::app::RunStepThenDeliver(
      lanzhou::ui::WindowOf(*this), [] { return lanzhou::FetchStartupNotice(); },
      [this](const CWString& notice) {
        if (rg_ChaXunAnNiu.enabled()) rg_XinXiBianJiKuang.SetText(notice);
      });
  return 0;
}

std::int32_t rg_my_main_window::rg_JiangBeiXiaoHui(void* source, std::int32_t tag) {
  // The window is gone: a later start is still refused, but no longer waits for an answer.
  lanzhou::app::StopServingInstanceRequests();
  // Closing the link makes a running query's middleware calls fail at once; an export that
  // has begun runs to its end. A new start is let through only after that: the export would
  // otherwise rename its workbook over the one a newer instance has written meanwhile.
  rg_GuanBiZhongJianJian();
  EndTasks();
  // Before the last word to the middleware, which may take the library's whole time-out.
  lanzhou::app::ReleaseInstanceLock();
  lanzhou::app::SendExitMessage();
  return 0;
}

std::int32_t rg_my_main_window::rg_AnNiuBeiDanJi(void* source, std::int32_t tag) {
  if (source != &rg_ChaXunAnNiu) return 0;
  lanzhou::app::StartQuery(*this, lanzhou::app::QueryStartSources::Program());
  return 0;
}

std::int32_t rg_my_main_window::rg_ShiZhongZhouQi(void* source, std::int32_t tag) {
  if (source != &rg_LengQueShiZhong) return 0;
  lanzhou::app::CooldownTick(*this);
  return 0;
}

std::int32_t rg_my_main_window::rg_LianJieBeiDanJi(void* source, std::int32_t tag) {
  // The list is downloaded at every click, on a thread of its own while the window goes on
  // serving its events; only the hyperlink box opens what it names, once the list is here.
  // A window closed before that opens nothing.
  const bool from_link_box = source == &rg_WangZhanLianJie;
  lanzhou::app::RunStepThenDeliver(
      lanzhou::ui::WindowOf(*this), &lanzhou::DownloadHyperlinkList,
      [from_link_box](const CWString& list) { lanzhou::OpenHyperlinkList(from_link_box, list); });
  return 0;
}

std::int32_t rg_my_main_window::rg_RenWuShiJian(void* source, std::int32_t tag,
                                                std::int64_t task_id) {
  if (task_id != rg_h_XianChengChi_XianChengLei::kUsageQueryTask) return 0;
  return rg_ChaXunShiYongJiLu();
}

void rg_my_main_window::rg_ShuChuRiZhi(const CWString& message) {
  const CWString line = lanzhou::usage::LogLine(lanzhou::usage::LocalTimeNow(), message);
  const int length = rg_XinXiBianJiKuang.TextLength();
  rg_XinXiBianJiKuang.SetSelection(length, length);
  rg_XinXiBianJiKuang.ScrollToCaret();
  rg_XinXiBianJiKuang.ReplaceSelection(line);
}

std::int32_t rg_my_main_window::rg_ChaXunShiYongJiLu() {
  lanzhou::app::MainWindowUsageQuery window(*this);
  return lanzhou::usage::RunUsageQuery(window, W(lanzhou::CurrentDeployment().support_contact));
}
