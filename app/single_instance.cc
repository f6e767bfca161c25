#include "app/single_instance.h"

#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>

#include "app/countdown_box.h"
#include "platform/os/instance_lock.h"
#include "platform/os/process_list.h"
#include "runtime/ui/form.h"
#include "runtime/ui/qt_access.h"

using lanzhou::W;
using lanzhou::WideToUtf8;
using namespace std::chrono_literals;

namespace {

// Requests of a later instance.
constexpr char kListWindows = 'I';
constexpr char kRaise = 'R';

// How long a later instance waits for the running one to answer.
constexpr auto kAskTimeout = 5000ms;

// The lock this process holds, from the guard until the window is gone, and the notifier
// that serves its requests (owned by the window).
lanzhou::os::InstanceLock* held_lock = nullptr;
QPointer<QSocketNotifier> request_notifier;
std::string guard_name;

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// One line per window: pid, title and class name, separated by tabs.
std::string ListWindowsReply(const rg_form& form, QWidget* window) {
  if (window == nullptr) return {};
  std::string title = window->windowTitle().toStdString();
  for (char& c : title) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return std::to_string(::getpid()) + "\t" + title + "\t" + form.ClassName() + "\n";
}

}  // namespace

namespace lanzhou::app {

std::string GuardLockName() { return guard_name; }

void StopServingInstanceRequests() {
  // The notifier watches the listening descriptor: it goes first.
  delete request_notifier.data();
  if (held_lock != nullptr) held_lock->StopListening();
}

void ReleaseInstanceLock() {
  StopServingInstanceRequests();
  delete held_lock;
  held_lock = nullptr;
}

bool TakeInstanceLock(const std::string& name, bool* held_by_another) {
  guard_name = name;
  *held_by_another = false;
  if (held_lock != nullptr) return true;
  os::InstanceLock::Outcome outcome;
  std::unique_ptr<os::InstanceLock> lock = os::InstanceLock::Acquire(name, &outcome);
  *held_by_another = outcome == os::InstanceLock::Outcome::kHeldByAnother;
  held_lock = lock.release();  // kept until ReleaseInstanceLock
  return held_lock != nullptr;
}

void ServeInstanceRequests(rg_form& form) {
  QWidget* window = ui::WindowOf(form);
  if (held_lock == nullptr || window == nullptr) return;
  auto* notifier = new QSocketNotifier(held_lock->fd(), QSocketNotifier::Read, window);
  request_notifier = notifier;
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&form, window] {
    while (std::optional<os::InstanceRequest> request = held_lock->Accept(1000ms)) {
      if (request->command() == kRaise) {
        form.RestoreAndRaise();
        std::fprintf(stderr, "lanzhou-query: restored and raised the window for process %d\n",
                     static_cast<int>(request->peer_pid()));
        request->Reply("raised\n");
      } else if (request->command() == kListWindows) {
        request->Reply(ListWindowsReply(form, window));
      }
    }
  });
}

}  // namespace lanzhou::app

void rg_JinZhiChongFuYunXing(const CWString& name, const CWString& message) {
  const CWString event_name = name.empty() ? W("禁止重复运行程序") : name;
  bool held_by_another = false;
  // Taking the name is one atomic step: of two instances started together one passes.
  if (lanzhou::app::TakeInstanceLock(WideToUtf8(event_name), &held_by_another)) return;
  if (!held_by_another) {
    // No private place for the lock: a running copy of this program refuses the start
    // instead (of two copies started together, both may be refused).
    const bool refused = lanzhou::os::AnotherProcessRunsThisProgram();
    std::fprintf(stderr, "lanzhou-query: no private folder for the start-up guard; %s\n",
                 refused ? "another run of this program refuses this start"
                         : "no other run of this program");
    if (!refused) return;
  }

  const CWString text = message.empty() ? W("请勿重复运行该程序！") : message;
  rg_DaoJiShiXinXiKuang(text, W("提示！"));
  const rg_WindowHandle window =
      rg_QuJinChengChuangKou(lanzhou::Utf8ToWide(lanzhou::os::ProgramFileName()));
  rg_ZhiQianChuangKou(window);
  lanzhou::os::ExitProcessNow(0);
}

pid_t rg_QuJinChengID(const CWString& name) {
  const std::string wanted = LowerAscii(WideToUtf8(name));
  for (const lanzhou::os::ProcessEntry& process : lanzhou::os::ListProcesses()) {
    if (LowerAscii(process.executable_name) == wanted) return process.pid;
  }
  return 0;
}

rg_ChuangKouXinXiZu_n rg_MeiJuChuangKou() {
  rg_ChuangKouXinXiZu_n windows;
  const std::string lock_name = lanzhou::app::GuardLockName();
  if (lock_name.empty()) return windows;
  const std::optional<std::string> reply =
      lanzhou::os::AskInstance(lock_name, kListWindows, kAskTimeout);
  if (!reply) return windows;
  std::istringstream lines(*reply);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string pid, title, class_name;
    if (!std::getline(fields, pid, '\t') || !std::getline(fields, title, '\t')) continue;
    std::getline(fields, class_name);
    rg_ChuangKouXinXiLei_n record;
    record.pid = static_cast<pid_t>(lanzhou::ReadDecimal(lanzhou::Utf8ToWide(pid)));
    record.handle = {lock_name, record.pid};
    record.title = lanzhou::Utf8ToWide(title);
    record.class_name = lanzhou::Utf8ToWide(class_name);
    windows.push_back(std::move(record));
  }
  return windows;
}

rg_WindowHandle rg_QuJinChengChuangKou(const CWString& name) {
  if (rg_QuJinChengID(name) == 0) return {};
  // Every process of that name counts, not only the first: the first may be this one,
  // which has no window to offer.
  const std::string wanted = LowerAscii(WideToUtf8(name));
  const std::vector<lanzhou::os::ProcessEntry> processes = lanzhou::os::ListProcesses();
  for (const rg_ChuangKouXinXiLei_n& record : rg_MeiJuChuangKou()) {
    for (const lanzhou::os::ProcessEntry& process : processes) {
      if (process.pid == record.pid && LowerAscii(process.executable_name) == wanted) {
        return record.handle;  // a published window is its own root owner
      }
    }
  }
  return {};
}

void rg_ZhiQianChuangKou(const rg_WindowHandle& window) {
  if (!window) return;
  lanzhou::os::AskInstance(window.lock_name, kRaise, kAskTimeout);
}
