// The single-instance guard and the lookup of the running instance's window.
//
// The first instance takes a per-user instance lock named after the guard's name (see
// platform/os/instance_lock.h) and keeps it until its window is gone and a running usage
// query has ended. A later instance shows the countdown box, asks the running instance to
// restore and raise its window, and ends with exit code 0 at once, without any teardown.
//
// On this platform a process cannot list or raise another process's windows itself, so the
// running instance publishes its main window through the lock (ServeInstanceRequests): it
// answers a request for its top-level windows, and restores and raises its window when asked.
//
// Threads: the UI thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime/text.h"

class rg_form;

// A top-level window of a running instance of this program.
struct rg_WindowHandle {
  std::string lock_name;  // the instance lock through which the window is reached
  pid_t pid = 0;
  explicit operator bool() const { return pid != 0; }
};

// A window record: handle, title, class name and the id of the owning process.
struct rg_ChuangKouXinXiLei_n {
  rg_WindowHandle handle;
  CWString title;
  CWString class_name;
  pid_t pid = 0;
};
using rg_ChuangKouXinXiZu_n = std::vector<rg_ChuangKouXinXiLei_n>;

// Returns to the caller only when no other instance holds `name` ("禁止重复运行程序" when
// empty); otherwise shows the countdown box with `message` ("请勿重复运行该程序！" when
// empty), raises the running instance's window and ends the process with exit code 0.
// Where no lock can be taken (this user has no private folder for it), another running
// process of this program file counts as the instance that holds the name.
void rg_JinZhiChongFuYunXing(const CWString& name, const CWString& message);

// The id of the first running process (in process id order, this one included) whose
// executable file name equals `name`, ignoring the case of ASCII letters; 0 when none.
pid_t rg_QuJinChengID(const CWString& name);

// The top-level windows published by the instance that holds the guard's lock, in the
// order it lists them; empty when none answers.
rg_ChuangKouXinXiZu_n rg_MeiJuChuangKou();

// The window of the running process named `name`: the first published window whose process
// is a process of that name. No window when rg_QuJinChengID(name) is 0 or none matches.
rg_WindowHandle rg_QuJinChengChuangKou(const CWString& name);

// Un-minimises, shows, restores and raises `window`; does nothing without a window.
void rg_ZhiQianChuangKou(const rg_WindowHandle& window);

namespace lanzhou::app {

// The guard's lock name as the last call of rg_JinZhiChongFuYunXing used it.
std::string GuardLockName();

// Makes `window` the window this instance publishes through its instance lock; from then on
// the UI thread answers the requests of later instances. Does nothing when this process
// does not hold the lock. The serving ends when the window is destroyed.
void ServeInstanceRequests(rg_form& window);

// Stops answering later instances while the lock is still held: they are still refused,
// and their requests fail at once instead of waiting for an answer. Called when the window
// is gone. Does nothing when this process holds no lock.
void StopServingInstanceRequests();

// Lets the instance lock go: later instances start normally from now on, and requests are
// no longer served. Called when the window is gone and a running usage query (with its
// export) has ended, before the program's last words to the middleware. Does nothing when
// this process holds no lock.
void ReleaseInstanceLock();

// Takes the instance lock `name` for this process for the rest of its life, if it is free;
// returns whether this process holds it now (until ReleaseInstanceLock). Exposed for tests.
bool TakeInstanceLock(const std::string& name, bool* held_by_another);

}  // namespace lanzhou::app
