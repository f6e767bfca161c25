/*
 * Runs the life of an rg_form window. Create builds a FormWindow, gives it a font sized from the
 * primary screen's DPI, fixes its size to the subclass's client size and centres it. It then runs
 * rg_ChuangJianZuJian and raises the created event. However the window is deleted (close box with
 * WA_DeleteOnClose, DestroyWindow or the form's destructor), ~FormWindow calls
 * Impl::WindowDestroying. Because the window is held by a QPointer, it reads null once Qt has
 * deleted it.
 */
#include "runtime/ui/form.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

#include "runtime/ui/control_core.h"
#include "runtime/ui/form_impl.h"

namespace lanzhou::ui {

// Example: 96 dpi gives 96*9/72 = 12 pixels, and 120 dpi gives 15.
int NinePointPixelHeight(double dpi) { return static_cast<int>(dpi * 9 / 72); }

FormWindow::FormWindow(rg_form::Impl* form)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      form_(form) {
  // Closing the window deletes it, which is how the close box and Close() end the window.
  setAttribute(Qt::WA_DeleteOnClose);
}

FormWindow::~FormWindow() { form_->WindowDestroying(); }

}  // namespace lanzhou::ui

using lanzhou::ui::FormWindow;

void rg_form::Impl::WindowDestroying() {
  // owner_gone is set by ~rg_form, whose subclass part is already gone, so no handler is run then.
  if (!owner_gone) destroying.Raise(owner);
  if (quit_on_destroy) QCoreApplication::quit();
}

rg_form::rg_form() : impl_(std::make_unique<Impl>(this)) {}

rg_form::~rg_form() {
  // Set before the delete, so that the WindowDestroying it triggers skips the destroying event;
  // deleting a null pointer does nothing.
  impl_->owner_gone = true;
  impl_->bridge->BeginShutdown();
  delete impl_->window.data();
}

bool rg_form::Create() {
  if (impl_->window) return false;
  auto* window = new FormWindow(impl_.get());
  impl_->window = window;

  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen, 96 dpi is assumed, which gives a 12-pixel font.
  const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(lanzhou::ui::NinePointPixelHeight(dpi));
  impl_->font = font;
  window->setFont(font);

  window->setWindowTitle(lanzhou::ui::ToQt(impl_->title));
  // ClientWidth and ClientHeight are virtual calls into the subclass, valid here because
  // construction has finished.
  window->setFixedSize(ClientWidth(), ClientHeight());
  // With its platform window made, the frame around the client area is known where the
  // platform can tell it before the window is shown.
  (void)window->winId();
  if (screen) {
    const QRect desk = screen->geometry();
    // The outer frame size is used for centring: on a 1920x1080 desk at the origin, a 400x300
    // frame moves to (760, 390).
    const QSize outer = window->frameGeometry().size();
    window->move(desk.x() + (desk.width() - outer.width()) / 2,
                 desk.y() + (desk.height() - outer.height()) / 2);
  }

  // Runs after the window and its font exist, since controls are parented to impl().window.
  rg_ChuangJianZuJian();
  impl_->created.Raise(this);
  return true;
}

void rg_form::Show() {
  if (impl_->window) impl_->window->show();
}

void rg_form::Close() {
  if (impl_->window) impl_->window->close();
}

// Deletes the window at once, so the destroying event is raised before this returns.
void rg_form::DestroyWindow() { delete impl_->window.data(); }

bool rg_form::created() const { return !impl_->window.isNull(); }

void rg_form::RestoreAndRaise() {
  QWidget* window = impl_->window.data();
  if (!window) return;
  // The minimised bit is cleared first, so showNormal restores the window instead of leaving it
  // iconified.
  window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->showNormal();
  window->raise();
  window->activateWindow();
}

CWString rg_form::title() const { return impl_->title; }

void rg_form::SetTitle(const CWString& title) {
  impl_->title = title;
  if (impl_->window) impl_->window->setWindowTitle(lanzhou::ui::ToQt(title));
}

void rg_form::SetQuitOnDestroy(bool quit) { impl_->quit_on_destroy = quit; }

int rg_form::font_pixel_height() const { return impl_->font.pixelSize(); }

rg_ShiJianCao& rg_form::created_event() { return impl_->created; }
rg_ShiJianCao& rg_form::destroying_event() { return impl_->destroying; }

void rg_form::BeginShutdown() { impl_->bridge->BeginShutdown(); }

const std::shared_ptr<lanzhou::ui::UiBridge>& rg_form::bridge() const { return impl_->bridge; }
