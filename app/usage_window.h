// The main window as the usage query sees it (usage/usage_query.h): the code box, the
// window's connection id field, the log line and the failure box owned by the window.
//
// Threads: made and used on the task pool's worker while the window object lives (the
// window's destruction waits for the task event that runs the query). Control accesses wait
// for the UI thread; once the window is gone they do nothing.
#pragma once

#include <cstdint>

#include "runtime/text.h"
#include "usage/usage_query.h"

class rg_my_main_window;

namespace lanzhou::app {

class MainWindowUsageQuery final : public usage::UsageQueryWindow {
 public:
  explicit MainWindowUsageQuery(rg_my_main_window& window) : window_(window) {}

  CWString ReadCode() override;
  void StoreConnectionId(std::int32_t id) override;
  void Log(const CWString& message) override;
  void ShowQueryFailure() override;

 private:
  rg_my_main_window& window_;
};

}  // namespace lanzhou::app
