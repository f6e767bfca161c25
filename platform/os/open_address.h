// Opening a web address, file or folder with the desktop's handlers.
//
// Helper programs are started with argument vectors, never through a shell, so a target is
// always one argument whatever characters it holds. The call blocks the calling thread for
// at most a few seconds (the helpers' start); a helper still running after that is left to
// run and reaped in the background.
#pragma once

#include "runtime/text.h"

// Opens `target`:
//  - "browse://<path>" (prefix in any case): asks the desktop's file manager to show the
//    item selected (org.freedesktop.FileManager1 on the session bus), else opens the folder
//    holding it; returns true.
//  - anything else: "xdg-open <target>"; true when it succeeds (or is still busy starting
//    the handler after its grace period).
//  - when that fails: the default web browser ("sensible-browser", then "x-www-browser",
//    then "www-browser") with the target as its one argument; true when one starts and does
//    not fail within half a second.
//  A target beginning with "-" opens nothing: the helpers would take it for an option.
// `show` is a window-show code; the desktop decides how windows appear here, so it is not
// used. May be called on any thread.
bool rg_DaKaiWangZhi(const CWString& target, int show);

namespace lanzhou {

// "file://" followed by `path` percent-escaped (unreserved characters and '/' kept).
std::string FileUri(const std::string& path);

}  // namespace lanzhou
