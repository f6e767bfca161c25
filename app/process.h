// The process from start to end: the HTTP library's global set-up, the application
// initialisation, rg_QiDong under the error trap, the UI event loop, the application
// object's destruction and the exit handlers.
#pragma once

#include <string>
#include <thread>

#include "runtime/text.h"

namespace lanzhou::app {

// Process-wide values written once during the initialisation and only read afterwards.
struct StartupValues {
  // This build has no COM: the flag stays false and nothing is uninitialised at exit.
  bool com_initialised = false;
  // max(1, dpi / 96) of the primary screen; kept, the window layout uses unscaled pixels.
  double display_scale = 1.0;
  std::thread::id main_thread;
  std::string command_line;
};
const StartupValues& Startup();

// The caption of the error trap's boxes.
CWString RuntimeErrorCaption();
// "俘获到异常,代码值为: %d, 描述为: %s" with the code and the description.
CWString RuntimeErrorText(std::int32_t code, const CWString& description);
// The text shown for any other failure escaping rg_QiDong.
CWString UnmanagedFailureText();

// Runs the program and returns its exit code: 0 after the main window was closed (by its
// close box, or by SIGTERM, SIGINT or SIGHUP: exit_signals.h), -1 after a start-up failure
// (the box with the caption "运行时异常" has been shown). Once the start has passed the
// single-instance guard, it removes what saves of an earlier, killed run left behind in the
// current directory (usage/usage_workbook.h).
int RunProcess(int argc, char** argv);

}  // namespace lanzhou::app
