/*
 * Decides whether and how the downloaded hyperlink list is opened: the click source is checked
 * first, then the scheme, and only then is the text handed to the opener. The opener can be
 * replaced; the two-argument overload uses rg_DaKaiWangZhi.
 */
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

CWString DownloadHyperlinkList() {
  return DownloadText(HttpsAddress(CurrentDeployment().list_host, kHyperlinkListPath));
}

HyperlinkOutcome OpenHyperlinkList(bool from_link_box, const CWString& list,
                                   const AddressOpener& opener) {
  // Checking the source first keeps clicks from other controls away from the opener entirely.
  if (!from_link_box) return HyperlinkOutcome::kNotFromLinkBox;
  if (!IsWebAddress(list)) return HyperlinkOutcome::kNotAWebAddress;
  return opener(list, -1) ? HyperlinkOutcome::kOpened : HyperlinkOutcome::kOpenFailed;
}

HyperlinkOutcome OpenHyperlinkList(bool from_link_box, const CWString& list) {
  return OpenHyperlinkList(from_link_box, list, &rg_DaKaiWangZhi);
}

HyperlinkOutcome FollowHyperlinkList(bool from_link_box, const AddressOpener& opener) {
  return OpenHyperlinkList(from_link_box, DownloadHyperlinkList(), opener);
}

}  // namespace lanzhou
