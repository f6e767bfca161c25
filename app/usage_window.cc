#include "app/usage_window.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include "app/main_window.h"
#include "runtime/ui/message_box.h"
#include "runtime/ui/ui_bridge.h"

namespace lanzhou::app {

CWString MainWindowUsageQuery::ReadCode() { return window_.rg_FuJiaMaBianJiKuang.text(); }

void MainWindowUsageQuery::StoreConnectionId(std::int32_t id) { window_.rg_LianJieHao = id; }

void MainWindowUsageQuery::Log(const CWString& message) { window_.rg_ShuChuRiZhi(message); }

void MainWindowUsageQuery::ShowQueryFailure() {
  // On the UI thread as a whole, so the focus read before the box is the one given back.
  window_.bridge()->Run([this] {
    const QPointer<QWidget> focus = QApplication::focusWidget();
    ui::ShowMessageBox(&window_, u"查询失败,请检查网络", u"信息:", ui::MessageIcon::kNone);
    if (focus) focus->setFocus();
  });
}

}  // namespace lanzhou::app
