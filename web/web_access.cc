/*
 * Performs one HTTP or HTTPS request on a libcurl easy handle that rg_WangLaoFangWenLei keeps in
 * transfer_ and reuses for every call. rg_FangWen turns a text body into UTF-8 bytes and calls
 * rg_FangWenZiJieJi. That method sets the per-request options again, clearing unused ones because
 * the handle keeps earlier values, runs the transfer, and fills the response from the header and
 * body callbacks and libcurl's transfer info. ResponseSink bounds what the callbacks store and
 * marks a refusal, after which the body is dropped. Progress travels from OnProgress through
 * transfer_.progress and ForwardProgress to this object's subscribers, whose answer can abort the
 * transfer.
 */
#include "web/web_access.h"

#include <curl/curl.h>

#include <string>

#include "deploy/deployment.h"
#include "web/curl_wrapers.h"
#include "web/multipart.h"
#include "web/text_helpers.h"

namespace {

// Indexes the table by the method value; anything outside 0 to 8, such as -1 or 9, falls back to
// GET.
const char* MethodText(std::int32_t method) {
  static const char* const kMethods[] = {"GET",    "POST",  "HEAD",    "PUT",  "OPTIONS",
                                         "DELETE", "TRACE", "CONNECT", "PATCH"};
  if (method < 0 || method >= static_cast<std::int32_t>(std::size(kMethods))) return "GET";
  return kMethods[method];
}

// What the body and header callbacks fill: the response, within its bounds.
struct ResponseSink {
  rg_WangYeFangWenXiangYingLei* response;
  // Total bytes of every header line delivered so far in this transfer, held against
  // kMaxHeaderBytes.
  std::size_t header_bytes = 0;
  bool refused = false;  // over a bound, or out of memory: the transfer was aborted
};

// Runs on the transferring thread; a non-zero result makes libcurl abort the transfer, as
// does an exception from the subscriber (it must not unwind through libcurl).
int OnProgress(void* data, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total,
               curl_off_t ul_now) noexcept {
  try {
    auto* transfer = static_cast<rg_WangLaoChuanShuLei*>(data);
    const rg_EventValues values = {dl_total, dl_now, ul_total, ul_now};
    // Any non-zero answer from the subscribers becomes 1, which makes libcurl abort the transfer.
    return transfer->progress.Raise(transfer, values) != 0 ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<ResponseSink*>(user);
  const size_t n = size * count;
  CByteBuffer& body = sink->response->body;
  // Written as a subtraction so that adding n to the size cannot overflow; the size never exceeds
  // the bound, because only chunks that fit are stored.
  if (n > lanzhou::kMaxBodyBytes - body.size()) {
    sink->refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(data),
                reinterpret_cast<const std::uint8_t*>(data) + n);
  } catch (...) {
    sink->refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<ResponseSink*>(user);
  const size_t n = size * count;
  // The same overflow-free form as OnBody, applied to the running header total rather than a
  // buffer size.
  if (n > lanzhou::kMaxHeaderBytes - sink->header_bytes) {
    sink->refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->header_bytes += n;
  try {
    // Each call carries one complete header line, which is appended as it came, line ending
    // included.
    sink->response->header_lines.Append(lanzhou::Utf8ToWide(std::string_view(data, n)));
  } catch (...) {
    sink->refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// The scheme of `url` as libcurl reads it (a missing one guessed), lower case; empty when
// libcurl cannot read the address (the transfer then fails anyway).
std::string SchemeOf(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return {};
  std::string scheme;
  char* part = nullptr;
  // CURLU_GUESS_SCHEME reads "example.com/x" as http, and CURLU_NON_SUPPORT_SCHEME lets an unknown
  // scheme parse, so that scheme is reported instead of being left empty.
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
    scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return scheme;
}

// Sets a text option; an empty text sets null (the option's "none").
void SetTextOrNull(CURL* h, CURLoption option, const CWString& text) {
  if (text.empty()) {
    // The handle is reused, so an empty text must clear a value set by an earlier request; libcurl
    // copies string options, so the temporary from ToNarrow may end after the call.
    curl_easy_setopt(h, option, static_cast<char*>(nullptr));
  } else {
    curl_easy_setopt(h, option, lanzhou::ToNarrow(text).c_str());
  }
}

// Returns null when the array is absent or empty, or when an append fails.
curl_slist* BuildHeaderList(const std::optional<rg_WenBenShuZuLei>& headers) {
  if (!headers) return nullptr;
  curl_slist* list = nullptr;
  for (const CWString& line : headers->items()) {
    // A failed append frees the whole list, so a partial header set is never sent; the request
    // then goes out with no custom headers.
    curl_slist* grown = curl_slist_append(list, lanzhou::ToNarrow(line).c_str());
    if (!grown) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  return list;
}

void SetBody(CURL* h, const std::optional<CByteBuffer>& body) {
  if (body && !body->empty()) {
    // The size must precede CURLOPT_COPYPOSTFIELDS, which copies that many bytes, so zero bytes
    // inside the body are kept and the buffer need not outlive this call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, reinterpret_cast<const char*>(body->data()));
  } else if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  }
}

// Certificates and host names are verified for the server and any proxy, against the
// deployment's bundle alone when it names one, else against the system store. Redirects keep
// a request that started with https on https; an http request has no protection to lose.
void SetTransportSafety(CURL* h, const std::string& url) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // Level 2 requires the certificate to name the host being contacted.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  const std::string& bundle = lanzhou::CurrentDeployment().ca_bundle;
  if (!bundle.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
    // CAPATH is cleared so the bundle alone decides, with no certificate folder consulted as well.
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, bundle.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Any scheme other than exactly "http", including the empty one from an unreadable address,
  // allows redirects to https only.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   SchemeOf(url) == "http" ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, lanzhou::kMaxRedirects);
}

}  // namespace

rg_WangLaoChuanShuLei::rg_WangLaoChuanShuLei() { curl->easy(); }

rg_WangLaoChuanShuLei::~rg_WangLaoChuanShuLei() = default;

rg_WangLaoFangWenLei::rg_WangLaoFangWenLei() : target_(rg_ShiJianMuBiao::Create(this)) {
  if (CURL* h = transfer_.curl->easy()) {
    // The progress callback is called only while NOPROGRESS is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer_);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_TCP_FASTOPEN, 1L);
  }
  // Progress raised on transfer_ is forwarded through target_ and raised again as this object's
  // own progress_.
  transfer_.progress.Wire(&rg_WangLaoFangWenLei::ForwardProgress, target_);
}

rg_WangLaoFangWenLei::~rg_WangLaoFangWenLei() {
  target_->Detach();
  target_->Release();
}

std::int64_t rg_WangLaoFangWenLei::ForwardProgress(void* target, void* /*source*/,
                                                   std::int32_t /*tag*/,
                                                   const rg_EventValues& values) {
  auto* self = static_cast<rg_WangLaoFangWenLei*>(target);
  // The subscribers' answer goes back through transfer_.progress to OnProgress, so a non-zero
  // value here aborts the running transfer.
  return self->progress_.Raise(self, values);
}

rg_WangYeFangWenXiangYingLei rg_WangLaoFangWenLei::rg_FangWen(
    const CWString& url, std::int32_t method, const std::optional<CWString>& body,
    const std::optional<rg_WenBenShuZuLei>& headers, const CWString& cookie,
    const std::optional<CWString>& accept_encoding, const CWString& proxy,
    const CWString& proxy_user, const CWString& proxy_password, std::int32_t timeout_ms,
    const std::optional<rg_WenBenShuZuLei>& files,
    const std::optional<rg_WenBenShuZuLei>& part_names,
    const std::optional<rg_WenBenShuZuLei>& part_types) {
  std::optional<CByteBuffer> bytes;
  // The text becomes its UTF-8 bytes; an absent body stays absent rather than empty, which SetBody
  // treats differently.
  if (body) bytes = rg_WenBenDaoZiJieJi(*body);
  return rg_FangWenZiJieJi(url, method, bytes, headers, cookie, accept_encoding, proxy, proxy_user,
                           proxy_password, timeout_ms, files, part_names, part_types);
}

rg_WangYeFangWenXiangYingLei rg_WangLaoFangWenLei::rg_FangWenZiJieJi(
    const CWString& url, std::int32_t method, const std::optional<CByteBuffer>& body,
    const std::optional<rg_WenBenShuZuLei>& headers, const CWString& cookie,
    const std::optional<CWString>& accept_encoding, const CWString& proxy,
    const CWString& proxy_user, const CWString& proxy_password, std::int32_t timeout_ms,
    const std::optional<rg_WenBenShuZuLei>& files,
    const std::optional<rg_WenBenShuZuLei>& part_names,
    const std::optional<rg_WenBenShuZuLei>& part_types) {
  rg_WangYeFangWenXiangYingLei response;
  CCurlWraper& curl = *transfer_.curl;
  CURL* h = curl.easy();
  if (!h) return response;

  const std::string address = lanzhou::ToNarrow(url);
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, MethodText(method));

  // libcurl keeps only a pointer to the header list, so the list is stored in the wrapper's slot
  // to outlive the transfer; a null list sends no custom headers.
  curl.SetList(CCurlWraper::kHeaderListSlot, BuildHeaderList(headers));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.lists[CCurlWraper::kHeaderListSlot]);

  SetTextOrNull(h, CURLOPT_COOKIE, cookie);
  SetBody(h, body);
  // CUSTOMREQUEST only changes the method word; NOBODY stops libcurl from waiting for a body that
  // a HEAD reply never carries.
  curl_easy_setopt(h, CURLOPT_NOBODY, method == lanzhou::kMethodHead ? 1L : 0L);
  if (accept_encoding) {
    // An empty text makes libcurl offer and decode every encoding it supports; null turns decoding
    // off and sends no Accept-Encoding.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, lanzhou::ToNarrow(*accept_encoding).c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, static_cast<char*>(nullptr));
  }
  SetTextOrNull(h, CURLOPT_PROXY, proxy);
  SetTextOrNull(h, CURLOPT_PROXYUSERNAME, proxy_user);
  SetTextOrNull(h, CURLOPT_PROXYPASSWORD, proxy_password);
  // Zero or a negative value means no time limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? static_cast<long>(timeout_ms) : 0L);
  SetTransportSafety(h, address);

  // Kept until the transfer has ended: the handle refers to the form while it runs.
  std::optional<rg_DuoYongTuKuoZhanGeShiLei> form;
  if (files) {
    form = lanzhou::BuildUploadForm(h, *files, part_names, part_types);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form->form->mime);
  }

  // Re-pointed at every request so the progress data always names this object.
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer_);
  // The callbacks fill the local response through this sink while curl_easy_perform runs.
  ResponseSink sink{&response};
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_perform(h);  // the outcome shows in the response; nothing else is reported
  // Swapping with an empty buffer frees the partial body's memory rather than only clearing its
  // contents.
  if (sink.refused) CByteBuffer().swap(response.body);  // fails like a network error
  // The sink ends with this call, so the callbacks are unset and the reused handle never refers to
  // it again.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));

  lanzhou::ParseHeaderFields(response);

  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  response.redirect_count = static_cast<std::int32_t>(redirects);
  // When the headers gave no Location, REDIRECT_URL supplies the address libcurl would have
  // followed next, for instance when a redirect was not followed.
  if (response.location.empty()) {
    char* redirect_url = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK && redirect_url) {
      response.location = lanzhou::Utf8ToWide(redirect_url);
    }
  }
  long status = 0;
  // Stays 0 when no response arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status_code = static_cast<std::int32_t>(status);
  curl_off_t total_us = 0;
  // CURLINFO_TOTAL_TIME_T reports microseconds, from the start until the transfer ended.
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total_us);
  response.total_time_us = total_us;
  return response;
}
