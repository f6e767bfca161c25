#include "app/process.h"

#include <curl/curl.h>

#include <QApplication>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/application.h"
#include "app/blocking_step.h"
#include "app/exit_signals.h"
#include "deploy/deployment.h"
#include "middleware/client_binding.h"
#include "middleware/library_start.h"
#include "platform/os/process_list.h"
#include "runtime/ui/message_box.h"
#include "usage/usage_workbook.h"

namespace lanzhou::app {
namespace {

StartupValues startup_values;

// The exit handlers, in order: COM (none in this build), the libraries of the binding
// table, the HTTP library.
void RunExitHandlers() {
  middleware::TheClientBinding().Unload();
  curl_global_cleanup();
}

std::string JoinArguments(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

}  // namespace

const StartupValues& Startup() { return startup_values; }

CWString RuntimeErrorCaption() { return W("运行时异常"); }

CWString RuntimeErrorText(std::int32_t code, const CWString& description) {
  return W("俘获到异常,代码值为: ") + DecimalText(code) + W(", 描述为: ") + description;
}

CWString UnmanagedFailureText() { return W("程序在运行时抛出了未被管理的异常"); }

int RunProcess(int argc, char** argv) {
  // Before anything else: the HTTP library with all its features, and the CA bundle handed
  // to the middleware client library while this is the only thread (it goes through the
  // environment).
  curl_global_init(CURL_GLOBAL_ALL);
  middleware::HandCaBundleToLibrary(CurrentDeployment().ca_bundle);

  QApplication qt(argc, argv);
  QApplication::setApplicationName(QStringLiteral("lanzhou-query"));
  QGuiApplication::setDesktopFileName(QStringLiteral("lanzhou-query"));
  // The event loop ends when the main window is destroyed, not when windows close.
  QApplication::setQuitOnLastWindowClosed(false);

  startup_values.main_thread = std::this_thread::get_id();
  startup_values.command_line = JoinArguments(argc, argv);
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  startup_values.display_scale = std::max(1.0, dpi / 96.0);

  std::unique_ptr<CObjectBase> object = std::make_unique<rg_startup_class>(os::ProgramFolder());
  auto* program = dynamic_cast<rg_ChuangKouChengXuLei*>(object.get());
  if (program == nullptr) return -1;
  auto* application = static_cast<rg_startup_class*>(program);

  int exit_code = 0;
  bool started = false;
  try {
    started = application->rg_QiDong();
  } catch (const RuntimeError& error) {
    ui::ShowMessageBox(nullptr, RuntimeErrorText(error.code(), error.description()),
                       RuntimeErrorCaption(), ui::MessageIcon::kError);
    exit_code = -1;
  } catch (...) {
    ui::ShowMessageBox(nullptr, UnmanagedFailureText(), RuntimeErrorCaption(),
                       ui::MessageIcon::kError);
    exit_code = -1;
  }
  if (started && application->main_window().created()) {
    // Past the guard no other run of this user is saving a workbook: a temporary file a
    // minute old is a leftover.
    usage::RemoveLeftoverWorkbookFiles();
    const ExitSignals exit_signals(application->main_window());
    exit_code = QApplication::exec();
  }

  object.reset();  // destroys the main window object
  if (StepThreadsRunning()) {
    // A download or probe whose window closed on it is still running and would meet the
    // HTTP library's cleanup; the process ends without the exit handlers instead of
    // waiting for its time-out.
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  RunExitHandlers();
  return exit_code;
}

}  // namespace lanzhou::app
