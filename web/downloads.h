// The program's downloads: the configuration texts, the startup notice and the hyperlink
// list are all fetched the same way and read as UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/text.h"
#include "runtime/text_array.h"

namespace lanzhou {

// Every download the program makes is bounded, so a server that never answers cannot hold
// the window for longer than this (name resolution and connection included).
inline constexpr std::int32_t kDownloadTimeoutMs = 15000;

// The startup notice's path on CurrentDeployment().notice_host.
inline constexpr char16_t kNoticePath[] = u"/qvcjshuju/qvcjwzgg.txt";

// "https://" + host + path.
CWString HttpsAddress(const std::string& host, std::u16string_view path);

// GET `url` with a fresh web access object: no body, the given request header lines (none
// when absent), no cookie, every encoding libcurl decodes, no proxy, kDownloadTimeoutMs, no
// files. Returns the body decoded as UTF-8 up to its first zero byte: the empty text or an
// error page's text when the download fails. A body beyond kMaxBodyBytes (4 MiB), or one
// that an https address would have fetched over plain http after a redirect, counts as a
// failed download (see web/web_access.h). Blocks the calling thread; any thread may call.
CWString DownloadText(const CWString& url,
                      const std::optional<rg_WenBenShuZuLei>& headers = std::nullopt);

// The startup notice text from CurrentDeployment().notice_host, unchanged (line breaks
// kept); the empty text when it cannot be fetched.
CWString FetchStartupNotice();

}  // namespace lanzhou
