// rg_WangLaoFangWenLei: synchronous HTTP(S) requests over libcurl's easy interface.
//
// One call prepares the object's easy handle, performs one transfer on the calling thread
// and returns a response record. Options set by one request stay set on the handle for the
// next request on the same object; the callers make a fresh object per request.
//
// Transport safety: the server's certificate and host name are always verified, against
// CurrentDeployment().ca_bundle when it is set (the system store otherwise); only http and
// https are spoken, and at most kMaxRedirects redirects are followed. A redirect never lowers
// the protection of a request: one that starts with https follows redirects to https only (a
// redirect to http fails the request like a network error); one that starts with http, which
// has none to lose, may go to either.
//
// Bounded memory: a response keeps at most kMaxBodyBytes of body (after decoding) and
// kMaxHeaderBytes of header lines, redirects included. A server that sends more has the
// transfer aborted, and the request fails like a network error: the body comes back empty.
// No C++ exception leaves libcurl's callbacks; one that arises there (out of memory, or a
// progress subscriber's) aborts the transfer in the same way.
//
// Threads: an object is used by one thread at a time. Its progress event is raised on the
// thread that performs the transfer, synchronously, while the transfer runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/event.h"
#include "runtime/object_base.h"
#include "runtime/ref_object.h"
#include "runtime/text.h"
#include "runtime/text_array.h"
#include "web/response.h"

struct CCurlWraper;

namespace lanzhou {

// Method codes of a request; any other code sends GET.
enum : std::int32_t {
  kMethodGet = 0,
  kMethodPost = 1,
  kMethodHead = 2,
  kMethodPut = 3,
  kMethodOptions = 4,
  kMethodDelete = 5,
  kMethodTrace = 6,
  kMethodConnect = 7,
  kMethodPatch = 8,
};

// Redirects followed by one request at most.
inline constexpr long kMaxRedirects = 20;

// Body bytes one response keeps at most (4 MiB): every text this program downloads is a few
// KiB, so a larger body is hostile or broken.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{4} << 20;
// Header bytes, all header lines of one request together (redirects included), kept at
// most (256 KiB; a response's header lines are a few hundred bytes).
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{256} << 10;

}  // namespace lanzhou

// The transfer object: the shared easy handle (copies share it) and the slot through which
// libcurl's progress callback raises its event towards the owning web access object.
class rg_WangLaoChuanShuLei : public CObjectBase {
 public:
  rg_WangLaoChuanShuLei();
  ~rg_WangLaoChuanShuLei() override;
  rg_WangLaoChuanShuLei(const rg_WangLaoChuanShuLei&) = delete;
  rg_WangLaoChuanShuLei& operator=(const rg_WangLaoChuanShuLei&) = delete;

  const char* ClassName() const override { return "rg_WangLaoChuanShuLei"; }

  lanzhou::RefHolder<CCurlWraper> curl;
  rg_ShiJianCao progress;
};

class rg_WangLaoFangWenLei : public CObjectBase {
 public:
  rg_WangLaoFangWenLei();
  // Waits for a progress delivery in progress, then releases the handle (last reference).
  ~rg_WangLaoFangWenLei() override;
  // Not copyable: libcurl's progress data points at this object's transfer object.
  rg_WangLaoFangWenLei(const rg_WangLaoFangWenLei&) = delete;
  rg_WangLaoFangWenLei& operator=(const rg_WangLaoFangWenLei&) = delete;

  const char* ClassName() const override { return "rg_WangLaoFangWenLei"; }

  // One request with a byte body. Arguments:
  //   url, method code (lanzhou::kMethod…);
  //   body: absent sends none; given and empty sends an empty body; else its bytes;
  //   headers: one complete header line per entry; absent or empty sends none extra;
  //   cookie: the Cookie header's value, empty for none;
  //   accept_encoding: absent sends no Accept-Encoding; empty offers every encoding libcurl
  //     decodes (the body comes back decoded); else the given list;
  //   proxy, proxy_user, proxy_password: empty for none;
  //   timeout_ms: bound on the whole transfer; 0 or less means none;
  //   files: when given, the files are sent as a multipart form; part_names (default
  //     "file", "file-1", …) and part_types (default "application/x-www-form-urlencoded")
  //     apply when they have an entry for every file.
  // Never fails: a failed transfer returns what arrived (status 0 when nothing did); one
  // refused for its size or a lowering redirect returns an empty body.
  rg_WangYeFangWenXiangYingLei rg_FangWenZiJieJi(
      const CWString& url, std::int32_t method, const std::optional<CByteBuffer>& body,
      const std::optional<rg_WenBenShuZuLei>& headers, const CWString& cookie,
      const std::optional<CWString>& accept_encoding, const CWString& proxy,
      const CWString& proxy_user, const CWString& proxy_password, std::int32_t timeout_ms,
      const std::optional<rg_WenBenShuZuLei>& files = std::nullopt,
      const std::optional<rg_WenBenShuZuLei>& part_names = std::nullopt,
      const std::optional<rg_WenBenShuZuLei>& part_types = std::nullopt);

  // The same with a text body: absent stays absent, empty is an empty body, any other text
  // is sent as its UTF-8 bytes.
  rg_WangYeFangWenXiangYingLei rg_FangWen(
      const CWString& url, std::int32_t method, const std::optional<CWString>& body,
      const std::optional<rg_WenBenShuZuLei>& headers, const CWString& cookie,
      const std::optional<CWString>& accept_encoding, const CWString& proxy,
      const CWString& proxy_user, const CWString& proxy_password, std::int32_t timeout_ms,
      const std::optional<rg_WenBenShuZuLei>& files = std::nullopt,
      const std::optional<rg_WenBenShuZuLei>& part_names = std::nullopt,
      const std::optional<rg_WenBenShuZuLei>& part_types = std::nullopt);

  // The progress event: values are {download total, downloaded, upload total, uploaded};
  // the source is this object. A handler result other than 0 aborts the transfer. Wire it
  // before a request; it is raised on the thread performing the transfer.
  rg_ShiJianCao& progress_event() { return progress_; }

 private:
  static std::int64_t ForwardProgress(void* target, void* source, std::int32_t tag,
                                      const rg_EventValues& values);

  rg_WangLaoChuanShuLei transfer_;
  rg_ShiJianCao progress_;
  // Refers to this object while it lives; detached first thing in the destructor.
  rg_ShiJianMuBiao* const target_;
};
