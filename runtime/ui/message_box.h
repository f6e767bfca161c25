// Message boxes of the window toolkit.
#pragma once

#include "runtime/text.h"

class rg_form;

namespace lanzhou::ui {

enum class MessageIcon { kNone, kInformation, kWarning, kError };

// Shows a modal box with `text`, `caption`, `icon` and an OK button, and returns when it is
// closed. `owner` is the form whose window owns the box, or null for none.
//
// The caption and the text also go to standard error as one line ("caption: text"), so a
// run without a visible screen keeps a record of what it told the user. On a platform where
// nobody can see or answer a window (Qt's "offscreen" and "minimal" platforms) the box is
// not waited for.
//
// Threads: the UI thread; or any thread when `owner` is given: the box is then shown on the
// UI thread through the owner's bridge, and the call returns at once when that bridge is
// shutting down.
void ShowMessageBox(rg_form* owner, const CWString& text, const CWString& caption,
                    MessageIcon icon);

// Writes "caption: text" and a line feed to standard error in one write.
void EchoMessage(const CWString& caption, const CWString& text);

// True on a platform where no window can be seen (see ShowMessageBox).
bool IsHeadlessPlatform();

}  // namespace lanzhou::ui
