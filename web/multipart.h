// The multipart form of an upload request. Internal to web access: a form and its parts
// exist only while one request is prepared and performed.
#pragma once

#include <curl/curl.h>

#include <optional>

#include "runtime/ref_object.h"
#include "runtime/text_array.h"
#include "web/curl_wrapers.h"

// A MIME form on one easy handle (shared holder, freed with the last reference).
class rg_DuoYongTuKuoZhanGeShiLei {
 public:
  lanzhou::RefHolder<CCurlMimeWraper> form;
};

// One part; keeps the form alive as long as the part is used.
class rg_DuoYongTuKuoZhanGeShiPianDuanLei {
 public:
  curl_mimepart* part = nullptr;
  lanzhou::RefHolder<CCurlMimeWraper> form;
};

namespace lanzhou {

// Builds the form for `files` on `easy`: one part per file with its data read from the
// path, the part name (names[i] when `names` has an entry per file, none when it is given
// but shorter, "file" / "file-<i>" when absent), the type (types[i] likewise; absent means
// "application/x-www-form-urlencoded") and the percent-escaped last path component as the
// file name. The caller sets CURLOPT_MIMEPOST and keeps the result until the transfer ends.
rg_DuoYongTuKuoZhanGeShiLei BuildUploadForm(CURL* easy, const rg_WenBenShuZuLei& files,
                                            const std::optional<rg_WenBenShuZuLei>& names,
                                            const std::optional<rg_WenBenShuZuLei>& types);

// The file name sent for `path`: what follows its last '/' or '\' (all of it when there is
// neither).
CWString UploadFileName(const CWString& path);

}  // namespace lanzhou
