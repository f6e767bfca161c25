/*
 * Builds https addresses from the deployment's hosts and fetches them with a fresh web access
 * object per call, returning the body decoded as UTF-8.
 */
#include "web/downloads.h"

#include "deploy/deployment.h"
#include "web/text_helpers.h"
#include "web/web_access.h"

namespace lanzhou {

CWString HttpsAddress(const std::string& host, std::u16string_view path) {
  return u"https://" + Utf8ToWide(host) + CWString(path);
}

CWString DownloadText(const CWString& url, const std::optional<rg_WenBenShuZuLei>& headers) {
  rg_WangLaoFangWenLei access;
  const rg_WangYeFangWenXiangYingLei response = access.rg_FangWen(
      url, kMethodGet, std::nullopt, headers, u"", CWString(), u"", u"", u"", kDownloadTimeoutMs);
  // A failed download still returns whatever body came back, such as an error page.
  return rg_UTF8DaoWenBen(response.body);
}

CWString FetchStartupNotice() {
  return DownloadText(HttpsAddress(CurrentDeployment().notice_host, kNoticePath));
}

}  // namespace lanzhou
