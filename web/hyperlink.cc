#include "web/hyperlink.h"

#include "deploy/deployment.h"
#include "platform/os/open_address.h"
#include "web/downloads.h"
#include "web/text_helpers.h"

namespace lanzhou {

bool IsWebAddress(const CWString& text) {
  for (std::u16string_view scheme : {u"http://", u"https://"}) {
    if (text.size() > scheme.size() && FindIgnoringAsciiCase(text, scheme) == 0) return true;
  }
  return false;
}

HyperlinkOutcome FollowHyperlinkList(bool from_link_box, const AddressOpener& opener) {
  const CWString target =
      DownloadText(HttpsAddress(CurrentDeployment().list_host, kHyperlinkListPath));
  if (!from_link_box) return HyperlinkOutcome::kNotFromLinkBox;
  if (!IsWebAddress(target)) return HyperlinkOutcome::kNotAWebAddress;
  return opener(target, -1) ? HyperlinkOutcome::kOpened : HyperlinkOutcome::kOpenFailed;
}

HyperlinkOutcome FollowHyperlinkList(bool from_link_box) {
  return FollowHyperlinkList(from_link_box, &rg_DaKaiWangZhi);
}

}  // namespace lanzhou
