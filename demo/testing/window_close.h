// Test support: closing a window of another process on an X display as a window manager
// does for the close box.
#pragma once

#include <string>

namespace lanzhou::testing {

// Sends WM_DELETE_WINDOW to `window` on `display` (":<n>"). False when the display cannot
// be opened or the message cannot be sent.
bool AskToClose(const std::string& display, unsigned long window);

}  // namespace lanzhou::testing
