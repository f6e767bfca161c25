// rg_form: a top-level window of the window toolkit, and the two interfaces through which
// the toolkit asks the subclass for its content.
//
// Life of a form: construct (no window yet) -> Create() makes the window hidden and centred
// on the screen with the client size the subclass reports, runs rg_ChuangJianZuJian (the
// subclass creates its controls there) and then raises the created event -> Show() ->
// the window is destroyed (close box, Close() or DestroyWindow()): the about-to-be-destroyed
// event is raised while the controls still exist, then the window and every control widget
// go away -> the object is destroyed.
//
// The form's window has a fixed frame with title bar, system menu, minimise and close boxes,
// no maximise box, and is not resizable. Every control gets the form's font: the platform's
// default GUI font face at 9 points (NinePointPixelHeight of the screen's logical DPI).
//
// The form owns a UiBridge that its controls use for access from other threads. An owner
// that waits for a worker in its destruction calls BeginShutdown() first (see ui_bridge.h).
// An object destroyed while its window is still there destroys the window without raising
// the about-to-be-destroyed event (its subclass is gone by then).
//
// Threads: every operation on the UI thread; QApplication must exist before Create().
#pragma once

#include <memory>

#include "runtime/event.h"
#include "runtime/object_base.h"
#include "runtime/text.h"
#include "runtime/ui/geometry.h"

namespace lanzhou::ui {
class UiBridge;
}

// What the toolkit asks of a window: its client size and the wiring of its events.
class IWinFormEventListener {
 public:
  virtual int ClientWidth() const = 0;
  virtual int ClientHeight() const = 0;
  virtual void rg_LianJieShiJian() = 0;

 protected:
  ~IWinFormEventListener() = default;
};

// What the toolkit asks of a container: the creation of its child controls.
class IContainerEventListener {
 public:
  virtual void rg_ChuangJianZuJian() = 0;

 protected:
  ~IContainerEventListener() = default;
};

class rg_form : public CObjectBase, public IWinFormEventListener, public IContainerEventListener {
 public:
  rg_form();
  rg_form(const rg_form&) = delete;
  rg_form& operator=(const rg_form&) = delete;
  ~rg_form() override;

  const char* ClassName() const override { return "rg_form"; }

  // Creates the window (hidden), runs rg_ChuangJianZuJian, then raises the created event
  // with this form as source. Returns false when the window exists already.
  bool Create();
  // Shows the window normally; no effect without a window.
  void Show();
  // As the close box: the window is destroyed (once control returns to the event loop).
  void Close();
  // Destroys the window now.
  void DestroyWindow();
  // True while the window exists.
  bool created() const;

  // Un-minimises, shows, raises and activates the window.
  void RestoreAndRaise();

  CWString title() const;
  void SetTitle(const CWString& title);

  // When set, the destruction of the window ends the application's event loop.
  void SetQuitOnDestroy(bool quit);

  // The font every control gets, as its pixel height (the face is the platform default).
  int font_pixel_height() const;

  // Events raised with this form as source, on the UI thread.
  rg_ShiJianCao& created_event();
  rg_ShiJianCao& destroying_event();

  void BeginShutdown();
  const std::shared_ptr<lanzhou::ui::UiBridge>& bridge() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
