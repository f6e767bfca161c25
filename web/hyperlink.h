// The hyperlink's destination: every click downloads a one-line list from
// CurrentDeployment().list_host and opens the address it holds.
//
// The list is remote input, so only an http or https address is opened from it; a list
// that names a file, a program or any other scheme opens nothing.
#pragma once

#include <functional>

#include "runtime/text.h"

namespace lanzhou {

// The hyperlink list's path on CurrentDeployment().list_host.
inline constexpr char16_t kHyperlinkListPath[] = u"/liebiao/qvzcmwz.txt";

// Opens a target as rg_DaKaiWangZhi does (target, window-show code).
using AddressOpener = std::function<bool(const CWString& target, int show)>;

enum class HyperlinkOutcome {
  kOpened,          // the opener was called and succeeded
  kOpenFailed,      // the opener was called and failed
  kNotAWebAddress,  // the list held no http or https address; nothing was opened
  kNotFromLinkBox,  // the click came from another control; nothing was opened
};

// True when `text` begins with "http://" or "https://" (scheme in any case) and names
// something after it. The text is otherwise taken as it is.
bool IsWebAddress(const CWString& text);

// The click handler's first half: the list text as the list server gives it now (the
// download is bounded; a failed one gives the empty text). Any thread.
CWString DownloadHyperlinkList();

// The second half: when the click came from the hyperlink box, opens the whole list text,
// unchanged, with `opener` and show code -1. Runs on the calling (window) thread and blocks
// it for the open.
HyperlinkOutcome OpenHyperlinkList(bool from_link_box, const CWString& list,
                                   const AddressOpener& opener);
// The same with the desktop's opener, rg_DaKaiWangZhi.
HyperlinkOutcome OpenHyperlinkList(bool from_link_box, const CWString& list);

// Both halves in a row on the calling thread: the download (on every click, whatever the
// source), then the open.
HyperlinkOutcome FollowHyperlinkList(bool from_link_box, const AddressOpener& opener);

}  // namespace lanzhou
