// rg_WangLaoFangWenLei_CurlBan: a web access object with the last response and a page fetch
// with fixed defaults (GET, 15-second time-out, "http://" added to a bare address).
// Made for one fetch and used by one thread.
#pragma once

#include <optional>

#include "web/response.h"
#include "web/web_access.h"

namespace lanzhou {

// The page fetch's bound on the whole transfer, name resolution and connection included.
inline constexpr std::int32_t kPageFetchTimeoutMs = 15000;

// Gives `url` the "http://" prefix unless "http://" or "https://" occurs in it anywhere
// (ASCII case ignored). Returns true when it changed the address.
bool AddHttpSchemeIfMissing(CWString& url);

}  // namespace lanzhou

class rg_WangLaoFangWenLei_CurlBan : public CObjectBase {
 public:
  const char* ClassName() const override { return "rg_WangLaoFangWenLei_CurlBan"; }

  // Fetches a page and returns its body bytes. `url` gets "http://" when it names no scheme
  // (the caller sees the changed address). A non-empty `byte_body` is sent as the body,
  // else `text_body` as rg_FangWen sends it. The out-arguments (each may be null) receive
  // the cookies, the header lines, the location and the status code as decimal text of
  // the new last response.
  CByteBuffer rg_WangYeFangWen(CWString& url, const std::optional<CWString>& text_body,
                               const std::optional<CByteBuffer>& byte_body,
                               const std::optional<rg_WenBenShuZuLei>& headers,
                               const CWString& cookie, rg_WenBenShuZuLei* cookies_out,
                               rg_WenBenShuZuLei* header_lines_out, CWString* location_out,
                               CWString* status_out, const std::optional<CWString>& accept_encoding,
                               const CWString& proxy, const CWString& proxy_user,
                               const CWString& proxy_password);

  // The same; the body decoded as UTF-8 up to its first zero byte.
  CWString rg_WangYeFangWenWenBen(
      CWString& url, const std::optional<CWString>& text_body,
      const std::optional<CByteBuffer>& byte_body, const std::optional<rg_WenBenShuZuLei>& headers,
      const CWString& cookie, rg_WenBenShuZuLei* cookies_out, rg_WenBenShuZuLei* header_lines_out,
      CWString* location_out, CWString* status_out, const std::optional<CWString>& accept_encoding,
      const CWString& proxy, const CWString& proxy_user, const CWString& proxy_password);

  rg_WangLaoFangWenLei& access() { return access_; }
  const rg_WangYeFangWenXiangYingLei& last_response() const { return last_response_; }

 private:
  rg_WangLaoFangWenLei access_;
  rg_WangYeFangWenXiangYingLei last_response_;
};
