// Payloads of the reference-counted holders (runtime/ref_object.h) that own libcurl handles.
// Objects that keep a RefHolder<CCurlWraper> or RefHolder<CCurlMimeWraper> share the handle
// on copy; the last reference frees it. A handle is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <array>

// One easy handle and eight list slots; slot kHeaderListSlot holds the request headers.
struct CCurlWraper {
  static constexpr int kHeaderListSlot = 0;

  CCurlWraper() = default;
  CCurlWraper(const CCurlWraper&) = delete;
  CCurlWraper& operator=(const CCurlWraper&) = delete;
  // Pauses the handle in both directions, cleans it up and frees every list.
  ~CCurlWraper();

  // The easy handle, created on first use; null only when libcurl cannot make one.
  CURL* easy();
  // Frees the list in `slot` (if any) and stores `list` there.
  void SetList(int slot, curl_slist* list);

  CURL* handle = nullptr;
  std::array<curl_slist*, 8> lists{};
};

// One MIME form; freed with the last reference.
struct CCurlMimeWraper {
  CCurlMimeWraper() = default;
  CCurlMimeWraper(const CCurlMimeWraper&) = delete;
  CCurlMimeWraper& operator=(const CCurlMimeWraper&) = delete;
  ~CCurlMimeWraper() {
    if (mime) curl_mime_free(mime);
  }

  curl_mime* mime = nullptr;
};
