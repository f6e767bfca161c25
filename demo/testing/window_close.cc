/*
 * Opens a connection of its own to the X display, sends the window one WM_PROTOCOLS client message
 * carrying WM_DELETE_WINDOW, flushes it with XSync and closes the connection again.
 */
#include "demo/testing/window_close.h"

#include <X11/Xlib.h>

namespace lanzhou::testing {

bool AskToClose(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

}  // namespace lanzhou::testing
