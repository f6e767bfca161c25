#include "web/curl_wrapers.h"

namespace {

// libcurl is initialised once before main and cleaned up at process exit. Living in the
// same file as the handle holder keeps it linked into every program that makes a request.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
};
const CurlGlobal curl_global;

}  // namespace

CCurlWraper::~CCurlWraper() {
  if (handle) {
    curl_easy_pause(handle, CURLPAUSE_ALL);
    curl_easy_cleanup(handle);
  }
  for (curl_slist* list : lists) {
    if (list) curl_slist_free_all(list);
  }
}

CURL* CCurlWraper::easy() {
  if (!handle) handle = curl_easy_init();
  return handle;
}

void CCurlWraper::SetList(int slot, curl_slist* list) {
  if (lists[slot]) curl_slist_free_all(lists[slot]);
  lists[slot] = list;
}
