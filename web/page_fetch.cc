#include "web/page_fetch.h"

#include "web/text_helpers.h"

namespace lanzhou {

bool AddHttpSchemeIfMissing(CWString& url) {
  // Deliberately not anchored at the start: a scheme anywhere in the text counts.
  if (FindIgnoringAsciiCase(url, u"http://") != CWString::npos ||
      FindIgnoringAsciiCase(url, u"https://") != CWString::npos) {
    return false;
  }
  url = u"http://" + url;
  return true;
}

}  // namespace lanzhou

CByteBuffer rg_WangLaoFangWenLei_CurlBan::rg_WangYeFangWen(
    CWString& url, const std::optional<CWString>& text_body,
    const std::optional<CByteBuffer>& byte_body, const std::optional<rg_WenBenShuZuLei>& headers,
    const CWString& cookie, rg_WenBenShuZuLei* cookies_out, rg_WenBenShuZuLei* header_lines_out,
    CWString* location_out, CWString* status_out, const std::optional<CWString>& accept_encoding,
    const CWString& proxy, const CWString& proxy_user, const CWString& proxy_password) {
  lanzhou::AddHttpSchemeIfMissing(url);
  if (byte_body && !byte_body->empty()) {
    last_response_ = access_.rg_FangWenZiJieJi(url, lanzhou::kMethodGet, byte_body, headers, cookie,
                                               accept_encoding, proxy, proxy_user, proxy_password,
                                               lanzhou::kPageFetchTimeoutMs);
  } else {
    last_response_ =
        access_.rg_FangWen(url, lanzhou::kMethodGet, text_body, headers, cookie, accept_encoding,
                           proxy, proxy_user, proxy_password, lanzhou::kPageFetchTimeoutMs);
  }
  if (cookies_out) *cookies_out = last_response_.cookies;
  if (header_lines_out) *header_lines_out = last_response_.header_lines;
  if (location_out) *location_out = last_response_.location;
  if (status_out) *status_out = lanzhou::DecimalText(last_response_.status_code);
  return last_response_.body;
}

CWString rg_WangLaoFangWenLei_CurlBan::rg_WangYeFangWenWenBen(
    CWString& url, const std::optional<CWString>& text_body,
    const std::optional<CByteBuffer>& byte_body, const std::optional<rg_WenBenShuZuLei>& headers,
    const CWString& cookie, rg_WenBenShuZuLei* cookies_out, rg_WenBenShuZuLei* header_lines_out,
    CWString* location_out, CWString* status_out, const std::optional<CWString>& accept_encoding,
    const CWString& proxy, const CWString& proxy_user, const CWString& proxy_password) {
  return rg_UTF8DaoWenBen(rg_WangYeFangWen(url, text_body, byte_body, headers, cookie, cookies_out,
                                           header_lines_out, location_out, status_out,
                                           accept_encoding, proxy, proxy_user, proxy_password));
}
