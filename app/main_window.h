// rg_my_main_window: the program's only window.
//
// Seven visible controls (the prompt, the code box, the query button, the hyperlink box and
// the black log box) and a hidden countdown button, a cooldown timer, the texts a query
// needs, and the event target that every event of the window goes through. Events reach the
// handlers below; each handler returns an integer that nobody reads.
//
// Life: constructed with the application object (title set, event targets created) ->
// Create() (from rg_QiDong): rg_ChuangJianZuJian wires the events and creates the controls,
// then the created event runs rg_ChuangJianWanBi -> shown -> closing the window runs
// rg_JiangBeiXiaoHui while the controls still exist, which calls EndTasks() (waiting for a
// running usage query) -> object destruction at process end: EndTasks() once more (nothing
// left to do after a close), the UI bridge is told that the window shuts down, the event
// target is detached, then the members are destroyed in reverse order.
//
// The task event reaches the window on a worker, through a target of its own. It has to be
// detached before the destruction of the object begins: from then on the object is only
// partly there (a derived part's members are gone and its handler overrides no longer
// apply), and a task still inside its handler would be running on it. The close path does
// that. An owner that destroys the object while its window is still open calls EndTasks()
// first (a derived class in the first line of its destructor); for a window of this very
// class, the destructor's own call is early enough.
//
// Threads: the UI thread for everything but the task event, which arrives on the task
// pool's worker; the handlers of the control events run on the UI thread. Controls may be
// read and written from the worker (see runtime/ui/control.h).
#pragma once

#include <cstdint>

#include "app/task_runner.h"
#include "middleware/middleware_client.h"
#include "runtime/event.h"
#include "runtime/text.h"
#include "runtime/ui/button.h"
#include "runtime/ui/edit_box.h"
#include "runtime/ui/form.h"
#include "runtime/ui/hyperlink_box.h"
#include "runtime/ui/label.h"
#include "runtime/ui/timer.h"

class rg_my_main_window : public rg_form {
 public:
  rg_my_main_window();
  ~rg_my_main_window() override;

  const char* ClassName() const override { return "rg_my_main_window"; }

  int ClientWidth() const override { return 564; }
  int ClientHeight() const override { return 426; }
  // Wires the events, then creates the controls in id order 101 to 107.
  void rg_ChuangJianZuJian() override;
  // Wires, in order: created, about to be destroyed, query button clicked, cooldown tick,
  // countdown button clicked, hyperlink clicked.
  void rg_LianJieShiJian() override;

  // Handlers. Virtual so that a test can see which event reaches which handler.
  //
  // Created, after the controls exist: the single-instance guard, then the startup notice,
  // fetched on a thread of its own; the box fills when it arrives.
  virtual std::int32_t rg_ChuangJianWanBi(void* source, std::int32_t tag);
  // The window is about to be destroyed (it is no longer shown): the link is closed, a
  // running usage query is waited for (EndTasks), the start-up guard is let go, then the
  // middleware is told that the client tool exits.
  virtual std::int32_t rg_JiangBeiXiaoHui(void* source, std::int32_t tag);
  // A button was clicked; only the query button starts anything.
  virtual std::int32_t rg_AnNiuBeiDanJi(void* source, std::int32_t tag);
  // A timer ticked; only the cooldown timer counts anything.
  virtual std::int32_t rg_ShiZhongZhouQi(void* source, std::int32_t tag);
  // A click that may open the hyperlink list's address (web/hyperlink.h). Returns at once:
  // the list is downloaded on a thread of its own (app/blocking_step.h) and, when the click
  // came from the hyperlink box, opened on the UI thread once it arrives, unless the window
  // has gone by then. Without a window nothing is downloaded.
  virtual std::int32_t rg_LianJieBeiDanJi(void* source, std::int32_t tag);
  // The task event, on the task pool's worker: task 5 is the usage query.
  virtual std::int32_t rg_RenWuShiJian(void* source, std::int32_t tag, std::int64_t task_id);

  // Appends a time-stamped line to the log box (see usage/log_line.h): the caret goes to
  // the end, is scrolled into view, and the line replaces the empty selection there. A log
  // box without a window drops the line. Any thread; from a worker each step waits for the
  // UI thread.
  void rg_ShuChuRiZhi(const CWString& message);
  // The usage query, on the task pool's worker. Always returns 0.
  std::int32_t rg_ChaXunShiYongJiLu();

  // Ends the task event's deliveries: the UI bridge stops serving workers (a running task's
  // control accesses return at once), a delivery in progress is waited for, and every later
  // task event is dropped. Idempotent. UI thread, outside the task's own handler.
  void EndTasks();

  // The window's event target, shared by every event slot of the window.
  rg_ShiJianMuBiao* event_target() const { return event_target_; }

  // The members, in declaration (and construction) order.
  rg_edit_box rg_FuJiaMaBianJiKuang;          // 101: the additional code typed by the user
  rg_button1 rg_ChaXunAnNiu;                  // 102: the query button
  rg_edit_box rg_XinXiBianJiKuang;            // 103: the log and notice box
  rg_timer rg_LengQueShiZhong;                // 104: the cooldown timer
  rg_button1 rg_DaoJiShiAnNiu;                // 105: hidden; caption = remaining cooldown seconds
  rg_ChaoJiLianJieKuang rg_WangZhanLianJie;   // 106: the hyperlink box
  rg_label rg_TiShiBiaoQian;                  // 107: the prompt in front of the code box
  rg_ZhongJianJianKeHuDuanLei_n rg_KeHuDuan;  // the middleware client object
  std::int32_t rg_LianJieHao = 0;             // connection id of the usage query
  rg_h_XianChengChi_XianChengLei rg_XianChengChi;  // the background task object
  std::int32_t rg_ChaXunCiShu = 0;                 // successful middleware connections in this run
  CWString rg_FuWuQiIP;                            // middleware server address
  CWString rg_FuWuQiDuanKou;                       // middleware server port, as text
  CWString rg_PeiZhiWenBen;                        // the configuration text last obtained

 private:
  rg_ShiJianMuBiao* event_target_;
  // The task slot's target, detached by EndTasks() while the rest still delivers.
  rg_ShiJianMuBiao* task_target_;
  bool tasks_ended_ = false;  // UI thread
};
